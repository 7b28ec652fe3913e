#pragma once
// The console front end: one updater run on a terminal. The worker, its pass, the wizard model and the bridge are
// the real ones; the console is a view that prints the work list, the module list and the grid as text, and it acts
// as the user who presses "Dalej" on each page and closes the window when the work is over.
//
// The console user acts whenever the worker polls in one of its waits (NextUserMove), so the run is deterministic.
// Questions (message boxes) are asked on the terminal, or answered with the affirmative button by --yes.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace revanto {

class SettingsStore;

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
// Returns 1 when an error was reported or a work-list line ended in "BŁĄD" (a database or a package that failed),
// else 0.
int RunConsoleUpdate(const ConsoleUpdateRun& run, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace revanto
