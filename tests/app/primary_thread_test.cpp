#include "app/primary_thread.h"
#include "fixtures/recording_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/main_thread_queue.h"
#include "app/wizard_model.h"
#include "env/installation.h"
#include "fixtures/kvtool_run.h"
#include "fixtures/sample_installation.h"
#include "fixtures/scripted_bridge.h"
#include "platform/log_sink.h"
#include "platform/settings_store.h"

namespace revanto {
namespace {

using fixtures::BridgeCall;
using fixtures::SampleInstallation;
using fixtures::ScriptedBridge;
using namespace std::chrono_literals;

const std::string kPhone = "+48 22 100 20 30";
const std::string kRedPhoneLine = "<FONT COLOR=\"clRed\">BELMORA POD NUMEREM TEL. " + kPhone + "</FONT>";
const std::string kRedSupportLine = "<FONT COLOR=\"clRed\">SKONTAKTUJ SIĘ Z DZIAŁEM POMOCY TECHNICZNEJ</FONT>";

std::string Red(const std::string& text) {
    return "<FONT COLOR=\"clRed\">" + text + "</FONT>";
}

using fixtures::RecordingLog;

std::filesystem::path SelfPath() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

// Runs `work` on a thread of its own, as the worker, while this thread serves the bridge.
void RunAsWorker(MainThreadQueue& queue, const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    while (!done) {
        queue.RunUntil(MainThreadQueue::Clock::now() + 10ms);
    }
    worker.join();
    queue.RunPending();
}

BridgeCall Call(std::string name, std::vector<std::string> args = {}) {
    return BridgeCall{std::move(name), args};
}

// A sample installation with Korvena, one module, a database list with an SQLite database and the support phone.
class PrimaryThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        sample_.WriteKorvena("5.2.0.17");
        sample_.AddModule("Kadry.bpl", fixtures::ProgramVersion{"5.2.0.3", "Kadry i Płace", "Belmora_Kadry%L1%"});
        sample_.Hklm().SetString(kImplementationSettingsKey, "SupportPhone", kPhone);
    }
    void WriteDatabaseList() { sample_.WriteDatabaseList({sample_.SqliteDatabase("Firma", "firma.db")}); }

    SampleInstallation sample_;
    RecordingLog log_;
    MainThreadQueue queue_;
};

// ---------------------------------------------------------------------------------------------------------------
// ReportError

TEST_F(PrimaryThreadTest, ReportErrorShowsTheMessageAndTheSupportLines) {
    ScriptedBridge bridge(queue_);
    auto settings = sample_.Store();
    TPrimaryThread worker(bridge, *settings, log_, TRunOptions{}, SelfPath());
    RunAsWorker(queue_, [&] { worker.ReportError("Błąd <b>odczytu</b>", TKUEType::kueError); });

    const std::vector<BridgeCall> expected = {
        Call("CloseWait"),
        Call("SetActivePage", {"tsWork"}),
        Call("IsMainVisible"),
        Call("AddWorkLine", {Red("Błąd <b>odczytu</b>")}),
        Call("AddWorkLine", {kRedSupportLine}),
        Call("AddWorkLine", {kRedPhoneLine}),
        Call("EnableClose", {"true"}),
    };
    EXPECT_EQ(bridge.Calls(), expected);
    // Every work line is logged as well.
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{Red("Błąd <b>odczytu</b>"), kRedSupportLine, kRedPhoneLine}));
    WizardModel& w = bridge.Model();
    EXPECT_EQ(w.ActivePage(), "tsWork");
    EXPECT_EQ(w.NextCaption(), "Zamknij");
    EXPECT_TRUE(w.NextEnabled());
    EXPECT_TRUE(w.CloseItemEnabled());
    EXPECT_FALSE(w.Closed());
    EXPECT_TRUE(worker.ErrorReported());
}

TEST_F(PrimaryThreadTest, ReportOfKind3HasNoSupportLines) {
    ScriptedBridge bridge(queue_);
    auto settings = sample_.Store();
    TPrimaryThread worker(bridge, *settings, log_, TRunOptions{}, SelfPath());
    RunAsWorker(queue_, [&] { worker.ReportError("Brak uaktualnień", TKUEType::kueNoUpdate); });
    EXPECT_EQ(bridge.Model().WorkLines(), std::vector<std::string>{Red("Brak uaktualnień")});
    EXPECT_FALSE(worker.ErrorReported());
}

