/*
 * Reads where the installation lives, opens its encrypted database list and collects the installed
 * items into a TInstallation. ReadInstallationSettings must run first: DatabaseListPath,
 * OpenDatabaseList and FindInstalledProducts all build their paths from the InstallDir it sets.
 * Failures in each stage are reported as EKvException with one fixed message per stage.
 */
#include "env/installation.h"

#include <exception>
#include <system_error>

#include "env/default_secrets.h"
#include "env/kv_exception.h"
#include "platform/log_sink.h"
#include "platform/settings_store.h"
#include "platform/text.h"

namespace revanto {

namespace {

// Each subkey name under this key is used twice: as the registry key of a module and as its file
// name under InstallDir/Moduly.
const std::string kModulesKey = std::string(kKorvenaKey) + "\\Moduly";

// The error_code overload turns a missing or unreachable path into false instead of an exception.
bool FileExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::string TModul::DisplayLine() const {
    return std::string(IsProgram ? "Program" : "Moduł") + " " + ProductName + " " + FileVersionString();
}

std::string EncIniDatabaseList::KeyValue(int index, std::string_view key) const {
    return EncIniSectionKeyValue(list_, index, key);
}

// Each ODBC setting becomes an empty string when the setting is absent.
DatabaseEnvironment TInstallation::Environment(const SettingsStore& settings) const {
    return DatabaseEnvironment{InstallDir, ReadImplementationSetting(settings, "OdbcDriver", ""),
                               ReadImplementationSetting(settings, "OdbcEncrypt", ""),
                               ReadImplementationSetting(settings, "OdbcTrustServerCertificate", "")};
}

void ReadInstallationSettings(const SettingsStore& settings, TInstallation& installation, LogSink& log) {
    try {
        if (settings.ValueExists(SettingsRoot::LocalMachine, kKorvenaKey, "InstallDir")) {
            installation.InstallDir = std::string(
                TrimBlanksAndControls(settings.ReadString(SettingsRoot::LocalMachine, kKorvenaKey, "InstallDir")));
        }
        if (settings.ValueExists(SettingsRoot::CurrentUser, kKorvenaKey, "BazaDanych")) {
            installation.DefaultDatabase = settings.ReadString(SettingsRoot::CurrentUser, kKorvenaKey, "BazaDanych");
        }
        // The default is applied after both reads, so an InstallDir that trims down to nothing
        // also falls back to it.
        if (installation.InstallDir.empty()) {
            installation.InstallDir = std::string(kDefaultInstallDir);
        }
        // Only existence is checked here; opening and decrypting the list is left to
        // OpenDatabaseList.
        if (!FileExists(installation.DatabaseListPath())) {
            log.WriteLog("! Brak pliku " + installation.DatabaseListPath().string());
            throw EKvException(std::string(kSettingsNotFoundMessage));
        }
    } catch (const EKvException&) {
        throw;
    } catch (const std::exception& e) {
        log.WriteLog(std::string("! Błąd ustawień: ") + e.what());
        throw EKvException(std::string(kSettingsNotFoundMessage));
    }
}

void OpenDatabaseList(const SettingsStore& settings, TInstallation& installation) {
    // Clearing first means a failed open leaves DatabaseList null rather than pointing at the
    // previous list.
    CloseDatabaseList(installation);
    auto list = std::make_unique<TMJFEncIni>();
    bool opened = false;
    try {
        std::string password =
            ReadImplementationSetting(settings, "DatabaseListPassword", kDefaultDatabaseListPassword);
        // The updater writes the list only when it changes it; a list this user may only read (owned by root,
        // 0444) is opened for reading rather than refused.
        opened = list->Open(installation.DatabaseListPath(), password, true) ||
                 list->Open(installation.DatabaseListPath(), password, false);
    } catch (const std::exception&) {
        opened = false;
    }
    // A wrong password, a damaged file and a failed settings read all end here with the same
    // message.
    if (!opened) {
        throw EKvException(std::string(kSettingsReadMessage));
    }
    installation.DatabaseList = std::move(list);
}

void CloseDatabaseList(TInstallation& installation) {
    if (!installation.DatabaseList) {
        return;
    }
    // The list is released whatever happens while it is written back.
    std::unique_ptr<TMJFEncIni> list = std::move(installation.DatabaseList);
    // The list has already left the installation, so it is freed even when Close rethrows a Flush
    // error.
    list->Close();
}

bool AddInstalledProduct(TInstallation& installation, const std::filesystem::path& file, std::string bazyDanych) {
    if (!FileExists(file)) {
        return false;
    }
    auto item = std::make_unique<TModul>();
    if (!item->GetInfo(file)) {
        return false;
    }
    item->BazyDanych = std::move(bazyDanych);
    item->File = file;
    std::string name = file.filename().string();
    size_t dot = name.rfind('.');
    // For example "Korvena.exe" has its last dot at 7 and ends in ".exe", so it is a program;
    // "Mod.EXE" is not, since the comparison counts letter case.
    item->IsProgram = dot != std::string::npos && name.compare(dot, std::string::npos, ".exe") == 0;
    installation.Modules.push_back(std::move(item));
    return true;
}

void ClearInstalledProducts(TInstallation& installation) {
    // Items are destroyed from last to first.
    while (!installation.Modules.empty()) {
        installation.Modules.pop_back();
    }
}

void FindInstalledProducts(const SettingsStore& settings, TInstallation& installation,
                           const std::filesystem::path& updaterPath) {
    ClearInstalledProducts(installation);
    try {
        // The result is ignored: a missing main program is simply not listed.
        AddInstalledProduct(installation, installation.InstallDir / "Korvena.exe", "");
        // The updater is a program. On Windows its name ends in ".exe"; elsewhere programs carry no extension,
        // and listing it as a module would also make it take part in the connector rule with version 0.
        if (AddInstalledProduct(installation, updaterPath, "")) {
            installation.Modules.back()->IsProgram = true;
        }
        if (settings.KeyExists(SettingsRoot::LocalMachine, kModulesKey)) {
            for (const std::string& name : settings.SubkeyNames(SettingsRoot::LocalMachine, kModulesKey)) {
                const std::string key = kModulesKey + "\\" + name;
                // A subkey that disappeared between listing and reading is skipped.
                if (!settings.KeyExists(SettingsRoot::LocalMachine, key)) {
                    continue;
                }
                if (settings.ValueExists(SettingsRoot::LocalMachine, key, "Off") &&
                    settings.ReadDword(SettingsRoot::LocalMachine, key, "Off") != 0) {
                    continue;
                }
                std::string bazy;
                if (settings.ValueExists(SettingsRoot::LocalMachine, key, "BazyDanych")) {
                    bazy = settings.ReadString(SettingsRoot::LocalMachine, key, "BazyDanych");
                }
                AddInstalledProduct(installation, installation.InstallDir / "Moduly" / name, std::move(bazy));
            }
        }
    } catch (...) {
        // Any failure during the scan drops the items found so far, so the check below reports it
        // instead of returning a partial list.
        ClearInstalledProducts(installation);
    }
    if (installation.Modules.empty()) {
        throw EKvException(std::string(kNoProductsMessage));
    }
}

}  // namespace revanto
