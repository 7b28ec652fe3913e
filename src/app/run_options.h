#pragma once
// The run options of one updater run, read from the command line once at start-up and only read afterwards.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace revanto {

// The update folder identifier sent to the update services when the command line names none.
inline constexpr std::string_view kDefaultUpdateFolder = "A91C5E70B2D84F1396E0C7A45B8D21F6";

struct TRunOptions {
    std::string Folder{kDefaultUpdateFolder};  // the update folder identifier on the maker's side
    bool Force = false;                        // choose updates even when the installed version is not older
    bool InternetOff = false;                  // catalogue from the cache, no package downloads
    bool WaitApp = false;                      // finish an installation while Korvena waits; no window
    bool DbUpdate = true;                      // run the database structure update

    bool operator==(const TRunOptions&) const = default;
};

// What of the run options the catalogue stage reads (catalogue/catalogue.h): the stages get what they use, not the
// whole record.
struct CatalogueOptions;
CatalogueOptions CatalogueOptionsOf(const TRunOptions& options);

// What the command line gives: the options, and whether the main window starts hidden.
struct TCommandLine {
    TRunOptions Options;
    bool StartHidden = false;

    bool operator==(const TCommandLine&) const = default;
};

// Parses the parameters (without the program name), first to last. Each is tested against the table in order and
// the first match applies; the comparison is case-sensitive and a parameter that matches nothing is ignored:
//   "silent=true"     whole parameter   the window starts hidden
//   "folder=..."      prefix            Folder = the rest (may be empty; may contain "=")
//   "force=true"      whole parameter   Force = true
//   "internet=off"    whole parameter   InternetOff = true
//   "dbupdate=false"  whole parameter   DbUpdate = false
//   "waitapp=true"    whole parameter   WaitApp, Force, InternetOff = true, DbUpdate = false, window hidden
// A later parameter overwrites what an earlier one set; no parameter sets a flag back to its default.
TCommandLine ParseRunOptions(const std::vector<std::string>& parameters);

// Splits a command-line text into parameters as Windows programs read theirs: blanks (and tabs and other control
// characters) separate, double quotes group blanks into a parameter and are removed ("a b"c gives the one parameter
// a bc; a quote is never kept as a character). Empty parameters are not produced: they would match no option.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// The environment variable that carries the restart argument string (RestartArguments, install_updates.h) from the
// updater to runrevanto, and from runrevanto to the updater it starts again. The string holds "runkey=<RunKey>",
// and a command line is readable by every local user (/proc/<pid>/cmdline) while a process's environment is
// readable only by its own user (and root), so the string never travels as an argument.
inline constexpr const char* kRestartArgumentsVariable = "KVUPDATE_RESTART_ARGUMENTS";
// The folder where the updater's own update library put the new updater, KvUpdate.new: the installation folder, which
// its action 3 receives. The updater names it to runrevanto in this environment variable, since the updater itself
// may be installed elsewhere; runrevanto looks there when there is no KvUpdate.new beside the updater.
inline constexpr const char* kNewUpdaterFolderVariable = "KVUPDATE_NEW_UPDATER_FOLDER";

// Reads kRestartArgumentsVariable and removes it from this process's environment, so that nothing the updater
// starts (Korvena, the wait application, runrevanto) inherits it. std::nullopt when it is not set. Call it at the
// start of main, before any other thread runs (setenv and unsetenv are not thread-safe).
std::optional<std::string> TakeRestartArguments();

// The parameters of one start: those of the command line, then those of the restart argument string when there is
// one, split as a command line (SplitCommandLine). Example: command line {"silent=true"}, restart string
// "wait=true internet=off  folder=F  runkey=K  " -> {"silent=true", "wait=true", "internet=off", "folder=F",
// "runkey=K"}; ParseRunOptions then takes what it knows and ignores the rest, as it does on a command line.
std::vector<std::string> StartParameters(const std::vector<std::string>& commandLine,
                                         const std::optional<std::string>& restartArguments);

}  // namespace revanto