TEST_F(PrimaryThreadTest, ReportInAHiddenWindowAsksItToClose) {
    ScriptedBridge bridge(queue_, /*visible=*/false);
    auto settings = sample_.Store();
    TPrimaryThread worker(bridge, *settings, log_, TRunOptions{}, SelfPath());
    RunAsWorker(queue_, [&] { worker.ReportError("x", TKUEType::kueError); });
    const std::vector<std::string> names = bridge.CallNames();
    EXPECT_EQ(names, (std::vector<std::string>{"CloseWait", "SetActivePage", "IsMainVisible", "CloseMain",
                                               "AddWorkLine", "AddWorkLine", "AddWorkLine", "EnableClose"}));
}

TEST_F(PrimaryThreadTest, SupportLineWithoutThePhoneSetting) {
    ScriptedBridge bridge(queue_);
    sample_.Hklm().DeleteValue(kImplementationSettingsKey, "SupportPhone");
    auto settings = sample_.Store();
    TPrimaryThread worker(bridge, *settings, log_, TRunOptions{}, SelfPath());
    RunAsWorker(queue_, [&] { worker.ReportError("x", TKUEType::kueError); });
    ASSERT_EQ(bridge.Model().WorkLines().size(), 3u);
    EXPECT_EQ(bridge.Model().WorkLines()[2], "<FONT COLOR=\"clRed\">BELMORA POD NUMEREM TEL. </FONT>");
}

// ---------------------------------------------------------------------------------------------------------------
// The pass

TEST_F(PrimaryThreadTest, InteractivePassListsTheItemsInOrderAndWaitsForDalej) {
    WriteDatabaseList();
    // What unpacking of a run that died here left behind goes at the end (its claim names this boot of this machine
    // and nobody holds it); a folder another workstation may be working in, and anything else in TEMP, stays.
    const std::filesystem::path temp = sample_.InstallDir() / "TEMP";
    std::filesystem::create_directories(temp / "kvupdateapp_20261212140307abc" / "0");
    std::ofstream(temp / "kvupdateapp_20261212140307abc" / "0" / "FILES") << "x";
    std::string boot;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
    std::ofstream(temp / "kvupdateapp_20261212140307abc" / kClaimFileName) << boot << "\n";
    std::filesystem::create_directories(temp / "kvupdateapp_20261212140308xyz" / "0");
    std::filesystem::create_directories(temp / "keep_me");

    ScriptedBridge bridge(queue_);
    bridge.ActAsUser();
    auto settings = sample_.Store();
    // The environment part of the pass alone: no catalogue stage, no installation.
    TPrimaryThread worker(bridge, *settings, log_, TRunOptions{}, SelfPath(), TPassStages{});
    worker.Start();
    EXPECT_EQ(RunningWorker.load(), &worker);
    ASSERT_TRUE(bridge.RunUntilClosed());
    worker.Join();

    EXPECT_EQ(RunningWorker.load(), nullptr);
    EXPECT_FALSE(worker.ErrorReported());
    // The start page listed the program, the updater itself and the module, in this order.
    const std::vector<std::string>& items = bridge.Model().ModuleLines();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], "Program Korvena 5.2.0.17");
    // The updater's own file has no ".exe" here, so it is listed as a module.
    EXPECT_TRUE(items[1].starts_with("Program Korvena - Revanto ")) << items[1];
    EXPECT_EQ(items[2], "Moduł Kadry i Płace 5.2.0.3");
    // The user pressed "Dalej" (tag 10); with no catalogue stage the worker then waited for the work page in vain
    // and the user closed the window.
    EXPECT_EQ(bridge.Model().GetWaitTag(), 10);
    const std::vector<BridgeCall> expected = {
        Call("SendWaitAppInfo", {"Proszę czekać. Sprawdzanie konfiguracji..."}),
        Call("FillModuleList", {"3"}),
        Call("IsMainVisible"),
    };
    EXPECT_EQ(bridge.CallsWithoutPolls(), expected);
    EXPECT_FALSE(std::filesystem::exists(temp / "kvupdateapp_20261212140307abc"));
    EXPECT_TRUE(std::filesystem::exists(temp / "kvupdateapp_20261212140308xyz" / "0"));
    EXPECT_TRUE(std::filesystem::exists(temp / "keep_me"));
}

