#pragma once
// TPrimaryThread: the one worker that carries a run of the updater. It runs passes of the stages in a fixed order
// and reaches the screen only through the Bridge, whose calls run on the main thread and block the worker until
// done. Its dependencies come in by the constructor; the one global is RunningWorker.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/run_options.h"
#include "env/installation.h"
#include "env/kv_exception.h"
#include "platform/delete_tree.h"
#include "platform/normal_priority.h"

namespace revanto {

class Bridge;
class LogSink;
class SettingsStore;
class TPrimaryThread;

// The running worker: set by Start, cleared by the worker as its very last action. The front end's close logic
// waits (by polling, never by blocking the main thread) until it is empty before the window finally closes.
extern std::atomic<TPrimaryThread*> RunningWorker;

// The stages of the pass that belong to later parts of the updater. An empty hook leaves its step out of the pass,
// together with the database connection made around it. Each runs on the worker and throws EKvException (or any
// error) on failure.
struct TPassStages {
    // Step 7, run with the default database connected: the catalogue stage ObtainCatalogue, which ends with
    // SelectUpdates and has ShowAvailableUpdates run on the main thread (raises the kind-3 outcome when nothing
    // applies). Plugged in by the catalogue stage.
    std::function<void(TPrimaryThread&)> Catalogue;
    // Step 9, run with the default database connected: the installation driver InstallUpdates (downloads,
    // unpacking and version check, database update, program update, end line, self-update). It sets
    // SelfUpdateIndex. Plugged in by the installation driver.
    std::function<void(TPrimaryThread&)> Install;
};

// The stages built so far.
TPassStages DefaultPassStages();

// Texts of the error report.
inline constexpr const char* kUnknownErrorMessage = "Wystąpił nieznany błąd";
inline constexpr const char* kSupportLine1 = "<FONT COLOR=\"clRed\">SKONTAKTUJ SIĘ Z DZIAŁEM POMOCY TECHNICZNEJ</FONT>";
inline constexpr const char* kSupportLinePrefix = "<FONT COLOR=\"clRed\">BELMORA POD NUMEREM TEL. ";
// The support telephone number comes from the setting SupportPhone; without it the line ends after "TEL. ".
inline constexpr const char* kDefaultSupportPhone = "";

class TPrimaryThread {
public:
    TPrimaryThread(Bridge& bridge, const SettingsStore& settings, LogSink& log, TRunOptions options,
                   std::filesystem::path updaterPath, TPassStages stages = DefaultPassStages());
    // Sets the terminate flag and waits for the thread. Destroy the worker only after RunningWorker was cleared
    // (or while some thread still serves the bridge), else a worker blocked in a bridge call never returns.
    ~TPrimaryThread();
    TPrimaryThread(const TPrimaryThread&) = delete;
    TPrimaryThread& operator=(const TPrimaryThread&) = delete;

    // Sets RunningWorker and starts the thread; its first bridge call waits until the main thread serves calls.
    void Start();
    // Asks the worker to end: its waits end at once and the pass skips the steps that test the flag.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    // Waits for the thread to return. Does not block once RunningWorker has been cleared.
    void Join();

    // ----- Operations for the stages (worker thread only) -----

    // Appends a work-list line through the bridge and writes it to the log; returns its index.
    int AddWorkLine(const std::string& html);
    // Sends "Info" with the text to the wait application through the bridge.
    void SendWaitAppInfo(const std::string& text);
    // Poll every 200 ms until the wait window's tag (or the active page, compared exactly) is the one given, or
    // the terminate flag is set.
    void WaitForTag(int tag);
    void WaitForPage(const std::string& page);
    // The error report on the work page: the message in red and, unless the kind is 3, the two support lines.
    // A hidden window is asked to close.
    void ReportError(const std::string& message, TKUEType kind);
    // Sleeps, waking early when the terminate flag is set.
    void Sleep(std::chrono::milliseconds duration);

    Bridge& GetBridge() { return bridge_; }
    LogSink& Log() { return log_; }
    // Where the worker starts programs and makes threads: they run at the process's normal priority, not at the
    // worker's lowered one. Made with the worker, on the thread that makes it.
    NormalPriorityLauncher& Launcher() { return launcher_; }
    const SettingsStore& Settings() const { return settings_; }
    const TRunOptions& Options() const { return options_; }
    TInstallation& Installation() { return installation_; }
    const std::filesystem::path& UpdaterPath() const { return updaterPath_; }

    // Position in Modules of the updater's own module while an update of it is installed; -1 when not; 0 before
    // the first installation stage. Set by the installation driver.
    int SelfUpdateIndex = 0;

    // ----- What the front ends may look at -----

    // True once an error (any kind but 3) has been reported; read it after the worker has ended.
    bool ErrorReported() const { return errorReported_.load(); }
    // What the worker is waiting for right now inside WaitForTag or WaitForPage: the tag (0 when none) and the
    // page (empty when none). A front end that acts as the user reads it while serving the wait's bridge call.
    struct Awaited {
        int Tag = 0;
        std::string Page;
    };
    Awaited Awaiting() const;
    // How many passes have begun (1 during the first).
    int Passes() const { return passes_.load(); }

private:
    void Execute();
    // One pass inside the two handlers; false when the loop must end (an error in a hidden run).
    bool RunGuardedPass();
    void RunPass();
    void RunConnected(const std::function<void(TPrimaryThread&)>& stage);
    void LowerPriority();
    std::string SupportPhone() const;
    void CleanUp();

    Bridge& bridge_;
    const SettingsStore& settings_;
    LogSink& log_;
    const TRunOptions options_;
    const std::filesystem::path updaterPath_;
    const TPassStages stages_;

    TInstallation installation_;  // worker thread only
    NormalPriorityLauncher launcher_;
    bool priorityLowered_ = false;

    std::atomic<bool> terminated_{false};
    std::atomic<bool> errorReported_{false};
    std::atomic<int> passes_{0};
    std::mutex mutex_;
    std::condition_variable wake_;  // signalled by Terminate; guarded by mutex_
    mutable std::mutex awaitedMutex_;
    Awaited awaited_;  // guarded by awaitedMutex_
    std::thread thread_;
};

}  // namespace revanto
