// Checks JSON the packet does not use, so that broken JSON anywhere in a
// body makes the whole packet unreadable.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorva {

std::string jsonErrorText(simdjson::error_code code);

// Whether a number token (trailing blanks allowed) is a JSON number.
bool isJsonNumber(std::string_view token);

// Walks the whole value; the reader's message when any of it is broken.
std::optional<std::string> validateJsonValue(simdjson::ondemand::value value, int depth = 0);

}  // namespace quorva
