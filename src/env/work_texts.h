#pragma once
// Texts that several stages show: status tails of work-list lines and the message about the temporary folder.

namespace revanto {

inline constexpr const char* kStatusOk = "<FONT COLOR=\"clGreen\">OK</FONT>";
inline constexpr const char* kStatusError = "<FONT COLOR=\"clRed\">BŁĄD</FONT>";
inline constexpr const char* kNoTempFolderMessage = "Brak folderu plików tymczasowych!";

}  // namespace revanto
