#pragma once
// The last installation stage: once Korvena is closed, each package's update library installs its module's files,
// as a rule through the service InstallFiles and the package's file list "FILES".
//
// FILES (in the package folder, Windows-1250): line n, counted from 0, is the path relative to InstallDir where the
// package file "$$$n" goes. A line ends at CR LF, a lone CR or a lone LF; the last line needs no end; lines are
// used as they stand, without trimming. Either slash separates folders. A line that is empty, absolute, carries a
// drive letter, climbs out with "..", holds a NUL or ends in a separator names no file inside InstallDir and is
// refused. A file named as the target plus ".noupdate" keeps that target from ever being replaced.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "env/installation.h"
#include "platform/process_list.h"

namespace revanto {

class LibraryHost;

inline constexpr const char* kFilesListName = "FILES";
inline constexpr const char* kNoUpdateSuffix = ".noupdate";
inline constexpr const char* kCloseKorvenaMessage =
    "Aby kontynuować instalację konieczne jest zamknięcie następujących programów:\nKorvena";
inline constexpr const char* kCloseKorvenaCaption = "Stop";
inline constexpr int kCloseKorvenaFlags = 8208;  // OK, stop icon, task-modal
inline constexpr const char* kWaitForKorvenaText = "Oczekiwanie na zakmnięcie programów...";
inline constexpr const char* kWaitForKorvenaInfo = "Proszę czekać. Oczekiwanie na zakmnięcie programów...";

// The lines of a FILES list from its bytes (Windows-1250), in UTF-8.
std::vector<std::string> ReadFilesListLines(std::string_view bytes);

// Where a FILES line puts its file, relative to InstallDir; nothing when the line is refused (see above).
std::optional<std::filesystem::path> FilesListTarget(const std::string& line);

// True when some running process's program, its file-name part in lower case, is "korvena.exe"; false when none
// is or the processes cannot be listed.
bool IsKorvenaRunning(const ProcessSnapshot& snapshot);

// Service code 80 of the update libraries, run inside a library's action 3 with the package folder current:
// installs the files of the package's FILES list below host.InstallDir, each replaced atomically. Returns 1 when
// every line was installed or skipped for its ".noupdate" file; 0, after a log line, when FILES is missing, a line
// is refused (checked before anything is copied), a folder cannot be created or a file cannot be copied (it stops
// there; what was copied stays). Every copy and skip is logged.
int32_t InstallFiles(LibraryHost& host);

// What the program update works with.
struct ProgramUpdateContext {
    // InstallDir, UnpackFolder, the bridge, the log and WaitApp. Its InstallFiles is set to the one above when the
    // driver has not set it already.
    LibraryHost& Host;
    TModulList& Modules;
    // The updater's own item while its update is installed (only that package is installed then); -1 otherwise.
    int SelfUpdateIndex = -1;
    // The running processes; RunningProcessNames when empty.
    ProcessSnapshot Processes;
    // The pause between two looks at the running processes; a plain sleep of the thread when empty. The wait has no
    // limit and cannot be cancelled, so this must really sleep.
    std::function<void(std::chrono::milliseconds)> Sleep;
    // The modules (indices in Modules) whose update some database still lacks: their files stay as they are, so
    // that the next run selects them again and upgrades that database. None when null.
    const std::set<size_t>* Behind = nullptr;
};

// UpdatePrograms: greys the Close item; while Korvena runs, tells the user (a message box, then the wait window;
// in wait-application mode only the wait application) and polls every 500 ms, then waits 200 ms more; closes the
// wait window; then for each item with an update, in list order (only SelfUpdateIndex when set), adds its line
// "Uaktualnienie Programu|Modułu "<ProductName>"" (set to "BŁĄD" at once, with a log line, for a module in Behind),
// calls its library with action 3 (the updater's own call form
// for SelfUpdateIndex) and sets the line OK for result 12, "BŁĄD" for anything else, a missing `_DoAction` or an
// exception in the library, and goes on. Gives back the Close item at the end, also when it throws. Throws
// EKvException when a package folder cannot be made current or a library cannot be loaded.
void UpdatePrograms(ProgramUpdateContext& context);

}  // namespace revanto
