// What the page sees of a waiting request: the data of its "file_request"
// event and of its row in the waiting list. A text longer than the preview
// comes cut, with "textTruncated"; the page asks for the whole text by id.
#pragma once

#include <cstddef>
#include <string>

namespace quorva {

class JsonWriter;
struct PendingTransfer;

void writeRequestView(JsonWriter& w, const PendingTransfer& transfer, std::size_t previewBytes);
std::string requestView(const PendingTransfer& transfer, std::size_t previewBytes);

}  // namespace quorva
