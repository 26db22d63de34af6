/*
 * Prepares the content of a received packet for storing: decodes the file bytes and fills the
 * history entry. decodeFileData consumes the frame buffer when it can decode in place, and
 * otherwise allocates a second one.
 */
#include "peer/received_payload.h"

#include <ctime>

#include "peer/base64.h"

namespace quorva {

Status decodeFileData(ReceivedPacket& received, platform::LargeBuffer& out) {
    std::string_view text = received.decoded.fileData();
    std::optional<Base64Error> error;
    const char* start = received.body.chars();
    // In place works when the text lies inside the body, far enough from its start: the output
    // goes to the front, and 4 characters shrink to 3 bytes, so writing stays behind reading.
    bool inPlace = !received.decoded.unescapedFileData && text.data() >= start + 32 &&
                   text.data() + text.size() <= start + received.body.size();
    if (inPlace) {
        std::size_t size = base64Decode(text, received.body.data(), error);
        if (error) return Error{error->message()};
        // From here on the body belongs to `out`, and `text` no longer shows the Base64.
        out = std::move(received.body);
        out.resize(size);
        out.shrinkToFit();
        return {};
    }
    if (!out.resize(base64MaxDecodedSize(text.size()))) return Error{"zu wenig Speicher"};
    std::size_t size = base64Decode(text, out.data(), error);
    if (error) return Error{error->message()};
    // The buffer was sized for the longest possible result; this cuts it to the bytes decoded.
    out.resize(size);
    return {};
}

std::string extensionOr(const NetworkPacket& p, std::string fallback) {
    if (!p.FileExtension || p.FileExtension->empty()) return fallback;
    std::string ext = *p.FileExtension;
    // One dot goes: ".tar.gz" becomes "tar.gz". The check above makes front() valid.
    if (ext.front() == '.') ext.erase(0, 1);
    return ext;
}

std::string appNameOf(const NetworkPacket& p) { return p.AppName && !p.AppName->empty() ? *p.AppName : "Clipboard"; }

HistoryItem receivedHistoryItem(const NetworkPacket& p, std::string type, std::string content, std::string fileName,
                                std::int64_t size) {
    HistoryItem item;
    item.ID = p.RequestID;
    item.Type = std::move(type);
    item.DeviceName = p.DeviceName;
    item.Content = std::move(content);
    item.FileName = std::move(fileName);
    item.Size = size;
    item.Timestamp = static_cast<std::int64_t>(std::time(nullptr));
    item.AppName = appNameOf(p);
    return item;
}

}  // namespace quorva
