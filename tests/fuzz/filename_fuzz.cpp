// Fuzzes cleanFilename: every name reduces to one non-empty path element
// that cannot leave the folder it is joined to, holds no control character,
// does not end in a dot or a space, does not pass for a partial file, and
// stays within the length limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"
#include "peer/file_naming.h"
#include "peer/stream_receive.h"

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
    if (quorva::replaceControlCharacters(clean, "_") != clean) std::abort();
    if (quorva::equalFold(std::string_view(clean).substr(0, quorva::partialFilePrefix.size()),
                          quorva::partialFilePrefix))
        std::abort();
    return 0;
}
