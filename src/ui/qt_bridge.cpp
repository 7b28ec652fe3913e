/*
 * Implements each bridge operation as a lambda given to OnMainThread. OnMainThread runs the lambda
 * on the window's thread and blocks the caller until it finishes, then returns its value or
 * rethrows its exception. Most operations forward to the TupdatefMain routine of the same name.
 */
#include "ui/qt_bridge.h"

#include <dlfcn.h>

#include <QMetaObject>
#include <QThread>
#include <exception>

#include "ui/main_window.h"

namespace revanto {

template <typename F>
std::invoke_result_t<F> QtBridge::OnMainThread(F&& body) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        // An exception must not cross the event loop: it is carried back to the worker instead.
        std::exception_ptr error;
        auto guarded = [&] {
            try {
                body();
            } catch (...) {
                error = std::current_exception();
            }
        };
        // From another thread, BlockingQueuedConnection queues the body to the window's event loop
        // and waits. Because of that wait, capturing the caller's locals by reference stays valid.
        if (QThread::currentThread() == window_.thread()) {
            guarded();
        } else {
            QMetaObject::invokeMethod(&window_, guarded, Qt::BlockingQueuedConnection);
        }
        if (error) {
            std::rethrow_exception(error);
        }
    } else {
        // Non-void results reuse the void branch, so R must be default-constructible. If the body
        // throws, the rethrow leaves before the default value is returned.
        R result{};
        OnMainThread([&] { result = body(); });
        return result;
    }
}

void QtBridge::ShowWait(const std::string& text, int tag) {
    OnMainThread([&] {
        // Visibility is checked on the main thread in the same call, so a hidden run gets no wait
        // window through the bridge.
        if (window_.isVisible()) {
            window_.ShowWait(text, tag);
        }
    });
}

void QtBridge::CloseWait() {
    OnMainThread([&] { window_.CloseWait(); });
}

int QtBridge::AddWorkLine(const std::string& html) {
    return OnMainThread([&] { return window_.AddWorkLine(html); });
}

void QtBridge::SetWorkLineSuffix(int index, const std::string& text) {
    OnMainThread([&] { window_.SetWorkLineSuffix(index, text); });
}

int QtBridge::ShowMessageBox(const std::string& text, const std::string& caption, int flags) {
    return OnMainThread([&] { return window_.ShowMessageBox(text, caption, flags); });
}

void QtBridge::EnableClose(bool enabled) {
    OnMainThread([&] { window_.EnableClose(enabled); });
}

std::string QtBridge::GetActivePage() {
    return OnMainThread([&] { return window_.GetActivePage(); });
}

void QtBridge::SetActivePage(const std::string& name) {
    OnMainThread([&] { window_.SetActivePage(name); });
}

bool QtBridge::IsMainVisible() {
    return OnMainThread([&] { return window_.isVisible(); });
}

int QtBridge::GetWaitTag() {
    return OnMainThread([&] { return window_.GetWaitTag(); });
}

bool QtBridge::IsNextEnabled() {
    return OnMainThread([&] { return window_.IsNextEnabled(); });
}

void QtBridge::CloseMain() {
    OnMainThread([&] { window_.CloseMain(); });
}

void QtBridge::SendWaitAppInfo(const std::string& text) {
    OnMainThread([&] { window_.SendWaitAppInfo(text); });
}

PackageHandle QtBridge::LoadPackageSync(const std::string& fileName) {
    // RTLD_NOW resolves every symbol at load time, so a missing symbol makes dlopen return null.
    // RTLD_LOCAL keeps the library's symbols out of the global namespace.
    return OnMainThread([&]() -> PackageHandle { return ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL); });
}

void QtBridge::UnloadPackageSync(PackageHandle handle) {
    OnMainThread([&] {
        if (handle != nullptr) {
            ::dlclose(handle);
        }
    });
}

void QtBridge::RunOnMainThread(const std::function<void()>& call) {
    OnMainThread([&] { call(); });
}

void QtBridge::FillModuleList(const TModulList& modules) {
    OnMainThread([&] { window_.FillModuleList(modules); });
}

void QtBridge::ShowAvailableUpdates(const TModulList& modules) {
    OnMainThread([&] { window_.ShowAvailableUpdates(modules); });
}

void QtBridge::ShowDownloadProgress(TModulList& modules) {
    // The worker waits, so whatever the window writes into the list is seen by the worker when the
    // call returns.
    OnMainThread([&] { window_.ShowDownloadProgress(modules); });
}

}  // namespace revanto
