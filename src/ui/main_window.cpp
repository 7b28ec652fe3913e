/*
 * Builds the fixed-size updater wizard: a white picture panel on the left, three stacked pages
 * (start, caps, work) and one Next button, plus a close timer and a separate popup notification.
 * The window keeps almost no state of its own; its routines forward to the WizardModel, which,
 * once given this window as its view, calls the *Changed methods below, and those redraw widgets
 * from the model's state. A TPrimaryThread worker is made on the first turn of the event loop and
 * reaches the window through bridge_, which runs calls on the main thread and shows message boxes
 * through ShowMessageBox. Closing goes through the model: closeEvent asks it, and FinalClose ends
 * the log, the wait-application link and the worker, then calls OnFinallyClosed.
 */
#include "ui/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLinearGradient>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "app/message_box.h"
#include "app/update_log.h"
#include "app/wizard_model.h"
#include "catalogue/release_history.h"
#include "download/download_all.h"
#include "env/installation.h"
#include "platform/wait_app_link.h"
#include "ui/html_text.h"
#include "ui/panel_picture.h"
#include "ui/popup_window.h"
#include "ui/qt_main_thread.h"
#include "ui/wait_window.h"
#include "ui/window_caption.h"

namespace revanto {

namespace {

// Layout in pixels: the picture panel fills the left 105 columns at full client height, and the
// pages take 385 by 269 to its right; the strip below the pages holds the Next button.
constexpr int kPanelWidth = 105;
constexpr int kPagesWidth = 385;
constexpr int kPagesHeight = 269;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;

// The object name is the page's name in the model: PageChanged finds the page to show by comparing
// it, not by position in the stack.
QWidget* MakePage(const char* name) {
    auto* page = new QWidget;
    page->setObjectName(QString::fromLatin1(name));
    return page;
}

// Only ItemIsEnabled is set, so the cell can be neither selected nor edited; its text is HTML that
// the grid's HtmlItemDelegate draws.
QTableWidgetItem* ReadOnlyCell(const std::string& html) {
    auto* cell = new QTableWidgetItem(QString::fromStdString(html));
    cell->setFlags(Qt::ItemIsEnabled);
    return cell;
}

// The Qt button of a decoded message-box button, and the Qt icon of a decoded icon.
QMessageBox::StandardButton QtButton(const MessageBoxButton& button) {
    // Any result not listed maps to No. ShowMessageBox maps the pressed Qt button back by this
    // same function, trying the layout's buttons in order, so the first layout button with a
    // matching Qt button gives the result.
    switch (button.Result) {
        case mb::kIdOk:
            return QMessageBox::Ok;
        case mb::kIdCancel:
            return QMessageBox::Cancel;
        case 3:
            return QMessageBox::Abort;
        case 4:
            return QMessageBox::Retry;
        case 5:
            return QMessageBox::Ignore;
        case mb::kIdYes:
            return QMessageBox::Yes;
        default:
            return QMessageBox::No;
    }
}

// None, and any value outside the listed ones, falls through to NoIcon.
QMessageBox::Icon QtIcon(MessageBoxIcon icon) {
    switch (icon) {
        case MessageBoxIcon::Error:
            return QMessageBox::Critical;
        case MessageBoxIcon::Question:
            return QMessageBox::Question;
        case MessageBoxIcon::Warning:
            return QMessageBox::Warning;
        case MessageBoxIcon::Information:
            return QMessageBox::Information;
        case MessageBoxIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Construction

TupdatefMain::TupdatefMain(TMainWindowSetup setup, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      setup_(std::move(setup)),
      model_(/*visible=*/false, /*waitApp=*/false),
      bridge_(model_, QtMainThreadRunner(*this),
              [this](const std::string& text, const std::string& caption, int flags) {
                  // The bridge's message boxes are owned by this window, so they open over it and
                  // block the whole application until answered.
                  return ShowMessageBox(text, caption, flags);
              }) {
    // The form is built before the model gets its view, so every redraw the model triggers finds
    // its widgets in place.
    BuildForm();
    model_.SetView(this);
    // The queued call runs only once the event loop turns, after main has assigned RunOptions and,
    // in a waitapp run, opened the link; CreateWorker reads RunOptions then.
    if (setup_.StartWorker) {
        // Served by the first turn of the event loop: the options are parsed by then.
        QMetaObject::invokeMethod(
            this, [this] { CreateWorker(); }, Qt::QueuedConnection);
    }
    // Defaults until main assigns the parsed options, which happens before the queued CreateWorker
    // runs.
    RunOptions = TRunOptions{};
    // FormCreate makes the log that CreateWorker hands to the worker by reference, so it must run
    // before the event loop starts.
    FormCreate();
}

// destroying_ goes first: from here closeEvent ignores requests, timer ticks reach no model, and a
// late CreateWorker returns at once.
TupdatefMain::~TupdatefMain() {
    destroying_ = true;
    CloseTimer->stop();
    // The worker is moved out, terminated, and freed only at the end of this block, after it has
    // stopped running.
    if (std::unique_ptr<TPrimaryThread> worker = std::move(worker_)) {
        worker->Terminate();
        // The worker may be waiting in a bridge call that only this thread serves.
        while (RunningWorker.load() == worker.get()) {
            // Each turn serves any bridge call the worker is blocked on; the 2 ms sleep keeps the
            // wait from spinning. The loop ends once RunningWorker no longer names this worker.
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Detached so the model never calls into a window whose members are being destroyed.
    model_.SetView(nullptr);
}

void TupdatefMain::BuildForm() {
    setObjectName(QStringLiteral("updatefMain"));
    SetExactCaption(*this, QString::fromUtf8(kCaption));
    setFixedSize(kClientWidth, kClientHeight);
    // Set before the children exist, so every child widget inherits it; the popup, a window of its
    // own, is given it separately.
    QFont font(QStringLiteral("DejaVu Sans Condensed"));
    font.setPointSize(8);
    setFont(font);

    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(0, 0, kPanelWidth, kClientHeight);
    Panel1->setAutoFillBackground(true);
    QPalette white = Panel1->palette();
    white.setColor(QPalette::Window, Qt::white);
    Panel1->setPalette(white);
    auto* picture = new TPanelPicture(Panel1);
    picture->setGeometry(0, 0, kPanelWidth, kClientHeight);

    // Pages are added in the order start, caps, work; the index is never used to choose a page,
    // only the object name.
    PageControl1 = new QStackedWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    PageControl1->setGeometry(kPanelWidth, 0, kPagesWidth, kPagesHeight);
    PageControl1->addWidget(BuildStartPage());
    PageControl1->addWidget(BuildCapsPage());
    PageControl1->addWidget(BuildWorkPage());

    // Disabled until the model enables it; ButtonChanged sets both its state and its caption, and
    // a click is handed to the model's PressNext.
    bh_B2 = new QPushButton(QStringLiteral("Dalej"), this);
    bh_B2->setObjectName(QStringLiteral("bh_B2"));
    // Right-aligned 10 pixels from the edge and centred vertically in the strip below the pages: y
    // = 269 + (kClientHeight - 269 - 25) / 2.
    bh_B2->setGeometry(kClientWidth - kButtonWidth - 10,
                       kPagesHeight + (kClientHeight - kPagesHeight - kButtonHeight) / 2, kButtonWidth, kButtonHeight);
    bh_B2->setEnabled(false);
    connect(bh_B2, &QPushButton::clicked, this, [this] { model_.PressNext(); });

    // Ticks every 100 ms while the model has it armed (see CloseTimerChanged); a tick during
    // destruction is dropped.
    CloseTimer = new QTimer(this);
    CloseTimer->setObjectName(QStringLiteral("CloseTimer"));
    CloseTimer->setInterval(100);
    connect(CloseTimer, &QTimer::timeout, this, [this] {
        if (!destroying_) {
            model_.CloseTimerTick();
        }
    });

    // Made without a parent and owned by the unique_ptr, so it is a top-level window of its own,
    // freed with this member rather than with the child widgets.
    Popup1 = std::make_unique<TPopupNotification>();
    Popup1->setFont(font);
    Popup1->OnAnchorClick = [this](const std::string& anchor) { Popup1AnchorClick(anchor); };

    // Centred on the screen.
    if (const QScreen* screen = this->screen()) {
        // Top-left corner = centre of the available area minus half the client size; skipped when
        // the widget has no screen yet.
        move(screen->availableGeometry().center() - QPoint(kClientWidth / 2, kClientHeight / 2));
    }
}

QWidget* TupdatefMain::BuildStartPage() {
    tsStart = MakePage(kPageStart);
    HTMLabel1 = MakeHtmlLabel(tsStart, "HTMLabel1", kLabelWelcome);
    HTMLabel1->setGeometry(8, 8, 369, 58);

    hlbModList = new QListWidget(tsStart);
    hlbModList->setObjectName(QStringLiteral("hlbModList"));
    hlbModList->setGeometry(8, 70, 369, 161);
    hlbModList->setItemDelegate(new HtmlItemDelegate(hlbModList, kListItemHeight, true));
    hlbModList->setUniformItemSizes(true);
    hlbModList->setSortingEnabled(false);
    hlbModList->setSelectionMode(QAbstractItemView::SingleSelection);

    HTMLabel2 = MakeHtmlLabel(tsStart, "HTMLabel2", kLabelStartHint);
    HTMLabel2->setGeometry(8, 237, 369, 30);
    return tsStart;
}

QWidget* TupdatefMain::BuildCapsPage() {
    tsCaps = MakePage(kPageCaps);
    HTMLabel3 = MakeHtmlLabel(tsCaps, "HTMLabel3", kLabelCaps);
    HTMLabel3->setGeometry(8, 8, 369, 16);

    // Created with one row only for the column setup: GridChanged below resets the rows to the
    // model's caps rows.
    gridCaps = new QTableWidget(1, 2, tsCaps);
    gridCaps->setObjectName(QStringLiteral("gridCaps"));
    gridCaps->setGeometry(5, 28, 375, 172);
    gridCaps->setHorizontalHeaderLabels({QStringLiteral("Produkt"), QStringLiteral("Wersja")});
    gridCaps->setColumnWidth(0, 259);
    gridCaps->setColumnWidth(1, 84);
    gridCaps->verticalHeader()->hide();  // no fixed column
    gridCaps->verticalHeader()->setMinimumSectionSize(kGridRowHeight);
    gridCaps->verticalHeader()->setDefaultSectionSize(kGridRowHeight);
    gridCaps->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    gridCaps->horizontalHeader()->setFixedHeight(kGridRowHeight);
    gridCaps->horizontalHeader()->setFont(font());  // the style would otherwise give the header its own
    gridCaps->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    gridCaps->horizontalHeader()->setSectionsClickable(false);
    gridCaps->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    gridCaps->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gridCaps->setSelectionMode(QAbstractItemView::NoSelection);
    gridCaps->setFocusPolicy(Qt::NoFocus);
    gridCaps->setItemDelegate(new HtmlItemDelegate(gridCaps, kGridRowHeight, false));
    // The filter on the viewport lets eventFilter find links in cells; mouse tracking makes
    // MouseMove arrive with no button held, for the hand cursor.
    gridCaps->viewport()->installEventFilter(this);
    gridCaps->viewport()->setMouseTracking(true);
    GridChanged();

    HTMLabel6 = MakeHtmlLabel(tsCaps, "HTMLabel6", kLabelCapsPdf);
    HTMLabel6->setGeometry(8, 204, 369, 26);
    QFont small(QStringLiteral("Arial"));
    small.setPointSize(7);
    HTMLabel6->setFont(small);
    QPalette blue = HTMLabel6->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    HTMLabel6->setPalette(blue);

    HTMLabel4 = MakeHtmlLabel(tsCaps, "HTMLabel4", kLabelCapsHint);
    HTMLabel4->setGeometry(8, 237, 369, 30);
    return tsCaps;
}

QWidget* TupdatefMain::BuildWorkPage() {
    tsWork = MakePage(kPageWork);
    hlbWork = new QListWidget(tsWork);
    hlbWork->setObjectName(QStringLiteral("hlbWork"));
    hlbWork->setGeometry(4, 5, 376, 258);
    hlbWork->setItemDelegate(new HtmlItemDelegate(hlbWork, kListItemHeight, false));
    hlbWork->setFocusPolicy(Qt::NoFocus);
    hlbWork->setSortingEnabled(false);
    hlbWork->setSelectionMode(QAbstractItemView::SingleSelection);
    // Long work lines scroll sideways pixel by pixel instead of being cut off.
    hlbWork->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    hlbWork->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    return tsWork;
}

// Runs once at most: never a second worker, none after the final close or during destruction.
// Settings and log are passed by reference, so both must outlive the worker; the destructor frees
// the worker before members such as log_ go.
void TupdatefMain::CreateWorker() {
    if (finallyClosed_ || destroying_ || worker_) {
        return;
    }
    model_.SetWaitApp(RunOptions.WaitApp);
    worker_ = std::make_unique<TPrimaryThread>(bridge_, *setup_.Settings, *log_, RunOptions, setup_.UpdaterPath,
                                               setup_.Stages);
    worker_->Start();
}

// The wait application is looked for beside the updater; with no known updater path the companion
// path is empty.
void TupdatefMain::OpenWaitAppLink() {
    const std::filesystem::path companion =
        setup_.UpdaterPath.empty() ? std::filesystem::path() : setup_.UpdaterPath.parent_path() / kWaitAppProgramName;
    waitAppLink_ = std::make_unique<WaitAppLink>(setup_.RuntimeDir, companion);
    // A link that cannot connect is dropped, and the bridge then gets null; SendWaitAppInfo does
    // nothing without a link.
    if (!waitAppLink_->Connect()) {
        waitAppLink_.reset();
    }
    bridge_.SetWaitAppLink(waitAppLink_.get());
}

// ---------------------------------------------------------------------------------------------------------------
// Event handlers

void TupdatefMain::FormCreate() {
    log_ = std::make_unique<TUpdateLog>(setup_.LogDir);
    SetActivePage(kPageStart);
}

// A final close is accepted; while destroying, or while the model has the close item disabled, the
// request is ignored. Otherwise the model decides: inCloseEvent_ keeps FinalClose from calling
// close() again, and the event is accepted only if the model reached FinalClose during
// RequestClose.
void TupdatefMain::closeEvent(QCloseEvent* event) {
    if (finallyClosed_) {
        event->accept();
        return;
    }
    if (destroying_ || !model_.CloseItemEnabled()) {
        event->ignore();
        return;
    }
    inCloseEvent_ = true;
    model_.RequestClose();
    inCloseEvent_ = false;
    event->setAccepted(finallyClosed_);
}

// Only shows made by the program reach the model; spontaneous ones from the window system, such as
// restoring a minimised window, do not.
void TupdatefMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) {
        model_.SetVisible(true);
    }
}

void TupdatefMain::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The hide that comes with the final close is not reported, so the model keeps its state after
    // the end.
    if (!event->spontaneous() && !finallyClosed_) {
        model_.SetVisible(false);
    }
}

// The link under the mouse is found by giving the delegate the cell's rectangle and the grid's
// font, as when it draws. A move sets the hand cursor over a link; a left-button release on a link
// is handled here and consumed, so the grid does not also act on it.
bool TupdatefMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == gridCaps->viewport() &&
        (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::MouseMove)) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const QModelIndex index = gridCaps->indexAt(mouse->position().toPoint());
        QString anchor;
        if (index.isValid()) {
            QStyleOptionViewItem option;
            option.rect = gridCaps->visualRect(index);
            option.font = gridCaps->font();
            anchor = static_cast<HtmlItemDelegate*>(gridCaps->itemDelegate())
                         ->AnchorAt(option, index, mouse->position().toPoint());
        }
        if (event->type() == QEvent::MouseMove) {
            gridCaps->viewport()->setCursor(anchor.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
        } else if (mouse->button() == Qt::LeftButton && !anchor.isEmpty()) {
            gridCapsAnchorClick(anchor.toStdString());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Only product links are followed. The wait window (tag 0) is painted first, and the guard below
// closes it on every way out, an exception included.
void TupdatefMain::gridCapsAnchorClick(const std::string& signature) {
    if (!IsProductLink(signature)) {
        return;
    }
    ShowWait(kReleaseHistoryWaitText, 0);
    QCoreApplication::processEvents();  // once, so that the wait window is painted before the main thread blocks
    struct CloseWaitOnExit {
        TupdatefMain& window;
        ~CloseWaitOnExit() { window.CloseWait(); }
    } closeWait{*this};

    // The installation folder is the worker's. It set it at the start of its pass and is parked now, waiting for
    // the work page, so reading it here races with nothing.
    const std::filesystem::path installDir = worker_ ? worker_->Installation().InstallDir : std::filesystem::path();
    // Any error while fetching or opening the release history is shown as an error box with an
    // empty caption instead of leaving this handler.
    try {
        // The letters of the name come from the system's random source (SystemRandomNumber), and the file is
        // created new: nothing another user planted in TEMP is ever opened, written or started.
        const std::filesystem::path document = FetchReleaseHistory(*setup_.Settings, signature, installDir);
        // Without a program for PDF files nothing opens, and the document simply stays in TEMP.
        ShellOpener(document);
    } catch (const std::exception& e) {
        ShowMessageBox(e.what(), "", mb::kIconError | mb::kTaskModal);
    }
}

void TupdatefMain::ShowPopup(const std::string& html, const std::string& pictureName) {
    // The work area is read at each showing: the task bar may have moved since the start.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        Popup1->move(TPopupNotification::PlacementIn(screen->availableGeometry()));
    }
    // The popup's HTML: the picture, two line breaks, then the given text in a centred paragraph.
    Popup1->SetText("<IMG src=\"" + pictureName + "\"><br><br><P align=\"center\">" + html + "</p>");
    Popup1->show();
}

void TupdatefMain::Popup1AnchorClick(const std::string& /*anchor*/) {
    // Whatever the link: the notification only ever leads to the wizard.
    model_.ClickPopup();
}

// ---------------------------------------------------------------------------------------------------------------
// Routines: the model's, the window draws their outcome

void TupdatefMain::FillModuleList(const TModulList& modules) {
    model_.FillModuleList(modules);
}

void TupdatefMain::ShowAvailableUpdates(const TModulList& modules) {
    // The wait-application flag is passed to the model again, from RunOptions as they stand now,
    // before the updates are shown.
    model_.SetWaitApp(RunOptions.WaitApp);
    model_.ShowAvailableUpdates(modules);
}

void TupdatefMain::ShowDownloadProgress(TModulList& modules) {
    model_.ShowDownloadProgress(modules);
}

// Returns the index of the new line in the model; the model's WorkLineAdded call then draws it.
int TupdatefMain::AddWorkLine(const std::string& html) {
    return model_.AddWorkLine(html);
}

void TupdatefMain::SetWorkLineSuffix(int index, const std::string& text) {
    model_.SetWorkLineSuffix(index, text);
}

void TupdatefMain::ShowWait(const std::string& text, int tag) {
    model_.ShowWait(text, tag);
}

void TupdatefMain::CloseWait() {
    model_.CloseWait();
}

int TupdatefMain::GetWaitTag() const {
    return model_.GetWaitTag();
}

void TupdatefMain::EnableClose(bool enabled) {
    model_.EnableClose(enabled);
}

std::string TupdatefMain::GetActivePage() const {
    return model_.ActivePage();
}

void TupdatefMain::SetActivePage(const std::string& name) {
    model_.SetActivePage(name);
}

bool TupdatefMain::IsNextEnabled() const {
    return model_.NextEnabled();
}

void TupdatefMain::CloseMain() {
    model_.RequestClose();
}

bool TupdatefMain::CloseItemEnabled() const {
    return model_.CloseItemEnabled();
}

// The flags are decoded into icon, buttons and default button; the buttons are added in layout
// order. A box closed without a button gives NoButton, and since QtButton never returns NoButton
// no layout button matches, so the result is kIdCancel.
int TupdatefMain::ShowMessageBox(const std::string& text, const std::string& caption, int flags) {
    const MessageBoxLayout layout = DecodeMessageBoxFlags(flags);
    QMessageBox box(QtIcon(layout.Icon), QString(), QString::fromStdString(text), QMessageBox::NoButton, this);
    SetExactCaption(box, QString::fromStdString(caption));
    for (const MessageBoxButton& button : layout.Buttons) {
        box.addButton(QtButton(button));
    }
    // layout.DefaultButton must index into layout.Buttons.
    box.setDefaultButton(QtButton(layout.Buttons[layout.DefaultButton]));
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    const QMessageBox::StandardButton pressed =
        clicked != nullptr ? box.standardButton(clicked) : QMessageBox::NoButton;
    for (const MessageBoxButton& button : layout.Buttons) {
        if (QtButton(button) == pressed) {
            return button.Result;
        }
    }
    return mb::kIdCancel;
}

// Without a connected link the text goes nowhere.
void TupdatefMain::SendWaitAppInfo(const std::string& text) {
    if (waitAppLink_) {
        waitAppLink_->SendInfo(text);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// State

std::vector<std::string> TupdatefMain::WorkLines() const {
    // Read back from the list as drawn, not from the model.
    std::vector<std::string> lines;
    for (int i = 0; i < hlbWork->count(); ++i) {
        lines.push_back(hlbWork->item(i)->text().toStdString());
    }
    return lines;
}

std::vector<std::string> TupdatefMain::ModuleLines() const {
    std::vector<std::string> lines;
    for (int i = 0; i < hlbModList->count(); ++i) {
        lines.push_back(hlbModList->item(i)->text().toStdString());
    }
    return lines;
}

int TupdatefMain::CapsGridRowCount() const {
    // One more than the table's rows: the header counts as a row. With three products this is 4,
    // while CapsCell takes data rows from 0.
    return gridCaps->rowCount() + 1;
}

std::string TupdatefMain::CapsCell(int column, int dataRow) const {
    const QTableWidgetItem* cell = gridCaps->item(dataRow, column);
    // A cell outside the table reads as an empty string.
    return cell != nullptr ? cell->text().toStdString() : std::string();
}

// ---------------------------------------------------------------------------------------------------------------
// Drawing the model

void TupdatefMain::PageChanged() {
    // A name that matches no page leaves the current page as it is.
    const QString wanted = QString::fromStdString(model_.ActivePage());
    for (int i = 0; i < PageControl1->count(); ++i) {
        if (PageControl1->widget(i)->objectName() == wanted) {
            PageControl1->setCurrentIndex(i);
            return;
        }
    }
}

void TupdatefMain::ButtonChanged() {
    bh_B2->setEnabled(model_.NextEnabled());
    bh_B2->setText(QString::fromStdString(model_.NextCaption()));
}

void TupdatefMain::CloseItemChanged() {
    // The title bar's close button follows the item. The flags go to the existing native window directly: setting
    // them through the widget would re-create the window, which hides it.
    Qt::WindowFlags flags = windowFlags();
    // Only a change is applied, so the native window is not touched on each call.
    flags.setFlag(Qt::WindowCloseButtonHint, model_.CloseItemEnabled());
    if (flags != windowFlags()) {
        overrideWindowFlags(flags);
        if (QWindow* native = windowHandle()) {
            native->setFlags(flags);
        }
    }
}

// No label means no wait: the window is deleted. Otherwise one window is kept, made on the first
// request, and its label and tag are refreshed from the model.
void TupdatefMain::WaitChanged() {
    if (!model_.WaitLabel()) {
        delete wait_;
        wait_ = nullptr;
        return;
    }
    if (wait_ == nullptr) {
        wait_ = new TupdatefWait(this);
    }
    wait_->SetLabel(*model_.WaitLabel());
    wait_->SetTag(model_.GetWaitTag());
    // A wait window the user closed by the keyboard was only hidden: it shows again with the next request.
    if (!wait_->isVisible()) {
        wait_->ShowCentred();
    }
}

void TupdatefMain::WorkLineAdded(int index) {
    // The index must be the next row, as the line is appended; the new line is selected and
    // scrolled into view.
    hlbWork->addItem(QString::fromStdString(model_.WorkLines()[static_cast<size_t>(index)]));
    hlbWork->setCurrentRow(index);
    hlbWork->scrollToItem(hlbWork->item(index));
}

void TupdatefMain::WorkLineChanged(int index) {
    // An index with no row yet leaves the list as it is.
    if (QListWidgetItem* line = hlbWork->item(index)) {
        line->setText(QString::fromStdString(model_.WorkLines()[static_cast<size_t>(index)]));
    }
}

void TupdatefMain::ListsCleared() {
    hlbWork->clear();
    hlbModList->clear();
}

void TupdatefMain::ModuleListFilled() {
    // Rebuilt from scratch, so a refill never leaves old lines behind.
    hlbModList->clear();
    for (const std::string& line : model_.ModuleLines()) {
        hlbModList->addItem(QString::fromStdString(line));
    }
}

void TupdatefMain::GridChanged() {
    const std::vector<WizardModel::CapsRow>& rows = model_.CapsRows();
    // setItem takes ownership of each new cell and replaces the old one, so a refill leaves no
    // stale cells in the rows kept.
    gridCaps->setRowCount(static_cast<int>(rows.size()));
    for (size_t row = 0; row < rows.size(); ++row) {
        gridCaps->setItem(static_cast<int>(row), 0, ReadOnlyCell(rows[row].Product));
        gridCaps->setItem(static_cast<int>(row), 1, ReadOnlyCell(rows[row].Version));
    }
}

void TupdatefMain::PopupChanged() {
    if (model_.PopupShown()) {
        // The text and picture are the model's fixed ones.
        ShowPopup(WizardModel::kPopupText, WizardModel::kPopupPicture);
    } else {
        Popup1->hide();
    }
}

// Acts only when the model and the window disagree; showing also activates the window so it comes
// to the front.
void TupdatefMain::VisibilityChanged() {
    if (model_.IsVisible() && !isVisible()) {
        show();
        activateWindow();
    } else if (!model_.IsVisible() && isVisible()) {
        hide();
    }
}

void TupdatefMain::CloseTimerChanged() {
    if (model_.CloseTimerArmed()) {
        CloseTimer->start();
    } else {
        CloseTimer->stop();
    }
}

// The order matters: the log is closed and the wait application told first; finallyClosed_ then
// makes closeEvent accept and hideEvent stay silent; the worker is freed; close() is called only
// outside closeEvent, which accepts by itself; OnFinallyClosed comes last.
void TupdatefMain::FinalClose() {
    if (log_) {
        log_->Close();
    }
    if (waitAppLink_) {
        waitAppLink_->SendClose();
    }
    finallyClosed_ = true;
    worker_.reset();  // its thread has returned: RunningWorker was its last action
    if (!inCloseEvent_) {
        close();  // accepted now that the window is finally closed
    }
    if (OnFinallyClosed) {
        OnFinallyClosed();
    }
}

}  // namespace revanto
