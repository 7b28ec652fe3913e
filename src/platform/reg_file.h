#pragma once
// The settings file: one root of the settings in the registry export format ("Windows Registry Editor Version 5.00"),
// read into a hive and written from one.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/settings_hive.h"

namespace revanto {

// Read: the first line is "Windows Registry Editor Version 5.00"; the text is UTF-8 (a byte order mark is skipped) or
// UTF-16LE with its byte order mark, as regedit writes it; lines end in LF or CR LF. Then, with leading blanks
// ignored on every line: blank lines, comment lines starting with ";", key sections "[ROOT\path]", and value lines
//   "name"="text"          string; inside the quotes \\ stands for \ and \" for " (any other escape is an error)
//   "name"=hex(2):41,00,00,00
//                          expandable string as UTF-16LE bytes; hex(1) the same for a string
//   "name"=dword:0000000a  DWORD, 1 to 8 hexadecimal digits; hex(4) with exactly four bytes is a DWORD too
//   "name"=hex:01,02       binary; hex(n) any other registry type n (hexadecimal), kept as raw bytes
//   @=...                  the key's default value
// Strings end at their first NUL, as the registry hands them out.
// A hex list whose line ends in a backslash continues on the next line (leading blanks skipped).
// A section makes its key and all its parents exist; its values follow it. A section must name the root the file
// stands for (a HKEY_CURRENT_USER section in the machine's file is an error, so the user's file cannot pose as the
// machine's). Deletions are honoured as regedit applies them: "[-ROOT\path]" removes the key and its subtree (the
// value lines after it, up to the next section, are skipped) and "name"=- removes a value. A file that is empty or
// holds only blanks is an empty root. Key paths deeper than 512 levels (the registry's limit) are an error.

// Parses a settings file's bytes for the given root. Throws SettingsError "<fileName>:<line>: <what is wrong>" on a
// syntax error.
SettingsHive ParseSettingsFile(std::span<const uint8_t> bytes, SettingsRoot root, std::string_view fileName);

// Reads and parses a file. A missing file (or an empty path) gives an empty root; a file that exists but cannot be
// read, or does not parse, throws SettingsError.
SettingsHive LoadSettingsFile(const std::filesystem::path& path, SettingsRoot root);

// The file text for a hive: the header line, then one section per key (every key, parents before children, in
// creation order; the root's own section only when it holds values), each with its values. UTF-8 without a byte
// order mark, LF line ends. Strings holding a line break or NUL are written as hex(1) so that they read back intact.
std::string FormatSettingsFile(const SettingsHive& hive, SettingsRoot root);

// Writes FormatSettingsFile's text to the file, creating its folder. Throws SettingsError when it cannot.
void WriteSettingsFile(const std::filesystem::path& path, const SettingsHive& hive, SettingsRoot root);

}  // namespace revanto
