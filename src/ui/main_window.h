#pragma once
// TupdatefMain: the updater's wizard window and its only real window, the Qt view of the wizard model
// (app/wizard_model.h). Three pages (installed products, available updates, work log) in a page stack whose tabs are
// never shown, one wizard button, the wait window and the notification; what they show is what the model holds,
// redrawn when it says it changed, and what the user does with them (the button, a close, a click on the
// notification) goes back to the model, whose rules decide. It owns the run options, the update log, the link to the
// wait application and the bridge, and creates the primary worker.
//
// The components carry the names of the original form as their object names ("tsStart", "hlbWork", "bh_B2", ...),
// so that tests find every control.

#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/primary_thread.h"
#include "app/run_options.h"
#include "app/wizard_bridge.h"
#include "app/wizard_model.h"
#include "platform/shell_open.h"

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QTimer;

namespace revanto {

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

class TupdatefMain : public QWidget, private WizardView {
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

    // ----- The model's routines, as the worker's bridge runs them (and the window itself) -----
    // See WizardModel for what each does; the window draws the outcome.
    void FillModuleList(const TModulList& modules);
    void ShowAvailableUpdates(const TModulList& modules);
    void ShowDownloadProgress(TModulList& modules);
    int AddWorkLine(const std::string& html);
    void SetWorkLineSuffix(int index, const std::string& text);
    void ShowWait(const std::string& text, int tag);
    void CloseWait();
    int GetWaitTag() const;
    void EnableClose(bool enabled);
    std::string GetActivePage() const;
    void SetActivePage(const std::string& name);
    bool IsNextEnabled() const;
    // A close asked for by the program (CloseMain, the wizard button, the close timer): always goes through the
    // close rules, also while the Close item is greyed.
    void CloseMain();
    // A standard modal message box owned by this window, as the flags describe it (app/message_box.h); returns the
    // button pressed as its Windows result. The presenter of the bridge.
    virtual int ShowMessageBox(const std::string& text, const std::string& caption, int flags);
    void SendWaitAppInfo(const std::string& text);

    // ----- State for the bridge and for tests -----

    bool CloseItemEnabled() const;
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
    WizardBridge& GetBridge() { return bridge_; }
    WizardModel& Model() { return model_; }

protected:
    // FormClose: the close rules of the model. A close from the window system (title-bar button, Alt+F4) is
    // refused while the Close item is greyed, as a greyed system-menu item refuses it.
    void closeEvent(QCloseEvent* event) override;
    // The model learns when the window appears or goes (not when it is minimised or restored from the task bar).
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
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
    // A click on any link of the notification: the model's ClickPopup (the window becomes visible, the
    // notification goes).
    void Popup1AnchorClick(const std::string& anchor);

private:
    // WizardView: drawing the model.
    void PageChanged() override;
    void ButtonChanged() override;
    void CloseItemChanged() override;
    void WaitChanged() override;
    void WorkLineAdded(int index) override;
    void WorkLineChanged(int index) override;
    void ListsCleared() override;
    void ModuleListFilled() override;
    void GridChanged() override;
    void PopupChanged() override;
    void VisibilityChanged() override;
    void CloseTimerChanged() override;
    void FinalClose() override;

    void BuildForm();
    QWidget* BuildStartPage();
    QWidget* BuildCapsPage();
    QWidget* BuildWorkPage();

    void FormCreate();
    void CreateWorker();
    void gridCapsClicked(QPoint viewportPosition);

    TMainWindowSetup setup_;
    WizardModel model_;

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
    bool finallyClosed_ = false;
    bool inCloseEvent_ = false;  // a close event is being handled: its own outcome closes the window
    bool destroying_ = false;    // the destructor is ending the worker: no more closing

    std::unique_ptr<TUpdateLog> log_;
    std::unique_ptr<WaitAppLink> waitAppLink_;
    WizardBridge bridge_;
    // Declared last: destroyed first, while the bridge, the log and the widgets it reaches still exist.
    std::unique_ptr<TPrimaryThread> worker_;
};

}  // namespace revanto
