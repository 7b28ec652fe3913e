#include "install/unpack.h"

#include <time.h>

#include <QByteArray>
#include <cstdint>
#include <exception>
#include <random>
#include <span>
#include <system_error>

#include "app/bridge.h"
#include "env/crc32.h"
#include "env/kv_exception.h"
#include "env/statements.h"
#include "install/package_entries.h"
#include "platform/database.h"
#include "platform/log_sink.h"

namespace revanto {

namespace fs = std::filesystem;

namespace {

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

[[noreturn]] void CannotCreate(const fs::path& folder) {
    throw EKvException("Nie można utworzyć folderu " + Quoted(folder.string()) + "!");
}

// A new folder, one level; a folder that is already there counts as a failure, so no run ever unpacks into what
// another left behind.
void CreateFreshFolder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::create_directory(folder, ec) || ec) {
        CannotCreate(folder);
    }
}

// The package of the item's update, as the downloads stored it. The blob is held once, in the driver's buffer,
// and read in place from then on.
QByteArray ReadPackage(Connection& connection, const TModul& modul) {
    const TUpdateCap& cap = *modul.UpdateCap;
    Query query = PrepareStatement(connection, Statement::SelectUpdatePackage);
    query.BindText("sygnatura", modul.Sygnatura);
    query.BindInt("major", cap.Version.Major);
    query.BindInt("minor", cap.Version.Minor);
    query.BindInt("release", cap.Version.Release);
    query.BindInt("build", cap.Version.Build);
    query.BindInt("wersja_bazy", cap.WersjaBazy);
    query.BindInt("wersja_lacznika", cap.WersjaLacznika);
    query.Execute();
    int rows = 0;
    QByteArray package;
    while (query.Next()) {
        if (++rows == 1) {
            package = query.Blob(0);
        }
    }
    if (rows != 1) {
        throw EKvException("Nie odnaleziono uaktualienia " + Quoted(modul.ProductName) + "!");
    }
    return package;
}

std::span<const uint8_t> Bytes(const QByteArray& data) {
    return {reinterpret_cast<const uint8_t*>(data.constData()), static_cast<size_t>(data.size())};
}

void CheckComplete(const TModul& modul, const fs::path& folder) {
    const char* required = modul.Sygnatura == kUpdaterOnlySignature ? kUpdaterExecutableName : kPackageLibraryName;
    std::error_code ec;
    if (!fs::is_regular_file(folder / required, ec)) {
        throw EKvException("Uaktualnienie dla " + Quoted(modul.ProductName) + " jest niekompletne!");
    }
}

void UnpackOne(Connection& connection, const TModul& modul, const fs::path& folder) {
    const QByteArray package = ReadPackage(connection, modul);
    const std::span<const uint8_t> bytes = Bytes(package);
    if (modul.UpdateCap->CRC != 0) {
        TMJFCRC32 crc;
        if (crc.GetCRC(bytes.data(), bytes.size()) != modul.UpdateCap->CRC) {
            throw EKvException("Błąd sumy CRC uaktualnienia " + Quoted(modul.ProductName) + "!");
        }
    }
    try {
        UnpackPackage(bytes, folder);
        CheckComplete(modul, folder);
    } catch (const std::exception& e) {
        throw EKvException("Wystąpił błąd w trakcie rozpakowywania uaktualnienia " + Quoted(modul.ProductName) +
                           ".<br>Kominikat błędu:<br>" + e.what());
    }
}

bool PackageMatches(const TModul& modul, const fs::path& library) {
    TkvFileVersionInfo info;
    const TUpdateCap& cap = *modul.UpdateCap;
    return info.GetInfo(library) && TkvFileVersionInfo::Diff(info.FileVersion, cap.Version) == 0 &&
           cap.WersjaBazy == info.WersjaBazy && cap.WersjaLacznika == info.WersjaLacznika &&
           info.Sygnatura == modul.Sygnatura;
}

}  // namespace

int AddLoggedWorkLine(Bridge& bridge, LogSink& log, const std::string& html) {
    const int index = bridge.AddWorkLine(html);
    log.WriteLog(html);
    return index;
}

std::string MakeUnpackFolderName() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char stamp[32];
    ::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    thread_local std::mt19937 random{std::random_device{}()};
    std::string name = std::string("kvupdateapp_") + stamp;
    for (int i = 0; i < 4; ++i) {
        name += static_cast<char>('a' + random() % 24);
    }
    return name;
}

bool UnpackUpdates(TInstallation& installation, Bridge& bridge, LogSink& log, fs::path& unpackFolder) {
    const fs::path temp = installation.InstallDir / "TEMP";
    std::error_code ec;
    if (!fs::is_directory(temp, ec)) {
        throw EKvException(kNoTempFolderMessage);
    }
    const fs::path folder = temp / MakeUnpackFolderName();
    CreateFreshFolder(folder);
    unpackFolder = folder;

    const int line = AddLoggedWorkLine(bridge, log, kUnpackLine);
    for (size_t i = 0; i < installation.Modules.size(); ++i) {
        const TModul& modul = *installation.Modules[i];
        if (!modul.UpdateCap) {
            continue;
        }
        const fs::path package = PackageFolder(folder, i);
        CreateFreshFolder(package);
        if (!installation.DefaultConnection) {
            throw DatabaseError("No default database connection");
        }
        UnpackOne(*installation.DefaultConnection, modul, package);
    }
    bridge.SetWorkLineSuffix(line, kStatusOk);
    return true;
}

bool CheckVersions(const TModulList& modules, const fs::path& unpackFolder, Bridge& bridge, LogSink& log) {
    const int line = AddLoggedWorkLine(bridge, log, kCheckVersionsLine);
    for (size_t i = 0; i < modules.size(); ++i) {
        const TModul& modul = *modules[i];
        if (modul.UpdateCap && !PackageMatches(modul, PackageFolder(unpackFolder, i) / kPackageLibraryName)) {
            bridge.SetWorkLineSuffix(line, kStatusMismatch);
            return false;
        }
    }
    bridge.SetWorkLineSuffix(line, kStatusOk);
    return true;
}

}  // namespace revanto
