// Content types of served files: from the extension, else sniffed from the
// first bytes with the common signatures of the WHATWG sniffing rules.
#pragma once

#include <string>
#include <string_view>

namespace quorva {

// The type for a file name's extension, or "" when it names none.
std::string contentTypeByExtension(std::string_view name);
// The type the first bytes (up to 512) show.
std::string sniffContentType(std::string_view head);

}  // namespace quorva
