/*
 * Names a partial file, tells how much of it can be resumed, and settles it under its final name.
 * The name is derived from sender, file name and size alone, so a repeated send arrives at the
 * same path without any stored index.
 */
#include "peer/partial_store.h"

#include <fstream>
#include <vector>

#include "peer/file_naming.h"
#include "peer/file_stream.h"
#include "platform/hash.h"

namespace quorva {

namespace fs = std::filesystem;

fs::path partialPathOf(const fs::path& dir, const std::string& sender, const std::string& fileName,
                       std::uint64_t size) {
    // The line breaks keep the parts apart: "ab" with "c" and "a" with "bc" give different keys.
    std::string key = sender + "\n" + fileName + "\n" + std::to_string(size);
    platform::Sha256 hash;
    hash.update(key.data(), key.size());
    return dir / (std::string(partialFilePrefix) + hash.finishHex().substr(0, 32));
}

std::uint64_t resumableBytes(PartialFiles& partials, const fs::path& partial, std::uint64_t size) {
    std::error_code ec;
    auto have = fs::file_size(partial, ec);
    if (ec) return 0;
    // For a size of 100, a fresh file of 40 bytes resumes at 40, while one of 120 bytes is dropped
    // and the transfer starts at 0.
    auto age = fs::file_time_type::clock::now() - fs::last_write_time(partial, ec);
    // A whole partial file stays too: its digest decides at the end.
    if (!ec && have <= size && age < partialFileLifetime) return have;
    partials.removeIfUnused(partial);
    return 0;
}

std::optional<std::string> digestOnDisk(const fs::path& file, std::uint64_t size) {
    std::error_code ec;
    if (fs::file_size(file, ec) != size || ec) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    platform::Sha256 hash;
    std::vector<char> buffer(maxChunkLength);
    std::uint64_t read = 0;
    while (in) {
        // The last read usually comes up short and sets the fail state, yet its gcount bytes still
        // belong in the hash.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto n = static_cast<std::size_t>(in.gcount());
        hash.update(buffer.data(), n);
        read += n;
    }
    if (in.bad() || read != size) return std::nullopt;
    return hash.finishHex();
}

Result<fs::path> moveToFinalName(const fs::path& dir, const fs::path& partial, const std::string& name,
                                 const std::string& digest, std::uint64_t size) {
    // An existing file that cannot be read or differs in size gives nullopt, which equals no
    // digest.
    return settleUnderFreeName(dir, name, partial,
                               [&](const fs::path& existing) { return digestOnDisk(existing, size) == digest; });
}

}  // namespace quorva
