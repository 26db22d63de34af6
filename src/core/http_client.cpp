#include "core/http_client.h"

#include "platform/percent_encoding.h"

namespace quorva {

std::string queryEscape(std::string_view value) {
    // A space becomes "+", as form encoding has it.
    std::string out = platform::percentEncode(value, "-_.~ ");
    for (char& c : out)
        if (c == ' ') c = '+';
    return out;
}

}  // namespace quorva
