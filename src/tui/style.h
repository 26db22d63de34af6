// Terminal styling: boxes with double or rounded borders, padding, a fixed
// width, centring, bold and 256-colour foreground and background, as ANSI
// text. Widths count display columns (UTF-8 characters), not bytes, and
// ignore escape sequences already in the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::tui {

enum class Border { none, rounded, doubleLine };
enum class Align { left, center };

struct Style {
    bool bold = false;
    std::optional<int> foreground;  // 256-colour palette
    std::optional<int> background;
    Border border = Border::none;
    std::optional<int> borderColor;
    int padTop = 0, padRight = 0, padBottom = 0, padLeft = 0;
    int width = 0;  // with padding, without border; 0: as wide as the text
    Align align = Align::left;

    std::string render(std::string_view text) const;
};

// Display columns of a text (escape sequences count nothing).
int displayWidth(std::string_view text);
// Lines side by side, aligned at the top.
std::string joinHorizontal(const std::vector<std::string>& blocks);
// Control characters (ESC included) as visible symbols, so text from other
// machines cannot move the cursor or recolour the terminal.
std::string visible(std::string_view text);

}  // namespace quorva::tui
