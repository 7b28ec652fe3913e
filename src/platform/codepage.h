#pragma once
// Conversions at the edges between the program's UTF-8 texts and the 8-bit and 16-bit texts of stored formats.

#include <cstdint>
#include <string>
#include <string_view>

namespace revanto {

// Windows-1250 bytes to UTF-8. The five bytes that the code page leaves undefined (0x81, 0x83, 0x88, 0x90, 0x98)
// become the control characters of the same number, as Windows converts them, so every byte survives a round trip.
std::string Cp1250ToUtf8(std::string_view bytes);

// UTF-8 to Windows-1250 bytes. A character the code page cannot hold, and a malformed UTF-8 sequence, become "?".
std::string Utf8ToCp1250(std::string_view text);

// UTF-16LE code units to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Appends the UTF-8 form of one code point.
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace revanto
