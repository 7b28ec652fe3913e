#pragma once
// The console front end: one updater run on a terminal. The worker and its pass are the real ones; the window is
// a HeadlessWindow whose work list, module list and grid are printed as text, and the console itself acts as the
// user who presses "Dalej" on each page and closes the window when the work is over.
//
// The console user acts whenever the worker polls in one of its waits (NextUserMove), so the run is deterministic.
// Questions (message boxes) are asked on the terminal, or answered with the affirmative button by --yes.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "app/headless_bridge.h"
#include "app/headless_window.h"

namespace revanto {

class SettingsStore;

// A work-list or label HTML fragment as one line of text: tags removed, "<br>" as a blank, the entities &lt; &gt;
// &amp; &quot; &nbsp; decoded. With `ansi`, FONT colours (Delphi names such as clRed, clGreen, or #RRGGBB; COLOR and
// BGCOLOR) and <B> become ANSI escape sequences, reset at the end.
std::string RenderConsoleText(const std::string& html, bool ansi);

// The answer to a message box given on the terminal: the question is printed on `out` with its buttons, a line is
// read from `in`. With `yes`, the affirmative button (Yes, else OK, else Retry) is taken without reading. At the end
// of the input the negative one (No, else Cancel, else Abort; OK for a box with OK only).
int AskMessageBox(const std::string& text, const std::string& caption, int flags, bool yes, std::istream& in,
                  std::ostream& out);

class ConsoleWindow : public HeadlessWindow {
public:
    ConsoleWindow(bool visible, bool waitApp, std::ostream& out, bool ansi);

    // A line of our own (the console user's actions), printed as it is.
    void Say(const std::string& text);

protected:
    void OnWorkLineAdded(int index) override;
    void OnWorkLineChanged(int index) override;
    void OnModuleListFilled() override;
    void OnUpdatesShown() override;
    void OnPopupShown(const std::string& html) override;

private:
    void PrintLine(const std::string& html);

    std::ostream& out_;
    const bool ansi_;
    int lastPrintedWorkLine_ = -1;  // the work line that is the last line on the terminal, -1 when another is
};

class ConsoleBridge : public HeadlessBridge {
public:
    ConsoleBridge(MainThreadQueue& queue, ConsoleWindow& window, WaitAppLink* link, bool yes, std::istream& in,
                  std::ostream& out);

protected:
    void OnCall(const std::string& name, const std::vector<std::string>& args) override;
    int AnswerMessageBox(const std::string& text, const std::string& caption, int flags) override;

private:
    void ActAsUser();

    ConsoleWindow& window_;
    const bool yes_;
    std::istream& in_;
    std::ostream& out_;
    std::string lastWaitLabel_;
};

// One console run.
struct ConsoleUpdateRun {
    std::vector<std::string> Parameters;      // the updater's command-line options
    bool Yes = false;                         // answer every question with its affirmative button
    std::filesystem::path LogDir;             // where the daily log goes
    std::filesystem::path UpdaterPath;        // the updater's own executable (listed among the installed items)
    std::filesystem::path RuntimeDir;         // the single-instance lock and the wait-application socket
    std::filesystem::path WaitAppProgram;     // the companion started for a waitapp run when none listens
    const SettingsStore* Settings = nullptr;  // required
    bool Ansi = false;                        // colours on the output
};

// Runs the updater's process rules on the console: the single-instance guard (a second copy prints the message
// on `err` and returns 1, and so does a runtime folder that fails its check, with the reason), the log with its start
// line, the options, the worker and its pass, the wait-application link in a waitapp run, until the window closes.
// Returns 1 when an error was reported, else 0.
int RunConsoleUpdate(const ConsoleUpdateRun& run, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace revanto
