#include "install/program_update.h"

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>
#include <thread>

#include "env/bridge.h"
#include "install/library_contract.h"
#include "install/package_entries.h"
#include "install/unpack.h"
#include "platform/codepage.h"
#include "platform/confined_files.h"
#include "platform/log_sink.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace revanto {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kKorvenaPoll{500};
constexpr std::chrono::milliseconds kAfterKorvenaClosed{200};

std::string DataFileName(size_t n) {
    return "$$$" + std::to_string(n);
}

constexpr const char* kThroughLink = "prowadzi przez dowiązanie symboliczne";

// A FILES line that is not installed, with the reason.
void LogRefusedLine(LogSink& log, size_t n, const std::string& line, const std::string& why) {
    log.WriteLog("Odrzucono wiersz " + std::to_string(n) + " pliku \"FILES\": ścieżka \"" + ShownName(line) + "\" " +
                 why);
}

// What FILES says, every line already checked: a refused line fails the whole package before anything is copied.
// The folders of the lines that exist already are looked at too: one that is a link (it could lead outside the
// installation folder) refuses its line.
std::optional<std::vector<fs::path>> ReadFilesList(const Folder& package, const Folder& install, LogSink& log) {
    const UniqueFd file = OpenFileBeneath(package, kFilesListName, NameMatching::Windows);
    const std::vector<uint8_t> bytes = ReadAllBytes(file.Get(), kFilesListName);
    const std::vector<std::string> lines =
        ReadFilesListLines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::vector<fs::path> targets;
    targets.reserve(lines.size());
    for (size_t n = 0; n < lines.size(); ++n) {
        std::optional<fs::path> target = FilesListTarget(lines[n]);
        if (!target) {
            LogRefusedLine(log, n, lines[n], "nie wskazuje pliku w folderze instalacji");
            return std::nullopt;
        }
        try {
            OpenFolderBeneath(install, target->parent_path(), std::nullopt, NameMatching::Windows);
        } catch (const ConfinedFileError& e) {
            // A missing folder is made, and one that cannot be made is reported, when the line is installed.
            if (LeadsOutside(e)) {
                LogRefusedLine(log, n, lines[n], kThroughLink);
                return std::nullopt;
            }
        }
        targets.push_back(std::move(*target));
    }
    return targets;
}

// Where the file that carries the installed item's version lies, relative to the installation folder; empty when it
// lies elsewhere (the updater installed outside it) or no item is being installed.
fs::path VersionCarrier(const LibraryHost& host) {
    if (host.CurrentModul == nullptr || host.CurrentModul->File.empty()) {
        return {};
    }
    const fs::path relative =
        host.CurrentModul->File.lexically_normal().lexically_relative(host.InstallDir.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        return {};
    }
    return relative;
}

// Whether two paths below the installation folder name the same file as Windows matches names.
bool SameWindowsPath(const fs::path& a, const fs::path& b) {
    auto left = a.begin();
    auto right = b.begin();
    for (; left != a.end() && right != b.end(); ++left, ++right) {
        if (FoldLetterCase(WindowsEntryName(left->string())) != FoldLetterCase(WindowsEntryName(right->string()))) {
            return false;
        }
    }
    return left == a.end() && right == b.end();
}

// The order the lines are installed in: as listed, but the file the installed version is read from comes last, so
// that a run cut short leaves the old version visible and the next run installs the whole package again.
std::vector<size_t> InstallOrder(const std::vector<fs::path>& targets, const fs::path& carrier) {
    std::vector<size_t> order;
    std::vector<size_t> last;
    order.reserve(targets.size());
    for (size_t n = 0; n < targets.size(); ++n) {
        (!carrier.empty() && SameWindowsPath(targets[n], carrier) ? last : order).push_back(n);
    }
    order.insert(order.end(), last.begin(), last.end());
    return order;
}

