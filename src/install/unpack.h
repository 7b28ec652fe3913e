#pragma once
// The first two installation stages after the downloads: every chosen package is taken from the package table,
// checked and unpacked into a folder of its own under a fresh unpack folder, then each package's update library is
// compared with the catalogue entry that promised it.

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "env/installation.h"
#include "env/work_texts.h"
#include "install/package_folders.h"
#include "install/package_signature.h"
#include "platform/clock.h"

namespace revanto {

class BlobRowQuery;
class Bridge;
class LogSink;
class SettingsStore;

// Status tails of the work-list lines of the installation stages.
inline constexpr const char* kStatusMismatch = "<FONT COLOR=\"clRed\">BRAK ZGODNOŚCI!</FONT>";

inline constexpr const char* kUnpackLine = "Trwa rozpakowywanie uaktualnień...";
inline constexpr const char* kCheckVersionsLine = "Sprawdzenie wersji...";

// The signature of the one item whose package may do without an update library: it only has to carry the new
// updater executable.
inline constexpr std::string_view kUpdaterOnlySignature = "KvUpdate%L1";
inline constexpr const char* kUpdaterExecutableName = "KvUpdate.exe";
inline constexpr const char* kPackageLibraryName = "uaktualnienie.bpl";

// Appends a work-list line through the bridge and writes it to the log; returns the line's index.
int AddLoggedWorkLine(Bridge& bridge, LogSink& log, const std::string& html);

// Unpack folders that no run works in any more are removed at the end of a run (DeleteAbandonedFolders); one that
// nobody claimed is left for this long, as it may be another workstation's.
inline constexpr std::chrono::seconds kUnpackFolderMaxAge{24 * 3600};

// "kvupdateapp_" + the local time of `clock` as yyyymmddhhnnss + four letters "a".."x" from the system's random
// source: the name of one run's unpack folder under InstallDir/TEMP.
std::string MakeUnpackFolderName(const WallClock& clock);

// The trusted keys of the setting PackageKeys under ...\KvUpdate; none when it is absent. Throws EKvException when it
// is set but is not a string or holds a text that is not a key: verification must never be dropped quietly.
std::vector<PackagePublicKey> ReadPackageKeys(const SettingsStore& settings);

// The log line written once per run when no package key is set, and the message of a refused signature.
inline constexpr const char* kPackagesNotVerifiedLine =
    "Pakiety uaktualnień nie są weryfikowane: brak ustawienia PackageKeys";

// The folder of the package of the item at `index` in Modules (counted over all items, with or without update).
inline std::filesystem::path PackageFolder(const std::filesystem::path& unpackFolder, size_t index) {
    return unpackFolder / std::to_string(index);
}

// Runs `query` (Statement::SelectUpdatePackage) for the package of the item's update, as the downloads stored it
// (signature and the six version values bound); the package is then held once, where the database keeps it
// (SQLite: its own buffer, not copied), and read in place from then on. Throws EKvException "Nie odnaleziono
// uaktualienia ..." unless there is exactly one row; DatabaseError for the query's faults.
void FindPackage(BlobRowQuery& query, const TModul& modul);

// UnpackUpdates: creates the unpack folder InstallDir/TEMP/<MakeUnpackFolderName()> as this user's private folder
// (mode 0700; `folders.Path` is set as soon as it is made), claims it (ClaimWorkingFolder, for as long as
// `folders.Root` stays open) and, for each item with an update, in list order, the
// package folder named by its index, all held open in `folders`; reads the item's package from kv_updates on the
// open DefaultConnection (signature and the six version values bound), checks its CRC-32 unless the catalogue's CRC
// is 0, checks its signature when `trustedKeys` is not empty (else logs kPackagesNotVerifiedLine once), unpacks it
// and checks that it is complete. Adds the line kUnpackLine and sets it OK at the end. Returns true. Throws
// EKvException (kind 0) with the user's message at the first fault: no TEMP folder, a TEMP folder other users could
// swap our folders in (writable by them without the sticky bit, or another user's), a folder that cannot be
// created, no single package row, a wrong checksum, a signature that is missing, damaged or not by a trusted key
// (with a log line naming the reason), and (wrapped in the unpacking message) any error of the container, of its
// entries (names leading outside the package folder are refused), of writing the files, or an incomplete package.
// Database errors of the query leave as DatabaseError.
// The folder's time stamp comes from `clock`.
bool UnpackUpdates(TInstallation& installation, Bridge& bridge, LogSink& log, PackageFolders& folders,
                   std::span<const PackagePublicKey> trustedKeys = {}, const WallClock& clock = SystemWallClock());

// CheckVersions: for each item with an update, in list order, the version information of the package's update
// library must be readable and carry the entry's FileVersion, WersjaBazy and WersjaLacznika and the item's
// Sygnatura. Adds the line kCheckVersionsLine; at the first package that does not match sets it to "BRAK
// ZGODNOŚCI!" and returns false (the packages after it are not looked at); else sets it OK and returns true.
// The library is read through the package folders held in `folders`.
bool CheckVersions(const TModulList& modules, const PackageFolders& folders, Bridge& bridge, LogSink& log);

}  // namespace revanto
