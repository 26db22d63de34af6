// Windows console: virtual-terminal input and output modes, so keys arrive as
// the same byte sequences as on a Unix terminal.
#include <windows.h>

#include "platform/console.h"

namespace quorva::platform {

struct Console::Saved {
    DWORD inputMode = 0;
    DWORD outputMode = 0;
    UINT codePage = 0;
    bool changed = false;  // the modes above were read and replaced
};

Result<std::unique_ptr<Console>> Console::open() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::unique_ptr<Console> console(new Console());
    console->saved_ = std::make_unique<Saved>();
    if (!GetConsoleMode(in, &console->saved_->inputMode) || !GetConsoleMode(out, &console->saved_->outputMode))
        return Error{"keine Konsole verfügbar"};
    console->saved_->codePage = GetConsoleOutputCP();
    console->saved_->changed = true;
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleMode(in, ENABLE_VIRTUAL_TERMINAL_INPUT);
    if (!SetConsoleMode(out, console->saved_->outputMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return Error{"Konsole unterstützt keine Terminal-Sequenzen"};
    console->write("\x1b[?1049h\x1b[?25l");
    return console;
}

// Without a console (output redirected) nothing was changed, and nothing
// is written or restored.
Console::~Console() {
    if (!saved_->changed) return;
    write("\x1b[?25h\x1b[?1049l");
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_->inputMode);
    SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), saved_->outputMode);
    SetConsoleOutputCP(saved_->codePage);
}

std::optional<std::string> Console::read(std::chrono::milliseconds limit) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (WaitForSingleObject(in, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::string();
    char buf[256];
    DWORD n = 0;
    if (!ReadFile(in, buf, sizeof buf, &n, nullptr)) return std::nullopt;
    return std::string(buf, n);
}

void Console::write(std::string_view text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace quorva::platform
