/*
 * Implements the worker's bridge calls for a window with no screen. Each call is run through
 * queue_.Invoke, so the window is only touched from the thread that drains the queue. In every
 * call the OnCall hook runs first and then the window acts; a subclass can use the hook to answer
 * or act before the result is read. RunUntilClosed is the loop on the draining thread. It runs
 * queued calls and ticks the window's close timer until the window reports that it is closed.
 */
#include "app/headless_bridge.h"

#include <dlfcn.h>

#include <algorithm>

#include "app/headless_window.h"
#include "app/main_thread_queue.h"
#include "platform/wait_app_link.h"

namespace revanto {

HeadlessBridge::HeadlessBridge(MainThreadQueue& queue, HeadlessWindow& window, WaitAppLink* link)
    : queue_(queue), window_(window), link_(link) {}

void HeadlessBridge::ShowWait(const std::string& text, int tag) {
    // The lambdas capture the arguments by reference, so they rely on Invoke running them before
    // it returns.
    queue_.Invoke([&] {
        OnCall("ShowWait", {text, std::to_string(tag)});
        // The wait text reaches the window only while it is visible, but CloseWait below is always
        // forwarded.
        if (window_.IsVisible()) {
            window_.ShowWait(text, tag);
        }
    });
}

void HeadlessBridge::CloseWait() {
    queue_.Invoke([&] {
        OnCall("CloseWait", {});
        window_.CloseWait();
    });
}

int HeadlessBridge::AddWorkLine(const std::string& html) {
    return queue_.Invoke([&] {
        OnCall("AddWorkLine", {html});
        return window_.AddWorkLine(html);
    });
}

void HeadlessBridge::SetWorkLineSuffix(int index, const std::string& text) {
    queue_.Invoke([&] {
        OnCall("SetWorkLineSuffix", {std::to_string(index), text});
        window_.SetWorkLineSuffix(index, text);
    });
}

int HeadlessBridge::ShowMessageBox(const std::string& text, const std::string& caption, int flags) {
    return queue_.Invoke([&] {
        OnCall("ShowMessageBox", {text, caption, std::to_string(flags)});
        return AnswerMessageBox(text, caption, flags);
    });
}

int HeadlessBridge::AnswerMessageBox(const std::string&, const std::string&, int flags) {
    // The low four bits choose the button set. The Yes/No sets answer Yes, and every other set
    // answers OK, so a run without a user takes the affirmative path.
    switch (flags & 0xF) {
        case mb::kYesNo:
        case 0x3:  // Yes, No, Cancel
            return mb::kIdYes;
        default:
            return mb::kIdOk;
    }
}

void HeadlessBridge::EnableClose(bool enabled) {
    queue_.Invoke([&] {
        OnCall("EnableClose", {enabled ? "true" : "false"});
        window_.EnableClose(enabled);
    });
}

std::string HeadlessBridge::GetActivePage() {
    return queue_.Invoke([&] {
        OnCall("GetActivePage", {});
        return window_.ActivePage();
    });
}

void HeadlessBridge::SetActivePage(const std::string& name) {
    queue_.Invoke([&] {
        OnCall("SetActivePage", {name});
        window_.SetActivePage(name);
    });
}

bool HeadlessBridge::IsMainVisible() {
    return queue_.Invoke([&] {
        OnCall("IsMainVisible", {});
        return window_.IsVisible();
    });
}

int HeadlessBridge::GetWaitTag() {
    return queue_.Invoke([&] {
        OnCall("GetWaitTag", {});
        return window_.GetWaitTag();
    });
}

bool HeadlessBridge::IsNextEnabled() {
    return queue_.Invoke([&] {
        OnCall("IsNextEnabled", {});
        return window_.NextEnabled();
    });
}

void HeadlessBridge::CloseMain() {
    queue_.Invoke([&] {
        OnCall("CloseMain", {});
        window_.RequestClose();
    });
}

void HeadlessBridge::SendWaitAppInfo(const std::string& text) {
    queue_.Invoke([&] {
        OnCall("SendWaitAppInfo", {text});
        if (link_ != nullptr) {
            link_->SendInfo(text);
        }
    });
}

PackageHandle HeadlessBridge::LoadPackageSync(const std::string& fileName) {
    return queue_.Invoke([&]() -> PackageHandle {
        OnCall("LoadPackageSync", {fileName});
        // RTLD_NOW resolves every symbol at load time, so a package with a missing symbol fails
        // here with null instead of at its first call. RTLD_LOCAL keeps its symbols away from
        // packages loaded later.
        return ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    });
}

void HeadlessBridge::UnloadPackageSync(PackageHandle handle) {
    queue_.Invoke([&] {
        OnCall("UnloadPackageSync", {});
        // A handle from a failed load is null and is skipped.
        if (handle != nullptr) {
            ::dlclose(handle);
        }
    });
}

void HeadlessBridge::RunOnMainThread(const std::function<void()>& call) {
    queue_.Invoke([&] {
        OnCall("RunOnMainThread", {});
        call();
    });
}

void HeadlessBridge::FillModuleList(const TModulList& modules) {
    queue_.Invoke([&] {
        OnCall("FillModuleList", {std::to_string(modules.size())});
        window_.FillModuleList(modules);
    });
}

void HeadlessBridge::ShowAvailableUpdates(const TModulList& modules) {
    queue_.Invoke([&] {
        OnCall("ShowAvailableUpdates", {std::to_string(modules.size())});
        window_.ShowAvailableUpdates(modules);
    });
}

void HeadlessBridge::ShowDownloadProgress(TModulList& modules) {
    queue_.Invoke([&] {
        OnCall("ShowDownloadProgress", {std::to_string(modules.size())});
        window_.ShowDownloadProgress(modules);
    });
}

bool RunUntilClosed(MainThreadQueue& queue, HeadlessWindow& window, std::chrono::milliseconds limit) {
    using Clock = MainThreadQueue::Clock;
    const auto start = Clock::now();
    // The largest limit means no deadline, which avoids overflowing start + limit.
    const auto end = limit == std::chrono::milliseconds::max() ? Clock::time_point::max() : start + limit;
    // The tick starts at the start time, so the first pass ticks at once; later ticks come 100 ms
    // apart.
    auto tick = start;
    while (!window.Closed()) {
        const auto now = Clock::now();
        if (now >= end) {
            return false;
        }
        if (now >= tick) {
            window.CloseTimerTick();
            tick = now + std::chrono::milliseconds(100);
            // After a tick the loop checks Closed again before it runs any queued work.
            continue;
        }
        // Queued calls are run until the next tick or the deadline, whichever comes first. A
        // deadline reached before the window closes makes the function return false.
        queue.RunUntil(std::min(tick, end));
    }
    return true;
}

}  // namespace revanto
