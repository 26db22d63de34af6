#include "core/identity.h"

#include "platform/http_client.h"

#include <array>
#include <fstream>
#include <sstream>

namespace quorva {

std::string trimWhitespace(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    auto begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(space);
    return std::string(text.substr(begin, end - begin + 1));
}

std::string generateUUID() {
    std::array<std::uint8_t, 16> b{};
    if (!platform::secureRandomBytes(b)) return "zentari-default-uuid";
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0xF];
    }
    return out;
}

std::string loadOrCreateDeviceUUID(const std::filesystem::path& storageFolder) {
    auto file = storageFolder / ".device_uuid";
    std::ifstream in(file, std::ios::binary);
    if (in) {
        std::stringstream content;
        content << in.rdbuf();
        std::string text = content.str();
        if (!in.bad() && !text.empty()) return trimWhitespace(text);
    }
    in.close();  // Windows does not let a file be rewritten while it is open
    std::string fresh = generateUUID();
    // Without the file the identifier lasts until the program ends; the next
    // start makes a new one, as it would for a first start.
    static_cast<void>(platform::writeWholeFile(file, fresh, 0644));
    return fresh;
}

std::string chooseLocalIP(const std::optional<std::vector<platform::InterfaceAddress>>& addresses) {
    if (!addresses) return "127.0.0.1";
    static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    for (const auto& a : *addresses) {
        if (!a.hasNetmask || a.loopback) continue;
        const std::uint8_t* v4 = nullptr;
        if (a.bytes.size() == 4) {
            v4 = a.bytes.data();
        } else if (a.bytes.size() == 16 && std::equal(mappedPrefix, mappedPrefix + 12, a.bytes.begin())) {
            v4 = a.bytes.data() + 12;
        }
        if (!v4) continue;
        if (v4[0] == 127) continue;  // an IPv4-mapped loopback address is loopback as well
        return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
               std::to_string(v4[3]);
    }
    return "127.0.0.1";
}

std::string findLocalIP() { return chooseLocalIP(platform::interfaceAddresses()); }

std::string fetchPublicIP(const std::string& lookupURL, std::chrono::milliseconds limit) {
    platform::HttpClientRequest request;
    request.url = lookupURL;
    request.timeout = limit;
    // The answer is one address; anything much longer is not an answer.
    request.maxBody = 4096;
    auto response = platform::httpRequest(request);
    return response.ok() ? trimWhitespace(response->body) : std::string();
}

}  // namespace quorva

