// JSON encoding of NetworkPacket and the length-prefixed frame around it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "peer/network_packet.h"
#include "platform/buffer_shelf.h"
#include "platform/error.h"
#include "platform/large_buffer.h"

namespace quorva {

// Compact JSON in record order, HTML-safe escaping.
std::string encodePacket(const NetworkPacket& packet);

// The whole frame (4-byte big-endian length, then the JSON) in one buffer.
// When `fileBytes` is given, "fileData" is its Base64, written straight into
// the frame, and packet.FileData is ignored. Nullopt when the body would be
// longer than a 32-bit length can say.
std::optional<platform::LargeBuffer> encodeFrame(const NetworkPacket& packet,
                                                 std::optional<std::span<const std::uint8_t>> fileBytes = std::nullopt);

// Builds the frame of a file packet while the file's bytes arrive: they are
// Base64-encoded straight into the frame, so the file is never held as it
// is. Taken together the pieces give the same frame as encodeFrame.
//
// Until finish() the frame's length prefix assumes a file of exactly
// `maxFileSize` bytes, so a caller who knows the size may send the bytes
// built so far while the rest still arrives.
class FrameBuilder {
public:
    // Sets aside room for a file of up to `maxFileSize` bytes, in the
    // shelf's kept buffer when it is large enough; false when even that
    // frame would be longer than a packet may be.
    bool begin(const NetworkPacket& packet, std::size_t maxFileSize, platform::BufferShelf* shelf = nullptr);
    // False when more bytes arrive than begin() made room for.
    bool append(const std::uint8_t* data, std::size_t size);
    // The whole frame with its length; nullopt when it would be too long.
    std::optional<platform::LargeBuffer> finish();
    std::size_t fileSize() const { return fileSize_; }
    // The frame's bytes that are final so far (all of it after finish()).
    std::span<const std::uint8_t> built() const { return {frame_.data(), used_}; }
    // The frame's whole length for a file of exactly `maxFileSize` bytes.
    std::size_t announcedLength() const { return frame_.size(); }

private:
    platform::LargeBuffer frame_;
    std::string tail_;
    std::size_t used_ = 0;  // bytes of frame_ written
    std::size_t fileSize_ = 0;
    std::size_t maxFileSize_ = 0;
    std::uint8_t pending_[3] = {};
    std::size_t pendingSize_ = 0;  // bytes waiting for a whole group of three
};

// Whether a file of `fileSize` bytes fits into one packet with `packet`'s
// other fields.
bool fitsOnePacket(const NetworkPacket& packet, std::size_t fileSize);

// A decoded packet whose "fileData" is not copied out of the frame: the
// Base64 text is the largest part of every file packet, so it stays where
// it was read and is decoded from there. When the JSON text escaped any of
// its characters, the unescaped copy is kept here instead.
struct DecodedPacket {
    NetworkPacket packet;  // packet.FileData stays empty; see fileData()
    bool hasFileData = false;
    std::string_view rawFileData;  // into the body buffer
    std::optional<std::string> unescapedFileData;

    std::string_view fileData() const { return unescapedFileData ? *unescapedFileData : rawFileData; }
};

// Room the decoder needs after the body for its vector loads.
std::size_t decoderPadding();

// Decodes one body. `body` must be followed by decoderPadding() readable
// bytes. Errors read as the JSON reader's message.
Result<DecodedPacket> decodePacket(const char* body, std::size_t size);
// Convenience for small packets: copies into a padded buffer.
Result<NetworkPacket> decodePacket(std::string_view body);

}  // namespace quorva
