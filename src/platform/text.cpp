/*
 * Implements the text helpers: ASCII-only lowering and comparison, trimming, case folding over a
 * few scripts, and escaping of names for messages. The trim functions return views into the
 * caller's text without copying, so each view stays valid only as long as that text.
 * FoldLetterCase uses a byte loop for pure ASCII text and otherwise goes through UTF-16 with the
 * conversions from codepage.h, folding each unit with FoldUnit.
 */
#include "platform/text.h"

#include "platform/codepage.h"

namespace revanto {

namespace {

// Lower-case partner of an upper-case letter, for the scripts that names are written in.
char16_t FoldUnit(char16_t c) {
    // Examples for the ranges below: U+0410 maps to U+0430 and U+00C0 to U+00E0, while U+00D7 and
    // U+03A2 are skipped because they are not upper-case letters.
    if (c < 0x80) {
        return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
    }
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F)) {
        return static_cast<char16_t>(c + 0x20);
    }
    if (c >= 0x400 && c <= 0x40F) {
        return static_cast<char16_t>(c + 0x50);
    }
    // Latin Extended-A pairs an upper-case letter with the next code point, on even numbers except in the two runs
    // that start on odd ones (Ĺ..Ň and Ź..Ž); Ÿ pairs with ÿ of Latin-1.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
        // Example: U+015A is even and in range, so it gives U+015B; U+015B is odd and stays as it
        // is.
        return (c % 2 == 0) ? static_cast<char16_t>(c + 1) : c;
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
        // Example: U+0141 is odd and gives U+0142, and U+0179 gives U+017A.
        return (c % 2 == 1) ? static_cast<char16_t>(c + 1) : c;
    }
    return c == 0x178 ? char16_t{0xFF} : c;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = LowerAscii(c);
    }
    return lower;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view TrimLeft(std::string_view text, std::string_view blanks) {
    const size_t first = text.find_first_not_of(blanks);
    // Text that is empty or all blanks gives an empty view, not one pointing into the text.
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view TrimRight(std::string_view text, std::string_view blanks) {
    const size_t last = text.find_last_not_of(blanks);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view Trim(std::string_view text, std::string_view blanks) {
    return TrimRight(TrimLeft(text, blanks), blanks);
}

std::string_view TrimBlanksAndControls(std::string_view text) {
    // Only bytes at or below 0x20 are cut, so DEL and UTF-8 bytes at the ends stay.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') {
        text.remove_suffix(1);
    }
    return text;
}

std::string FoldLetterCase(std::string_view text) {
    bool ascii = true;
    // A single byte at 0x80 or above sends the whole text through the UTF-16 route.
    for (char c : text) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c + 0x20);
            }
        }
        return out;
    }
    std::u16string units = Utf8ToUtf16(text);
    for (char16_t& u : units) {
        u = FoldUnit(u);
    }
    return Utf16ToUtf8(units);
}

bool IsBlank(std::string_view text) {
    // An empty text counts as blank.
    return text.find_first_not_of(kAsciiWhitespace) == std::string_view::npos;
}

std::string ShownName(std::string_view name, size_t limit) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    size_t characters = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        const bool continuation = (byte & 0xC0) == 0x80;
        // characters counts only the first bytes of UTF-8 sequences, so a cut never splits a
        // sequence. Example with limit 3: "abcd" gives "abc...", while "abc" stays as it is,
        // without dots.
        if (!continuation && characters++ == limit) {
            shown += "...";
            break;
        }
        // Bytes from 0x80 up are copied as they are; only C0 controls and DEL become escapes, so a
        // tab is shown as \x09.
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 15];
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

}  // namespace revanto
