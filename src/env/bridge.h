#pragma once
// The one way the primary worker reaches the screen. Every operation runs its body on the main thread and returns
// when that body has finished; only the worker calls them. The Qt wizard, the console front end and the scripted
// bridge of the tests implement it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace revanto {

class TModul;
using TModulList = std::vector<std::unique_ptr<TModul>>;

// A loaded update library, as LoadPackageSync returns it; null when loading failed.
using PackageHandle = void*;

// Windows message-box flag values, as the stages pass them (for example 8244 = Yes/No + exclamation + task-modal).
namespace mb {
inline constexpr int kOk = 0x0;
inline constexpr int kOkCancel = 0x1;
inline constexpr int kYesNo = 0x4;
inline constexpr int kIconError = 0x10;
inline constexpr int kIconQuestion = 0x20;
inline constexpr int kIconExclamation = 0x30;
inline constexpr int kIconInformation = 0x40;
inline constexpr int kDefButton2 = 0x100;
inline constexpr int kTaskModal = 0x2000;
// Buttons pressed.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
}  // namespace mb

class Bridge {
public:
    virtual ~Bridge() = default;

    // The wait window with the text and the hand-over tag; only while the main window is visible.
    virtual void ShowWait(const std::string& text, int tag) = 0;
    virtual void CloseWait() = 0;
    // Appends an HTML line to the work list, selects it, and returns its index. (The caller logs it.)
    virtual int AddWorkLine(const std::string& html) = 0;
    // Replaces the status tail of a line: everything after the first "<>" marker.
    virtual void SetWorkLineSuffix(int index, const std::string& text) = 0;
    // A modal message box; returns the button pressed (mb::kIdYes...).
    virtual int ShowMessageBox(const std::string& text, const std::string& caption, int flags) = 0;
    // Enables or greys the window's Close item and the wizard button together.
    virtual void EnableClose(bool enabled) = 0;
    // The component name of the active wizard page ("tsStart", "tsCaps", "tsWork"), empty when none.
    virtual std::string GetActivePage() = 0;
    virtual void SetActivePage(const std::string& name) = 0;
    virtual bool IsMainVisible() = 0;
    // The wait window's tag, 0 when there is none.
    virtual int GetWaitTag() = 0;
    virtual bool IsNextEnabled() = 0;
    // Asks the main window to close, through its close rules.
    virtual void CloseMain() = 0;
    // Sends "Info" and the text to the wait application, when the link is up.
    virtual void SendWaitAppInfo(const std::string& text) = 0;
    // Loads and unloads an update library on the main thread.
    // When loading fails, `error` (when given) receives the loader's reason.
    virtual PackageHandle LoadPackageSync(const std::string& fileName, std::string* error = nullptr) = 0;
    virtual void UnloadPackageSync(PackageHandle handle) = 0;
    // Runs `call` on the main thread and waits for it (the synchronise reference of the update libraries); an
    // exception it throws comes back to the caller.
    virtual void RunOnMainThread(const std::function<void()>& call) = 0;

    // Main-window routines that read (and for the download progress, update) the worker's items while it waits.
    virtual void FillModuleList(const TModulList& modules) = 0;
    virtual void ShowAvailableUpdates(const TModulList& modules) = 0;
    virtual void ShowDownloadProgress(TModulList& modules) = 0;
};

}  // namespace revanto
