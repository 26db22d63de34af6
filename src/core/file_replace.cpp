/*
 * Passes the whole replacement to the platform layer and returns its status unchanged.
 */
#include "core/file_replace.h"

#include "platform/durable_file.h"

namespace quorva {

Status replaceFile(const std::filesystem::path& file, std::string_view bytes, unsigned mode) {
    return platform::replaceFileDurably(file, bytes, mode);
}

}  // namespace quorva