TEST_F(PrimaryThreadTest, HiddenRunWhoseEnvironmentFailsClosesTheWindow) {
    // No database list.
    ScriptedBridge bridge(queue_, /*visible=*/false);
    auto settings = sample_.Store();
    TPrimaryThread worker(bridge, *settings, log_, TRunOptions{}, SelfPath());
    worker.Start();
    ASSERT_TRUE(bridge.RunUntilClosed());
    worker.Join();

    const std::vector<BridgeCall> expected = {
        Call("SendWaitAppInfo", {"Proszę czekać. Sprawdzanie konfiguracji..."}),
        Call("CloseWait"),
        Call("SetActivePage", {"tsWork"}),
        Call("IsMainVisible"),
        Call("CloseMain"),
        Call("AddWorkLine", {Red(std::string(kSettingsNotFoundMessage))}),
        Call("AddWorkLine", {kRedSupportLine}),
        Call("AddWorkLine", {kRedPhoneLine}),
        Call("EnableClose", {"true"}),
        Call("IsMainVisible"),  // the inner handler: hidden, so the loop ends
    };
    EXPECT_EQ(bridge.CallsWithoutPolls(), expected);
    EXPECT_TRUE(worker.ErrorReported());
    EXPECT_TRUE(bridge.Model().Closed());
}

TEST_F(PrimaryThreadTest, FailuresOfEveryKindAreReported) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string message;
    };
    const Case cases[] = {
        {"stage error", [] { throw EKvException("Nie można pobrać katalogu!"); }, "Nie można pobrać katalogu!"},
        {"other error object", [] { throw std::runtime_error("Coś poszło źle"); }, "Coś poszło źle"},
        {"not an error object", [] { throw 42; }, "Wystąpił nieznany błąd"},
    };
    WriteDatabaseList();
    for (const Case& c : cases) {
        ScriptedBridge bridge(queue_);
        bridge.ActAsUser();
        auto settings = sample_.Store();
        TPassStages stages;
        stages.Catalogue = [&](TPrimaryThread&) { c.fail(); };
        TPrimaryThread worker(bridge, *settings, log_, TRunOptions{}, SelfPath(), stages);
        worker.Start();
        ASSERT_TRUE(bridge.RunUntilClosed()) << c.name;
        worker.Join();
        // In an interactive run the window stays on the work page until the user closes it.
        EXPECT_EQ(bridge.Model().WorkLines(),
                  (std::vector<std::string>{Red(c.message), kRedSupportLine, kRedPhoneLine}))
            << c.name;
        EXPECT_EQ(bridge.Model().ActivePage(), "tsWork") << c.name;
        EXPECT_TRUE(worker.ErrorReported()) << c.name;
        EXPECT_EQ(worker.Passes(), 2) << c.name;  // the user closed the window at the start of the next pass
    }
}

TEST_F(PrimaryThreadTest, WaitAppRunWithNothingToInstallEndsWithoutStartingKorvena) {
    WriteDatabaseList();
    ScriptedBridge bridge(queue_, /*visible=*/false, /*waitApp=*/true);
    auto settings = sample_.Store();
    TRunOptions options = ParseRunOptions({"waitapp=true"}).Options;
    std::atomic<bool> connected{false};
    std::atomic<bool> installed{false};
    TPassStages stages;
    stages.Catalogue = [&](TPrimaryThread& w) {
        connected = w.Installation().DefaultConnection != nullptr && w.Installation().DefaultConnection->IsOpen();
        throw EKvException(TKUEType::kueNoUpdate, "Brak dostępnych uaktualnień.");
    };
    stages.Install = [&](TPrimaryThread&) { installed = true; };
    TPrimaryThread worker(bridge, *settings, log_, options, SelfPath(), stages);
    worker.Start();
    ASSERT_TRUE(bridge.RunUntilClosed());
    worker.Join();

    EXPECT_TRUE(connected);
    EXPECT_FALSE(installed);
    EXPECT_FALSE(worker.ErrorReported());
    EXPECT_EQ(bridge.Model().WorkLines(), std::vector<std::string>{Red("Brak dostępnych uaktualnień.")});
    for (const BridgeCall& call : bridge.Calls()) {
        EXPECT_NE(call, Call("SendWaitAppInfo", {"Zakończono"}));
    }
}

