#pragma once
// The one Bridge of every front end: each operation runs its body on the main thread, on the wizard model, through
// the front end's way of running code there, and returns when the body has finished. Only the primary worker calls
// it. What is not the model's lies behind three seams: the main-thread runner (a blocking queued call into Qt's
// event loop, or the console's MainThreadQueue), the message box (a Qt dialog, a question on the terminal, a
// test's script) and the link to the wait application.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "env/bridge.h"

namespace revanto {

class MainThreadQueue;
class WaitAppLink;
class WizardModel;

// Runs a function on the main thread and returns when it has finished; an exception it throws is rethrown to the
// caller. Called on the main thread itself it runs the function at once.
using MainThreadRunner = std::function<void(const std::function<void()>&)>;
// Main thread: shows a modal message box and returns the button pressed (mb::kIdYes...).
using MessageBoxPresenter = std::function<int(const std::string& text, const std::string& caption, int flags)>;

// The runner of a MainThreadQueue (which must outlive it).
MainThreadRunner QueueRunner(MainThreadQueue& queue);
// A presenter that answers every box with the button of one who goes on (Yes, else OK, else Retry), for runs no one
// watches.
int AnswerAffirmatively(const std::string& text, const std::string& caption, int flags);

class WizardBridge : public Bridge {
public:
    // `link` may be null (no wait-application link); it may be set later, before the worker starts.
    WizardBridge(WizardModel& model, MainThreadRunner runner, MessageBoxPresenter presenter,
                 WaitAppLink* link = nullptr);

    void SetWaitAppLink(WaitAppLink* link) { link_ = link; }
    WizardModel& Model() { return model_; }

    // Watchers of every call, on the main thread: before its body runs, with its name (as in Bridge) and its
    // arguments as text; and after it. The console and the tests act as the user in them.
    std::function<void(const std::string& name, const std::vector<std::string>& args)> BeforeCall;
    std::function<void(const std::string& name)> AfterCall;

    // Only while the model's window is visible.
    void ShowWait(const std::string& text, int tag) override;
    void CloseWait() override;
    int AddWorkLine(const std::string& html) override;
    void SetWorkLineSuffix(int index, const std::string& text) override;
    int ShowMessageBox(const std::string& text, const std::string& caption, int flags) override;
    void EnableClose(bool enabled) override;
    std::string GetActivePage() override;
    void SetActivePage(const std::string& name) override;
    bool IsMainVisible() override;
    int GetWaitTag() override;
    bool IsNextEnabled() override;
    // Through the model's close rules.
    void CloseMain() override;
    // Only while the link is up.
    void SendWaitAppInfo(const std::string& text) override;
    // dlopen (RTLD_NOW, RTLD_LOCAL) and dlclose on the main thread. Null when the library cannot be loaded, with
    // dlerror's text in `error`.
    PackageHandle LoadPackageSync(const std::string& fileName, std::string* error = nullptr) override;
    void UnloadPackageSync(PackageHandle handle) override;
    void RunOnMainThread(const std::function<void()>& call) override;
    void FillModuleList(const TModulList& modules) override;
    void ShowAvailableUpdates(const TModulList& modules) override;
    void ShowDownloadProgress(TModulList& modules) override;

private:
    // Runs `body` on the main thread between the watchers, and returns its result.
    template <typename F>
    auto Serve(const char* name, std::vector<std::string> args, F&& body) -> decltype(body());

    WizardModel& model_;
    MainThreadRunner runner_;
    MessageBoxPresenter presenter_;
    WaitAppLink* link_;
};

// Main thread: serves the worker's calls and ticks the model's close timer every 100 ms until the window has
// closed or `limit` has passed. Returns whether the window closed.
bool RunUntilClosed(MainThreadQueue& queue, WizardModel& model,
                    std::chrono::milliseconds limit = std::chrono::milliseconds::max());

}  // namespace revanto
