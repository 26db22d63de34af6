/*
 * Splits the bytes of one read into key names, left to right. Escape sequences, control bytes and
 * UTF-8 characters each take as many bytes as belong to them, and nothing is carried over to the
 * next call.
 */
#include "tui/keys.h"

namespace quorva::tui {
namespace {

// Names of the CSI / SS3 sequences we know; others become "unknown".
std::string sequenceName(std::string_view seq) {
    // Terminals send arrows with "[" in normal and with "O" in application cursor mode, so both
    // forms are accepted.
    if (seq == "[A" || seq == "OA") return "up";
    if (seq == "[B" || seq == "OB") return "down";
    if (seq == "[C" || seq == "OC") return "right";
    if (seq == "[D" || seq == "OD") return "left";
    if (seq == "[Z") return "shift+tab";
    if (seq == "[3~") return "delete";
    return "unknown";
}

}  // namespace

std::vector<std::string> decodeKeys(std::string_view bytes) {
    std::vector<std::string> keys;
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1B) {
            if (i + 1 < bytes.size() && (bytes[i + 1] == '[' || bytes[i + 1] == 'O')) {
                std::size_t j = i + 2;
                // CSI parameters, then one final byte.
                while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x20 &&
                       static_cast<unsigned char>(bytes[j]) < 0x40)
                    ++j;
                // For ESC [ 3 ~ the scan stops at "~", end becomes 4 and the name is looked up for
                // "[3~". A sequence cut off by the end of the read has no final byte and ends
                // there.
                std::size_t end = j < bytes.size() ? j + 1 : j;
                keys.push_back(sequenceName(bytes.substr(i + 1, end - i - 1)));
                i = end;
                continue;
            }
            keys.push_back("esc");
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n') keys.push_back("enter");
        else if (c == '\t') keys.push_back("tab");
        else if (c == 0x7F || c == 0x08) keys.push_back("backspace");
        else if (c == 0x03) keys.push_back("ctrl+c");
        else if (c < 0x20) keys.push_back("ctrl+" + std::string(1, static_cast<char>('a' + c - 1)));
        else {
            std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
            // A character cut off at the end of the read yields just the bytes that are there.
            n = std::min(n, bytes.size() - i);
            keys.emplace_back(bytes.substr(i, n));
            i += n;
            continue;
        }
        ++i;
    }
    return keys;
}

}  // namespace quorva::tui
