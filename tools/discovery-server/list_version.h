// The version of a group's list, as live-list callers see it: its ETag is a
// hash of the encoded list's bytes, so every instance that serves the same
// table gives the same tag, whatever store it keeps the table in. The times
// of last registration are left out of the hash: each client re-registers
// every 30 s, and a list whose members and addresses stay the same has not
// changed for anybody who waits on it.
#pragma once

#include <string>
#include <string_view>

namespace quorva {

// The header by which /peers answers say that they offer waiting for a change.
inline constexpr const char* liveListHeader = "X-Quorva-Live-List";

// `"` + 16 hex digits + `"`, from the list as /peers encodes it.
std::string listETag(std::string_view encodedList);

// Whether an If-None-Match value (tags separated by commas, weak or strong)
// names `etag`.
bool namesETag(std::string_view ifNoneMatch, std::string_view etag);

}  // namespace quorva
