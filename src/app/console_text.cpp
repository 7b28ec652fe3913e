/*
 * Turns the wizard's HTML fragments into terminal text and asks message boxes on the terminal.
 * RenderConsoleText walks the fragment one character at a time. It keeps a stack of FONT styles
 * and a bold flag, and it writes an escape sequence only when the style of the next visible text
 * differs from the last one written. Colours come from the shared name table or from #RRGGBB
 * values, turned into SGR parameters by AnsiColour. AskMessageBox takes its buttons from the
 * decoded flags and loops on input lines until one names a button.
 */
#include "app/console_text.h"

#include <cctype>
#include <istream>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "app/delphi_colours.h"
#include "app/message_box.h"
#include "env/bridge.h"
#include "platform/text.h"

namespace revanto {

// ---------------------------------------------------------------------------------------------------------------
// Text

namespace {

// The value of an attribute in a tag's text (quoted or bare), empty when absent.
std::string AttributeValue(std::string_view tag, std::string_view name) {
    // Positions found in the lower-case copy are used on the original tag, so the name match
    // ignores case while the value keeps its case; `name` must therefore be given in lower case.
    const std::string lower = AsciiLower(tag);
    size_t at = 0;
    for (;;) {
        at = lower.find(name, at);
        if (at == std::string::npos) {
            return {};
        }
        // A whole attribute name: preceded by a blank, followed by "=" (blanks allowed around it).
        size_t p = at + name.size();
        // The preceding blank keeps "color" from matching inside "bgcolor". A name at position 0
        // never matches, which is harmless because a tag starts with its element name.
        const bool starts = at > 0 && std::isspace(static_cast<unsigned char>(lower[at - 1]));
        while (p < tag.size() && tag[p] == ' ') {
            ++p;
        }
        // Not a whole attribute: the search goes on past this occurrence, so a later real
        // attribute of the same name is still found.
        if (!starts || p >= tag.size() || tag[p] != '=') {
            at += name.size();
            continue;
        }
        ++p;
        while (p < tag.size() && tag[p] == ' ') {
            ++p;
        }
        if (p < tag.size() && (tag[p] == '"' || tag[p] == '\'')) {
            // A quoted value with no closing quote runs to the end of the tag.
            const size_t end = tag.find(tag[p], p + 1);
            return std::string(tag.substr(p + 1, end == std::string_view::npos ? std::string_view::npos : end - p - 1));
        }
        // A bare value ends at the next blank or at the end of the tag.
        const size_t end = tag.find(' ', p);
        return std::string(tag.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p));
    }
}

// The SGR parameters of a colour: a colour name of the forms or #RRGGBB; empty when unknown.
std::string AnsiColour(const std::string& colour, bool background) {
    // Named colours come first. For example, a name whose table entry has Ansi 91 gives "91", or
    // "101" as a background.
    if (const DelphiColour* named = FindDelphiColour(colour)) {
        return std::to_string(named->Ansi + (background ? 10 : 0));
    }
    const std::string lower = AsciiLower(colour);
    if (lower.size() == 7 && lower[0] == '#' && lower.find_first_not_of("0123456789abcdef", 1) == std::string::npos) {
        // Each pair of hex digits becomes decimal. "#1A2B3C" as a foreground gives
        // "38;2;26;43;60", a 24-bit colour.
        const auto part = [&](int i) { return std::to_string(std::stoi(lower.substr(1 + 2 * i, 2), nullptr, 16)); };
        return std::string(background ? "48" : "38") + ";2;" + part(0) + ";" + part(1) + ";" + part(2);
    }
    return {};
}

struct TextStyle {
    std::string fg;
    std::string bg;
    bool bold = false;
    bool operator==(const TextStyle&) const = default;
};

std::string Sgr(const TextStyle& style) {
    // Every sequence starts with reset (0) and restates the whole style, so leaving bold or a
    // colour needs no separate off-code. Bold with foreground "91" gives "\x1b[0;1;91m".
    std::string sgr = "\x1b[0";
    if (style.bold) {
        sgr += ";1";
    }
    if (!style.fg.empty()) {
        sgr += ";" + style.fg;
    }
    if (!style.bg.empty()) {
        sgr += ";" + style.bg;
    }
    return sgr + "m";
}

}  // namespace

