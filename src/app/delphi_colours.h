#pragma once
// The colour names the work-list lines and labels are written with ("<FONT COLOR="clRed">..."), the standard colour
// constants of the original forms, in one table for every front end: the HTML colour the Qt wizard draws and the
// ANSI colour the console prints.

#include <cstdint>
#include <string_view>

namespace revanto {

struct DelphiColour {
    std::string_view Name;  // as written, "clRed"
    const char* Html;       // "#ff0000"
    int Ansi;               // the SGR foreground code of the nearest terminal colour (add 10 for a background)
};

// The colour of that name, matched without regard to letter case; null for any other text.
const DelphiColour* FindDelphiColour(std::string_view name);

}  // namespace revanto
