// How JSON member names are matched when reading what peers, the discovery
// server, the history file and the page send: the exact name first, else a
// name that differs only in ASCII letter case (the rule of the JSON reader
// other clients use).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/text.h"

namespace quorva {

// Whether the member `key` stands for the field `name`.
inline bool memberNames(std::string_view key, std::string_view name) { return equalFold(key, name); }

// The index of the field in `names` that the member `key` stands for.
inline std::optional<std::size_t> memberIndex(std::string_view key, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return i;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (equalFold(names[i], key)) return i;
    return std::nullopt;
}

}  // namespace quorva
