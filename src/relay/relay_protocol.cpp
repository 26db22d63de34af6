/*
 * Turns the relay's messages into text lines and back. The line builders end each message with a
 * newline; readLine takes it off again, and parseRequest or parseReply decodes the rest, splitting
 * it with words() and checking the length of binary fields with fromHex. Decoded values are copied
 * into the result, so a Request or Reply outlives the line it came from. The functions keep no
 * state between calls.
 */
#include "relay/relay_protocol.h"

#include <array>
#include <cctype>
#include <vector>

#include "platform/hash.h"

namespace quorva::relay {
namespace {

struct RefusalRow {
    Refusal refusal;
    std::string_view word;
};

// Read in both directions, by refusalWord and refusalFromNumber. A Refusal without a row here
// would go out as "refused" and its number would come back as none.
constexpr std::array refusalRows{
    RefusalRow{Refusal::badRequest, "bad-request"},
    RefusalRow{Refusal::proofFailed, "proof-failed"},
    RefusalRow{Refusal::notWaiting, "not-waiting"},
    RefusalRow{Refusal::deviceTimeout, "device-timeout"},
    RefusalRow{Refusal::ambiguousDevice, "ambiguous-device"},
    RefusalRow{Refusal::unknownToken, "unknown-token"},
    RefusalRow{Refusal::addressLimit, "address-limit"},
    RefusalRow{Refusal::deviceLimit, "device-limit"},
    RefusalRow{Refusal::relayFull, "relay-full"},
    RefusalRow{Refusal::badVersion, "bad-version"},
};

// The length is given because the label includes its final zero byte: 17 visible characters plus
// one. Built from the literal alone, the view would stop before the zero and the signed bytes
// would change.
constexpr std::string_view waitLabel{"quorva-relay-wait\0", 18};

// The space-separated words of a line; at most `max`, none when more.
std::optional<std::vector<std::string_view>> words(std::string_view line, std::size_t max) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // With <= a trailing space is still seen: for "PONG " start reaches 5, the line's size, the
    // word there is empty and the line is refused. An empty line fails the same way, so a returned
    // list holds at least one word.
    while (start <= line.size()) {
        auto end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        if (end == start) return std::nullopt;  // empty word: two spaces, leading or trailing space
        out.push_back(line.substr(start, end - start));
        if (out.size() > max) return std::nullopt;
        start = end + 1;
    }
    return out;
}

// Reads w[1] unchecked, so the caller must pass at least two words, as parseRequest does. The word
// count is tested together with the verb, so a CONNECT of three words ends as badRequest.
std::variant<Request, Refusal> requestFrom(const std::vector<std::string_view>& w) {
    Request request;
    if (w[1] == "WAIT" && w.size() == 4) {
        auto id = canonicalDeviceId(w[2]);
        auto key = fromHex(w[3], publicKeyBytes);
        if (!id || !key) return Refusal::badRequest;
        request.kind = RequestKind::wait;
        request.deviceId = *id;
        request.publicKey = *key;
        return request;
    }
    if (w[1] == "CONNECT" && w.size() == 4) {
        auto id = canonicalDeviceId(w[2]);
        if (!id) return Refusal::badRequest;
        if (w[3] != "-") {
            auto fingerprint = fromHex(w[3], fingerprintHexDigits / 2);
            if (!fingerprint) return Refusal::badRequest;
            // Decoding and encoding again turns upper-case digits into lower case, so one
            // fingerprint yields one string however it was typed.
            request.fingerprint = toHex(*fingerprint);
        }
        request.kind = RequestKind::connect;
        request.deviceId = *id;
        return request;
    }
    if (w[1] == "DATA" && w.size() == 3) {
        auto token = fromHex(w[2], tokenBytes);
        if (!token) return Refusal::badRequest;
        request.kind = RequestKind::data;
        request.token = toHex(*token);
        return request;
    }
    return Refusal::badRequest;
}

}  // namespace

std::string_view refusalWord(Refusal refusal) {
    for (const auto& row : refusalRows)
        if (row.refusal == refusal) return row.word;
    return "refused";
}

std::optional<Refusal> refusalFromNumber(int number) {
    for (const auto& row : refusalRows)
        if (static_cast<int>(row.refusal) == number) return row.refusal;
    return std::nullopt;
}

std::string refusalLine(Refusal refusal) {
    return "ERR " + std::to_string(static_cast<int>(refusal)) + " " + std::string(refusalWord(refusal)) + "\n";
}

