#pragma once
// TupdatefMain: the updater's wizard window and its only real window. Three pages (installed products, available
// updates, work log) in a page stack whose tabs are never shown, one wizard button, and the close rules that never
// block the main thread. It owns the run options, the update log and the link to the wait application, creates the
// primary worker and runs on the main thread every change the worker asks for through its Bridge (ui/qt_bridge.h).
//
// The components carry the names of the original form as their object names ("tsStart", "hlbWork", "bh_B2", ...),
// so that SetActivePage finds a page by its name and tests find every control.
//
// Page handlers (tsStartShow, tsCapsShow, tsWorkShow) run when a page becomes visible on screen: when it becomes
// the active page of a visible window, or when the window is shown with it active. A page made active while the
// window is hidden (a silent run) runs its handler only once the window is opened.

#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "env/bridge.h"
#include "app/primary_thread.h"
#include "app/run_options.h"
#include "platform/shell_open.h"

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QTimer;

namespace revanto {

class QtBridge;
class SettingsStore;
class TPopupNotification;
class TUpdateLog;
class TupdatefWait;
class WaitAppLink;

// What the window needs from the process around it.
struct TMainWindowSetup {
    const SettingsStore* Settings = nullptr;  // required; outlives the window
    std::filesystem::path LogDir;             // the folder of the daily update log
    std::filesystem::path UpdaterPath;        // the updater's own executable: listed among the installed items, and
                                              // its folder holds the wait application
    std::filesystem::path RuntimeDir;         // where the wait application listens
    TPassStages Stages = DefaultPassStages();
    bool StartWorker = true;  // false only for tests of the window's routines on their own
};

class TupdatefMain : public QWidget {
public:
    static constexpr int kClientWidth = 490;
    static constexpr int kClientHeight = 310;
    static constexpr int kListItemHeight = 16;
    static constexpr int kGridRowHeight = 21;
    static constexpr const char* kCaption = "Korvena - Revanto";

    // Construction: run options at their defaults, the primary worker requested (it is created and started by the
    // first turn of the event loop, so it sees the run options parsed before the loop starts, and its first bridge
    // call is served by that loop), then FormCreate (the log with its start line, tsStart active). The window is
    // created hidden; the caller shows it unless the run is hidden.
    explicit TupdatefMain(TMainWindowSetup setup, QWidget* parent = nullptr);
    // A window destroyed while its worker still runs ends the worker first, serving its bridge calls meanwhile.
    ~TupdatefMain() override;

    // Set between construction and the event loop, read only afterwards.
    TRunOptions RunOptions;

    // Opens the link to the wait application (a waitapp run): connects, or starts the companion beside the updater
    // and connects once more; a link that cannot be made is dropped and every later request skipped.
    void OpenWaitAppLink();
    WaitAppLink* WaitApp() const { return waitAppLink_.get(); }

    // How the window opens a release-history document: the desktop's opener (OpenDocument: the document goes to
    // xdg-open and is never executed itself; the result is ignored). A test puts its own here to see which file
    // would be opened without starting a viewer.
    std::function<bool(const std::filesystem::path&)> ShellOpener = [](const std::filesystem::path& document) {
        return OpenDocument(document);
    };

    // Called once when the window has finally closed (the worker gone, the log closed, "Close" sent).
    std::function<void()> OnFinallyClosed;
    bool FinallyClosed() const { return finallyClosed_; }

    // ----- Routines run on the main thread at the worker's request (and by the window itself) -----

    // Empties hlbModList and adds a line per item ("Program"/"Moduł", name, version); the button is enabled
    // exactly when there is at least one item.
    virtual void FillModuleList(const TModulList& modules);
    // Fills gridCaps with the items that have an update (product name; the version as an anchor to the item's
    // signature). With at least one: tsCaps becomes active and the button enabled, and in a hidden run that is not
    // a waitapp run the updates are announced with the notification.
    virtual void ShowAvailableUpdates(const TModulList& modules);
    // A work-list line per item with an update ("* Program ..."), not logged, with its percentage as status tail.
    virtual void ShowDownloadProgress(TModulList& modules);
    // Appends an HTML line to hlbWork and selects it (the list scrolls to it); returns its index. Not logged here.
    virtual int AddWorkLine(const std::string& html);
    // Nothing for an index outside the list; otherwise the line up to its first "<>" (all of it when it has none),
    // then "<> " and the text.
    virtual void SetWorkLineSuffix(int index, const std::string& text);
    // The wait window with "<P align="center">Proszę czekać. " + text + "</P>" and the tag; greys the Close item.
    virtual void ShowWait(const std::string& text, int tag);
    // Re-enables the Close item and destroys the wait window, if any.
    virtual void CloseWait();
    // The wait window's tag, 0 when there is none.
    virtual int GetWaitTag() const;
    // The Close item and the wizard button, both enabled or both greyed.
    virtual void EnableClose(bool enabled);
    // The object name of the active page; empty when none.
    std::string GetActivePage() const;
    // The first page named exactly `name` becomes active; nothing when none is.
    void SetActivePage(const std::string& name);
    bool IsNextEnabled() const;
    // A close asked for by the program (CloseMain, the wizard button, the close timer): always goes through the
    // close rules, also while the Close item is greyed.
    void CloseMain();
    // A standard modal message box owned by this window; flags and result as the Windows values (bridge.h, mb::).
    virtual int ShowMessageBox(const std::string& text, const std::string& caption, int flags);
    void SendWaitAppInfo(const std::string& text);

