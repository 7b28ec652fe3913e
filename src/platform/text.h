#pragma once
// Small text helpers shared by the layers, named for what they mean.

#include <cstddef>
#include <string>
#include <string_view>

namespace revanto {

// The text with ASCII letters in lower case; every other byte (UTF-8 included) as it is.
std::string AsciiLower(std::string_view text);
// The text with every letter folded to one case, as Windows compares file, key and value names: ASCII, Latin-1,
// Latin Extended-A (every Polish letter), Greek and Cyrillic. Example: "Księgowość.BPL" and "księgowość.bpl" fold
// alike.
std::string FoldLetterCase(std::string_view text);
// True when both texts are equal but for the letter case of ASCII letters.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Blanks as the formats count them: ASCII whitespace (texts, XML, HTTP headers, scripts) and the spaces and tabs
// of one line of a registry file.
inline constexpr std::string_view kAsciiWhitespace = " \t\r\n\v\f";
inline constexpr std::string_view kSpacesAndTabs = " \t";

// The text without the characters of `blanks` at its start, at its end, or at both ends.
std::string_view TrimLeft(std::string_view text, std::string_view blanks = kAsciiWhitespace);
std::string_view TrimRight(std::string_view text, std::string_view blanks = kAsciiWhitespace);
std::string_view Trim(std::string_view text, std::string_view blanks = kAsciiWhitespace);
// The text without blanks and control characters (every byte up to 0x20) at either end, as a registry value may
// carry them around a path.
std::string_view TrimBlanksAndControls(std::string_view text);
// True when the text holds nothing but ASCII whitespace.
bool IsBlank(std::string_view text);

// How a name from outside (a package entry, a FILES line) is shown inside a message or a log line: control
// characters (a damaged or hostile name can hold any byte) written as \xNN, and the text cut after `limit`
// characters with "..." so that one name cannot flood the log. UTF-8 sequences are kept whole.
std::string ShownName(std::string_view name, size_t limit = 200);

}  // namespace revanto