// Waits until no Korvena runs, telling the user what the installation waits for.
void WaitForKorvena(ProgramUpdateContext& context, Bridge& bridge) {
    auto running = [&] { return IsKorvenaRunning(context.Processes); };
    auto sleep = [&](std::chrono::milliseconds pause) {
        if (context.Sleep) {
            context.Sleep(pause);
        } else {
            std::this_thread::sleep_for(pause);
        }
    };
    if (!running()) {
        return;
    }
    if (context.Host.WaitApp()) {
        bridge.SendWaitAppInfo(kWaitForKorvenaInfo);
    } else {
        bridge.ShowMessageBox(kCloseKorvenaMessage, kCloseKorvenaCaption, kCloseKorvenaFlags);
        bridge.ShowWait(kWaitForKorvenaText, 0);
    }
    while (running()) {
        sleep(kKorvenaPoll);
    }
    sleep(kAfterKorvenaClosed);
}

void InstallModules(ProgramUpdateContext& context, Bridge& bridge) {
    LibraryHost& host = context.Host;
    for (size_t k = 0; k < context.Modules.size(); ++k) {
        TModul& modul = *context.Modules[k];
        const bool own = context.SelfUpdateIndex >= 0 && k == static_cast<size_t>(context.SelfUpdateIndex);
        if (!modul.UpdateCap || (context.SelfUpdateIndex != -1 && !own)) {
            continue;
        }
        const int line = AddLoggedWorkLine(bridge, host.Log(),
                                           std::string("Uaktualnienie ") + (modul.IsProgram ? "Programu" : "Modułu") +
                                               " \"" + modul.ProductName + "\"");
        if (context.Behind != nullptr && context.Behind->contains(k)) {
            host.Log().WriteLog("Pliki \"" + modul.ProductName +
                                "\" nie zostały zainstalowane: nie uaktualniono struktury jego bazy danych");
            bridge.SetWorkLineSuffix(line, kStatusError);
            continue;
        }
        int32_t result = 0;
        try {
            result = CallUpdateLibrary(host, modul, static_cast<int>(k), KV_ACTION_INSTALL_FILES, own);
        } catch (const ELibraryCallFailed&) {
            result = 0;  // a missing export or an exception in the library: this module failed, the others go on
        }
        bridge.SetWorkLineSuffix(line, result == KV_RESULT_DONE ? kStatusOk : kStatusError);
    }
}

}  // namespace

