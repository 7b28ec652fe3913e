/*
 * A case-insensitive lookup from colour names to their HTML and SGR forms, in one table shared by
 * the front ends.
 */
#include "app/delphi_colours.h"

#include "platform/text.h"

namespace revanto {

namespace {

// Both spellings of grey map to the same values.
constexpr DelphiColour kColours[] = {
    {"clBlack", "#000000", 30},  {"clMaroon", "#800000", 31}, {"clGreen", "#008000", 32},   {"clOlive", "#808000", 33},
    {"clNavy", "#000080", 34},   {"clPurple", "#800080", 35}, {"clTeal", "#008080", 36},    {"clSilver", "#c0c0c0", 37},
    {"clGray", "#808080", 90},   {"clGrey", "#808080", 90},   {"clRed", "#ff0000", 91},     {"clLime", "#00ff00", 92},
    {"clYellow", "#ffff00", 93}, {"clBlue", "#0000ff", 94},   {"clFuchsia", "#ff00ff", 95}, {"clAqua", "#00ffff", 96},
    {"clWhite", "#ffffff", 97},
};

}  // namespace

// A linear scan that returns the first entry whose name matches; null when none does.
const DelphiColour* FindDelphiColour(std::string_view name) {
    for (const DelphiColour& colour : kColours) {
        if (EqualsIgnoringAsciiCase(colour.Name, name)) {
            return &colour;
        }
    }
    return nullptr;
}

}  // namespace revanto
