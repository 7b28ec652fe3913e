#pragma once
// The Bridge of the Qt wizard: each operation runs its body on the main thread, in the window's event loop, through
// QMetaObject::invokeMethod with Qt::BlockingQueuedConnection, and returns when the body has finished. Only the
// primary worker calls it; a call made on the main thread itself runs at once (a blocking queued call to one's own
// thread would never be served).

#include <string>
#include <type_traits>

#include "env/bridge.h"

namespace revanto {

class TupdatefMain;

class QtBridge : public Bridge {
public:
    explicit QtBridge(TupdatefMain& window) : window_(window) {}

    // Only while the window is visible.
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
    // dlopen and dlclose, on the main thread. Null when the library cannot be loaded.
    PackageHandle LoadPackageSync(const std::string& fileName) override;
    void UnloadPackageSync(PackageHandle handle) override;
    void RunOnMainThread(const std::function<void()>& call) override;
    void FillModuleList(const TModulList& modules) override;
    void ShowAvailableUpdates(const TModulList& modules) override;
    void ShowDownloadProgress(TModulList& modules) override;

private:
    // Runs `body` on the window's thread and waits for it; an exception it throws is rethrown to the caller.
    template <typename F>
    std::invoke_result_t<F> OnMainThread(F&& body);

    TupdatefMain& window_;
};

}  // namespace revanto
