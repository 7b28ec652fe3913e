/*
 * Takes each chosen package out of the database over the default connection and refuses it on a
 * wrong CRC or, when keys are given, a bad signature. Only then does it unpack the package into a
 * numbered folder under this run's private folder in InstallDir/TEMP. The folders stay open as
 * descriptors in PackageFolders, and files are opened beneath them, so CheckVersions works on the
 * very folders that were filled. An item with no held folder counts there as a mismatch.
 */
#include "install/unpack.h"

#include <cstdint>
#include <exception>
#include <span>
#include <system_error>

#include "env/bridge.h"
#include "env/crc32.h"
#include "env/kv_exception.h"
#include "env/statements.h"
#include "install/package_entries.h"
#include "platform/confined_files.h"
#include "platform/database.h"
#include "platform/delete_tree.h"
#include "platform/log_sink.h"
#include "platform/settings_store.h"

namespace revanto {

namespace fs = std::filesystem;

namespace {

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

[[noreturn]] void CannotCreate(const fs::path& folder) {
    throw EKvException("Nie można utworzyć folderu " + Quoted(folder.string()) + "!");
}

// InstallDir/TEMP, held open, once it is known that no other user can swap our folders inside it.
Folder OpenTempFolder(const fs::path& temp, LogSink& log) {
    // Any failure to open the folder becomes the single message kNoTempFolderMessage; the risk
    // check then looks at the opened folder, not at the path again.
    Folder folder;
    try {
        folder = Folder::Open(temp);
    } catch (const ConfinedFileError&) {
        throw EKvException(kNoTempFolderMessage);
    }
    // A risk reason is both logged and shown to the user, and the run stops.
    if (const std::optional<std::string> risk = SharedFolderRisk(folder)) {
        log.WriteLog("! Folder plików tymczasowych " + Quoted(temp.string()) + " " + *risk);
        throw EKvException("Folder plików tymczasowych " + Quoted(temp.string()) + " nie jest bezpieczny: " + *risk +
                           "!");
    }
    return folder;
}

void CheckComplete(const TModul& modul, const Folder& folder) {
    // Only the updater-only signature requires the executable; every other package must hold the
    // library. The file is opened only to prove it is there.
    const char* required = modul.Sygnatura == kUpdaterOnlySignature ? kUpdaterExecutableName : kPackageLibraryName;
    try {
        OpenFileBeneath(folder, required, NameMatching::Windows);
    } catch (const ConfinedFileError&) {
        throw EKvException("Uaktualnienie dla " + Quoted(modul.ProductName) + " jest niekompletne!");
    }
}

// Refuses a package that does not carry a valid signature by one of the trusted keys, as a wrong checksum is
// refused: before a single entry is written.
void CheckSignature(std::span<const uint8_t> package, std::span<const PackagePublicKey> trustedKeys,
                    const TModul& modul, LogSink& log) {
    const SignatureCheck check = VerifyPackageSignature(package, trustedKeys);
    if (check.Status != SignatureStatus::Valid) {
        log.WriteLog("! Podpis uaktualnienia " + Quoted(modul.ProductName) + " odrzucony: " + check.Reason);
        throw EKvException("Błąd podpisu uaktualnienia " + Quoted(modul.ProductName) + "!");
    }
    log.WriteLog("Podpis uaktualnienia " + Quoted(modul.ProductName) + " poprawny, klucz " + PublicKeyText(check.Key));
}

void UnpackOne(Connection& connection, const TModul& modul, const Folder& folder,
               std::span<const PackagePublicKey> trustedKeys, LogSink& log) {
    BlobRowQuery query(connection, StatementSql(Statement::SelectUpdatePackage, connection.Kind()));
    FindPackage(query, modul);
    // `bytes` lies in the query's row and is valid only while `query` lives, so the checks and the
    // unpacking all happen in this function.
    const std::span<const uint8_t> bytes = query.Value();
    // A catalogue CRC of 0 skips the checksum. Both checks come before UnpackPackage, so a refused
    // package writes nothing.
    if (modul.UpdateCap->CRC != 0) {
        TMJFCRC32 crc;
        if (crc.GetCRC(bytes.data(), bytes.size()) != modul.UpdateCap->CRC) {
            throw EKvException("Błąd sumy CRC uaktualnienia " + Quoted(modul.ProductName) + "!");
        }
    }
    if (!trustedKeys.empty()) {
        CheckSignature(bytes, trustedKeys, modul, log);
    }
    // Any std::exception thrown here, CheckComplete's own EKvException included, reaches the user
    // wrapped in the unpacking message.
    try {
        UnpackPackage(bytes, folder);
        CheckComplete(modul, folder);
    } catch (const std::exception& e) {
        throw EKvException("Wystąpił błąd w trakcie rozpakowywania uaktualnienia " + Quoted(modul.ProductName) +
                           ".<br>Kominikat błędu:<br>" + e.what());
    }
}

bool PackageMatches(const TModul& modul, const Folder* folder) {
    // A null folder (the item was never unpacked) and a library that cannot be opened both count
    // as a mismatch.
    if (folder == nullptr) {
        return false;
    }
    UniqueFd library;
    try {
        library = OpenFileBeneath(*folder, kPackageLibraryName, NameMatching::Windows);
    } catch (const ConfinedFileError&) {
        return false;
    }
    // Read through the descriptor just opened: the file that is checked is the file that will be loaded.
    TkvFileVersionInfo info;
    const TUpdateCap& cap = *modul.UpdateCap;
    // `library` stays open until the return, so the /proc path names it while GetInfo reads; the
    // checks stop at the first one that fails.
    return info.GetInfo("/proc/self/fd/" + std::to_string(library.Get())) &&
           TkvFileVersionInfo::Diff(info.FileVersion, cap.Version) == 0 && cap.WersjaBazy == info.WersjaBazy &&
           cap.WersjaLacznika == info.WersjaLacznika && info.Sygnatura == modul.Sygnatura;
}

}  // namespace

void FindPackage(BlobRowQuery& query, const TModul& modul) {
    BindPackageKey(query, modul);
    if (query.ExecuteAndCount() != 1) {
        throw EKvException("Nie odnaleziono uaktualienia " + Quoted(modul.ProductName) + "!");
    }
}

int AddLoggedWorkLine(Bridge& bridge, LogSink& log, const std::string& html) {
    const int index = bridge.AddWorkLine(html);
    log.WriteLog(html);
    return index;
}

std::vector<PackagePublicKey> ReadPackageKeys(const SettingsStore& settings) {
    try {
        // Faults in reading the setting and in parsing it both become one EKvException naming
        // PackageKeys, so a bad setting stops the run.
        return ParsePackageKeys(ReadImplementationSetting(settings, "PackageKeys", ""));
    } catch (const std::exception& e) {
        throw EKvException(std::string("Nieprawidłowe ustawienie PackageKeys: ") + e.what());
    }
}

std::string MakeUnpackFolderName(const WallClock& clock) {
    const std::tm local = LocalTime(clock());
    char stamp[32];
    ::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    uint8_t random[4];
    RandomBytes(random);
    std::string name = std::string("kvupdateapp_") + stamp;
    for (uint8_t byte : random) {
        name += static_cast<char>('a' + byte % 24);
    }
    return name;
}

bool UnpackUpdates(TInstallation& installation, Bridge& bridge, LogSink& log, PackageFolders& folders,
                   std::span<const PackagePublicKey> trustedKeys, const WallClock& clock) {
    const fs::path temp = installation.InstallDir / "TEMP";
    const Folder tempFolder = OpenTempFolder(temp, log);
    static constexpr std::string_view kPrefix = "kvupdateapp_";
    std::string tried;
    try {
        // The lambda keeps the full name it hands out in `tried`, so a failure message names it.
        // It returns only the part after the prefix, which is passed separately.
        folders.Root = CreatePrivateFolder(tempFolder, kPrefix, [&tried, &clock] {
            tried = MakeUnpackFolderName(clock);
            return tried.substr(kPrefix.size());
        });
    } catch (const ConfinedFileError&) {
        CannotCreate(temp / tried);
    }
    // Built from the folder actually created, not from `tried`.
    folders.Path = temp / folders.Root.Path().filename();
    // Claimed while this run works in it, so that the clean-up of another run (this workstation's next one, or one
    // of a workstation sharing the program folder) leaves it alone; without the claim it stays for a day.
    if (!ClaimWorkingFolder(folders.Root.Fd())) {
        log.WriteLog("! Nie można zastrzec folderu " + Quoted(folders.Path.string()));
    }
    folders.Packages.clear();
    if (trustedKeys.empty()) {
        log.WriteLog(kPackagesNotVerifiedLine);
    }

    const int line = AddLoggedWorkLine(bridge, log, kUnpackLine);
    for (size_t i = 0; i < installation.Modules.size(); ++i) {
        const TModul& modul = *installation.Modules[i];
        // Items without an update get no folder; `i` counts all items, so updates at items 0 and 2
        // give folders 0 and 2.
        if (!modul.UpdateCap) {
            continue;
        }
        const fs::path package = PackageFolder(folders.Path, i);
        try {
            folders.Packages.emplace(i, CreateFolderAt(folders.Root, std::to_string(i)));
        } catch (const ConfinedFileError&) {
            CannotCreate(package);
        }
        // Checked per item, after its folder is made; with no item to update, no connection is
        // needed and the result is still true.
        if (!installation.DefaultConnection) {
            throw DatabaseError("No default database connection");
        }
        UnpackOne(*installation.DefaultConnection, modul, *folders.Package(i), trustedKeys, log);
    }
    // Reached only when every package passed; a throw leaves the line without a status.
    bridge.SetWorkLineSuffix(line, kStatusOk);
    return true;
}

bool CheckVersions(const TModulList& modules, const PackageFolders& folders, Bridge& bridge, LogSink& log) {
    const int line = AddLoggedWorkLine(bridge, log, kCheckVersionsLine);
    for (size_t i = 0; i < modules.size(); ++i) {
        const TModul& modul = *modules[i];
        if (modul.UpdateCap && !PackageMatches(modul, folders.Package(i))) {
            bridge.SetWorkLineSuffix(line, kStatusMismatch);
            return false;
        }
    }
    bridge.SetWorkLineSuffix(line, kStatusOk);
    return true;
}

}  // namespace revanto
