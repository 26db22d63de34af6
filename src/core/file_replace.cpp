#include "core/file_replace.h"

#include "platform/platform.h"

namespace quorva {

Status replaceFile(const std::filesystem::path& file, std::string_view bytes, unsigned mode) {
    auto temp = file;
    temp += ".tmp";
    if (Status written = platform::writeWholeFile(temp, bytes, mode); !written.ok()) return written;
    std::error_code ec;
    std::filesystem::rename(temp, file, ec);
    if (ec) {
        std::string message = ec.message();
        std::filesystem::remove(temp, ec);
        return Error{message};
    }
    return {};
}

}  // namespace quorva
