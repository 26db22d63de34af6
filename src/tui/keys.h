// Turning the bytes a terminal sends into key names: "tab", "shift+tab",
// "up", "down", "left", "right", "enter", "esc", "backspace", "ctrl+c", or a
// typed character as itself (a non-ASCII character is one key whose name is
// longer than one byte).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorva::tui {

// Decodes one read's worth of bytes. A lone ESC at the end of a read is the
// escape key (terminals send whole sequences in one write).
std::vector<std::string> decodeKeys(std::string_view bytes);

}  // namespace quorva::tui
