/*
 * Converts the parts of a file stream to and from their wire form: JSON texts for offer, offset
 * and reason, the packets that carry them, and length-prefixed chunks. It holds no state, so
 * keeping the packets and chunks in protocol order is up to the caller. Malformed text and socket
 * errors come back as return values.
 */
#include "peer/file_stream.h"

#include "core/json_body.h"
#include "core/json_writer.h"
#include "peer/big_endian.h"

namespace quorva {
std::string encodeOffer(const StreamOffer& offer) {
    JsonWriter w;
    w.beginObject().member("name", offer.name).member("size", static_cast<std::int64_t>(offer.size)).endObject();
    return w.text();
}

std::optional<StreamOffer> decodeOffer(const std::string& text) {
    auto body = JsonBody::parse(text);
    StreamOffer offer;
    std::int64_t size = 0;
    // The sign is checked before the cast below, which would turn -1 into 18446744073709551615. An
    // empty file is refused too.
    if (!body.ok() || !body->readString("name", offer.name).ok() || !body->readInt("size", size).ok() || size <= 0)
        return std::nullopt;
    offer.size = static_cast<std::uint64_t>(size);
    return offer;
}

std::string encodeOffset(std::uint64_t offset) {
    JsonWriter w;
    w.beginObject().member("offset", static_cast<std::int64_t>(offset)).endObject();
    return w.text();
}

std::optional<std::uint64_t> decodeOffset(const std::string& text) {
    auto body = JsonBody::parse(text);
    std::int64_t offset = 0;
    // Unlike a size, 0 is valid here: the stream starts at the first byte.
    if (!body.ok() || !body->readInt("offset", offset).ok() || offset < 0) return std::nullopt;
    return static_cast<std::uint64_t>(offset);
}

std::string encodeReason(const std::string& reason) {
    JsonWriter w;
    w.beginObject().member("reason", reason).endObject();
    return w.text();
}

std::string decodeReason(const std::string& text) {
    auto body = JsonBody::parse(text);
    std::string reason;
    // An unreadable text and an empty reason look the same to the caller.
    if (!body.ok() || !body->readString("reason", reason).ok()) return {};
    return reason;
}

NetworkPacket streamPacket(const NetworkPacket& request, const std::string& status, const std::string& deviceName,
                           const std::string& deviceUUID, std::optional<std::string> text) {
    NetworkPacket p;
    p.Type = streamPacketType;
    p.DeviceName = deviceName;
    p.TextContent = std::move(text);
    p.Status = status;
    p.RequestID = request.RequestID;
    // Names are swapped: whoever sent the request becomes the target.
    p.TargetDeviceName = request.DeviceName;
    p.SenderUUID = deviceUUID;
    return p;
}

std::optional<platform::SocketError> writeChunkLength(platform::TcpConnection& conn, std::uint32_t length) {
    std::uint8_t prefix[4];
    putLength32(prefix, length);
    return conn.writeAll(prefix, 4);
}

// `size` must not be 0 or cancelMarker, since the receiver would take that prefix for the end or a
// cancellation.
std::optional<platform::SocketError> writeChunk(platform::TcpConnection& conn, const void* data, std::uint32_t size) {
    if (auto err = writeChunkLength(conn, size)) return err;
    return conn.writeAll(data, size);
}

// Returns the number as read; telling markers from lengths and applying maxChunkLength is left to
// the caller.
Result<std::uint32_t, platform::SocketError> readChunkLength(platform::TcpConnection& conn) {
    std::uint8_t prefix[4];
    if (auto err = conn.readExactly(prefix, 4)) return *err;
    return readLength32(prefix);
}

}  // namespace quorva
