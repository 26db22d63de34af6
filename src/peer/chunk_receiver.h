// The chunks of an accepted streamed file, read from the sender's
// connection and written to its partial file: the socket is read on the
// connection's thread into a few large slots while a worker hashes and
// writes each, so the network, the digest and the disk overlap.
#pragma once

#include <cstdint>

#include "peer/peer_services.h"

namespace quorva {

namespace platform {
class FileWriter;
class Sha256;
class TcpConnection;
}  // namespace platform

class PartialClaim;
class ProgressReporter;
struct RunningTransfer;

// How reading the chunks ended.
enum class DataEnd { complete, cancelledHere, cancelledThere, cut, invalid, disk, tooSlow };

// Where the received bytes go: the claimed partial file, and the digest of
// what was written on this connection (nullptr when an earlier connection
// wrote the start, so the file on disk is hashed at the end instead).
struct ChunkSink {
    platform::FileWriter& out;
    platform::Sha256* hash;
    PartialClaim& claim;
};

// Reads chunks until the sender ends them and waits until every byte that
// arrived is in the file; `got` (the bytes the file held before) is then
// what the file holds. A transfer that falls behind `progress` ends.
DataEnd receiveChunks(const StreamProgressRule& rule, platform::TcpConnection& conn, ChunkSink& sink,
                      std::uint64_t& got, RunningTransfer& running, ProgressReporter& progress);

}  // namespace quorva
