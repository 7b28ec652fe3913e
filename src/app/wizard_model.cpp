/*
 * Keeps the wizard's state on the main thread and tells the attached view what changed after each
 * change, through Notify, which does nothing while no view is set. A page change runs that page's
 * handler only while the window is visible, so a hidden run defers the handler until
 * SetVisible(true) or ClickPopup. The worker's Bridge calls (wait window, work lines, module list,
 * updates grid, download progress) land here, while PressNext, RequestClose and CloseTimerTick
 * carry the user's side. NextUserMove reads the model together with the worker's current wait to
 * pick the move of a user who always goes on, and ApplyUserMove carries it out.
 */
#include "app/wizard_model.h"

#include <utility>

#include "app/primary_thread.h"
#include "download/download_all.h"
#include "env/installation.h"
#include "platform/text.h"

namespace revanto {

// With no marker, find returns npos and substr(0, npos) keeps the whole line, so the tail is
// appended: "a.zip" with "50%" gives "a.zip<> 50%", and that line with "100%" gives "a.zip<>
// 100%".
std::string ReplaceWorkLineSuffix(const std::string& line, const std::string& text) {
    const size_t marker = line.find(kWorkLineMarker);
    return line.substr(0, marker) + kWorkLineMarker + " " + text;
}

// The grid starts with one empty row so that the caps handler's front() always has a row to read.
WizardModel::WizardModel(bool visible, bool waitApp) : waitApp_(waitApp), visible_(visible) {
    ClearCapsGrid();
    if (visible_) {
        RunPageHandler();
    }
}

void WizardModel::ClearCapsGrid() {
    // Exactly one row, not none, keeps the invariant that RunPageHandler's capsRows_.front()
    // relies on.
    capsRows_.assign(1, CapsRow{});
}

void WizardModel::SetNextEnabled(bool enabled) {
    nextEnabled_ = enabled;
    Notify([](WizardView& v) { v.ButtonChanged(); });
}

// Only the caps handler touches the button's state: a grid reset to its single blank row leaves
// the button disabled there, while the work handler changes only the caption.
void WizardModel::RunPageHandler() {
    if (activePage_ == kPageStart) {
        nextCaption_ = "Dalej";
        workLines_.clear();
        moduleLines_.clear();
        ClearCapsGrid();
        Notify([](WizardView& v) {
            v.ListsCleared();
            v.GridChanged();
            v.ButtonChanged();
        });
    } else if (activePage_ == kPageCaps) {
        SetNextEnabled(!IsBlank(capsRows_.front().Product));
    } else if (activePage_ == kPageWork) {
        nextCaption_ = "Zamknij";
        Notify([](WizardView& v) { v.ButtonChanged(); });
    }
}

void WizardModel::SetActivePage(const std::string& name) {
    // Unknown names and the already active page are both ignored, so PageChanged and the handler
    // never fire for a page that did not change.
    if (name != kPageStart && name != kPageCaps && name != kPageWork) {
        return;
    }
    if (name == activePage_) {
        return;
    }
    activePage_ = name;
    Notify([](WizardView& v) { v.PageChanged(); });
    if (visible_) {
        RunPageHandler();
    }
}

void WizardModel::SetVisible(bool visible) {
    if (visible == visible_) {
        return;
    }
    visible_ = visible;
    Notify([](WizardView& v) { v.VisibilityChanged(); });
    // Becoming visible runs the handler of whatever page was made active while the window was
    // hidden.
    if (visible_) {
        RunPageHandler();
    }
}

void WizardModel::PressNext() {
    if (!nextEnabled_ || closed_) {
        return;
    }
    // Greyed before acting, so a second press that arrives before the worker reacts is dropped by
    // the check above.
    SetNextEnabled(false);
    if (activePage_ == kPageStart) {
        // This tag is the one NextUserMove compares with the worker's awaited tag to see that the
        // check wait is answered.
        ShowWait(kCheckWaitText, 10);
    } else if (activePage_ == kPageCaps) {
        SetActivePage(kPageWork);
    } else if (activePage_ == kPageWork) {
        RequestClose();
    }
}

void WizardModel::EnableClose(bool enabled) {
    closeItemEnabled_ = enabled;
    Notify([](WizardView& v) { v.CloseItemChanged(); });
    SetNextEnabled(enabled);
}

void WizardModel::ShowWait(const std::string& text, int tag) {
    waitLabel_ = "<P align=\"center\">Proszę czekać. " + text + "</P>";
    waitTag_ = tag;
    // The Close item stays greyed while the wait window is up; CloseWait re-enables it.
    closeItemEnabled_ = false;
    Notify([](WizardView& v) {
        v.CloseItemChanged();
        v.WaitChanged();
    });
}

void WizardModel::CloseWait() {
    closeItemEnabled_ = true;
    // CloseItemChanged is always sent, but WaitChanged only when a wait window actually existed.
    const bool hadWait = waitTag_.has_value();
    waitTag_.reset();
    waitLabel_.reset();
    Notify([hadWait](WizardView& v) {
        v.CloseItemChanged();
        if (hadWait) {
            v.WaitChanged();
        }
    });
}

int WizardModel::AddWorkLine(const std::string& html) {
    workLines_.push_back(html);
    // The index of the new last line, which callers keep to update its tail later through
    // SetWorkLineSuffix.
    const int index = static_cast<int>(workLines_.size()) - 1;
    Notify([index](WizardView& v) { v.WorkLineAdded(index); });
    return index;
}

void WizardModel::SetWorkLineSuffix(int index, const std::string& text) {
    // An index from before the start handler emptied the list, or a negative one, is dropped
    // without notification.
    if (index < 0 || index >= static_cast<int>(workLines_.size())) {
        return;
    }
    std::string& line = workLines_[static_cast<size_t>(index)];
    line = ReplaceWorkLineSuffix(line, text);
    Notify([index](WizardView& v) { v.WorkLineChanged(index); });
}

void WizardModel::FillModuleList(const TModulList& modules) {
    moduleLines_.clear();
    for (const auto& item : modules) {
        moduleLines_.push_back(item->DisplayLine());
    }
    Notify([](WizardView& v) { v.ModuleListFilled(); });
    SetNextEnabled(!modules.empty());
}

void WizardModel::ShowAvailableUpdates(const TModulList& modules) {
    std::vector<CapsRow> rows;
    for (const auto& item : modules) {
        // Items without an update contribute no row.
        if (!item->UpdateCap) {
            continue;
        }
        const TkvVersionNumber& v = item->UpdateCap->Version;
        rows.push_back(CapsRow{item->ProductName, "<A HREF=\"" + item->Sygnatura + "\">" + std::to_string(v.Major) +
                                                      "." + std::to_string(v.Minor) + "." + std::to_string(v.Release) +
                                                      "." + std::to_string(v.Build) + "</A>"});
    }
    if (rows.empty()) {
        // Nothing to show: the grid is emptied, the page and the button stay as they are.
        ClearCapsGrid();
        Notify([](WizardView& v) { v.GridChanged(); });
        return;
    }
    capsRows_ = std::move(rows);
    Notify([](WizardView& v) {
        v.GridChanged();
        v.UpdatesShown();
    });
    // The caps handler, run only when visible, sets the button from the first cell; the explicit
    // enable after it also covers a hidden run where no handler runs.
    SetActivePage(kPageCaps);
    SetNextEnabled(true);
    // Only a hidden run that is not a waitapp run gets the notification; a visible window already
    // shows the caps page.
    if (visible_ || waitApp_) {
        return;
    }
    popupShown_ = true;
    Notify([](WizardView& v) { v.PopupChanged(); });
}

void WizardModel::ShowDownloadProgress(TModulList& modules) {
    ShowDownloadLines(
        modules, [this](const std::string& html) { return AddWorkLine(html); },
        [this](int index, const std::string& text) { SetWorkLineSuffix(index, text); });
}

void WizardModel::ClickPopup() {
    popupShown_ = false;
    Notify([](WizardView& v) { v.PopupChanged(); });
    // Going visible runs the active page's handler, so on tsCaps the button is recomputed from the
    // grid's first cell.
    SetVisible(true);
}

void WizardModel::RequestClose() {
    if (closed_) {
        return;
    }
    if (TPrimaryThread* worker = RunningWorker.load()) {
        // Never wait for the worker here: it may itself be waiting for this thread. It ends at its next check of
        // the flag, and the timer closes the window after that.
        worker->Terminate();
        if (!closeTimerArmed_) {
            closeTimerArmed_ = true;
            Notify([](WizardView& v) { v.CloseTimerChanged(); });
        }
        return;
    }
    // Reads and clears the flag at once, so the view hears CloseTimerChanged only when the timer
    // was armed.
    const bool wasArmed = std::exchange(closeTimerArmed_, false);
    closed_ = true;
    Notify([wasArmed](WizardView& v) {
        if (wasArmed) {
            v.CloseTimerChanged();
        }
        v.FinalClose();
    });
}

void WizardModel::CloseTimerTick() {
    // Does nothing while a worker is still registered; once it is gone, RequestClose below takes
    // the final-close branch.
    if (!closeTimerArmed_ || RunningWorker.load() != nullptr) {
        return;
    }
    closeTimerArmed_ = false;
    Notify([](WizardView& v) { v.CloseTimerChanged(); });
    RequestClose();
}

TUserMove NextUserMove(const WizardModel& model, const TPrimaryThread& worker) {
    // While a close is under way no other move is chosen, so the timer is not re-armed by repeated
    // Close moves.
    if (model.Closed() || model.CloseTimerArmed()) {
        return TUserMove::None;
    }
    const TPrimaryThread::Awaited awaited = worker.Awaiting();
    if (awaited.Tag != 0) {
        // The wait window already carries the awaited tag, so the worker's wait is being satisfied
        // and nothing is needed.
        if (model.GetWaitTag() == awaited.Tag) {
            return TUserMove::None;
        }
        // Only the check wait can be released by a press, because PressNext on the start page
        // shows the wait window with tag 10.
        if (awaited.Tag == 10 && model.ActivePage() == kPageStart && model.NextEnabled() && model.IsVisible()) {
            return TUserMove::PressNext;
        }
        return TUserMove::Close;
    }
    // Neither a tag nor a page is awaited: the worker is not waiting on the window.
    if (awaited.Page.empty()) {
        return TUserMove::None;
    }
    if (awaited.Page == kPageStart && worker.Passes() > 1) {
        return TUserMove::Close;  // a pass has ended and nothing brings the start page back
    }
    if (model.ActivePage() == awaited.Page) {
        return TUserMove::None;
    }
    if (awaited.Page == kPageWork && model.ActivePage() == kPageCaps && model.NextEnabled()) {
        if (model.IsVisible()) {
            return TUserMove::PressNext;
        }
        // A hidden window with the notification up is opened first; without either, the fallback
        // below closes.
        if (model.PopupShown()) {
            return TUserMove::OpenAndPressNext;
        }
    }
    return TUserMove::Close;
}

void ApplyUserMove(WizardModel& model, TUserMove move) {
    switch (move) {
        case TUserMove::None:
            break;
        // ClickPopup must come first: it makes the window visible and reruns the caps handler,
        // which sets the button that PressNext then checks.
        case TUserMove::OpenAndPressNext:
            model.ClickPopup();
            model.PressNext();
            break;
        case TUserMove::PressNext:
            model.PressNext();
            break;
        case TUserMove::Close:
            model.RequestClose();
            break;
    }
}

}  // namespace revanto
