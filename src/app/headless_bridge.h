#pragma once
// The Bridge for the front ends without Qt: every operation is posted to a MainThreadQueue and runs there on a
// HeadlessWindow, while the worker waits. The console front end and the scripted bridge of the tests derive from
// it; the hook OnCall lets them watch every call (and act as the user) on the main thread.

#include <chrono>
#include <string>
#include <vector>

#include "env/bridge.h"

namespace revanto {

class HeadlessWindow;
class MainThreadQueue;
class WaitAppLink;

class HeadlessBridge : public Bridge {
public:
    // `link` may be null (no wait-application link).
    HeadlessBridge(MainThreadQueue& queue, HeadlessWindow& window, WaitAppLink* link);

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
    void CloseMain() override;
    void SendWaitAppInfo(const std::string& text) override;
    PackageHandle LoadPackageSync(const std::string& fileName) override;
    void UnloadPackageSync(PackageHandle handle) override;
    void RunOnMainThread(const std::function<void()>& call) override;
    void FillModuleList(const TModulList& modules) override;
    void ShowAvailableUpdates(const TModulList& modules) override;
    void ShowDownloadProgress(TModulList& modules) override;

    MainThreadQueue& Queue() { return queue_; }
    HeadlessWindow& Window() { return window_; }

protected:
    // Main thread, before the body of every operation: its name (as in the Bridge) and its arguments as text.
    virtual void OnCall(const std::string& /*name*/, const std::vector<std::string>& /*args*/) {}
    // The answer to a message box (main thread). This one answers OK, or Yes where there is no OK button.
    virtual int AnswerMessageBox(const std::string& text, const std::string& caption, int flags);

private:
    MainThreadQueue& queue_;
    HeadlessWindow& window_;
    WaitAppLink* link_;
};

// Main thread: serves the worker's calls and ticks the window's close timer every 100 ms until the window has
// closed or `limit` has passed. Returns whether the window closed.
bool RunUntilClosed(MainThreadQueue& queue, HeadlessWindow& window,
                    std::chrono::milliseconds limit = std::chrono::milliseconds::max());

}  // namespace revanto