std::vector<std::string> ReadFilesListLines(std::string_view bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t end = bytes.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(Cp1250ToUtf8(bytes.substr(start)));
            break;
        }
        lines.push_back(Cp1250ToUtf8(bytes.substr(start, end - start)));
        start = end + (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

std::optional<fs::path> FilesListTarget(const std::string& line) {
    // The same rule as for the names inside a package: relative, no "..", no drive, a file at the end. A last
    // step "." would name a folder, the installation folder itself for the line ".".
    try {
        fs::path target = PackageEntryPath(line);
        if (target.filename() == ".") {
            return std::nullopt;
        }
        return target;
    } catch (const EPackageEntryError&) {
        return std::nullopt;
    }
}

bool IsKorvenaRunning(const ProcessSnapshot& snapshot) {
    const std::optional<std::vector<std::string>> names = snapshot ? snapshot() : RunningProcessNames();
    if (!names) {
        return false;
    }
    return std::any_of(names->begin(), names->end(), [](const std::string& name) {
        return AsciiLower(fs::path(name).filename().string()) == "korvena.exe";
    });
}

int32_t InstallFiles(LibraryHost& host) {
    LogSink& log = host.Log();
    // The package folder is the current directory while a library runs; the installation folder is the
    // administrator's. Everything below them is reached from these descriptors without following a link.
    Folder package;
    Folder install;
    try {
        package = Folder::Open(".");
        install = Folder::Open(host.InstallDir);
    } catch (const ConfinedFileError& e) {
        log.WriteLog(std::string("Błąd odczytu pliku \"FILES\": ") + e.what());
        return 0;
    }
    try {
        if (!ExistsAt(package, FolderNames(package).Resolve(kFilesListName))) {
            log.WriteLog("Brak pliku: \"FILES\"");
            return 0;
        }
    } catch (const ConfinedFileError& e) {
        log.WriteLog(std::string("Błąd odczytu pliku \"FILES\": ") + e.what());
        return 0;
    }
    std::optional<std::vector<fs::path>> targets;
    try {
        targets = ReadFilesList(package, install, log);
    } catch (const std::exception& e) {
        log.WriteLog(std::string("Błąd odczytu pliku \"FILES\": ") + e.what());
        return 0;
    }
    if (!targets) {
        return 0;
    }
    // The folders of the targets, each opened once with its names read once, so a long list stays linear. Names
    // are matched as Windows matches them: a line "Moduly\Kadry.BPL" replaces the "Moduly/Kadry.bpl" that is there.
    struct TargetFolder {
        Folder Opened;
        FolderNames Names;
    };
    // The temporary files a killed run left beside a target are removed before it is replaced again.
    const auto removeAbandoned = [](const TargetFolder& folder, const std::string& name, LogSink& sink) {
        for (const std::string& temporary : folder.Names.TemporariesOf(name)) {
            try {
                if (RemoveAbandonedTemporary(folder.Opened, temporary)) {
                    sink.WriteLog("Usunięto pozostałość przerwanej instalacji: " +
                                  ShownName((folder.Opened.Path() / temporary).string()));
                }
            } catch (const ConfinedFileError& e) {
                sink.WriteLog(std::string("! ") + e.what());
            }
        }
    };
    std::map<std::string, TargetFolder> folders;
    auto findFolder = [&](const fs::path& parent, std::optional<mode_t> createMode) -> TargetFolder* {
        const std::string key = parent.string();
        if (auto found = folders.find(key); found != folders.end()) {
            return &found->second;
        }
        Folder opened = OpenFolderBeneath(install, parent, createMode, NameMatching::Windows);
        FolderNames names(opened);
        return &folders.emplace(key, TargetFolder{std::move(opened), std::move(names)}).first->second;
    };
    for (const size_t n : InstallOrder(*targets, VersionCarrier(host))) {
        const fs::path& relative = (*targets)[n];
        const fs::path target = host.InstallDir / relative;
        const std::string source = DataFileName(n);
        const std::string lineName = relative.filename().string();
        TargetFolder* folder = nullptr;
        try {
            folder = findFolder(relative.parent_path(), std::nullopt);
        } catch (const ConfinedFileError& e) {
            if (LeadsOutside(e)) {
                LogRefusedLine(log, n, relative.string(), kThroughLink);
                return 0;
            }
        }
        try {
            if (folder != nullptr && ExistsAt(folder->Opened, folder->Names.Resolve(lineName + kNoUpdateSuffix))) {
                log.WriteLog("Pominięto: " + ShownName(target.string()));
                continue;
            }
        } catch (const ConfinedFileError& e) {
            log.WriteLog("BŁĄD Podczas CopyFile " + source + " -> " + ShownName(target.string()));
            log.WriteLog(std::string("! ") + e.what());
            return 0;
        }
        if (folder == nullptr) {
            try {
                folder = findFolder(relative.parent_path(), 0755);
            } catch (const ConfinedFileError& e) {
                if (LeadsOutside(e)) {
                    LogRefusedLine(log, n, relative.string(), kThroughLink);
                } else {
                    log.WriteLog("Nie można utworzyć folderu: " + ShownName(target.parent_path().string()));
                    log.WriteLog(std::string("! ") + e.what());
                }
                return 0;
            }
        }
        try {
            const std::string name = folder->Names.Resolve(lineName);
            removeAbandoned(*folder, name, log);
            const UniqueFd data = OpenFileBeneath(package, source, NameMatching::Windows);
            ReplaceFileAt(folder->Opened, name, data.Get(), {.NewFileMode = 0644, .Durable = true});
            folder->Names.Add(name);
        } catch (const ConfinedFileError& e) {
            log.WriteLog("BŁĄD Podczas CopyFile " + source + " -> " + ShownName(target.string()));
            log.WriteLog(std::string("! ") + e.what());
            return 0;
        }
        log.WriteLog("CopyFile " + source + " -> " + ShownName(target.string()));
    }
    return 1;
}

void UpdatePrograms(ProgramUpdateContext& context) {
    Bridge& bridge = context.Host.GetBridge();
    if (!context.Host.InstallFiles) {
        context.Host.InstallFiles = InstallFiles;
    }
    bridge.EnableClose(false);
    try {
        WaitForKorvena(context, bridge);
        bridge.CloseWait();
        InstallModules(context, bridge);
    } catch (...) {
        bridge.EnableClose(true);
        throw;
    }
    bridge.EnableClose(true);
}

}  // namespace revanto
