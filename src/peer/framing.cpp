/*
 * Turns bytes from a peer into decoded packets and packets into bytes, and builds the answers to
 * requests. The readPacket overloads differ in where the bytes come from and which deadlines
 * apply; each hands readFrame a callback, and readFrame does the length check, budget, buffering,
 * decoding and label clipping. A decoded packet travels together with its body buffer, because it
 * can hold views into it. On the way out a reply is filled in as a NetworkPacket, and writePacket
 * encodes it whole before sending.
 */
#include "peer/framing.h"

#include "core/config.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "peer/big_endian.h"

#include <algorithm>
#include <cstring>

namespace quorva {

namespace {

// Also bounds what overTypeLimit can see, since it is given the first step alone.
constexpr std::size_t firstReadStep = 64 << 10;

// `readExactly(buffer, size)` returns the socket's error or nothing.
// A large body goes into the shelf's kept buffer when there is one; its
// pages are already there, so nothing more is taken for it.
bool makeRoom(ReceivedPacket& received, std::size_t limit, platform::BufferShelf* shelf) {
    // What the shelf hands over may be too small, so the capacity is checked before address space
    // is reserved. `limit` has to include the decoder's padding already, or the last resize in
    // readFrame could outgrow the room.
    if (shelf) received.body = shelf->take(limit);
    return received.body.capacity() >= limit || received.body.reserveAddressSpace(limit);
}

// The type of a frame of a limited type longer than its limit, told from
// what has arrived of it; empty for any other frame.
std::string_view overTypeLimit(const FrameAllowance* allowance, std::uint32_t length, std::string_view start) {
    if (!allowance || !allowance->limitedType || length <= allowance->limitedLength) return {};
    // The result is a view into `start`, valid until that buffer is overwritten. When "type" is
    // not the first member, leadingType finds nothing and the frame passes as unlimited.
    auto type = leadingType(start);
    return !type.empty() && allowance->limitedType(type) ? type : std::string_view{};
}

// Reads `left` more bytes through `scratch` and keeps none of them.
template <typename ReadExactly>
std::optional<platform::SocketError> discard(ReadExactly& readExactly, std::uint8_t* scratch, std::size_t size,
                                            std::size_t left) {
    // Each pass overwrites `scratch`. With 200000 bytes left and a size of 65536, three full steps
    // are followed by one of 3392.
    while (left > 0) {
        std::size_t step = std::min(left, size);
        if (auto err = readExactly(scratch, step)) return err;
        left -= step;
    }
    return std::nullopt;
}

// The checks run from cheap to costly: length, budget, memory, then the body. A failure before all
// four prefix bytes are in is reported as `connection`; a read that fails later is `cut`. A length
// of 0 skips the read loop and goes to the decoder as empty text.
template <typename ReadExactly>
Result<ReceivedPacket, FrameError> readFrame(ReadExactly&& readExactly, platform::BufferShelf* shelf = nullptr,
                                             const FrameAllowance* allowance = nullptr) {
    std::uint8_t prefix[4];
    if (auto err = readExactly(prefix, 4)) return FrameError{FrameError::Kind::connection, err->message, err->kind};
    std::uint32_t length = readLength32(prefix);
    if (length > maxPacketLength) return FrameError{FrameError::Kind::tooLarge, "packet too large"};
    // Held until the frame is read: what it holds after that is counted
    // by whoever keeps it.
    QuotaTicket inFlight;
    if (allowance) {
        // Charged with the announced length before a buffer is taken, so a frame waiting for room
        // holds no body memory yet.
        auto grant = takeTicketBy(allowance->inFlight, allowance->key, length, allowance->waitUntil);
        if (grant.refusal != AddressQuota::Refusal::none)
            return FrameError{FrameError::Kind::refused, "frame budget", platform::SocketError::Kind::other,
                              grant.refusal, ""};
        inFlight = std::move(grant.ticket);
    }
    ReceivedPacket received;
    if (!makeRoom(received, length + decoderPadding(), shelf))
        return FrameError{FrameError::Kind::cut, "out of memory"};
    // The body is read in steps that at most double what has arrived, so
    // memory follows the bytes received, not the length announced.
    std::size_t got = 0;
    while (got < length) {
        // A body of 300000 bytes arrives in steps of 65536, 65536, 131072 and 37856.
        std::size_t step = std::min<std::size_t>(length - got, std::max<std::size_t>(got, firstReadStep));
        if (!received.body.resize(got + step)) return FrameError{FrameError::Kind::cut, "out of memory"};
        if (auto err = readExactly(received.body.data() + got, step))
            return FrameError{FrameError::Kind::cut, err->message, err->kind};
        // Checked once, while `got` is still 0 and the first step has just arrived.
        if (auto type = got == 0 ? overTypeLimit(allowance, length, {received.body.chars(), step}) : std::string_view{};
            !type.empty()) {
            // `type` points into the body buffer, which discard is about to reuse as scratch, so
            // the error takes its own copy first.
            FrameError refused{FrameError::Kind::refused, "type", platform::SocketError::Kind::other,
                               AddressQuota::Refusal::none, std::string(type)};
            // The remaining bytes are not kept, so their budget goes back before the possibly slow
            // wait for them.
            inFlight.release();
            if (auto err = discard(readExactly, received.body.data(), step, length - step))
                return FrameError{FrameError::Kind::cut, err->message, err->kind};
            return refused;
        }
        got += step;
    }
    // The padding becomes part of the buffer before decoding, while `length` still marks where the
    // JSON text ends.
    if (!received.body.resize(length + decoderPadding())) return FrameError{FrameError::Kind::cut, "out of memory"};
    received.length = length;
    auto decoded = decodePacket(received.body.chars(), length);
    if (!decoded.ok()) return FrameError{FrameError::Kind::unreadable, decoded.message()};
    received.decoded = std::move(decoded.value());
    clipPeerLabels(received.decoded.packet);
    return received;
}

}  // namespace

// readFrame calls this after decoding, so callers of readPacket get clipped labels. Absent
// optional fields stay absent, and fields not named here, such as Type and RequestID, keep their
// full length.
void clipPeerLabels(NetworkPacket& packet) {
    auto clip = [](std::string& text) {
        if (text.size() > peerTextLimit) text = clipText(text);
    };
    clip(packet.DeviceName);
    clip(packet.Status);
    if (packet.TargetDeviceName) clip(*packet.TargetDeviceName);
    if (packet.AppName) clip(*packet.AppName);
}

// Sets no deadline: whatever the connection already has applies, and there is neither a shelf nor
// a budget.
Result<ReceivedPacket, FrameError> readPacket(platform::TcpConnection& conn) {
    return readFrame([&](void* out, std::size_t size) { return conn.readExactly(out, size); });
}

// Scans just the start of the text, so it works on a body that has only partly arrived.
// {"type":"text", gives text, while {"id":1,"type":"text"} gives nothing. The result is a view
// into the caller's bytes.
std::string_view leadingType(std::string_view json) {
    auto skipSpace = [&] {
        while (!json.empty() && (json.front() == ' ' || json.front() == '\n' || json.front() == '\r' ||
                                 json.front() == '\t'))
            json.remove_prefix(1);
    };
    auto take = [&](std::string_view word) {
        skipSpace();
        if (json.substr(0, word.size()) != word) return false;
        json.remove_prefix(word.size());
        return true;
    };
    if (!take("{") || !take("\"type\"") || !take(":") || !take("\"")) return {};
    // Stops at a quote or a backslash, whichever comes first. A type written with an escape, or
    // cut off before its closing quote, counts as not found rather than being returned half read.
    auto end = json.find_first_of("\"\\");
    if (end == std::string_view::npos || json[end] != '"') return {};
    return json.substr(0, end);
}

Result<ReceivedPacket, FrameError> readPacket(platform::TcpConnection& conn, const FramePace& pace,
                                              platform::BufferShelf* shelf, const FrameAllowance* allowance) {
    // `got` and `started` outlive the single callback calls, so the pace is measured over the
    // whole frame, including bytes that readFrame discards.
    std::size_t got = 0;
    std::optional<platform::Clock::time_point> started;
    return readFrame([&](void* out, std::size_t size) -> std::optional<platform::SocketError> {
        auto* at = static_cast<char*>(out);
        while (size > 0) {
            std::size_t step = std::min(size, framePiece);
            auto now = platform::Clock::now();
            // The prefix (`got` 0) and the first body piece (`got` 4) fall under `firstBy`; from
            // 65540 bytes on the per-piece limit applies, capped by the whole-frame limit.
            // `started` is set after the first successful read, so it has a value by then.
            conn.setReadDeadline(got < 4 + framePiece ? pace.firstBy
                                                      : std::min(now + pace.perPiece, *started + pace.whole));
            if (auto err = conn.readExactly(at, step)) return err;
            if (!started) started = platform::Clock::now();
            got += step;
            at += step;
            size -= step;
        }
        return std::nullopt;
    }, shelf, allowance);
}

Result<ReceivedPacket, FrameError> readPacket(std::string_view& bytes) {
    return readFrame([&](void* out, std::size_t size) -> std::optional<platform::SocketError> {
        // A short input is emptied, so a loop over several frames ends instead of meeting the same
        // remainder again.
        if (bytes.size() < size) {
            bytes = {};
            return platform::SocketError{platform::SocketError::Kind::closed, "EOF"};
        }
        std::memcpy(out, bytes.data(), size);
        bytes.remove_prefix(size);
        return std::nullopt;
    });
}

std::string describe(const FrameWriteError& error) {
    if (error.kind == FrameWriteError::Kind::unencodable) return "Paket konnte nicht kodiert werden";
    return error.socket.message;
}

BasicStatus<FrameWriteError> writePacket(platform::TcpConnection& conn, const NetworkPacket& packet,
                                         std::optional<std::span<const std::uint8_t>> fileBytes) {
    // Encoding finishes before the first write, so an unencodable packet puts no bytes on the
    // connection.
    auto frame = encodeFrame(packet, fileBytes);
    if (!frame) return FrameWriteError{FrameWriteError::Kind::unencodable, {}};
    if (auto err = conn.writeAll(frame->data(), frame->size()))
        return FrameWriteError{FrameWriteError::Kind::connection, *err};
    return {};
}

Result<std::unique_ptr<platform::TcpConnection>, platform::SocketError> dialPeer(
    const std::string& endpoint, std::chrono::milliseconds limit) {
    std::string host;
    int port = 0;
    if (!splitEndpoint(endpoint, host, port))
        return platform::SocketError{platform::SocketError::Kind::other, "ungültige Adresse " + endpoint};
    auto connected = platform::TcpConnection::connect(host, port, limit);
    // connect returns either an error or the connection; the error is ruled out first, because
    // std::get throws on the wrong alternative.
    if (auto* err = std::get_if<platform::SocketError>(&connected)) return std::move(*err);
    return std::move(std::get<std::unique_ptr<platform::TcpConnection>>(connected));
}

BasicStatus<FrameWriteError> sendPacketOverConn(platform::TcpConnection& conn, NetworkPacket packet) {
    // One point in time serves both directions: if writing takes 2 s, a caller that then reads an
    // answer has 3 s left.
    auto deadline = platform::Clock::now() + std::chrono::seconds(5);
    conn.setReadDeadline(deadline);
    conn.setWriteDeadline(deadline);
    return writePacket(conn, packet);
}

// Type and RequestID are echoed from the request, and its sender becomes the target.
NetworkPacket makeReplyPacket(const NetworkPacket& request, const std::string& status,
                              const std::string& peerName, const std::string& deviceUUID) {
    NetworkPacket reply;
    reply.Type = request.Type;
    reply.DeviceName = wireName(peerName);
    reply.Status = status;
    reply.RequestID = request.RequestID;
    reply.TargetDeviceName = request.DeviceName;
    reply.SenderUUID = deviceUUID;
    return reply;
}

// Unlike makeReplyPacket, this fixes the type and sets no target. The name goes out twice: through
// wireName as the label, and unchanged as the one entry of the JSON array.
NetworkPacket makeDeviceListReply(const NetworkPacket& request, const std::string& peerName,
                                  const std::string& deviceUUID) {
    NetworkPacket reply;
    reply.Type = "deviceListSync";
    reply.DeviceName = wireName(peerName);
    reply.TextContent = jsonStringArray({peerName});
    reply.Status = "accepted";
    reply.RequestID = request.RequestID;
    reply.SenderUUID = deviceUUID;
    return reply;
}

}  // namespace quorva
