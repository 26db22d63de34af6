// Fuzzes cleanFilename: every name reduces to one non-empty path element
// that cannot leave the folder it is joined to, holds no NUL, does not end in
// a dot or a space, and stays within the length limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "peer/file_naming.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    std::string clean = quorva::cleanFilename(name);
    if (clean.empty() || clean == "." || clean.find('/') != std::string::npos ||
        clean.find('\\') != std::string::npos)
        std::abort();
    if (clean.size() >= 2 && clean[1] == ':' &&
        ((clean[0] >= 'a' && clean[0] <= 'z') || (clean[0] >= 'A' && clean[0] <= 'Z')))
        std::abort();  // a drive prefix would turn into an absolute path on Windows
    if (clean.find('\0') != std::string::npos || clean.back() == '.' || clean.back() == ' ' ||
        clean.size() > quorva::maxFileNameLength)
        std::abort();
    return 0;
}
