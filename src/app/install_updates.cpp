#include "app/install_updates.h"

#include <system_error>

#include "app/primary_thread.h"
#include "catalogue/catalogue.h"
#include "catalogue/web_service.h"
#include "env/bridge.h"
#include "install/database_update.h"
#include "install/library_contract.h"
#include "install/program_update.h"
#include "install/unpack.h"
#include "platform/delete_tree.h"
#include "platform/log_sink.h"
#include "platform/proxy_config.h"
#include "platform/shell_open.h"

namespace revanto {

DownloadContext MakeDownloadContext(TPrimaryThread& worker, const TDownloadServer& download) {
    TInstallation& installation = worker.Installation();
    const ServiceSettings service = ReadServiceSettings(worker.Settings());
    const ServiceIdentity identity = ReadServiceIdentity(worker.Settings());
    DownloadSettings request;
    request.Server = download.Server;
    request.Action = download.Action;
    request.CustomerID = identity.CustomerID;
    request.HID = identity.HID;
    request.RunKey = identity.RunKey;
    request.Folder = worker.Options().Folder;
    request.Https.CaFile = service.CaFile;
    request.Https.Proxy = service.Proxy;
    if (const ProxyChoice proxy = ChooseProxy("https://" + download.Server + "/", service.Proxy); !proxy.Url.empty()) {
        worker.Log().WriteLog("Proxy: " + DescribeProxy(proxy) + ", " + download.Server);
    }
    request.Https.ConnectTimeout = service.ConnectTimeout;
    request.Https.LowSpeedBytes = service.LowSpeedBytes;
    request.Https.LowSpeedTime = service.LowSpeedTime;
    return DownloadContext{
        .Modules = installation.Modules,
        .DefaultConnection = *installation.DefaultConnection,
        .Screen = worker.GetBridge(),
        .Log = worker.Log(),
        .Terminated = [&worker] { return worker.Terminated(); },
        .Sleep = [&worker](std::chrono::milliseconds duration) { worker.Sleep(duration); },
        .InternetOff = worker.Options().InternetOff,
        .Request = std::move(request),
        .Timing = {.Lease = LockLeaseFromEnvironment()},
        .Launcher = &worker.Launcher(),
    };
}

namespace {

// The stages in their order, each only when the one before succeeded; false when one of them ended the chain.
bool RunInstallationStages(TPrimaryThread& worker, const TDownloadServer& download) {
    DownloadContext downloads = MakeDownloadContext(worker, download);
    if (!DownloadAll(downloads)) {
        return false;
    }
    TInstallation& installation = worker.Installation();
    Bridge& bridge = worker.GetBridge();
    LibraryHost host(bridge, worker.Log(), worker.Options().WaitApp);
    host.InstallDir = installation.InstallDir;
    const std::vector<PackagePublicKey> keys = ReadPackageKeys(worker.Settings());
    PackageFolders folders;
    // The run's own unpack folder goes when its stages are over, however they end; other runs' are left to them.
    struct RemoveUnpackFolder {
        const PackageFolders& folders;
        ~RemoveUnpackFolder() {
            if (!folders.Path.empty()) {
                DeleteTree(folders.Path);
            }
        }
    } removeUnpackFolder{folders};
    host.Packages = &folders;
    if (!UnpackUpdates(installation, bridge, worker.Log(), folders, keys)) {
        return false;
    }
    host.UnpackFolder = folders.Path;
    if (!CheckVersions(installation.Modules, folders, bridge, worker.Log())) {
        return false;
    }
    std::set<size_t> behind;
    if (worker.Options().DbUpdate && !UpdateWorkerDatabases(worker, host, &behind)) {
        return false;
    }
    ProgramUpdateContext programs{
        .Host = host, .Modules = installation.Modules, .SelfUpdateIndex = worker.SelfUpdateIndex, .Behind = &behind};
    UpdatePrograms(programs);
    return true;
}

}  // namespace

void InstallUpdates(TPrimaryThread& worker, const TDownloadServer& download) {
    worker.SelfUpdateIndex = -1;
    // Whether the chain got through changes nothing here: the end line follows either way.
    RunInstallationStages(worker, download);
    FinishInstallation(worker);
}

std::string RestartArguments(const TRunOptions& options, const std::string& runKey) {
    // Piece by piece as the restarter has always been given it, blanks included.
    std::string arguments = "wait=true ";
    arguments += options.InternetOff ? "internet=off" : "";
    arguments += " ";
    arguments += options.Force ? "force=true" : "";
    arguments += " folder=";
    arguments += options.Folder;
    arguments += " ";
    arguments += " runkey=";
    arguments += runKey;
    arguments += " ";
    arguments += " ";
    return arguments;
}

bool UpdateWorkerDatabases(TPrimaryThread& worker, LibraryHost& host, std::set<size_t>* behind) {
    TInstallation& installation = worker.Installation();
    if (!installation.DatabaseList) {
        throw EKvException(std::string(kSettingsReadMessage));
    }
    const EncIniDatabaseList list(*installation.DatabaseList);
    DatabaseUpdateContext context{
        .Host = host,
        .Modules = installation.Modules,
        .DatabaseList = list,
        .Environment = installation.Environment(worker.Settings()),
        .SelfUpdateIndex = worker.SelfUpdateIndex,
        // Lock tries end early when the window is closed; the wait for the users always really pauses.
        .Sleep = [&worker](std::chrono::milliseconds pause) { worker.Sleep(pause); },
        .LogoutPause = {},
        .Lease = LockLeaseFromEnvironment(),
        .Behind = behind,
    };
    return UpdateDatabases(context);
}

void FinishInstallation(TPrimaryThread& worker) {
    Bridge& bridge = worker.GetBridge();
    worker.AddWorkLine(kEndLine);
    if (worker.SelfUpdateIndex == -1) {
        return;
    }
    bridge.ShowMessageBox(kRestartMessage, "", kRestartFlags);
    std::error_code ignored;
    // Made absolute before the current folder changes: the restarter is started by its full path only.
    const std::filesystem::path folder = std::filesystem::absolute(worker.UpdaterPath().parent_path(), ignored);
    const std::filesystem::path installDir = std::filesystem::absolute(worker.Installation().InstallDir, ignored);
    std::filesystem::current_path(folder, ignored);
    // A restarter that is missing or does not start goes unnoticed: the updater closes all the same. The restart
    // string holds the RunKey: it goes in the environment, which only this user can read, not on the command line,
    // which every local user can.
    // The updater's own library put the new updater into the folder it was given, the installation folder, which
    // need not be this one: the restarter is told where.
    const EnvironmentAdditions environment{
        {kRestartArgumentsVariable, RestartArguments(worker.Options(), ReadServiceIdentity(worker.Settings()).RunKey)},
        {kNewUpdaterFolderVariable, installDir.string()}};
    worker.Launcher().Run([&] { StartProgram(folder / kRestarterName, {}, environment); });
    bridge.CloseMain();
}

}  // namespace revanto
