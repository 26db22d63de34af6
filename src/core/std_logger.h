// The standard logger: date and time in front of each line, on standard
// error. Start-up silences it once the program runs.
#pragma once

#include <atomic>
#include <string_view>

namespace quorva {

class StdLogger {
public:
    void print(std::string_view line);
    void silence() { silenced_ = true; }

private:
    std::atomic<bool> silenced_{false};
};

}  // namespace quorva