    // ----- State for the bridge and for tests -----

    bool CloseItemEnabled() const { return closeItemEnabled_; }
    std::vector<std::string> WorkLines() const;
    std::vector<std::string> ModuleLines() const;
    // The grid's rows as the grid counts them: the header row and the data rows.
    int CapsGridRowCount() const;
    std::string CapsCell(int column, int dataRow) const;
    TupdatefWait* WaitWindow() const { return wait_; }
    // The notification of a hidden run; it exists from the window's creation, hidden until ShowPopup.
    TPopupNotification* Popup() const { return Popup1.get(); }
    TPrimaryThread* Worker() const { return worker_.get(); }
    TUpdateLog* Log() const { return log_.get(); }
    QtBridge& GetQtBridge() const { return *bridge_; }

protected:
    // FormClose: the close rules. A close from the window system (title-bar button, Alt+F4) is refused while the
    // Close item is greyed, as a greyed system-menu item refuses it.
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The click on a version anchor of gridCaps, with the anchor's target (the product signature). A target without
    // "%" is no product and does nothing. Otherwise, under the wait window "Trwa pobieranie dokumentu." (tag 0,
    // painted before the call): the release history is fetched from the update service, written to the
    // installation's TEMP folder and opened through ShellOpener; a failure shows its text in an error box with an
    // empty caption. The wait window is closed on every way out. Synchronous: the window does not respond meanwhile.
    virtual void gridCapsAnchorClick(const std::string& signature);
    // The notification of a hidden run at the bottom-right corner of the primary screen's work area: the picture
    // of the container named `pictureName` on top, two line breaks, the text centred. No time-out.
    virtual void ShowPopup(const std::string& html, const std::string& pictureName);
    // A click on any link of the notification: the window becomes visible and the notification goes.
    void Popup1AnchorClick(const std::string& anchor);

private:
    void BuildForm();
    QWidget* BuildStartPage();
    QWidget* BuildCapsPage();
    QWidget* BuildWorkPage();

    void FormCreate();
    void tsStartShow();
    void tsCapsShow();
    void tsWorkShow();
    void bh_B2Click();
    void CloseTimerTimer();
    void FormClose(QCloseEvent* event);
    void gridCapsClicked(QPoint viewportPosition);

    void CreateWorker();
    void SetCloseItemEnabled(bool enabled);
    // gridCaps back to the header and one empty data row.
    void ClearCapsGrid();

    TMainWindowSetup setup_;

    // Components, named as on the form.
    QWidget* Panel1 = nullptr;
    QStackedWidget* PageControl1 = nullptr;
    QWidget* tsStart = nullptr;
    QWidget* tsCaps = nullptr;
    QWidget* tsWork = nullptr;
    QLabel* HTMLabel1 = nullptr;
    QListWidget* hlbModList = nullptr;
    QLabel* HTMLabel2 = nullptr;
    QLabel* HTMLabel3 = nullptr;
    QTableWidget* gridCaps = nullptr;
    QLabel* HTMLabel6 = nullptr;
    QLabel* HTMLabel4 = nullptr;
    QListWidget* hlbWork = nullptr;
    QPushButton* bh_B2 = nullptr;
    QTimer* CloseTimer = nullptr;
    std::unique_ptr<TPopupNotification> Popup1;  // a window of its own: it shows while this one is hidden

    TupdatefWait* wait_ = nullptr;  // child of this window; at most one
    bool closeItemEnabled_ = true;
    bool closingByCode_ = false;  // the close in progress was asked for by the program
    bool finallyClosed_ = false;
    bool destroying_ = false;  // the destructor is ending the worker: no more closing

    std::unique_ptr<TUpdateLog> log_;
    std::unique_ptr<WaitAppLink> waitAppLink_;
    std::unique_ptr<QtBridge> bridge_;
    // Declared last: destroyed first, while the bridge, the log and the widgets it reaches still exist.
    std::unique_ptr<TPrimaryThread> worker_;
};

}  // namespace revanto
