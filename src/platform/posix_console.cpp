/*
 * Turns the terminal into a raw full-screen surface for as long as a Console lives. open checks
 * both standard streams, saves the settings, then switches to raw mode and the alternate screen;
 * the destructor undoes this in reverse order. In between, read and write work directly on the
 * standard descriptors.
 */
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace quorva::platform {

struct Console::Saved {
    termios original{};
};

Result<std::unique_ptr<Console>> Console::open() {
    if (!::isatty(STDIN_FILENO)) return Error{"Standardeingabe ist kein Terminal"};
    if (!::isatty(STDOUT_FILENO)) return Error{"Standardausgabe ist kein Terminal"};
    std::unique_ptr<Console> console(new Console());
    console->saved_ = std::make_unique<Saved>();
    if (::tcgetattr(STDIN_FILENO, &console->saved_->original) != 0)
        return Error{"Terminal-Einstellungen nicht lesbar"};
    termios raw = console->saved_->original;
    // Without these flags Enter arrives as "\r", and Ctrl-S and Ctrl-Q arrive as plain bytes.
    raw.c_iflag &= static_cast<tcflag_t>(~(BRKINT | ICRNL | INPCK | ISTRIP | IXON));
    // Output is no longer translated: "\n" only moves down, so a new line needs "\r\n".
    raw.c_oflag &= static_cast<tcflag_t>(~OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON | IEXTEN | ISIG));
    // With both values at 0 a read never blocks; the waiting is left to poll.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return Error{"Raw-Modus nicht möglich"};
    console->write("\x1b[?1049h\x1b[?25l");  // alternate screen, hidden cursor
    return console;
}

Console::~Console() {
    write("\x1b[?25h\x1b[?1049l");
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->original);
}

std::optional<std::string> Console::read(std::chrono::milliseconds limit) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    // A timeout and a failed or interrupted poll give an empty string; nullopt is kept for the end
    // of input or a read error.
    if (ready <= 0) return std::string();
    char buf[256];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return std::nullopt;
    if (n < 0) return errno == EINTR || errno == EAGAIN ? std::optional<std::string>(std::string()) : std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

void Console::write(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace quorva::platform