std::string RenderConsoleText(const std::string& html, bool ansi) {
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&nbsp;", " "},
    };
    std::string out;
    // The bottom entry is the default style; "/font" never pops it, so stray closing tags cannot
    // empty the stack.
    std::vector<TextStyle> styles(1);
    // Bold is a plain flag, not stacked: nested <B> tags are all ended by the first </B>.
    bool bold = false;
    TextStyle emitted;
    const auto put = [&](std::string_view text) {
        TextStyle current = styles.back();
        current.bold = bold;
        // Style changes are written lazily, just before the next text. A FONT that is closed
        // before any text inside it adds nothing to the output.
        if (ansi && current != emitted) {
            out += Sgr(current);
            emitted = current;
        }
        out += text;
    };
    size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            const size_t end = html.find('>', i);
            if (end == std::string::npos) {
                break;  // an unclosed tag hides the rest, as in the log
            }
            const std::string_view tag = std::string_view(html).substr(i + 1, end - i - 1);
            // The element name ends at the first space. Unknown tags, and colours AnsiColour does
            // not know, are dropped without output.
            const std::string name = AsciiLower(tag.substr(0, tag.find(' ')));
            if (name == "font") {
                TextStyle style = styles.back();
                if (std::string fg = AnsiColour(AttributeValue(tag, "color"), false); !fg.empty()) {
                    style.fg = fg;
                }
                if (std::string bg = AnsiColour(AttributeValue(tag, "bgcolor"), true); !bg.empty()) {
                    style.bg = bg;
                }
                styles.push_back(style);
            } else if (name == "/font") {
                if (styles.size() > 1) {
                    styles.pop_back();
                }
            } else if (name == "b") {
                bold = true;
            } else if (name == "/b") {
                bold = false;
            } else if (name == "br" || name == "br/") {
                put(" ");
            }
            i = end + 1;
            continue;
        }
        if (c == '&') {
            bool decoded = false;
            // An '&' that starts none of these entities falls through and is copied as a literal
            // character.
            for (const auto& [entity, text] : kEntities) {
                if (std::string_view(html).substr(i).starts_with(entity)) {
                    put(text);
                    i += entity.size();
                    decoded = true;
                    break;
                }
            }
            if (decoded) {
                continue;
            }
        }
        put(std::string_view(&html[i], 1));
        ++i;
    }
    // The reset is added only when the last written style is not the default, so plain text stays
    // free of escapes.
    if (ansi && emitted != TextStyle{}) {
        out += "\x1b[0m";
    }
    return out;
}

int AskMessageBox(const std::string& text, const std::string& caption, int flags, bool yes, std::istream& in,
                  std::ostream& out) {
    const MessageBoxLayout layout = DecodeMessageBoxFlags(flags);
    out << "\n" << (caption.empty() ? std::string() : caption + ": ") << text << "\n";
    // A box with one button never reads input, even without `yes`: the button is shown and its
    // result returned.
    if (layout.Buttons.size() == 1) {
        out << "[" << layout.Buttons.front().Label << "]\n";
        return layout.Buttons.front().Result;
    }
    std::string prompt;
    // Each label shows its first letter in brackets. Buttons "Yes" and "No" give "(y)es / (n)o".
    for (const MessageBoxButton& b : layout.Buttons) {
        prompt += std::string(prompt.empty() ? "" : " / ") + "(" +
                  static_cast<char>(std::tolower(static_cast<unsigned char>(b.Label[0]))) + ")" + (b.Label + 1);
    }
    if (yes) {
        out << prompt << ": " << layout.Affirmative().Label << "\n";
        return layout.Affirmative().Result;
    }
    for (;;) {
        out << prompt << ": " << std::flush;
        std::string answer;
        // At the end of the input the negative button is chosen, so a run fed by a closed stream
        // still goes on.
        if (!std::getline(in, answer)) {
            out << layout.Negative().Label << "\n";
            return layout.Negative().Result;
        }
        const std::string lower = AsciiLower(answer);
        // Buttons are tried in layout order, so when two labels share a first letter the earlier
        // one wins. An empty or unmatched line prompts again.
        for (const MessageBoxButton& b : layout.Buttons) {
            const std::string label = AsciiLower(b.Label);
            if (!lower.empty() && (lower == label || (lower.size() == 1 && lower[0] == label[0]) ||
                                   (b.Result == mb::kIdYes && (lower == "y" || lower == "yes")))) {
                return b.Result;
            }
        }
    }
}

}  // namespace revanto
