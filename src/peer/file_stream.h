// Files too large for one packet travel as a stream on one connection:
//
//   sender                                 receiver
//   "fileStream" pending  {name, size}  ->
//                                       <- "fileStream" received (at once)
//                                       <- accepted {offset} | rejected | failed {reason}
//   chunks from offset                  ->
//   "fileStream" complete  <sha256>     ->
//                                       <- stored | failed {reason}
//
// The offer and every answer are ordinary packets whose "textContent"
// carries a small JSON object. A client that does not know the type skips
// the offer and keeps the connection open, so the missing acknowledgement
// tells the sender to give up. Between the packets the file bytes follow
// as chunks: a 4-byte big-endian length and that many raw bytes; length 0
// ends the bytes, cancelMarker means the sender cancelled. Either side may
// send "fileStream" cancelled instead of its next packet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "peer/network_packet.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace quorva {

inline constexpr const char* streamPacketType = "fileStream";
inline constexpr std::uint32_t maxChunkLength = 1 << 20;
inline constexpr std::uint32_t cancelMarker = 0xFFFFFFFF;

namespace streamStatus {
inline constexpr const char* offer = "pending";
inline constexpr const char* acknowledged = "received";
inline constexpr const char* accepted = "accepted";
inline constexpr const char* rejected = "rejected";
inline constexpr const char* failed = "failed";
inline constexpr const char* complete = "complete";
inline constexpr const char* stored = "stored";
inline constexpr const char* cancelled = "cancelled";
}  // namespace streamStatus

struct StreamOffer {
    std::string name;
    std::uint64_t size = 0;
};

// {"name":..,"size":..}; nullopt when the text is not such an object.
std::string encodeOffer(const StreamOffer& offer);
std::optional<StreamOffer> decodeOffer(const std::string& text);

// {"offset":N} of an acceptance, {"reason":..} of a failure.
std::string encodeOffset(std::uint64_t offset);
std::optional<std::uint64_t> decodeOffset(const std::string& text);
std::string encodeReason(const std::string& reason);
std::string decodeReason(const std::string& text);

// A "fileStream" packet answering (or continuing) `request`.
NetworkPacket streamPacket(const NetworkPacket& request, const std::string& status, const std::string& deviceName,
                           const std::string& deviceUUID, std::optional<std::string> text = std::nullopt);

// One chunk, or a bare length (0 to end, cancelMarker to cancel).
std::optional<platform::SocketError> writeChunk(platform::TcpConnection& conn, const void* data, std::uint32_t size);
std::optional<platform::SocketError> writeChunkLength(platform::TcpConnection& conn, std::uint32_t length);
Result<std::uint32_t, platform::SocketError> readChunkLength(platform::TcpConnection& conn);

}  // namespace quorva
