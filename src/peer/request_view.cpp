/*
 * Turns a waiting transfer into the JSON object the page reads, either appended to a writer the
 * caller holds or returned as text of its own.
 */
#include "peer/request_view.h"

#include <string_view>

#include "core/json_writer.h"
#include "peer/pending_transfers.h"

namespace quorva {
namespace {

// The first `limit` bytes of `text`, not splitting a UTF-8 character.
std::string_view preview(std::string_view text, std::size_t limit) {
    // Past this return, limit is below the size, so text[end] stays in range.
    if (text.size() <= limit) return text;
    // Continuation bytes are 10xxxxxx, so the cut moves back to a character's start: for "aé" (61
    // C3 A9) and limit 2, text[2] is A9, end becomes 1 and "a" remains.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

void writeRequestView(JsonWriter& w, const PendingTransfer& t, std::size_t previewBytes) {
    std::string_view shown = preview(t.TextContent, previewBytes);
    w.beginObject()
        .member("deviceName", t.DeviceName)
        .member("filename", t.FileName)
        .member("requestID", t.RequestID)
        .member("size", t.Size)
        .member("textContent", shown);
    if (shown.size() < t.TextContent.size()) w.member("textTruncated", true);
    w.member("type", t.Type);
    // A plain request reads exactly as it always has.
    if (t.Encrypted) w.member("encrypted", true).member("deviceState", t.DeviceState);
    if (!t.Impersonates.empty()) w.member("impersonates", t.Impersonates);
    w.endObject();
}

std::string requestView(const PendingTransfer& transfer, std::size_t previewBytes) {
    JsonWriter w;
    writeRequestView(w, transfer, previewBytes);
    return w.text();
}

}  // namespace quorva
