#pragma once
// InstallUpdates: the installation driver, the stage that the pass runs with the default database connected once
// the user has chosen to install. It fetches the packages first; the stages after the downloads follow it here.

#include <set>
#include <string>

#include "app/run_options.h"
#include "download/download_all.h"

namespace revanto {

class LibraryHost;
class TPrimaryThread;
struct TDownloadServer;

// The last line of every installation that gets through its stages.
inline constexpr const char* kEndLine = "<FONT color=\"#FFFFFF\" bgcolor=\"#8080C0\"><B>KONIEC</B></FONT>";
// Shown before the updater hands over to the restarter (empty caption, OK, information icon, task-modal).
inline constexpr const char* kRestartMessage =
    "W celu dokończenia instalacji konieczne jest ponownie uruchomienie programu revanto.";
inline constexpr int kRestartFlags = 8256;
// The restarter beside the updater.
inline constexpr const char* kRestarterName = "runrevanto";

// The download stage's context for the worker's pass: its items, default connection, bridge, log, terminate
// flag and run options, the download server named by the catalogue, and the installation's identity and
// connection settings (CustomerID, HID, RunKey, CaFile and the time-outs of the update service settings).
// Throws SettingsError when a setting has a wrong type.
DownloadContext MakeDownloadContext(TPrimaryThread& worker, const TDownloadServer& download);

// Sets SelfUpdateIndex to -1, then runs the installation stages, each only when the one before succeeded:
// DownloadAll, UnpackUpdates, CheckVersions, UpdateDatabases (only with the run option DbUpdate) and
// UpdatePrograms; then FinishInstallation, whatever the stages returned. Throws what the stages throw (EKvException
// for their faults); the end line is then not added and nothing is restarted.
void InstallUpdates(TPrimaryThread& worker, const TDownloadServer& download);

// The argument string the restarter gets (in the environment variable kRestartArgumentsVariable, never on its
// command line): "wait=true ", "internet=off" or nothing, " ", "force=true" or nothing,
// " folder=", the folder identifier, " ", " runkey=", the RunKey value, " ", " ". With neither option:
// "wait=true   folder=<id>  runkey=<key>  ".
std::string RestartArguments(const TRunOptions& options, const std::string& runKey);

// The database structure update of the pass: UpdateDatabases over the worker's items, its database list and the
// worker's sleep, with `host` (InstallDir and UnpackFolder already set). Sets the worker's SelfUpdateIndex when
// the updater's own update is pending; fills `behind` (when given) with the modules some database still lacks.
// Returns and throws what UpdateDatabases does.
bool UpdateWorkerDatabases(TPrimaryThread& worker, LibraryHost& host, std::set<size_t>* behind = nullptr);

// The finishing of an installation: adds the end line; after the updater's own update (SelfUpdateIndex not -1)
// shows the restart message, makes the updater's folder the current one, starts the restarter there (by its full
// path) with RestartArguments (RunKey from the service identity) in the environment variable
// kRestartArgumentsVariable, the installation folder (where the updater's own library put KvUpdate.new) in
// kNewUpdaterFolderVariable, and no arguments, without waiting or looking at the outcome, and asks the window to
// close.
void FinishInstallation(TPrimaryThread& worker);

}  // namespace revanto
