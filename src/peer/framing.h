// Packets on a TCP connection: a 4-byte big-endian body length, then the
// JSON body. The length is checked before any body byte is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/per_address.h"
#include "peer/packet_codec.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace quorva {

struct FrameError {
    // connection: no frame began; cut: the body ended early; tooLarge and
    // unreadable: a whole frame that cannot be used; refused: a frame its
    // allowance has no room for, read no further.
    enum class Kind { connection, cut, tooLarge, unreadable, refused };
    Kind kind;
    std::string message;  // the socket's or the JSON reader's words, for the log
    // For connection and cut: how the socket failed (a deadline that passed
    // is `timeout`).
    platform::SocketError::Kind socket = platform::SocketError::Kind::other;
    // For refused: which limit, and the type when it was the type's.
    AddressQuota::Refusal budget = AddressQuota::Refusal::none;
    std::string type{};

    bool timedOut() const { return socket == platform::SocketError::Kind::timeout; }
};

// Why a frame could not be written: it could not be encoded (its body is
// longer than a length can say), or the connection failed.
struct FrameWriteError {
    enum class Kind { unencodable, connection };
    Kind kind;
    platform::SocketError socket;  // for connection
};
// The failure in words for this machine's log.
std::string describe(const FrameWriteError& error);

// A packet together with the buffer its "fileData" view points into.
struct ReceivedPacket {
    platform::LargeBuffer body;
    std::size_t length = 0;  // of the JSON text at the start of body
    DecodedPacket decoded;

    std::string_view text() const { return {body.chars(), length}; }
};

// Reads one frame. Fields that only label the packet (device name, status,
// target and app name) come back cut to a length fit for logs, events and
// the history.
Result<ReceivedPacket, FrameError> readPacket(platform::TcpConnection& conn);

// How fast a frame must arrive on a listener's connection: its length and
// first piece by `firstBy`; after that each further piece within
// `perPiece` of the one before, so a large frame that keeps coming is never
// cut; and the whole frame within `whole` of its start.
struct FramePace {
    platform::Clock::time_point firstBy;
    std::chrono::milliseconds perPiece;
    std::chrono::milliseconds whole;
};
inline constexpr std::size_t framePiece = 64 << 10;

// What frames from another machine may take while they are read: the bytes
// of their bodies count against `inFlight` under the sender's key from the
// length on until the frame is read, so many large frames at once cannot
// hold more memory than that allows (a frame waits for room until
// `waitUntil`, then it is refused). A frame longer than `limitedLength`
// whose JSON names a type of `limitedType` first is refused once its first
// piece is read; the rest is read and dropped without being kept, so the
// sender can still hear the refusal.
struct FrameAllowance {
    AddressQuota& inFlight;
    std::string key;
    bool (*limitedType)(std::string_view type) = nullptr;
    std::size_t limitedLength = 0;
    platform::Clock::time_point waitUntil{};
};

// readPacket under `pace` (it sets the connection's read deadlines). A large
// body goes into the shelf's kept buffer when it has room.
Result<ReceivedPacket, FrameError> readPacket(platform::TcpConnection& conn, const FramePace& pace,
                                              platform::BufferShelf* shelf = nullptr,
                                                    const FrameAllowance* allowance = nullptr);

// The type a JSON text names when "type" is its first member, as senders
// write it; empty otherwise.
std::string_view leadingType(std::string_view json);

// Cuts the label fields of a packet read from another machine.
void clipPeerLabels(NetworkPacket& packet);

// The same rules over bytes in memory (the fuzzers and tests use it):
// reads one frame from the front of `bytes` and removes it.
Result<ReceivedPacket, FrameError> readPacket(std::string_view& bytes);

// Writes the frame; the first error of encoding or writing.
BasicStatus<FrameWriteError> writePacket(platform::TcpConnection& conn, const NetworkPacket& packet,
                   std::optional<std::span<const std::uint8_t>> fileBytes = std::nullopt);

// Connects to another client's "host:port" (an IPv6 host in brackets)
// within `limit`.
Result<std::unique_ptr<platform::TcpConnection>, platform::SocketError> dialPeer(
    const std::string& endpoint, std::chrono::milliseconds limit);

// Builds the packet from its thirteen fields, sets a 5 s deadline for
// reading and writing, and writes it.
BasicStatus<FrameWriteError> sendPacketOverConn(platform::TcpConnection& conn, NetworkPacket packet);

// The answer a receiver writes on the request's connection.
NetworkPacket makeReplyPacket(const NetworkPacket& request, const std::string& status,
                              const std::string& peerName, const std::string& deviceUUID);
NetworkPacket makeDeviceListReply(const NetworkPacket& request, const std::string& peerName,
                                  const std::string& deviceUUID);

}  // namespace quorva