TEST_F(PrimaryThreadTest, WaitAppRunInstallsStartsKorvenaAndCloses) {
    WriteDatabaseList();
    const std::filesystem::path started = sample_.Root() / "korvena-started";
    ScriptedBridge bridge(queue_, /*visible=*/false, /*waitApp=*/true);
    auto settings = sample_.Store();
    TRunOptions options = ParseRunOptions({"waitapp=true"}).Options;
    std::atomic<bool> connectedForInstall{false};
    std::atomic<int> niceInStage{-100};
    TPassStages stages;
    stages.Catalogue = [](TPrimaryThread&) {};
    stages.Install = [&](TPrimaryThread& w) {
        connectedForInstall = w.Installation().DefaultConnection != nullptr;
        niceInStage = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        w.SelfUpdateIndex = -1;
        // Korvena as this machine can start it: a script that leaves a mark, its own priority.
        const std::filesystem::path korvena = w.Installation().InstallDir / "Korvena.exe";
        std::ofstream(korvena, std::ios::trunc) << "#!/bin/sh\nnice > '" << started.string() << ".part' && mv '"
                                                << started.string() << ".part' '" << started.string() << "'\n";
        std::filesystem::permissions(korvena, std::filesystem::perms::owner_all);
    };
    TPrimaryThread worker(bridge, *settings, log_, options, SelfPath(), stages);
    worker.Start();
    ASSERT_TRUE(bridge.RunUntilClosed());
    worker.Join();

    std::vector<std::string> infos;
    std::vector<std::string> names;
    for (const BridgeCall& call : bridge.CallsWithoutPolls()) {
        names.push_back(call.name);
        if (call.name == "SendWaitAppInfo") {
            infos.push_back(call.args.at(0));
        }
    }
    EXPECT_EQ(infos, (std::vector<std::string>{"Proszę czekać. Sprawdzanie konfiguracji...",
                                               "Proszę czekać. Trwa instalacja...", "Zakończono"}));
    EXPECT_EQ(names.back(), "CloseMain");
    EXPECT_TRUE(connectedForInstall);
    // The worker runs two steps below the main thread from the third step of the pass on.
    const int mainNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    EXPECT_EQ(niceInStage, std::min(mainNice + 2, 19));
    for (int i = 0; i < 250 && !std::filesystem::exists(started); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::filesystem::exists(started));
    // Korvena runs at the process's normal priority, not at the worker's lowered one.
    int korvenaNice = -100;
    std::ifstream(started) >> korvenaNice;
    EXPECT_EQ(korvenaNice, mainNice);
    EXPECT_FALSE(worker.ErrorReported());
}

// ---------------------------------------------------------------------------------------------------------------
// The waits end on the terminate flag

TEST_F(PrimaryThreadTest, WaitForTagEndsWhenTheWindowCloses) {
    WriteDatabaseList();
    ScriptedBridge bridge(queue_);
    int polls = 0;
    bridge.On("GetWaitTag", [&](ScriptedBridge& b) {
        if (++polls == 3) {
            b.Model().RequestClose();  // the user closes the window instead of pressing "Dalej"
        }
    });
    auto settings = sample_.Store();
    std::atomic<bool> catalogue{false};
    TPassStages stages;
    stages.Catalogue = [&](TPrimaryThread&) { catalogue = true; };
    TPrimaryThread worker(bridge, *settings, log_, TRunOptions{}, SelfPath(), stages);
    worker.Start();
    ASSERT_TRUE(bridge.RunUntilClosed());
    worker.Join();
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(bridge.CallNames().back(), "GetWaitTag");  // nothing after the wait: every later step is skipped
    EXPECT_FALSE(catalogue);
}

TEST_F(PrimaryThreadTest, WaitForPageEndsWhenTheWindowCloses) {
    // The environment fails in an interactive run, so the next pass waits for the start page for ever.
    ScriptedBridge bridge(queue_);
    int polls = 0;
    bridge.On("GetActivePage", [&](ScriptedBridge& b) {
        if (++polls == 4) {
            b.Model().RequestClose();
        }
    });
    auto settings = sample_.Store();
    TPrimaryThread worker(bridge, *settings, log_, TRunOptions{}, SelfPath());
    worker.Start();
    ASSERT_TRUE(bridge.RunUntilClosed());
    worker.Join();
    EXPECT_EQ(polls, 4);  // one of the first pass, three of the second
    EXPECT_EQ(worker.Passes(), 2);
    // After the wait only the steps that do not test the flag run: the status to the wait application and the
    // visibility test before the wait for "Dalej", which ends at once.
    std::vector<std::string> names = bridge.CallNames();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"GetActivePage", "SendWaitAppInfo", "IsMainVisible"}));
}

}  // namespace
}  // namespace revanto
