#pragma once
// The console's text: the wizard's HTML fragments as terminal lines, and message boxes as questions on the
// terminal.

#include <iosfwd>
#include <string>

namespace revanto {

// A work-list or label HTML fragment as one line of text: tags removed, "<br>" as a blank, the entities &lt; &gt;
// &amp; &quot; &nbsp; decoded. With `ansi`, FONT colours (the colour names of app/delphi_colours.h, or #RRGGBB;
// COLOR and BGCOLOR) and <B> become ANSI escape sequences, reset at the end.
std::string RenderConsoleText(const std::string& html, bool ansi);

// The answer to a message box given on the terminal: the question is printed on `out` with its buttons
// (app/message_box.h), a line is read from `in` (a button's label or its first letter; "y" and "yes" for Yes).
// With `yes`, the affirmative button is taken without reading. At the end of the input the negative one; a box with
// one button only shows it.
int AskMessageBox(const std::string& text, const std::string& caption, int flags, bool yes, std::istream& in,
                  std::ostream& out);

}  // namespace revanto
