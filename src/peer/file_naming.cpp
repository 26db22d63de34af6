#include "peer/file_naming.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "core/text.h"
#include "peer/partial_files.h"
#include "peer/stream_receive.h"
#include "platform/durable_file.h"
#include "platform/hash.h"
#include "platform/platform.h"

namespace quorva {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" to bytes; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The path of a "file://" URL, percent-decoded; nullopt when the text is
// not a valid URL (control characters or a broken escape).
std::optional<std::string> fileUrlPath(std::string_view url) {
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    std::string_view rest = url.substr(7);  // after "file://"
    auto end = rest.find_first_of("?#");
    std::string_view hierarchy = rest.substr(0, end);
    auto slash = hierarchy.find('/');
    std::string_view authority = hierarchy.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : hierarchy.substr(slash);
    if (authority.find_first_of(" \"<>\\^`{|}") != std::string_view::npos) return std::nullopt;
    if (!percentDecode(authority)) return std::nullopt;
    return percentDecode(path);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every drive prefix goes, not just the first ("C:D:x" gives "x").
void dropDrivePrefixes(std::string& text) {
    while (text.size() >= 2 && isAsciiLetter(text[0]) && text[1] == ':') text.erase(0, 2);
}

// Windows opens a device, not a file, for these stems, whatever the case
// and whatever follows the first dot.
bool isReservedDeviceName(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '1' &&
           stem[3] <= '9';
}

// Partial files of transfers still running carry this prefix and are
// removed when they grow old; a received file must never pass for one.
// Letter case aside, as Windows compares names.
bool isPartialFileName(const std::string& name) {
    return name.size() >= partialFilePrefix.size() &&
           equalFold(std::string_view(name).substr(0, partialFilePrefix.size()), partialFilePrefix);
}

// Names the storage folder cannot take as they are; a leading "_" makes
// them ordinary names.
bool isReservedName(const std::string& name) { return isReservedDeviceName(name) || isPartialFileName(name); }

// Long names are cut in the stem, keeping a short extension; file systems
// allow 255 bytes, and the numbering adds a few.
void limitLength(std::string& name) {
    if (name.size() <= maxFileNameLength) return;
    auto dot = name.rfind('.');
    std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : std::string();
    std::size_t keep = maxFileNameLength - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep) + ext;
}

}  // namespace

std::string cleanFilename(std::string_view name) {
    std::string text(name);
    if (text.rfind("file://", 0) == 0) {
        if (auto path = fileUrlPath(text)) text = *path;
        else text.erase(0, 7);
    }
    if (auto decoded = percentDecode(text)) text = *decoded;
    while (!text.empty() && isSeparator(text.back())) text.pop_back();
    dropDrivePrefixes(text);
    auto last = text.find_last_of("/\\");
    if (last != std::string::npos) text.erase(0, last + 1);
    // Also from the final element ("/C:x" ends as "C:x"): joined to the
    // storage folder, a drive prefix would name a path on that drive on
    // Windows.
    dropDrivePrefixes(text);
    // A NUL would end the name early in the OS call, so every numbered
    // candidate would open the same file; line breaks and escapes would
    // forge log lines and drive terminals that list the folder. Percent
    // decoding may have made any of them, so this comes after it.
    text = replaceControlCharacters(text, "_");
    // Windows drops trailing dots and spaces, so the stored name would not be
    // the one recorded; a cut can end on one again, and what is left of a
    // cut may be a device name only now ("COM1    x.txt" cut to
    // "COM1    .txt"). After a leading "_" no name is reserved.
    auto settle = [](std::string& name) {
        limitLength(name);
        while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    };
    settle(text);
    if (text.empty() || text == "/") return "received_file";
    if (isReservedName(text)) {
        text = "_" + text;
        settle(text);
    }
    return text;
}

namespace {

struct NameParts {
    std::string stem;
    std::string extension;  // with its dot, or empty
};

NameParts splitName(const std::string& name) {
    auto dot = name.rfind('.');
    auto sep = name.find_last_of("/\\");
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

std::filesystem::path candidate(const std::filesystem::path& folder, const NameParts& parts, int counter) {
    if (counter == 0) return folder / platform::pathFromUtf8(parts.stem + parts.extension);
    return folder / platform::pathFromUtf8(parts.stem + " (" + std::to_string(counter) + ")" + parts.extension);
}

}  // namespace

std::filesystem::path getUniqueFilePath(const std::filesystem::path& folder, const std::string& name) {
    auto parts = splitName(name);
    for (int counter = 0; counter < maxNameCandidates; ++counter) {
        auto path = candidate(folder, parts, counter);
        std::error_code ec;
        auto status = std::filesystem::symlink_status(path, ec);
        if (ec || !std::filesystem::exists(status)) return path;
    }
    return candidate(folder, parts, maxNameCandidates);
}

Result<std::filesystem::path> settleUnderFreeName(const std::filesystem::path& folder, const std::string& name,
                                                  const std::filesystem::path& ready, const SameContent& sameAs) {
    auto parts = splitName(name);
    std::error_code ignored;
    for (int counter = 0; counter < maxNameCandidates; ++counter) {
        auto path = candidate(folder, parts, counter);
        auto moved = platform::moveToFreeName(ready, path);
        if (moved.ok()) return path;
        if (!moved.error().alreadyExists) return Error{moved.error().message};
        // Stored before, and the answer never reached the sender: the
        // resend finds it instead of making "name (1)".
        if (sameAs && sameAs(path)) {
            std::filesystem::remove(ready, ignored);
            return path;
        }
    }
    return Error{"kein freier Dateiname für " + name};
}

namespace {

bool holdsBytes(const std::filesystem::path& file, const void* bytes, std::size_t size) {
    std::error_code ec;
    if (std::filesystem::file_size(file, ec) != size || ec) return false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(platform::openForReading(file), std::fclose);
    if (!in) return false;
    const auto* expected = static_cast<const char*>(bytes);
    char buffer[65536];
    std::size_t at = 0, n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
        if (at + n > size || std::memcmp(buffer, expected + at, n) != 0) return false;
        at += n;
    }
    return at == size;
}

// A name for the bytes while they are written: a partial file's name, so a
// crash leaves something the partial-file sweep clears away.
std::filesystem::path scratchName(const std::filesystem::path& folder) {
    unsigned char random[16] = {};
    (void)platform::secureRandomBytes(random);
    return folder / (std::string(partialFilePrefix) + "packet-" + platform::hexDigits(random, sizeof random));
}

}  // namespace

Result<std::filesystem::path> storeNewFile(const std::filesystem::path& folder, const std::string& name,
                                           const void* bytes, std::size_t size) {
    auto scratch = scratchName(folder);
    auto created = platform::createNewFile(scratch, 0644);
    if (!created.ok()) return Error{created.error().message};
    auto& file = created.value();
    Status written = file->write(bytes, size);
    if (written.ok()) written = file->sync();
    Status closed = file->close();
    std::error_code ignored;
    if (!written.ok() || !closed.ok()) {
        std::filesystem::remove(scratch, ignored);
        return Error{"write " + scratch.string() + ": " + (written.ok() ? closed : written).message()};
    }
    auto stored = settleUnderFreeName(folder, name, scratch, [&](const std::filesystem::path& existing) {
        return holdsBytes(existing, bytes, size);
    });
    if (!stored.ok()) std::filesystem::remove(scratch, ignored);
    return stored;
}

std::string fileTimeStamp() {
    std::tm local = platform::localTime(std::time(nullptr));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
    return buf;
}

}  // namespace quorva
