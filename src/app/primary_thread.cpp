#include "app/primary_thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <vector>

#include "app/install_updates.h"
#include "catalogue/catalogue.h"
#include "env/bridge.h"
#include "env/database_access.h"
#include "install/unpack.h"
#include "platform/log_sink.h"
#include "platform/settings_store.h"
#include "platform/shell_open.h"

namespace revanto {

std::atomic<TPrimaryThread*> RunningWorker{nullptr};

TPassStages DefaultPassStages() {
    // The catalogue stage and the installation driver plug in here as they are built. The catalogue stage fills
    // `download` (the download server of the catalogue), which the installation driver of the same pass reads.
    auto download = std::make_shared<TDownloadServer>();
    TPassStages stages;
    stages.Catalogue = [download](TPrimaryThread& worker) {
        CatalogueContext context{.Installation = worker.Installation(),
                                 .Options = CatalogueOptionsOf(worker.Options()),
                                 .Settings = worker.Settings(),
                                 .Log = worker.Log(),
                                 .Screen = worker.GetBridge(),
                                 .Download = *download};
        ObtainCatalogue(context);
    };
    stages.Install = [download](TPrimaryThread& worker) { InstallUpdates(worker, *download); };
    return stages;
}

namespace {

constexpr std::chrono::milliseconds kPollInterval{200};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// TPrimaryThread

TPrimaryThread::TPrimaryThread(Bridge& bridge, const SettingsStore& settings, LogSink& log, TRunOptions options,
                               std::filesystem::path updaterPath, TPassStages stages)
    : bridge_(bridge),
      settings_(settings),
      log_(log),
      options_(std::move(options)),
      updaterPath_(std::move(updaterPath)),
      stages_(std::move(stages)) {}

TPrimaryThread::~TPrimaryThread() {
    Terminate();
    Join();
}

void TPrimaryThread::Start() {
    RunningWorker.store(this);
    thread_ = std::thread([this] { Execute(); });
}

void TPrimaryThread::Terminate() {
    {
        std::lock_guard lock(mutex_);
        terminated_.store(true);
    }
    wake_.notify_all();
}

void TPrimaryThread::Join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TPrimaryThread::Sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, duration, [this] { return terminated_.load(); });
}

TPrimaryThread::Awaited TPrimaryThread::Awaiting() const {
    std::lock_guard lock(awaitedMutex_);
    return awaited_;
}

int TPrimaryThread::AddWorkLine(const std::string& html) {
    const int index = bridge_.AddWorkLine(html);
    log_.WriteLog(html);
    return index;
}

void TPrimaryThread::SendWaitAppInfo(const std::string& text) {
    bridge_.SendWaitAppInfo(text);
}

void TPrimaryThread::WaitForTag(int tag) {
    {
        std::lock_guard lock(awaitedMutex_);
        awaited_ = Awaited{tag, {}};
    }
    while (!Terminated() && bridge_.GetWaitTag() != tag) {
        Sleep(kPollInterval);
    }
    std::lock_guard lock(awaitedMutex_);
    awaited_ = Awaited{};
}

void TPrimaryThread::WaitForPage(const std::string& page) {
    {
        std::lock_guard lock(awaitedMutex_);
        awaited_ = Awaited{0, page};
    }
    while (!Terminated() && bridge_.GetActivePage() != page) {
        Sleep(kPollInterval);
    }
    std::lock_guard lock(awaitedMutex_);
    awaited_ = Awaited{};
}

void TPrimaryThread::ReportError(const std::string& message, TKUEType kind) {
    if (kind != TKUEType::kueNoUpdate) {
        errorReported_.store(true);
    }
    bridge_.CloseWait();
    bridge_.SetActivePage("tsWork");
    if (!bridge_.IsMainVisible()) {
        // The worker still runs, so this only sets the terminate flag and arms the window's close timer.
        bridge_.CloseMain();
    }
    AddWorkLine("<FONT COLOR=\"clRed\">" + message + "</FONT>");
    if (kind != TKUEType::kueNoUpdate) {
        AddWorkLine(kSupportLine1);
        AddWorkLine(kSupportLinePrefix + SupportPhone() + "</FONT>");
    }
    bridge_.EnableClose(true);
}

std::string TPrimaryThread::SupportPhone() const {
    // The report must get through whatever the settings hold: a value of a wrong type counts as absent.
    try {
        return ReadImplementationSetting(settings_, "SupportPhone", kDefaultSupportPhone);
    } catch (const std::exception&) {
        return kDefaultSupportPhone;
    }
}

