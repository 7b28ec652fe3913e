#pragma once
// The pre-flight report of an update: what a run would do to this installation, gathered without changing
// anything. The catalogue and the selection are the caller's (as a run obtains them, without writing the cache);
// from there the report reads the package table, the databases and the installation folder, and asks each module's
// update library whether a database needs its update (action 1) on a connection whose transaction is rolled back.
//
// Nothing is written to a database, the package table or the installation folder: packages are unpacked only into
// a private scratch folder (mode 0700, under the system's temporary folder) that is removed at the end; the
// libraries' file services (CopyFiles, InstallFiles) are refused; a package not yet downloaded is fetched into
// memory only when asked to. With PackageKeys set, a package that is not signed by one of those keys is never
// unpacked and its library never loaded, as in a run.

#include <cstdint>
#include <string>
#include <vector>

#include "download/download_request.h"
#include "env/installation.h"

namespace revanto {

class Bridge;
class LogSink;
class SettingsStore;

// One FILES line of a package and what the program update would do with it.
struct PlanFile {
    std::string Line;    // the line as the package gives it
    std::string Target;  // the path below InstallDir; empty when the line is refused
    enum class Action { Replace, New, Skipped, Refused } What = Action::Refused;
};
const char* PlanFileActionText(PlanFile::Action action);

// The package of one chosen item.
struct PlanPackage {
    size_t Item = 0;  // index in Modules
    std::string Sygnatura;
    std::string ProductName;
    int64_t Size = 0;           // the catalogue's size: what the package table takes
    bool InTable = false;       // a complete row of this version is in the package table
    bool Downloaded = false;    // fetched into memory for this report
    std::string Problem;        // why the package could not be looked into; empty when it was
    std::string Signature;      // the signature as checked against PackageKeys, in words
    bool Trusted = false;       // signed by a key of PackageKeys
    bool Unpacked = false;      // its entries were read (and its library can be asked)
    int64_t UnpackedBytes = 0;  // the bytes of its entries: what unpacking it takes in InstallDir/TEMP
    int EntryCount = 0;
    std::vector<PlanFile> Files;  // its FILES lines
    std::string FilesProblem;     // why the FILES list could not be read; empty when it was
};

// What action 1 of a module's library answers for one database.
struct PlanModuleCheck {
    std::string Sygnatura;
    std::string ProductName;
    enum class Answer { Needed, NotNeeded, Failed, NotAsked } What = Answer::NotAsked;
    std::string Detail;  // the failure or why it was not asked
};
const char* PlanAnswerText(PlanModuleCheck::Answer answer);

struct PlanVersionRow {
    std::string Sygnatura;
    int64_t Version = 0;
};

// One database of the list.
struct PlanDatabase {
    std::string Name;
    std::string Description;  // what DescribeDatabase says (never a password)
    bool Connected = false;
    std::string Problem;  // why it could not be connected or read
    std::vector<PlanVersionRow> Versions;
    bool ConsentWithheld = false;  // the administrator's option row says "Nie"
    int64_t LoggedOn = -1;         // users logged on now (the logout wait's count)
    bool UpdateLockHeld = false;   // the lock row "Database_UPDATE" is there
    std::vector<PlanModuleCheck> Modules;
};

struct PlanItem {
    std::string Line;  // as the wizard lists it
    std::string Sygnatura;
    std::string VersionNow;
    std::string VersionAfter;  // empty: no update for it
    std::string Reason;        // why none (from the selection)
};

struct UpdatePlan {
    std::vector<PlanItem> Items;
    std::vector<PlanDatabase> Databases;
    std::vector<PlanPackage> Packages;
    std::string TempFolder;         // InstallDir/TEMP
    int64_t TempFree = -1;          // bytes free there for this user; -1 when it cannot be read
    int64_t UnpackBytes = 0;        // what unpacking the packages looked into takes there
    int NotCounted = 0;             // packages whose entries could not be read (not in UnpackBytes)
    int64_t PackageTableBytes = 0;  // the catalogue sizes of packages not yet in the package table
    bool SelfUpdate = false;        // the updater's own update is chosen: a run installs only that package
    bool PackagesVerified = false;  // PackageKeys is set
    // The proxies of the service calls and of the downloads, password masked (platform/proxy_config.h).
    std::string ServiceProxy;
    std::string DownloadProxy;
};

struct PlanContext {
    // Settings read, database list open, products found, default database connected, the catalogue obtained and
    // the selection made (each item's UpdateCap).
    TInstallation& Installation;
    const SettingsStore& Settings;
    // The reasons of the selection, one per item (SelectionOutcomeText); empty strings when unknown.
    std::vector<std::string> Reasons;
    // The download server and identity of the form post; used only with DownloadMissing.
    DownloadSettings Request;
    bool DownloadMissing = false;
    // Questions of the libraries go here (answer them No); loading and unloading run through it.
    Bridge& Screen;
    LogSink& Log;
};

// Gathers the report. Throws for faults outside the packages and databases (settings of a wrong type, a PackageKeys
// that holds anything but keys, no scratch folder); a package or database that cannot be looked into is reported
// in its entry instead.
UpdatePlan MakeUpdatePlan(PlanContext& context);

}  // namespace revanto