std::variant<Request, Refusal> parseRequest(std::string_view line) {
    auto w = words(line, 4);
    if (!w || w->size() < 2) return Refusal::badRequest;
    if ((*w)[0] != protocolTag) {
        // "QRELAY2 ..." from a newer client: say so rather than "bad request".
        if ((*w)[0].substr(0, 6) == "QRELAY") return Refusal::badVersion;
        return Refusal::badRequest;
    }
    return requestFrom(*w);
}

std::string waitLine(std::string_view deviceId, std::string_view publicKey) {
    return std::string(protocolTag) + " WAIT " + std::string(deviceId) + " " + toHex(publicKey) + "\n";
}

// An absent pin is sent as "-" because words() refuses an empty word; requestFrom turns it back
// into an empty fingerprint.
std::string connectLine(std::string_view deviceId, std::string_view fingerprintHex) {
    return std::string(protocolTag) + " CONNECT " + std::string(deviceId) + " " +
           (fingerprintHex.empty() ? std::string("-") : std::string(fingerprintHex)) + "\n";
}

// The token is already hex text, as parseReply hands it out, so unlike the key in waitLine it is
// not encoded here.
std::string dataLine(std::string_view token) { return std::string(protocolTag) + " DATA " + std::string(token) + "\n"; }

std::string proofLine(std::string_view signature) { return "PROOF " + toHex(signature) + "\n"; }

std::optional<std::string> parseProof(std::string_view line) {
    constexpr std::string_view head = "PROOF ";
    if (line.substr(0, head.size()) != head) return std::nullopt;
    return fromHex(line.substr(head.size()), signatureBytes);
}

// The parts are joined without separators; with an 18-byte label and a 32-byte challenge the id
// starts at byte 50. A signature covers these exact bytes, so both ends need the id in the same
// letter case; parseRequest hands it out lower-cased.
std::string waitMessage(std::string_view challenge, std::string_view deviceId) {
    std::string message(waitLabel);
    message += challenge;
    message += deviceId;
    return message;
}

// Whatever does not fit stays Kind::unknown: a wrong word count, an unknown verb, or a challenge
// or token that is not hex of the right length.
Reply parseReply(std::string_view line) {
    Reply reply;
    auto w = words(line, 3);
    if (!w) return reply;
    const auto& v = *w;
    if (v[0] == "CHALLENGE" && v.size() == 2) {
        if (auto challenge = fromHex(v[1], challengeBytes)) reply = {Reply::Kind::challenge, *challenge, {}};
    } else if (v[0] == "SESSION" && v.size() == 2) {
        if (auto token = fromHex(v[1], tokenBytes)) reply = {Reply::Kind::session, toHex(*token), {}};
    } else if (v.size() == 1 && v[0] == "WAITING") {
        reply.kind = Reply::Kind::waiting;
    } else if (v.size() == 1 && v[0] == "PONG") {
        reply.kind = Reply::Kind::pong;
    } else if (v.size() == 1 && v[0] == "JOINED") {
        reply.kind = Reply::Kind::joined;
    } else if (v[0] == "ERR" && v.size() >= 2) {
        int number = 0;
        for (char c : v[1]) number = std::isdigit(static_cast<unsigned char>(c)) ? number * 10 + (c - '0') : -1'000'000;
        reply.kind = Reply::Kind::refused;
        // A code this client does not know is still a refusal.
        reply.refusal = refusalFromNumber(number);
    }
    return reply;
}

std::string keyFingerprintHex(std::string_view publicKey) {
    platform::Sha256 hash;
    hash.update(publicKey.data(), publicKey.size());
    return hash.finishHex();
}

std::string toHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that 0xAF gives the indexes 10 and 15; a negative char would index before the
    // table.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

std::optional<std::string> fromHex(std::string_view hex, std::size_t bytes) {
    if (hex.size() != bytes * 2) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) {
        int high = value(hex[2 * i]), low = value(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<char>(high << 4 | low);
    }
    return out;
}

std::optional<std::string> canonicalDeviceId(std::string_view text) {
    constexpr std::size_t length = 36;
    if (text.size() != length) return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < length; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
        // Tests only the dash positions and the hex digits, not the UUID's version or variant.
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        out[i] = c;
    }
    return out;
}

std::variant<std::string, platform::SocketError> readLine(platform::TcpConnection& connection) {
    std::string line;
    for (;;) {
        char c = 0;
        if (auto err = connection.readExactly(&c, 1)) return *err;
        if (c == '\n') return line;
        // Tested after the newline, so 512 bytes plus "\n" still pass and a 513th byte other than
        // "\n" fails. A "\r" counts as part of the line.
        if (line.size() >= maxLineBytes)
            return platform::SocketError{platform::SocketError::Kind::other, "Zeile zu lang"};
        line += c;
    }
}

}  // namespace quorva::relay
