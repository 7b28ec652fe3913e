/*
 * Keeps the wizard window's state in plain fields that change only through its routines, all on
 * the main thread. Page changes go through SetActivePage, which runs ShowPage's show handling only
 * when the page really changes. The wizard button, the wait window and the Close item share
 * nextEnabled_ and closeItemEnabled_, and list changes reach a front end through the virtual
 * hooks. Closing goes through RequestClose, which is refused while RunningWorker is set and arms
 * the timer that CloseTimerTick retries. NextUserMove reads the window and what the worker awaits,
 * and ApplyUserMove carries the move out through the same routines a user's click would.
 */
#include "app/headless_window.h"

#include <mutex>

#include "app/primary_thread.h"
#include "download/download_all.h"
#include "env/installation.h"

namespace revanto {

// Without a "<>" in the line, find gives npos and substr keeps the whole line, so the marker and
// text are appended; "a<>old" with "ok" gives "a<> ok".
std::string ReplaceWorkLineSuffix(const std::string& line, const std::string& text) {
    const size_t marker = line.find(kWorkLineMarker);
    return line.substr(0, marker) + kWorkLineMarker + " " + text;
}

HeadlessWindow::HeadlessWindow(bool visible, bool waitApp) : waitApp_(waitApp), visible_(visible) {
    // The grid needs at least one row, because ShowPage reads the first row's Product when tsCaps
    // is shown.
    ClearCapsGrid();
    ShowPage(kPageStart);
}

void HeadlessWindow::ClearCapsGrid() {
    capsRows_.assign(1, CapsRow{});
}

void HeadlessWindow::ShowPage(const std::string& name) {
    activePage_ = name;
    // The start page clears the lists and the grid but leaves nextEnabled_ as it was, which is
    // false right after construction.
    if (name == kPageStart) {
        nextCaption_ = "Dalej";
        workLines_.clear();
        moduleLines_.clear();
        ClearCapsGrid();
    } else if (name == kPageCaps) {
        // Enabled exactly when the first data cell holds something besides blanks.
        nextEnabled_ = capsRows_.front().Product.find_first_not_of(" \t\r\n") != std::string::npos;
    } else if (name == kPageWork) {
        nextCaption_ = "Zamknij";
    }
}

void HeadlessWindow::SetActivePage(const std::string& name) {
    if (name != kPageStart && name != kPageCaps && name != kPageWork) {
        return;
    }
    // Selecting the page that is already active does not rerun its show handling, so lists and the
    // button are left untouched.
    if (name != activePage_) {
        ShowPage(name);
    }
}

void HeadlessWindow::PressNext() {
    if (!nextEnabled_ || closed_) {
        return;
    }
    // The button is disabled before acting, so a second press is ignored until something enables
    // it again.
    nextEnabled_ = false;
    if (activePage_ == kPageStart) {
        // Tag 10 is the one NextUserMove compares with the worker's awaited tag to decide on
        // pressing "Dalej".
        ShowWait(kCheckWaitText, 10);
    } else if (activePage_ == kPageCaps) {
        SetActivePage(kPageWork);
    } else if (activePage_ == kPageWork) {
        RequestClose();
    }
}

void HeadlessWindow::EnableClose(bool enabled) {
    closeItemEnabled_ = enabled;
    // Unlike ShowWait and CloseWait, which touch only the Close item, this sets the wizard button
    // too.
    nextEnabled_ = enabled;
}

void HeadlessWindow::ShowWait(const std::string& text, int tag) {
    waitLabel_ = "<P align=\"center\">Proszę czekać. " + text + "</P>";
    waitTag_ = tag;
    closeItemEnabled_ = false;
}

void HeadlessWindow::CloseWait() {
    closeItemEnabled_ = true;
    waitTag_.reset();
    waitLabel_.reset();
}

int HeadlessWindow::AddWorkLine(const std::string& html) {
    workLines_.push_back(html);
    const int index = static_cast<int>(workLines_.size()) - 1;
    OnWorkLineAdded(index);
    return index;
}

void HeadlessWindow::SetWorkLineSuffix(int index, const std::string& text) {
    // An index that no AddWorkLine returned is ignored.
    if (index < 0 || index >= static_cast<int>(workLines_.size())) {
        return;
    }
    std::string& line = workLines_[static_cast<size_t>(index)];
    line = ReplaceWorkLineSuffix(line, text);
    OnWorkLineChanged(index);
}

void HeadlessWindow::FillModuleList(const TModulList& modules) {
    moduleLines_.clear();
    for (const auto& item : modules) {
        moduleLines_.push_back(item->DisplayLine());
    }
    // The button is enabled only when at least one module is listed.
    nextEnabled_ = !modules.empty();
    OnModuleListFilled();
}

void HeadlessWindow::ShowAvailableUpdates(const TModulList& modules) {
    ClearCapsGrid();
    bool first = true;
    for (const auto& item : modules) {
        if (!item->UpdateCap) {
            continue;
        }
        if (!first) {
            capsRows_.emplace_back();
        }
        first = false;
        const TkvVersionNumber& v = item->UpdateCap->Version;
        capsRows_.back() =
            CapsRow{item->ProductName, "<A HREF=\"" + item->Sygnatura + "\">" + std::to_string(v.Major) + "." +
                                           std::to_string(v.Minor) + "." + std::to_string(v.Release) + "." +
                                           std::to_string(v.Build) + "</A>"};
    }
    if (first) {
        return;  // nothing to show: the page and the button stay as they are
    }
    SetActivePage(kPageCaps);
    // This is set after SetActivePage, because the show handling runs only on a page change and
    // otherwise leaves the button as it was.
    nextEnabled_ = true;
    OnUpdatesShown();
    // The notification appears only for a hidden window run without the wait application.
    if (visible_ || waitApp_) {
        return;
    }
    popupShown_ = true;
    OnPopupShown(kPopupText);
}

void HeadlessWindow::ShowDownloadProgress(TModulList& modules) {
    ShowDownloadLines(
        modules, [this](const std::string& html) { return AddWorkLine(html); },
        [this](int index, const std::string& text) { SetWorkLineSuffix(index, text); });
}

void HeadlessWindow::ClickPopup() {
    visible_ = true;
    popupShown_ = false;
}

void HeadlessWindow::RequestClose() {
    if (closed_) {
        return;
    }
    // While a worker runs, it is asked to stop and the close is refused; CloseTimerTick retries
    // once RunningWorker is empty.
    if (TPrimaryThread* worker = RunningWorker.load()) {
        worker->Terminate();
        closeTimerArmed_ = true;
        return;
    }
    closeTimerArmed_ = false;
    closed_ = true;
    OnFinalClose();
}

void HeadlessWindow::CloseTimerTick() {
    // The armed flag is cleared before RequestClose, which arms it again if a worker has been set
    // meanwhile.
    if (!closeTimerArmed_ || RunningWorker.load() != nullptr) {
        return;
    }
    closeTimerArmed_ = false;
    RequestClose();
}

TUserMove NextUserMove(const HeadlessWindow& window, const TPrimaryThread& worker) {
    if (window.Closed() || window.CloseTimerArmed()) {
        return TUserMove::None;
    }
    const TPrimaryThread::Awaited awaited = worker.Awaiting();
    // A nonzero tag means the worker waits for the wait window with that tag; once that window is
    // up, there is nothing to do.
    if (awaited.Tag != 0) {
        if (window.GetWaitTag() == awaited.Tag) {
            return TUserMove::None;
        }
        if (awaited.Tag == 10 && window.ActivePage() == kPageStart && window.NextEnabled() && window.IsVisible()) {
            return TUserMove::PressNext;
        }
        return TUserMove::Close;
    }
    if (awaited.Page.empty()) {
        return TUserMove::None;
    }
    if (awaited.Page == kPageStart && worker.Passes() > 1) {
        return TUserMove::Close;  // a pass has ended and nothing brings the start page back
    }
    if (window.ActivePage() == awaited.Page) {
        return TUserMove::None;
    }
    if (awaited.Page == kPageWork && window.ActivePage() == kPageCaps && window.NextEnabled()) {
        if (window.IsVisible()) {
            return TUserMove::PressNext;
        }
        if (window.PopupShown()) {
            return TUserMove::OpenAndPressNext;
        }
    }
    return TUserMove::Close;
}

void ApplyUserMove(HeadlessWindow& window, TUserMove move) {
    switch (move) {
        case TUserMove::None:
            break;
        case TUserMove::OpenAndPressNext:
            window.ClickPopup();
            window.PressNext();
            break;
        case TUserMove::PressNext:
            window.PressNext();
            break;
        case TUserMove::Close:
            window.RequestClose();
            break;
    }
}

}  // namespace revanto
