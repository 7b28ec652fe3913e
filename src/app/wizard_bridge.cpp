/*
 * Carries the update's calls to the wizard's UI over to the main thread. Each WizardBridge method
 * wraps its work in Serve, which calls the optional BeforeCall and AfterCall hooks around it and
 * hands it to the runner, usually QueueRunner's queue. RunUntilClosed drives that queue on the
 * main thread and ticks the model's close timer every 100 ms until the model is closed or the time
 * limit runs out.
 */
#include "app/wizard_bridge.h"

#include <dlfcn.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "app/main_thread_queue.h"
#include "app/message_box.h"
#include "app/wizard_model.h"
#include "platform/wait_app_link.h"

namespace revanto {

MainThreadRunner QueueRunner(MainThreadQueue& queue) {
    // The queue is captured by reference, so it must outlive every runner made from it.
    return [&queue](const std::function<void()>& call) { queue.Call(call); };
}

// Ignores the text and caption and returns the result code of the affirmative button that the
// flags describe, so no question ever waits for a user.
int AnswerAffirmatively(const std::string&, const std::string&, int flags) {
    return DecodeMessageBoxFlags(flags).Affirmative().Result;
}

WizardBridge::WizardBridge(WizardModel& model, MainThreadRunner runner, MessageBoxPresenter presenter,
                           WaitAppLink* link)
    : model_(model), runner_(std::move(runner)), presenter_(std::move(presenter)), link_(link) {}

template <typename F>
auto WizardBridge::Serve(const char* name, std::vector<std::string> args, F&& body) -> decltype(body()) {
    using R = decltype(body());
    // AfterCall runs only when the body returns normally; if the body throws, it is skipped.
    auto watched = [&]() -> R {
        if (BeforeCall) {
            BeforeCall(name, args);
        }
        if constexpr (std::is_void_v<R>) {
            body();
            if (AfterCall) {
                AfterCall(name);
            }
        } else {
            R result = body();
            if (AfterCall) {
                AfterCall(name);
            }
            return result;
        }
    };
    if constexpr (std::is_void_v<R>) {
        runner_(watched);
    } else {
        // The result is written from inside the runner, so the runner must finish the call before
        // it returns; R must be default-constructible.
        R result{};
        runner_([&] { result = watched(); });
        return result;
    }
}

void WizardBridge::ShowWait(const std::string& text, int tag) {
    Serve("ShowWait", {text, std::to_string(tag)}, [&] {
        // Nothing is shown while the main window is hidden.
        if (model_.IsVisible()) {
            model_.ShowWait(text, tag);
        }
    });
}

void WizardBridge::CloseWait() {
    Serve("CloseWait", {}, [&] { model_.CloseWait(); });
}

int WizardBridge::AddWorkLine(const std::string& html) {
    return Serve("AddWorkLine", {html}, [&] { return model_.AddWorkLine(html); });
}

void WizardBridge::SetWorkLineSuffix(int index, const std::string& text) {
    Serve("SetWorkLineSuffix", {std::to_string(index), text}, [&] { model_.SetWorkLineSuffix(index, text); });
}

int WizardBridge::ShowMessageBox(const std::string& text, const std::string& caption, int flags) {
    return Serve("ShowMessageBox", {text, caption, std::to_string(flags)},
                 [&] { return presenter_(text, caption, flags); });
}

void WizardBridge::EnableClose(bool enabled) {
    Serve("EnableClose", {enabled ? "true" : "false"}, [&] { model_.EnableClose(enabled); });
}

std::string WizardBridge::GetActivePage() {
    return Serve("GetActivePage", {}, [&] { return model_.ActivePage(); });
}

void WizardBridge::SetActivePage(const std::string& name) {
    Serve("SetActivePage", {name}, [&] { model_.SetActivePage(name); });
}

bool WizardBridge::IsMainVisible() {
    return Serve("IsMainVisible", {}, [&] { return model_.IsVisible(); });
}

int WizardBridge::GetWaitTag() {
    return Serve("GetWaitTag", {}, [&] { return model_.GetWaitTag(); });
}

bool WizardBridge::IsNextEnabled() {
    return Serve("IsNextEnabled", {}, [&] { return model_.NextEnabled(); });
}

void WizardBridge::CloseMain() {
    Serve("CloseMain", {}, [&] { model_.RequestClose(); });
}

void WizardBridge::SendWaitAppInfo(const std::string& text) {
    Serve("SendWaitAppInfo", {text}, [&] {
        if (link_ != nullptr) {
            link_->SendInfo(text);
        }
    });
}

PackageHandle WizardBridge::LoadPackageSync(const std::string& fileName, std::string* error) {
    return Serve("LoadPackageSync", {fileName}, [&]() -> PackageHandle {
        // RTLD_NOW resolves every symbol while loading, so a missing symbol fails here and not at
        // the first call. RTLD_LOCAL keeps the library's symbols from the other libraries loaded
        // later.
        PackageHandle handle = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr && error != nullptr) {
            // Read at once, on the thread that loaded: the loader keeps the text per thread until its next call.
            const char* text = ::dlerror();
            *error = text != nullptr ? text : "";
        }
        return handle;
    });
}

void WizardBridge::UnloadPackageSync(PackageHandle handle) {
    Serve("UnloadPackageSync", {}, [&] {
        // A null handle, such as one from a failed load, is ignored.
        if (handle != nullptr) {
            ::dlclose(handle);
        }
    });
}

void WizardBridge::RunOnMainThread(const std::function<void()>& call) {
    Serve("RunOnMainThread", {}, [&] { call(); });
}

void WizardBridge::FillModuleList(const TModulList& modules) {
    Serve("FillModuleList", {std::to_string(modules.size())}, [&] { model_.FillModuleList(modules); });
}

void WizardBridge::ShowAvailableUpdates(const TModulList& modules) {
    Serve("ShowAvailableUpdates", {std::to_string(modules.size())}, [&] { model_.ShowAvailableUpdates(modules); });
}

void WizardBridge::ShowDownloadProgress(TModulList& modules) {
    Serve("ShowDownloadProgress", {std::to_string(modules.size())}, [&] { model_.ShowDownloadProgress(modules); });
}

bool RunUntilClosed(MainThreadQueue& queue, WizardModel& model, std::chrono::milliseconds limit) {
    using Clock = MainThreadQueue::Clock;
    const auto start = Clock::now();
    // A limit of milliseconds::max() means no end, and it is not added to start, where it would
    // overflow.
    const auto end = limit == std::chrono::milliseconds::max() ? Clock::time_point::max() : start + limit;
    auto tick = start;
    while (!model.Closed()) {
        const auto now = Clock::now();
        if (now >= end) {
            return false;
        }
        // The first tick fires at once, since tick starts at start. After a tick, the loop checks
        // Closed again before it waits. For example, a 250 ms limit ticks at 0, 100 and 200 ms and
        // returns false at 250 ms if the model is still open.
        if (now >= tick) {
            model.CloseTimerTick();
            tick = now + std::chrono::milliseconds(100);
            continue;
        }
        // Waits for queued calls only until the next tick or the end, whichever comes first.
        queue.RunUntil(std::min(tick, end));
    }
    return true;
}

}  // namespace revanto
