#pragma once
// The wizard's state and rules, once, below every front end: the three pages and their show handlers, the wizard
// button, the Close item, the wait window with its hand-over tag, the module list, the grid of available updates,
// the work list with its status tails, the notification of a hidden run, the visibility and the close rules. The Qt
// wizard, the console and the test front end are views: they draw what the model holds when it tells them it
// changed, and hand the user's actions (a press of the button, a close, a click on the notification) back to it.
// Everything here runs on the main thread.

#include <optional>
#include <string>
#include <vector>

#include "env/bridge.h"

namespace revanto {

inline constexpr const char* kPageStart = "tsStart";
inline constexpr const char* kPageCaps = "tsCaps";
inline constexpr const char* kPageWork = "tsWork";

// The labels of the wizard pages.
inline constexpr const char* kLabelWelcome =
    "<b>Witamy w programie automatycznych uaktualnień dla:<br>\"Korvena\"</b><br><br>Niniejszy kreator umożliwi Ci "
    "uaktualnienie następujących produktów:";
inline constexpr const char* kLabelStartHint =
    "Kliknij przycisk \"Dalej\" aby sprawdzić dostępność nowszych wersji dla powyższego oprogramowania.";
inline constexpr const char* kLabelCaps = "<B>Dostępne uaktualnienia dla tego komputera.</B>";
inline constexpr const char* kLabelCapsPdf =
    "*) Kliknij w numer wersji aby pobrać dokument PDF zawierający zestawienie wprowadzonych zmian.";
inline constexpr const char* kLabelCapsHint = "Kliknij przycisk \"Dalej\" aby pobrać i zainstalować.";

// The marker that starts a work-list line's replaceable status tail.
inline constexpr const char* kWorkLineMarker = "<>";

// The line with its tail replaced: cut just before the first "<>" (if any), then "<> " and the text.
std::string ReplaceWorkLineSuffix(const std::string& line, const std::string& text);

class TPrimaryThread;

// What a front end draws of the model. Each notification comes on the main thread after the change; a view reads
// the model's state for what changed. The defaults do nothing.
class WizardView {
public:
    virtual ~WizardView() = default;

    virtual void PageChanged() {}       // ActivePage
    virtual void ButtonChanged() {}     // NextEnabled, NextCaption (also when a page handler set them unchanged)
    virtual void CloseItemChanged() {}  // CloseItemEnabled
    virtual void WaitChanged() {}       // the wait window shown again, changed or gone (GetWaitTag, WaitLabel)
    virtual void WorkLineAdded(int /*index*/) {}
    virtual void WorkLineChanged(int /*index*/) {}
    virtual void ListsCleared() {}  // the work list, the module list and the grid emptied (the start page's handler)
    virtual void ModuleListFilled() {}
    virtual void GridChanged() {}   // CapsRows filled or emptied
    virtual void UpdatesShown() {}  // after GridChanged: the grid holds available updates to announce
    virtual void PopupChanged() {}  // the notification shown or gone (PopupShown)
    virtual void VisibilityChanged() {}
    virtual void CloseTimerChanged() {}  // armed or stopped (CloseTimerArmed): tick CloseTimerTick every 100 ms
    // The window closes for good: the log is to be closed, then "Close" sent to the wait application.
    virtual void FinalClose() {}
};

class WizardModel {
public:
    // One row of the grid of available updates: the product name and the version anchor.
    struct CapsRow {
        std::string Product;
        std::string Version;
    };

    static constexpr const char* kCheckWaitText = "Sprawdzanie dostępnych aktualizacji...";
    static constexpr const char* kPopupText =
        "Dostępne są nowe uaktualnienia dla programu \"Korvena\"<br><br><a href=\"1\">Kliknij aby otworzyć kreator "
        "instalacji.</a>";
    // The picture the notification shows above its text.
    static constexpr const char* kPopupPicture = "popup_Available.gif";

    // The window after its creation: tsStart active (its show handler has run when the window is visible), the
    // button "Dalej" disabled. `waitApp`: a run for the wait application, which never announces updates.
    WizardModel(bool visible, bool waitApp);
    WizardModel(const WizardModel&) = delete;
    WizardModel& operator=(const WizardModel&) = delete;

    // The view that draws the model; null for none. It must outlive the model or be unset first.
    void SetView(WizardView* view) { view_ = view; }
    bool WaitApp() const { return waitApp_; }
    // Set before the run starts (the wizard learns its options after its window was made).
    void SetWaitApp(bool waitApp) { waitApp_ = waitApp; }

    // ----- Pages -----
    // A page's show handler runs when the page appears on screen: when it becomes the active page of a visible
    // window, or when the window becomes visible with it active. A page made active while the window is hidden (a
    // silent run) runs its handler only once the window is opened.
    //   tsStart: the caption "Dalej", the work list, the module list and the grid emptied;
    //   tsCaps:  the button enabled exactly when the grid's first cell holds something besides blanks;
    //   tsWork:  the caption "Zamknij".
    const std::string& ActivePage() const { return activePage_; }
    // The page of that exact name becomes active; any other name does nothing.
    void SetActivePage(const std::string& name);
    bool IsVisible() const { return visible_; }
    void SetVisible(bool visible);

