#pragma once
// Small text helpers shared by the layers, named for what they mean.

#include <cstddef>
#include <string>
#include <string_view>

namespace revanto {

// The text with ASCII letters in lower case; every other byte (UTF-8 included) as it is.
std::string AsciiLower(std::string_view text);
// True when both texts are equal but for the letter case of ASCII letters.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// True when the text holds nothing but ASCII blanks (space, tab, line breaks, vertical tab, form feed).
bool IsBlank(std::string_view text);

// How a name from outside (a package entry, a FILES line) is shown inside a message or a log line: control
// characters (a damaged or hostile name can hold any byte) written as \xNN, and the text cut after `limit`
// characters with "..." so that one name cannot flood the log. UTF-8 sequences are kept whole.
std::string ShownName(std::string_view name, size_t limit = 200);

}  // namespace revanto
