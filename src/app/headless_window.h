#pragma once
// The main window's state and routines without a screen: the three wizard pages, the wizard button, the wait
// window with its hand-over tag, the module list, the grid of available updates, the work list with its status
// tails, the notification and the close rules. The console front end and the scripted bridge of the tests run on
// it, so both behave as the wizard does. Everything here runs on the main thread.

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

class HeadlessWindow {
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

    // The window after its creation: tsStart active (its show handler has run), button "Dalej" disabled.
    HeadlessWindow(bool visible, bool waitApp);
    virtual ~HeadlessWindow() = default;

    // ----- Pages -----
    const std::string& ActivePage() const { return activePage_; }
    // The page of that exact name becomes active (its show handler runs when the page changes); any other name
    // does nothing.
    void SetActivePage(const std::string& name);
    bool IsVisible() const { return visible_; }
    void SetVisible(bool visible) { visible_ = visible; }

    // ----- The wizard button (bh_B2) and the Close item -----
    bool NextEnabled() const { return nextEnabled_; }
    const std::string& NextCaption() const { return nextCaption_; }
    bool CloseItemEnabled() const { return closeItemEnabled_; }
    // The button pressed: ignored while it is disabled; on tsStart the wait window with tag 10, on tsCaps the work
    // page, on tsWork the close request.
    void PressNext();
    void EnableClose(bool enabled);

    // ----- The wait window -----
    void ShowWait(const std::string& text, int tag);
    void CloseWait();
    // The wait window's tag, 0 when there is none.
    int GetWaitTag() const { return waitTag_.value_or(0); }
    // The label's HTML while the wait window is up.
    const std::optional<std::string>& WaitLabel() const { return waitLabel_; }

    // ----- Lists -----
    int AddWorkLine(const std::string& html);
    void SetWorkLineSuffix(int index, const std::string& text);
    const std::vector<std::string>& WorkLines() const { return workLines_; }
    void FillModuleList(const TModulList& modules);
    const std::vector<std::string>& ModuleLines() const { return moduleLines_; }
    void ShowAvailableUpdates(const TModulList& modules);
    // Data rows of the grid (the grid always has at least one, possibly empty).
    const std::vector<CapsRow>& CapsRows() const { return capsRows_; }
    void ShowDownloadProgress(TModulList& modules);

    // ----- The notification of a hidden run -----
    bool PopupShown() const { return popupShown_; }
    // A click on the notification's link: the window becomes visible and the notification goes.
    void ClickPopup();

    // ----- Close rules -----
    // FormClose: while RunningWorker is set, its terminate flag is set, the close timer armed and the close refused;
    // otherwise the final close (OnFinalClose) and the window is closed.
    void RequestClose();
    // CloseTimerTimer, to be called every 100 ms: once RunningWorker is empty, the timer stops and the window is
    // asked to close again.
    void CloseTimerTick();
    bool CloseTimerArmed() const { return closeTimerArmed_; }
    bool Closed() const { return closed_; }

protected:
    // Hooks for a front end that shows what happens.
    virtual void OnWorkLineAdded(int /*index*/) {}
    virtual void OnWorkLineChanged(int /*index*/) {}
    virtual void OnModuleListFilled() {}
    virtual void OnUpdatesShown() {}
    virtual void OnPopupShown(const std::string& /*html*/) {}
    // The window finally closes: the log is to be closed, then "Close" sent to the wait application.
    virtual void OnFinalClose() {}

private:
    void ShowPage(const std::string& name);
    void ClearCapsGrid();

    const bool waitApp_;
    bool visible_;
    std::string activePage_;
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
TUserMove NextUserMove(const HeadlessWindow& window, const TPrimaryThread& worker);
// Carries the move out on the window (main thread).
void ApplyUserMove(HeadlessWindow& window, TUserMove move);

}  // namespace revanto
