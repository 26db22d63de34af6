/*
 * Runs the console side of the loop: a reader thread turns input into queued messages, and draw
 * writes finished screens.
 */
#include "tui/program.h"

#include "tui/keys.h"

namespace quorva::tui {

Status Program::start() {
    auto opened = platform::Console::open();
    if (!opened.ok()) return opened.status();
    console_ = std::move(opened.value());
    reader_ = std::thread([this] {
        while (!stopping_) {
            // The 100 ms limit lets the thread look at stopping_ regularly even when no key is
            // pressed.
            auto bytes = console_->read(std::chrono::milliseconds(100));
            if (!bytes) {
                post(QuitMsg{});
                return;
            }
            for (auto& key : decodeKeys(*bytes)) post(KeyMsg{std::move(key)});
        }
    });
    return {};
}

void Program::draw(const std::string& screen) {
    // Home, clear, then the screen; raw mode needs CR before each LF.
    std::string out = "\x1b[H\x1b[2J";
    out.reserve(screen.size() + 64);
    for (char c : screen) {
        if (c == '\n') out += '\r';
        out += c;
    }
    console_->write(out);
}

void Program::finish() {
    stopping_ = true;
    // The reader uses console_, so it must have ended before the console is released below.
    if (reader_.joinable()) reader_.join();
    queue_->close();
    console_.reset();
}

}  // namespace quorva::tui
