// The console for the dashboard: raw key input and the alternate screen.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"

namespace quorva::platform {

class Console {
public:
    // Switches the terminal to raw input and the alternate screen; fails
    // when standard input or output is not a terminal.
    static Result<std::unique_ptr<Console>> open();
    ~Console();  // restores the terminal
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Bytes typed within `limit` (empty when none); nullopt when input ended.
    std::optional<std::string> read(std::chrono::milliseconds limit);
    void write(std::string_view text);

private:
    Console() = default;
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace quorva::platform
