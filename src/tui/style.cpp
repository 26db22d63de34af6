/*
 * Measures, wraps and frames text for the terminal. Style::render splits the text into lines,
 * wraps them to the inner width, pads each to the same width and then adds colours and border;
 * joinHorizontal sets finished blocks side by side. All widths come from displayWidth, which skips
 * escape sequences and counts each UTF-8 character as one column.
 */
#include "tui/style.h"

namespace quorva::tui {
namespace {

// Length of the escape sequence at text[i] (0 if none): CSI sequences.
std::size_t escapeLength(std::string_view text, std::size_t i) {
    if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') return 0;
    std::size_t j = i + 2;
    while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
    // A sequence without a final byte takes the rest of the text, so its remains are not counted
    // as columns.
    return j < text.size() ? j - i + 1 : text.size() - i;
}

// A byte that cannot lead a sequence counts as one, so the loops that use this move on even
// through broken text.
std::size_t utf8Length(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 1;
}

std::vector<std::string> splitLines(std::string_view text) {
    // The result has at least one line: "" gives one empty line, and "a\n" gives "a" and an empty
    // one.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Cuts a line into pieces of at most `width` columns; escape sequences stay
// with the text that follows them.
std::vector<std::string> wrap(std::string line, int width) {
    // A width of zero or less means no limit.
    if (width <= 0 || displayWidth(line) <= width) return {line};
    // Padding spaces that run past the edge are dropped rather than wrapped
    // onto a line of their own.
    while (displayWidth(line) > width && !line.empty() && line.back() == ' ') line.pop_back();
    if (displayWidth(line) <= width) return {line};
    std::vector<std::string> out;
    std::string current;
    int columns = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        if (std::size_t esc = escapeLength(line, i)) {
            current.append(line, i, esc);
            i += esc;
            continue;
        }
        std::size_t n = std::min(utf8Length(static_cast<unsigned char>(line[i])), line.size() - i);
        // Tested before the next character is added, so a line that just fits leaves no empty
        // piece behind. Width 4 cuts "abcdefghij" into "abcd", "efgh" and "ij".
        if (columns == width) {
            out.push_back(current);
            current.clear();
            columns = 0;
        }
        current.append(line, i, n);
        ++columns;
        i += n;
    }
    out.push_back(current);
    return out;
}

// Bold with foreground 86 gives the codes 1;38;5;86. A style without any of the three gives an
// empty string, and render then leaves out the closing reset too.
std::string sgr(const Style& s) {
    std::string codes;
    auto add = [&](const std::string& c) {
        if (!codes.empty()) codes += ';';
        codes += c;
    };
    if (s.bold) add("1");
    if (s.foreground) add("38;5;" + std::to_string(*s.foreground));
    if (s.background) add("48;5;" + std::to_string(*s.background));
    return codes.empty() ? "" : "\x1b[" + codes + "m";
}

struct BorderChars {
    const char *top, *side, *topLeft, *topRight, *bottomLeft, *bottomRight;
};

}  // namespace

int displayWidth(std::string_view text) {
    int columns = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t esc = escapeLength(text, i)) {
            i += esc;
            continue;
        }
        i += utf8Length(static_cast<unsigned char>(text[i]));
        ++columns;
    }
    return columns;
}

std::string visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // ESC, 0x1B, becomes the bytes E2 90 9B, the picture U+241B. Line feeds are replaced as
        // well, so the result stays on one line.
        if (c < 0x20) {
            // U+2400 and following: the Unicode control pictures.
            out += "\xE2\x90";
            out += static_cast<char>(0x80 + c);
        } else if (c == 0x7F) {
            out += "\xE2\x90\xA1";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Style::render(std::string_view text) const {
    std::vector<std::string> lines;
    // `width` includes the padding but not the border: 76 with a padding of 1 on each side leaves
    // 74 for text, and the frame ends up 78 columns wide. Without a width, the longest line
    // decides below.
    int inner = width > 0 ? width - padLeft - padRight : 0;
    for (const auto& line : splitLines(text))
        for (auto& piece : wrap(line, inner)) lines.push_back(std::move(piece));
    if (inner <= 0)
        for (const auto& l : lines) inner = std::max(inner, displayWidth(l));
    // The padding rows are empty here; the loop below fills them to full width, so they carry the
    // background too.
    for (int i = 0; i < padTop; ++i) lines.insert(lines.begin(), "");
    for (int i = 0; i < padBottom; ++i) lines.push_back("");

    const std::string open = sgr(*this);
    const std::string close = open.empty() ? "" : "\x1b[0m";
    std::vector<std::string> body;
    for (const auto& line : lines) {
        int gap = std::max(0, inner - displayWidth(line));
        // An odd gap puts the spare column on the right: a gap of 5 gives 2 on the left and 3 on
        // the right.
        int left = align == Align::center ? gap / 2 : 0;
        std::string row = std::string(static_cast<std::size_t>(padLeft + left), ' ') + line +
                          std::string(static_cast<std::size_t>(gap - left + padRight), ' ');
        body.push_back(open + row + close);
    }
    if (border == Border::none) {
        std::string out;
        for (std::size_t i = 0; i < body.size(); ++i) out += (i ? "\n" : "") + body[i];
        return out;
    }
    BorderChars b = border == Border::rounded ? BorderChars{"─", "│", "╭", "╮", "╰", "╯"}
                                              : BorderChars{"═", "║", "╔", "╗", "╚", "╝"};
    std::string paint = borderColor ? "\x1b[38;5;" + std::to_string(*borderColor) + "m" : "";
    std::string reset = paint.empty() ? "" : "\x1b[0m";
    std::string horizontal;
    for (int i = 0; i < padLeft + inner + padRight; ++i) horizontal += b.top;
    std::string out = paint + b.topLeft + horizontal + b.topRight + reset;
    // Each side piece is painted and reset by itself, so the border colour does not run into the
    // row.
    for (const auto& row : body) out += "\n" + paint + b.side + reset + row + paint + b.side + reset;
    out += "\n" + paint + b.bottomLeft + horizontal + b.bottomRight + reset;
    return out;
}

std::string joinHorizontal(const std::vector<std::string>& blocks) {
    std::vector<std::vector<std::string>> split;
    std::vector<int> widths;
    std::size_t height = 0;
    for (const auto& block : blocks) {
        split.push_back(splitLines(block));
        int w = 0;
        for (const auto& l : split.back()) w = std::max(w, displayWidth(l));
        widths.push_back(w);
        height = std::max(height, split.back().size());
    }
    std::string out;
    for (std::size_t row = 0; row < height; ++row) {
        if (row) out += '\n';
        for (std::size_t b = 0; b < split.size(); ++b) {
            // A block with fewer rows than the tallest is filled with blanks of its own width, so
            // the blocks to its right stay in their columns.
            std::string cell = row < split[b].size() ? split[b][row] : "";
            out += cell + std::string(static_cast<std::size_t>(widths[b] - displayWidth(cell)), ' ');
        }
    }
    return out;
}

}  // namespace quorva::tui
