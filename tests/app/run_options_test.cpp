/*
 * Tests how parameters become update options and the start-hidden flag, how a command line is
 * split into parameters, and how the restart string reaches a restarted updater. ParseRunOptions
 * turns a parameter list into a TCommandLine holding Options and StartHidden. SplitCommandLine
 * gives such a list from one line of text. RestartArguments builds the restart string, and
 * StartParameters adds its pieces after the command line. TakeRestartArguments reads that string
 * from its environment variable and removes it there. The helpers build each expected value by
 * changing a copy of the defaults.
 */
#include "app/run_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/install_updates.h"
#include "platform/shell_open.h"

namespace revanto {
namespace {

// A value-initialised TRunOptions is the expected result for every row whose parameters change
// nothing.
TRunOptions Defaults() {
    return TRunOptions{};
}

// What "waitapp=true" yields according to the table. Besides WaitApp it also sets Force and
// InternetOff and clears DbUpdate. The rows show that it starts the run hidden as well.
TRunOptions WaitAppOptions() {
    TRunOptions o;
    o.WaitApp = true;
    o.Force = true;
    o.InternetOff = true;
    o.DbUpdate = false;
    return o;
}

TEST(RunOptions, Defaults) {
    const TRunOptions o;
    EXPECT_EQ(o.Folder, "A91C5E70B2D84F1396E0C7A45B8D21F6");
    EXPECT_FALSE(o.Force);
    EXPECT_FALSE(o.InternetOff);
    EXPECT_FALSE(o.WaitApp);
    EXPECT_TRUE(o.DbUpdate);
}

// A row is named so that a failure can say which row it was. Hidden is the StartHidden value
// expected for that row.
struct ParseCase {
    const char* name;
    std::vector<std::string> parameters;
    TRunOptions options;
    bool hidden;
};

// The options are taken by value, so each row changes only its own copy. A lambda without captures
// converts to the plain function pointer.
TRunOptions With(TRunOptions o, void (*change)(TRunOptions&)) {
    change(o);
    return o;
}

// The rows pin the parser's rules. Only exact, case-sensitive parameters count. "folder=" is a
// prefix that takes the rest whole, blanks and "=" included. A later parameter overwrites an
// earlier one. Anything else, such as "force=false", is skipped, so it cannot undo what
// "waitapp=true" set.
TEST(RunOptions, ParseTable) {
    const ParseCase cases[] = {
        // Each option alone.
        {"nothing", {}, Defaults(), false},
        {"silent", {"silent=true"}, Defaults(), true},
        {"force", {"force=true"}, With(Defaults(), [](TRunOptions& o) { o.Force = true; }), false},
        {"internet", {"internet=off"}, With(Defaults(), [](TRunOptions& o) { o.InternetOff = true; }), false},
        {"dbupdate", {"dbupdate=false"}, With(Defaults(), [](TRunOptions& o) { o.DbUpdate = false; }), false},
        {"waitapp", {"waitapp=true"}, WaitAppOptions(), true},
        {"folder", {"folder=ABC"}, With(Defaults(), [](TRunOptions& o) { o.Folder = "ABC"; }), false},

        // The folder parameter: a prefix, the rest taken whole, the last one wins.
        {"empty folder", {"folder="}, With(Defaults(), [](TRunOptions& o) { o.Folder = ""; }), false},
        {"folder with equals sign", {"folder=a=b"}, With(Defaults(), [](TRunOptions& o) { o.Folder = "a=b"; }), false},
        {"folder with blanks", {"folder= x y "}, With(Defaults(), [](TRunOptions& o) { o.Folder = " x y "; }), false},
        {"last folder wins",
         {"folder=one", "folder=two"},
         With(Defaults(), [](TRunOptions& o) { o.Folder = "two"; }),
         false},
        {"folder=true is a folder",
         {"folder=true"},
         With(Defaults(), [](TRunOptions& o) { o.Folder = "true"; }),
         false},

        // Case-sensitive, whole-parameter matches; anything else is ignored without a message.
        {"folder in capitals", {"FOLDER=x"}, Defaults(), false},
        {"Folder capitalised", {"Folder=x"}, Defaults(), false},
        {"character before folder", {"-folder=x"}, Defaults(), false},
        {"blank before folder", {" folder=x"}, Defaults(), false},
        {"folder without equals", {"folder"}, Defaults(), false},
        {"silent in capitals", {"SILENT=TRUE"}, Defaults(), false},
        {"force with a tail", {"force=true2"}, Defaults(), false},
        {"force=TRUE", {"force=TRUE"}, Defaults(), false},
        {"internet=on", {"internet=on"}, Defaults(), false},
        {"dbupdate=true", {"dbupdate=true"}, Defaults(), false},
        {"waitapp=false", {"waitapp=false"}, Defaults(), false},
        {"waitapp with a blank", {"waitapp=true "}, Defaults(), false},
        {"empty parameter", {""}, Defaults(), false},
        {"unknown", {"/help", "--force"}, Defaults(), false},

        // A later parameter overwrites; nothing sets a flag back to its default.
        {"waitapp then dbupdate", {"waitapp=true", "dbupdate=false"}, WaitAppOptions(), true},
        {"force=false after waitapp", {"waitapp=true", "force=false"}, WaitAppOptions(), true},
        {"waitapp after folder",
         {"folder=F", "waitapp=true"},
         With(WaitAppOptions(), [](TRunOptions& o) { o.Folder = "F"; }),
         true},
        {"folder after waitapp",
         {"waitapp=true", "folder=F"},
         With(WaitAppOptions(), [](TRunOptions& o) { o.Folder = "F"; }),
         true},
        {"silent and force",
         {"silent=true", "force=true"},
         With(Defaults(), [](TRunOptions& o) { o.Force = true; }),
         true},
        {"all flags",
         {"force=true", "internet=off", "dbupdate=false"},
         With(Defaults(),
              [](TRunOptions& o) {
                  o.Force = true;
                  o.InternetOff = true;
                  o.DbUpdate = false;
              }),
         false},
        {"repeated flag",
         {"force=true", "force=true"},
         With(Defaults(), [](TRunOptions& o) { o.Force = true; }),
         false},
    };
    // EXPECT instead of ASSERT lets every row run even after one of them fails.
    for (const ParseCase& c : cases) {
        const TCommandLine parsed = ParseRunOptions(c.parameters);
        EXPECT_EQ(parsed.Options, c.options) << c.name;
        EXPECT_EQ(parsed.StartHidden, c.hidden) << c.name;
    }
}

// Blanks and tabs separate parameters. Quotes group text and are removed, even in the middle of a
// word, so a"b"c gives abc. An empty pair of quotes gives no parameter. An unclosed quote runs to
// the end of the line and keeps the blanks inside it.
TEST(RunOptions, SplitCommandLine) {
    struct Case {
        const char* line;
        std::vector<std::string> parameters;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"silent=true", {"silent=true"}},
        {"  force=true   internet=off ", {"force=true", "internet=off"}},
        {"a\tb", {"a", "b"}},
        {"\"folder=a b\"", {"folder=a b"}},
        {"folder=\"a b\"c", {"folder=a bc"}},
        {"\"\"", {}},
        {"x \"\" y", {"x", "y"}},
        {"\"unclosed quote  stays", {"unclosed quote  stays"}},
        {"a\"b\"c", {"abc"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitCommandLine(c.line), c.parameters) << c.line;
    }
}

// The quoted folder keeps its blank through the split, and the parse puts it on top of everything
// "waitapp=true" sets.
TEST(RunOptions, SplitThenParse) {
    const TCommandLine parsed = ParseRunOptions(SplitCommandLine("\"folder=x y\" waitapp=true"));
    TRunOptions expected = WaitAppOptions();
    expected.Folder = "x y";
    EXPECT_EQ(parsed.Options, expected);
    EXPECT_TRUE(parsed.StartHidden);
}

// --- the restart string, which reaches a restarted updater in its environment ---

TEST(RestartString, ItsOptionsArriveAsTheyWouldOnTheCommandLineAfterIt) {
    // The restart string is built from these options and a run key.
    TRunOptions before;
    before.InternetOff = true;
    before.Force = true;
    before.Folder = "F-9";
    const std::string restart = RestartArguments(before, "RK-SECRET");

    // Parsing gives back the options the string was built from. The string holds "wait=true",
    // which is not "waitapp=true", so the parser skips it, and StartHidden stays false.
    const TCommandLine started = ParseRunOptions(StartParameters({}, restart));
    TRunOptions expected;
    expected.InternetOff = true;
    expected.Force = true;
    expected.Folder = "F-9";
    EXPECT_EQ(started.Options, expected);
    EXPECT_FALSE(started.StartHidden);

    // The command line's own parameters come first and the restart pieces follow in a fixed order:
    // wait, internet, force, folder, runkey.
    EXPECT_EQ(StartParameters({"silent=true"}, restart),
              (std::vector<std::string>{"silent=true", "wait=true", "internet=off", "force=true", "folder=F-9",
                                        "runkey=RK-SECRET"}));
    // The string comes after the command line: of two folders, its own wins.
    EXPECT_EQ(ParseRunOptions(StartParameters({"folder=A"}, "folder=B")).Options.Folder, "B");
    // With no restart string, the command line passes through unchanged.
    EXPECT_EQ(StartParameters({"force=true"}, std::nullopt), (std::vector<std::string>{"force=true"}));
    // Neither option set: the blanks between the pieces give no empty parameters.
    EXPECT_EQ(StartParameters({}, RestartArguments(TRunOptions{}, "K")),
              (std::vector<std::string>{"wait=true", "folder=" + std::string(kDefaultUpdateFolder), "runkey=K"}));
}

// The value comes back exactly as it was set, trailing blanks included, and the variable is then
// removed. A second call therefore finds nothing.
TEST(RestartString, IsTakenOutOfTheEnvironmentSoThatNothingStartedInheritsIt) {
    ::setenv(kRestartArgumentsVariable, "wait=true   folder=F  runkey=RK-SECRET  ", 1);
    EXPECT_EQ(TakeRestartArguments(), "wait=true   folder=F  runkey=RK-SECRET  ");
    EXPECT_EQ(std::getenv(kRestartArgumentsVariable), nullptr);
    EXPECT_EQ(TakeRestartArguments(), std::nullopt);

    // What the updater starts afterwards (Korvena, the wait application) does not see it.
    char pattern[] = "/tmp/revanto-env-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the pattern then holds the name of the folder it
    // created.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const std::filesystem::path seen = dir / "env.txt";
    // The child writes its environment to a .tmp file and renames it when done. The file under the
    // final name is therefore always complete once it appears.
    ASSERT_TRUE(StartProgram("/bin/sh", {"-c", "env > '" + seen.string() + ".tmp' && mv '" + seen.string() + ".tmp' '" +
                                                   seen.string() + "'"}));
    // Polls up to 200 times at 25 ms each, about five seconds, for the renamed file.
    for (int i = 0; i < 200 && !std::filesystem::exists(seen); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream in(seen);
    std::stringstream text;
    text << in.rdbuf();
    // PATH proves that the child's environment was captured, so the two checks for absence that
    // follow cannot pass on an empty file.
    EXPECT_NE(text.str().find("PATH="), std::string::npos);
    EXPECT_EQ(text.str().find(kRestartArgumentsVariable), std::string::npos);
    EXPECT_EQ(text.str().find("RK-SECRET"), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace revanto
