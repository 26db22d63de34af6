// What a log line is about. The dashboard shows its name in the line, the
// page gets its event type and colours the line by it.
#pragma once

#include <string_view>

namespace quorva {

enum class LogCategory { system, error, warning, success, incoming };

struct LogCategoryNames {
    std::string_view shown;      // in the line: "[Error]"
    std::string_view eventType;  // in "log_added": "error"
};

constexpr LogCategoryNames logCategoryNames(LogCategory category) {
    constexpr LogCategoryNames names[] = {
        {"System", "system"}, {"Error", "error"}, {"Warning", "warning"}, {"Success", "success"}, {"Incoming", "incoming"},
    };
    return names[static_cast<int>(category)];
}

}  // namespace quorva
