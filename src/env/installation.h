#pragma once
// The installation the primary worker finds in each pass: where Korvena is installed, its database list, the
// installed items with their versions, and the default database connection; and the stages that fill it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "env/database_access.h"
#include "env/enc_ini.h"
#include "env/version_info.h"

namespace revanto {

class LogSink;
class SettingsStore;
class TSecondaryThread;

// One catalogue entry: the package of one product version.
struct TUpdateCap {
    TkvVersionNumber Version;  // first, so that one version comparison serves entries and installed items alike
    int32_t WersjaBazy = 0;
    int32_t WersjaLacznika = 0;
    int64_t Size = 0;
    uint32_t CRC = 0;
    // Download state: 0..100 percent received, 101 checksum wrong, 102 refused by the server.
    int32_t Complete = 0;
    std::string Sygnatura;
};

// One installed item: the main program, the updater itself, or a module.
class TModul : public TkvFileVersionInfo {
public:
    std::unique_ptr<TUpdateCap> UpdateCap;   // the entry chosen for the item, none when nothing applies
    TSecondaryThread* DownloadThread = nullptr;  // the worker fetching the item's package; guarded by Guard
    std::mutex Guard;                        // guards UpdateCap->Complete and DownloadThread
    bool IsProgram = false;                  // the file name ends in ".exe" (letter case counts)
    bool LockTaken = false;                  // this workstation holds the item's download lock row
    int WorkLine = -1;                       // the item's line in the work list, -1 until shown
    std::string BazyDanych;                  // the databases of a module, separated by ";"; empty: every database
    std::filesystem::path File;              // the file the installed version was read from

    // "Program" or "Moduł", a blank, the product name, a blank, the version with its flags.
    std::string DisplayLine() const;
};

// Binds the key of an item's row in the package table to a statement of that table (a Query or a BlobRowQuery):
// the item's signature and the six numbers of its UpdateCap, which must be set.
template <typename Statement>
void BindPackageKey(Statement& statement, const TModul& modul) {
    const TUpdateCap& cap = *modul.UpdateCap;
    statement.BindText("sygnatura", modul.Sygnatura);
    statement.BindInt("major", cap.Version.Major);
    statement.BindInt("minor", cap.Version.Minor);
    statement.BindInt("release", cap.Version.Release);
    statement.BindInt("build", cap.Version.Build);
    statement.BindInt("wersja_bazy", cap.WersjaBazy);
    statement.BindInt("wersja_lacznika", cap.WersjaLacznika);
}

// The encrypted database list as the database stages read it.
class EncIniDatabaseList : public DatabaseListView {
public:
    explicit EncIniDatabaseList(const TMJFEncIni& list) : list_(list) {}
    int SectionCount() const override { return list_.SectionCount(); }
    std::string SectionName(int index) const override { return list_.GetSectionName(index); }
    std::string KeyValue(int index, std::string_view key) const override;

private:
    const TMJFEncIni& list_;
};

using TModulList = std::vector<std::unique_ptr<TModul>>;

// The registry key of the installation.
inline constexpr std::string_view kKorvenaKey = "\\SOFTWARE\\Belmora\\Korvena";
// The installation folder when the registry names none.
#ifdef _WIN32
inline constexpr std::string_view kDefaultInstallDir = "C:\\Program Files\\Belmora\\Korvena";
#else
inline constexpr std::string_view kDefaultInstallDir = "/opt/Belmora/Korvena";
#endif

inline constexpr std::string_view kSettingsNotFoundMessage = "Nie można zlokalizować pliku konfiguracji baz danych!";
inline constexpr std::string_view kSettingsReadMessage = "Błąd odczytu pliku konfiguracji baz danych!";
inline constexpr std::string_view kNoProductsMessage =
    "Nie można pobrać danych na temat zainstalowanych modułów i ich wersji!";

// What one pass of the worker knows about the installation.
struct TInstallation {
    std::filesystem::path InstallDir;
    std::string DefaultDatabase;
    std::unique_ptr<TMJFEncIni> DatabaseList;
    TModulList Modules;
    std::unique_ptr<Connection> DefaultConnection;

    std::filesystem::path DatabaseListPath() const { return InstallDir / "dbconfig.dat"; }
    // What the database recipe needs: the folder for SQLite files and the ODBC driver setting.
    DatabaseEnvironment Environment(const SettingsStore& settings) const;
};

// Reads "InstallDir" (trimmed of blanks at both ends; the default folder when absent or empty) and "BazaDanych"
// (unchanged) and checks that the database list exists. Throws EKvException (kSettingsNotFoundMessage) on any
// failure, a registry value of another type and a settings file that could not be read or parsed included; the
// log then gets a line starting with "!" that says why (the settings file with its line and what is wrong there,
// the value and its type, or the list's path). A member not set keeps its value.
void ReadInstallationSettings(const SettingsStore& settings, TInstallation& installation, LogSink& log);

// Closes any open list and opens InstallDir/dbconfig.dat, writable (read-only when this user may only read it),
// with the password of the setting DatabaseListPassword. Throws EKvException (kSettingsReadMessage) when it cannot
// be opened.
void OpenDatabaseList(const SettingsStore& settings, TInstallation& installation);
// Closes the list (a changed list is written back) and frees it; nothing when none is open.
void CloseDatabaseList(TInstallation& installation);

// Builds the installed items in their fixed order: InstallDir/Korvena.exe, the updater (`updaterPath`, always a
// program, whatever its extension), then each module registered under "Moduly" in registry order that is not
// switched off ("Off" non-zero), from InstallDir/Moduly. A registry value of a wrong type empties the list. Throws EKvException (kNoProductsMessage)
// when the list is empty at the end.
void FindInstalledProducts(const SettingsStore& settings, TInstallation& installation,
                           const std::filesystem::path& updaterPath);
// Appends an item when the file exists and carries version information; returns whether it did.
bool AddInstalledProduct(TInstallation& installation, const std::filesystem::path& file, std::string bazyDanych);
void ClearInstalledProducts(TInstallation& installation);

}  // namespace revanto
