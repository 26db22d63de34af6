/*
 * Turns a NetworkPacket into one length-prefixed JSON frame, with the file's Base64 written
 * straight between the head and tail members. encodeFrame does it in one call when the file bytes
 * are at hand. FrameBuilder takes them in pieces: begin sizes the buffer for the largest file,
 * append encodes at used_, and finish closes the JSON and corrects the length. Both rely on
 * FrameLayout, whose bodySize must count exactly the bytes that writeFront, the Base64 and
 * writeBack produce.
 */
#include "peer/packet_codec.h"

#include <cstring>

#include "core/json_writer.h"
#include "peer/base64.h"
#include "peer/big_endian.h"
#include "peer/packet_json_parts.h"

namespace quorva {
namespace {

// The frame of a packet: a 4-byte length, the head members, then the file's
// Base64 as "fileData" when there is a file, then the tail members.
struct FrameLayout {
    static constexpr std::string_view fileKey = ",\"fileData\":\"";
    static constexpr std::size_t prefix = 4;
    std::string head;
    std::string tail;  // with the closing brace

    explicit FrameLayout(const NetworkPacket& packet) : head(encodeHead(packet)), tail(encodeTail(packet) + "}") {}

    // The body's length with a file of `fileSize` bytes (none: no file member).
    std::size_t bodySize(std::optional<std::size_t> fileSize) const {
        // The 1 is the closing quote that writeBack adds. A 3-byte file takes 13 + 4 + 1 = 18
        // characters; a size of 0 still gets a member with an empty string, while nullopt adds
        // nothing.
        std::size_t file = fileSize ? fileKey.size() + base64EncodedSize(*fileSize) + 1 : 0;
        return head.size() + file + tail.size();
    }
    // Writes the head and the opening of the file member after the prefix;
    // where the Base64 goes.
    char* writeFront(char* frame, bool withFile) const {
        char* p = frame + prefix;
        std::memcpy(p, head.data(), head.size());
        p += head.size();
        if (!withFile) return p;
        std::memcpy(p, fileKey.data(), fileKey.size());
        return p + fileKey.size();
    }
    // Closes the file member (when there is one) and writes the tail; the end.
    char* writeBack(char* at, bool withFile) const {
        if (withFile) *at++ = '"';
        std::memcpy(at, tail.data(), tail.size());
        return at + tail.size();
    }
};

}  // namespace

std::optional<platform::LargeBuffer> encodeFrame(const NetworkPacket& packet,
                                                 std::optional<std::span<const std::uint8_t>> fileBytes) {
    FrameLayout layout(packet);
    // Without raw bytes, a FileData string the packet already carries goes into the head as a JSON
    // string. This has to precede bodySize so that the length counts it.
    if (!fileBytes && packet.FileData) {
        layout.head += ",\"fileData\":";
        appendJsonString(layout.head, *packet.FileData);
    }
    std::optional<std::size_t> fileSize;
    if (fileBytes) fileSize = fileBytes->size();
    std::size_t bodySize = layout.bodySize(fileSize);
    // The length prefix has 32 bits, so a longer body could not be announced.
    if (bodySize > 0xFFFFFFFFu) return std::nullopt;
    platform::LargeBuffer frame;
    if (!frame.resize(FrameLayout::prefix + bodySize)) return std::nullopt;
    putLength32(frame.data(), static_cast<std::uint32_t>(bodySize));
    char* p = layout.writeFront(frame.chars(), fileBytes.has_value());
    if (fileBytes) {
        base64Encode(fileBytes->data(), fileBytes->size(), p);
        p += base64EncodedSize(fileBytes->size());
    }
    layout.writeBack(p, fileBytes.has_value());
    return frame;
}

bool fitsOnePacket(const NetworkPacket& packet, std::size_t fileSize) {
    return FrameLayout(packet).bodySize(fileSize) <= maxPacketLength;
}

bool FrameBuilder::begin(const NetworkPacket& packet, std::size_t maxFileSize, platform::BufferShelf* shelf) {
    FrameLayout layout(packet);
    std::size_t body = layout.bodySize(maxFileSize);
    std::size_t most = FrameLayout::prefix + body;
    if (body > 0xFFFFFFFFu) return false;
    if (shelf) frame_ = shelf->take(most);
    if ( !frame_.reserve(most) || !frame_.resize(most)) return false;
    // A provisional length for the largest file; finish overwrites it with the real one.
    putLength32(frame_.data(), static_cast<std::uint32_t>(body));
    used_ = static_cast<std::size_t>(layout.writeFront(frame_.chars(), true) - frame_.chars());
    tail_ = std::move(layout.tail);
    maxFileSize_ = maxFileSize;
    return true;
}

bool FrameBuilder::append(const std::uint8_t* data, std::size_t size) {
    // Tested before any state changes: begin made room for maxFileSize_ bytes, and nothing below
    // grows the buffer.
    if (fileSize_ + size > maxFileSize_) return false;
    fileSize_ += size;
    // Base64 turns 3 bytes into 4 characters, so an incomplete group has to wait for the next
    // piece or for finish. With 2 bytes pending and 5 new ones, 1 completes the group, 3 are
    // encoded directly and 1 stays in pending_.
    while (pendingSize_ > 0 && pendingSize_ < 3 && size > 0) {
        pending_[pendingSize_++] = *data++;
        --size;
    }
    if (pendingSize_ == 3) {
        base64Encode(pending_, 3, frame_.chars() + used_);
        used_ += 4;
        pendingSize_ = 0;
    }
    std::size_t whole = size / 3 * 3;
    base64Encode(data, whole, frame_.chars() + used_);
    used_ += base64EncodedSize(whole);
    for (std::size_t i = whole; i < size; ++i) pending_[pendingSize_++] = data[i];
    return true;
}

std::optional<platform::LargeBuffer> FrameBuilder::finish() {
    base64Encode(pending_, pendingSize_, frame_.chars() + used_);
    used_ += base64EncodedSize(pendingSize_);
    pendingSize_ = 0;
    frame_.chars()[used_++] = '"';
    std::memcpy(frame_.chars() + used_, tail_.data(), tail_.size());
    used_ += tail_.size();
    std::size_t body = used_ - 4;
    if (body > maxPacketLength) return std::nullopt;
    putLength32(frame_.data(), static_cast<std::uint32_t>(body));
    frame_.resize(used_);
    // A member is not moved implicitly on return. The frame leaves the builder here, so finish can
    // be called once per begin.
    return std::move(frame_);
}

}  // namespace quorva
