/*
 * Tests two console helpers: RenderConsoleText, which turns the markup of work lines (FONT, B, A,
 * br tags and entities) into plain or ANSI-coloured text, and AskMessageBox, which prints a
 * message box's question to a stream and reads the typed answer from another. Each test walks a
 * table of cases and tags every failure with its input or case name.
 */
#include "app/console_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "env/bridge.h"

namespace revanto {
namespace {

// Without colour, every tag is dropped, including the empty "<>", "<br>" becomes a space, the five
// entities are decoded, and an unclosed "<" drops the rest, so "open <tag" gives "open ".
TEST(RenderConsoleText, Plain) {
    struct Case {
        const char* html;
        const char* text;
    };
    const Case cases[] = {
        {"<FONT COLOR=\"clRed\">Błąd</FONT>", "Błąd"},
        {"* Program Korvena<> <FONT COLOR=\"clGreen\">OK</FONT>", "* Program Korvena OK"},
        {"<FONT color=\"#FFFFFF\" bgcolor=\"#8080C0\"><B>KONIEC</B></FONT>", "KONIEC"},
        {"a<br>b", "a b"},
        {"2 &gt; 1 &amp;&amp; &lt;x&gt; &quot;q&quot;", "2 > 1 && <x> \"q\""},
        {"<A HREF=\"Belmora_Korvena%L1%\">5.3.0.1</A>", "5.3.0.1"},
        {"open <tag", "open "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RenderConsoleText(c.html, false), c.text) << c.html;
    }
}

TEST(RenderConsoleText, Colours) {
    // A coloured run opens with an SGR sequence starting with reset 0 and closes with a plain
    // reset; "#FFFFFF" and "#8080C0" become 38;2;255;255;255 and 48;2;128;128;192, and B adds 1.
    EXPECT_EQ(RenderConsoleText("<FONT COLOR=\"clRed\">Błąd</FONT>", true), "\x1b[0;91mBłąd\x1b[0m");
    EXPECT_EQ(RenderConsoleText("Pobieranie<> <FONT COLOR=\"clGreen\">OK</FONT>", true),
              "Pobieranie \x1b[0;32mOK\x1b[0m");
    EXPECT_EQ(RenderConsoleText("<FONT color=\"#FFFFFF\" bgcolor=\"#8080C0\"><B>KONIEC</B></FONT>", true),
              "\x1b[0;1;38;2;255;255;255;48;2;128;128;192mKONIEC\x1b[0m");
    // Nested fonts return to the outer colour; an unknown colour changes nothing.
    EXPECT_EQ(RenderConsoleText("<FONT COLOR=clBlue>a<FONT COLOR=\"clNone\">b</FONT><FONT COLOR='clRed'>c</FONT>d"
                                "</FONT>e",
                                true),
              "\x1b[0;94mab\x1b[0;91mc\x1b[0;94md\x1b[0me");
    // Text without a font tag gains no escape sequence at all.
    EXPECT_EQ(RenderConsoleText("plain", true), "plain");
}

TEST(AskMessageBox, Answers) {
    struct Case {
        const char* name;
        int flags;
        const char* input;
        bool yes;
        int answer;
    };
    // An empty input is the end of the stream, where yes/no answers No and ok/cancel answers
    // Cancel, unless yes is true, which gives the affirmative answer without reading.
    const Case cases[] = {
        {"yes/no typed t", 8244, "t\n", false, mb::kIdYes},
        {"yes/no typed Tak", 8244, "Tak\n", false, mb::kIdYes},
        {"yes/no typed y", mb::kYesNo, "y\n", false, mb::kIdYes},
        {"yes/no typed n", mb::kYesNo, "n\n", false, mb::kIdNo},
        {"yes/no asks again after nonsense", mb::kYesNo, "maybe\n\nnie\n", false, mb::kIdNo},
        {"yes/no at the end of input", mb::kYesNo, "", false, mb::kIdNo},
        {"yes/no with --yes", mb::kYesNo, "", true, mb::kIdYes},
        {"ok/cancel typed a", mb::kOkCancel, "a\n", false, mb::kIdCancel},
        {"ok/cancel typed ok", mb::kOkCancel, "ok\n", false, mb::kIdOk},
        {"ok/cancel at the end", mb::kOkCancel, "", false, mb::kIdCancel},
        {"ok/cancel with --yes", mb::kOkCancel, "", true, mb::kIdOk},
        {"ok only", mb::kOk | mb::kIconError, "", false, mb::kIdOk},
        {"yes/no/cancel with --yes", 0x3, "", true, mb::kIdYes},
        {"retry/cancel with --yes", 0x5, "", true, 4},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(AskMessageBox("Czy kontynuować?", "Revanto", c.flags, c.yes, in, out), c.answer) << c.name;
        // Every case must print the caption, a colon and the question, whatever the answer.
        EXPECT_NE(out.str().find("Revanto: Czy kontynuować?"), std::string::npos) << c.name;
    }
}

}  // namespace
}  // namespace revanto
