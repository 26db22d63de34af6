#include "peer/chunk_receiver.h"

#include "peer/chunk_ring.h"
#include "peer/file_stream.h"
#include "peer/network_packet.h"
#include "peer/partial_files.h"
#include "peer/running_transfers.h"
#include "platform/file_writer.h"
#include "platform/hash.h"
#include "platform/socket.h"

namespace quorva {
namespace {

constexpr auto watchStep = std::chrono::milliseconds(200);

// The progress an accepted transfer owes: at least rule.minBytes in every
// window of rule.window, so a trickle cannot hold its slot and its partial
// file without limit.
class ProgressWatch {
public:
    ProgressWatch(const StreamProgressRule& rule, std::uint64_t bytes)
        : rule_(rule), since_(platform::Clock::now()), at_(bytes) {}
    // False once a whole window passed with too few bytes.
    bool keepsUp(std::uint64_t bytes) {
        auto now = platform::Clock::now();
        if (now - since_ < rule_.window) return true;
        if (bytes - at_ < rule_.minBytes) return false;
        since_ = now;
        at_ = bytes;
        return true;
    }

private:
    const StreamProgressRule& rule_;
    platform::Clock::time_point since_;
    std::uint64_t at_;
};

// What reading one piece of the stream ended with.
enum class ReadEnd { done, cancelledHere, cut, tooSlow };

// Fills `out` with `n` bytes as they arrive; in between, a cancel here, the
// progress owed (`got` bytes of the file so far) and the idle limit end the
// wait. A sender may pause (its upload waits for the browser) up to that
// limit, as long as it keeps up with the progress rule.
ReadEnd readWatched(platform::TcpConnection& conn, char* out, std::size_t n, std::uint64_t got,
                    RunningTransfer& running, ProgressWatch& watch, bool countsAsProgress) {
    std::size_t have = 0;
    auto idleUntil = platform::Clock::now() + packetReadTimeout;
    while (have < n) {
        if (running.cancelled) return ReadEnd::cancelledHere;
        if (!watch.keepsUp(got + (countsAsProgress ? have : 0))) return ReadEnd::tooSlow;
        if (platform::Clock::now() > idleUntil) return ReadEnd::cut;
        conn.setReadDeadline(platform::Clock::now() + watchStep);
        auto moved = conn.readSome(out + have, n - have);
        if (!moved.ok()) {
            if (moved.error().kind == platform::SocketError::Kind::timeout) continue;
            return ReadEnd::cut;
        }
        auto count = moved.value();
        if (count == 0) return ReadEnd::cut;
        have += count;
        idleUntil = platform::Clock::now() + packetReadTimeout;
    }
    return ReadEnd::done;
}

DataEnd dataEndOf(ReadEnd end) {
    switch (end) {
        case ReadEnd::cancelledHere: return DataEnd::cancelledHere;
        case ReadEnd::tooSlow: return DataEnd::tooSlow;
        default: return DataEnd::cut;
    }
}

// The socket is read on the connection's thread into a few large slots; a
// worker hashes and writes each, so hashing and the disk overlap the
// network. A slot gathers chunks while one more fits and more are waiting.
constexpr std::size_t ringSlots = 4;
constexpr std::size_t slotSize = 4 * static_cast<std::size_t>(maxChunkLength);

// On the worker: one slot into the file and the digest; false when the
// disk refused it.
bool storeSlot(ChunkSink& sink, RingSlot& slot, std::uint64_t& written, ProgressReporter& progress) {
    if (!sink.out.write(slot.bytes.data(), slot.used).ok()) return false;
    if (sink.hash) sink.hash->update(slot.bytes.data(), slot.used);
    written = slot.position + slot.used;
    sink.claim.written(written);
    progress.report(written);
    return true;
}

// Reads chunks into the ring until the sender ends them; `got` counts
// what arrived.
DataEnd readChunks(const StreamProgressRule& rule, platform::TcpConnection& conn, ChunkRing& ring,
                   std::uint64_t& got, RunningTransfer& running) {
    ProgressWatch watch(rule, got);
    RingSlot* slot = nullptr;
    auto handOver = [&] {
        if (slot && slot->used > 0) ring.submit(slot);
        slot = nullptr;
    };
    for (;;) {
        char prefix[4];
        if (auto end = readWatched(conn, prefix, 4, got, running, watch, false); end != ReadEnd::done) {
            handOver();
            return dataEndOf(end);
        }
        auto n = static_cast<std::uint32_t>(static_cast<std::uint8_t>(prefix[0])) << 24 |
                 static_cast<std::uint32_t>(static_cast<std::uint8_t>(prefix[1])) << 16 |
                 static_cast<std::uint32_t>(static_cast<std::uint8_t>(prefix[2])) << 8 |
                 static_cast<std::uint8_t>(prefix[3]);
        if (n == 0 || n == cancelMarker || n > maxChunkLength || got + n > running.total) handOver();
        if (n == 0) return DataEnd::complete;
        if (n == cancelMarker) return DataEnd::cancelledThere;
        if (n > maxChunkLength || got + n > running.total) return DataEnd::invalid;
        if (slot && slot->room() < n) handOver();
        if (!slot && !(slot = ring.acquire())) return DataEnd::disk;
        if (slot->used == 0) slot->position = got;
        auto end = readWatched(conn, slot->end(), n, got, running, watch, true);
        if (end != ReadEnd::done) {
            // A cut chunk is not kept: a resume starts after the last whole one.
            handOver();
            return dataEndOf(end);
        }
        slot->used += n;
        got += n;
        // A sender that pauses finds what it sent on disk.
        if (slot->room() < maxChunkLength || !conn.readable()) handOver();
    }
}

}  // namespace

DataEnd receiveChunks(const StreamProgressRule& rule, platform::TcpConnection& conn, ChunkSink& sink,
                      std::uint64_t& got, RunningTransfer& running, ProgressReporter& progress) {
    std::uint64_t written = got;
    ChunkRing ring(ringSlots, slotSize,
                   [&](RingSlot& slot) { return storeSlot(sink, slot, written, progress); });
    if (!ring.ok()) return DataEnd::disk;
    std::uint64_t arrived = got;
    DataEnd end = readChunks(rule, conn, ring, arrived, running);
    bool stored = ring.drain();
    got = written;
    return stored ? end : DataEnd::disk;
}

}  // namespace quorva