void TPrimaryThread::LowerPriority() {
    if (priorityLowered_) {
        return;
    }
    priorityLowered_ = true;
    // The lowest thread priority is two steps below normal: nice + 2 for this thread only (Linux keeps a nice
    // value per thread). Raising one's own nice value never needs a privilege; a failure leaves it as it was.
    const pid_t tid = ::gettid();
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) {
        return;
    }
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice + 2);
}

void TPrimaryThread::RunConnected(const std::function<void(TPrimaryThread&)>& stage) {
    struct Disconnect {
        TInstallation& installation;
        ~Disconnect() { DisconnectDefaultDatabase(installation.DefaultConnection); }
    } disconnect{installation_};
    ConnectDefaultDatabase(installation_.DefaultConnection, EncIniDatabaseList(*installation_.DatabaseList),
                           installation_.DefaultDatabase, installation_.Environment(settings_), log_);
    stage(*this);
}

void TPrimaryThread::RunPass() {
    ++passes_;
    WaitForPage("tsStart");
    SendWaitAppInfo("Proszę czekać. Sprawdzanie konfiguracji...");
    if (!Terminated()) {
        LowerPriority();
        ReadInstallationSettings(settings_, installation_, log_);
    }
    if (!Terminated()) {
        OpenDatabaseList(settings_, installation_);
    }
    if (!Terminated()) {
        FindInstalledProducts(settings_, installation_, updaterPath_);
        bridge_.FillModuleList(installation_.Modules);
    }
    if (bridge_.IsMainVisible()) {
        WaitForTag(10);  // the user presses "Dalej" on the start page
    }
    if (!Terminated() && stages_.Catalogue) {
        RunConnected(stages_.Catalogue);
    }
    if (!options_.WaitApp) {
        WaitForPage("tsWork");  // the user presses "Dalej" on the page of available updates
    }
    if (!Terminated() && stages_.Install && (!options_.WaitApp || bridge_.IsNextEnabled())) {
        SendWaitAppInfo("Proszę czekać. Trwa instalacja...");
        RunConnected(stages_.Install);
    }
    if (SelfUpdateIndex == -1 && options_.WaitApp) {
        // Korvena is a program the updater means to start: started directly by its full path, never through a
        // document opener.
        std::error_code ignored;
        const std::filesystem::path korvena = std::filesystem::absolute(installation_.InstallDir / "Korvena.exe", ignored);
        launcher_.Run([&] { StartProgram(korvena); });
        SendWaitAppInfo("Zakończono");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        bridge_.CloseMain();
    }
}

bool TPrimaryThread::RunGuardedPass() {
    try {
        try {
            RunPass();
        } catch (const EKvException& e) {
            ReportError(e.what(), e.Kind);
            return bridge_.IsMainVisible();
        } catch (const std::exception& e) {
            ReportError(e.what(), TKUEType::kueError);
            return bridge_.IsMainVisible();
        }
    } catch (...) {
        // Anything that is not an error object (and an error raised while an error was being reported).
        ReportError(kUnknownErrorMessage, TKUEType::kueError);
    }
    return true;
}

void TPrimaryThread::Execute() {
    installation_.DatabaseList.reset();
    try {
        while (!Terminated()) {
            if (!RunGuardedPass()) {
                break;
            }
        }
    } catch (...) {
        // The report itself failed: the screen cannot be reached, so the run ends here.
    }
    CleanUp();
    RunningWorker.store(nullptr);  // the very last action: the window may close from now on
}

void TPrimaryThread::CleanUp() {
    // Each step on its own: a failed clean-up step is ignored and never keeps the others from running.
    try {
        DisconnectDefaultDatabase(installation_.DefaultConnection);  // normally closed already by its stage
    } catch (...) {
    }
    try {
        ClearInstalledProducts(installation_);
    } catch (...) {
    }
    try {
        CloseDatabaseList(installation_);
    } catch (...) {
    }
    // Without a known installation folder there is nothing of ours to remove (and no folder to guess at). The run's
    // own unpack folder went with its stage; what runs that died left goes now, and nothing a live run works in.
    if (!installation_.InstallDir.empty()) {
        try {
            DeleteAbandonedFolders(installation_.InstallDir / "TEMP" / "kvupdateapp_*", kUnpackFolderMaxAge);
        } catch (...) {
        }
    }
}

}  // namespace revanto
