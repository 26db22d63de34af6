/*
 * Collects the outermost complete {...} pieces of a text in one pass, as views that last only as
 * long as the text's buffer.
 */
#include "core/json_recovery.h"

namespace quorva {

std::vector<std::string_view> wholeObjects(std::string_view text) {
    std::vector<std::string_view> found;
    int depth = 0;
    bool inString = false, escaped = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Braces inside strings don't count, nor does an escaped quote end one: {"a":"}"} stays
        // whole.
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' && depth++ == 0) start = i;
        else if (c == '}' && depth > 0 && --depth == 0) found.push_back(text.substr(start, i - start + 1));
    }
    return found;
}

}  // namespace quorva