    // ----- The wizard button (bh_B2) and the Close item -----
    bool NextEnabled() const { return nextEnabled_; }
    const std::string& NextCaption() const { return nextCaption_; }
    bool CloseItemEnabled() const { return closeItemEnabled_; }
    // The button pressed: ignored while it is disabled or the window is closed; the button greys, then on tsStart
    // the wait window with tag 10 (it releases the worker's wait for the check), on tsCaps the work page (it releases
    // the wait for the installation), on tsWork the close request.
    void PressNext();
    // The Close item and the button, both enabled or both greyed.
    void EnableClose(bool enabled);

    // ----- The wait window -----
    // Shows (or changes) the wait window with "<P align="center">Proszę czekać. " + text + "</P>" and the tag, and
    // greys the Close item.
    void ShowWait(const std::string& text, int tag);
    // Enables the Close item and removes the wait window, if any.
    void CloseWait();
    // The wait window's tag, 0 when there is none.
    int GetWaitTag() const { return waitTag_.value_or(0); }
    // The label's HTML while the wait window is up.
    const std::optional<std::string>& WaitLabel() const { return waitLabel_; }

    // ----- Lists -----
    // Appends a line to the work list (selected, scrolled to) and returns its index. Not logged here.
    int AddWorkLine(const std::string& html);
    // Nothing for an index outside the list; otherwise ReplaceWorkLineSuffix.
    void SetWorkLineSuffix(int index, const std::string& text);
    const std::vector<std::string>& WorkLines() const { return workLines_; }
    // A line per item ("Program"/"Moduł", name, version); the button is enabled exactly when there is an item.
    void FillModuleList(const TModulList& modules);
    const std::vector<std::string>& ModuleLines() const { return moduleLines_; }
    // The grid filled with the items that have an update (the product name; the version as an anchor to the
    // signature). With at least one: tsCaps becomes active and the button enabled, and a hidden run that is not a
    // waitapp run announces them with the notification. With none, the page and the button stay as they are.
    void ShowAvailableUpdates(const TModulList& modules);
    // Data rows of the grid (the grid always has at least one, possibly empty).
    const std::vector<CapsRow>& CapsRows() const { return capsRows_; }
    // A work-list line per item with an update, with its percentage as status tail (download/download_all.h).
    void ShowDownloadProgress(TModulList& modules);

    // ----- The notification of a hidden run -----
    bool PopupShown() const { return popupShown_; }
    // A click on any link of the notification: the window becomes visible and the notification goes.
    void ClickPopup();

    // ----- Close rules -----
    // FormClose: while RunningWorker is set, its terminate flag is set and the close timer armed, and the window
    // stays (the worker may itself wait for the main thread: closing never waits for it); otherwise the final
    // close (WizardView::FinalClose) and the window is closed for good. Nothing once closed.
    void RequestClose();
    // CloseTimerTimer, every 100 ms while the timer is armed: once RunningWorker is empty, the timer stops and the
    // window is asked to close again.
    void CloseTimerTick();
    bool CloseTimerArmed() const { return closeTimerArmed_; }
    bool Closed() const { return closed_; }

private:
    void RunPageHandler();
    void ClearCapsGrid();
    void SetNextEnabled(bool enabled);
    template <typename F>
    void Notify(F&& call) {
        if (view_ != nullptr) {
            call(*view_);
        }
    }

    WizardView* view_ = nullptr;
    bool waitApp_;
    bool visible_;
    std::string activePage_ = kPageStart;
    bool nextEnabled_ = false;
    std::string nextCaption_ = "Dalej";
    bool closeItemEnabled_ = true;
    std::optional<int> waitTag_;  // set while the wait window exists
    std::optional<std::string> waitLabel_;
    std::vector<std::string> workLines_;
    std::vector<std::string> moduleLines_;
    std::vector<CapsRow> capsRows_;
    bool popupShown_ = false;
    bool closeTimerArmed_ = false;
    bool closed_ = false;
};

// What a user who always goes on does when the worker polls the window in one of its waits:
// - waiting for the check (tag 10) on the start page with the button enabled: press "Dalej";
// - waiting for the work page while the page of available updates shows with the button enabled: press "Dalej",
//   after clicking the notification when the window is hidden;
// - waiting for anything else that is not there, or for the start page of a second pass: nothing will end the
//   wait (nothing returns the wizard to the start page), so close the window, as a user does after reading the
//   work list.
enum class TUserMove { None, PressNext, OpenAndPressNext, Close };
TUserMove NextUserMove(const WizardModel& model, const TPrimaryThread& worker);
// Carries the move out on the model (main thread).
void ApplyUserMove(WizardModel& model, TUserMove move);

}  // namespace revanto
