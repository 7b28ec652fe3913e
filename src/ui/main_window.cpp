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

#include "app/headless_window.h"
#include "app/update_log.h"
#include "catalogue/release_history.h"
#include "download/download_all.h"
#include "env/installation.h"
#include "platform/wait_app_link.h"
#include "ui/html_text.h"
#include "ui/popup_window.h"
#include "ui/qt_bridge.h"
#include "ui/wait_window.h"

namespace revanto {

namespace {

constexpr int kPanelWidth = 105;
constexpr int kPagesWidth = 385;
constexpr int kPagesHeight = 269;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;

// The decorative picture of the left panel: two arrows turning round a package, on a pale sky, drawn rather than
// shipped so that it stays sharp at any scale.
class TPanelPicture : public QWidget {
public:
    explicit TPanelPicture(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("Image2")); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal w = width();
        const qreal h = height();

        QLinearGradient sky(0, 0, 0, h);
        sky.setColorAt(0.0, QColor(0xdc, 0xe8, 0xf6));
        sky.setColorAt(0.45, Qt::white);
        sky.setColorAt(1.0, Qt::white);
        p.fillRect(rect(), sky);

        // Two arcs with arrow heads round the centre of the emblem.
        const QPointF centre(w / 2, 78);
        const qreal radius = 30;
        const QColor blue(0x2f, 0x6d, 0xb5);
        const QColor green(0x3f, 0x9a, 0x4f);
        const QRectF circle(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
        auto arrow = [&](qreal startDegrees, const QColor& colour) {
            p.setPen(QPen(colour, 7, Qt::SolidLine, Qt::FlatCap));
            p.setBrush(Qt::NoBrush);
            p.drawArc(circle, static_cast<int>(startDegrees * 16), static_cast<int>(140 * 16));
            // The head at the arc's end, pointing along the turn.
            const qreal end = qDegreesToRadians(startDegrees + 140);
            const QPointF tip(centre.x() + radius * std::cos(end), centre.y() - radius * std::sin(end));
            const QPointF along(std::sin(end), std::cos(end));  // direction of travel (counter-clockwise)
            const QPointF outward(std::cos(end), -std::sin(end));
            QPainterPath head;
            head.moveTo(tip + along * 9);
            head.lineTo(tip + outward * 9 - along * 2);
            head.lineTo(tip - outward * 9 - along * 2);
            head.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
            p.drawPath(head);
        };
        arrow(20, blue);
        arrow(200, green);

        // The package inside.
        const QRectF box(centre.x() - 11, centre.y() - 9, 22, 20);
        p.setPen(QPen(QColor(0x8a, 0x6a, 0x3c), 1.2));
        p.setBrush(QColor(0xe3, 0xc0, 0x8a));
        p.drawRect(box);
        p.drawLine(QPointF(box.left(), box.top() + 6), QPointF(box.right(), box.top() + 6));
        p.drawLine(QPointF(centre.x(), box.top()), QPointF(centre.x(), box.top() + 6));

        // The name under the emblem.
        QFont font = p.font();
        font.setBold(true);
        font.setPointSizeF(10.5);
        p.setFont(font);
        p.setPen(blue);
        p.drawText(QRectF(0, centre.y() + radius + 12, w, 20), Qt::AlignHCenter | Qt::AlignTop,
                   QStringLiteral("Revanto"));
        font.setBold(false);
        font.setPointSizeF(7);
        p.setFont(font);
        p.setPen(QColor(0x70, 0x7a, 0x88));
        p.drawText(QRectF(0, centre.y() + radius + 31, w, 16), Qt::AlignHCenter | Qt::AlignTop,
                   QStringLiteral("Korvena"));

        // Light ribbons rising at the foot of the panel.
        for (int i = 0; i < 3; ++i) {
            QPainterPath ribbon;
            const qreal base = h - 20 - i * 16;
            ribbon.moveTo(0, base + 26);
            ribbon.cubicTo(w * 0.35, base - 4, w * 0.65, base + 30, w, base - 10);
            ribbon.lineTo(w, base - 4);
            ribbon.cubicTo(w * 0.65, base + 36, w * 0.35, base + 2, 0, base + 32);
            ribbon.closeSubpath();
            QColor colour = i == 1 ? green : blue;
            colour.setAlpha(45 + i * 15);
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
            p.drawPath(ribbon);
        }

        // The panel's edge towards the pages.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(QColor(0xc6, 0xd0, 0xdc));
        p.drawLine(width() - 1, 0, width() - 1, height());
    }
};

QWidget* MakePage(const char* name) {
    auto* page = new QWidget;
    page->setObjectName(QString::fromLatin1(name));
    return page;
}

std::string VersionAnchor(const TModul& item) {
    const TkvVersionNumber& v = item.UpdateCap->Version;
    return "<A HREF=\"" + item.Sygnatura + "\">" + std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." +
           std::to_string(v.Release) + "." + std::to_string(v.Build) + "</A>";
}

QTableWidgetItem* ReadOnlyCell(const std::string& html) {
    auto* cell = new QTableWidgetItem(QString::fromStdString(html));
    cell->setFlags(Qt::ItemIsEnabled);
    return cell;
}

// The Windows message-box flags as a Qt message box, and the button pressed as the Windows result.
struct ButtonResult {
    QMessageBox::StandardButton button;
    int result;
};
constexpr ButtonResult kButtonResults[] = {
    {QMessageBox::Ok, mb::kIdOk}, {QMessageBox::Cancel, mb::kIdCancel},
    {QMessageBox::Abort, 3},      {QMessageBox::Retry, 4},
    {QMessageBox::Ignore, 5},     {QMessageBox::Yes, mb::kIdYes},
    {QMessageBox::No, mb::kIdNo},
};

std::vector<QMessageBox::StandardButton> ButtonsOf(int flags) {
    switch (flags & 0xF) {
        case 1:
            return {QMessageBox::Ok, QMessageBox::Cancel};
        case 2:
            return {QMessageBox::Abort, QMessageBox::Retry, QMessageBox::Ignore};
        case 3:
            return {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel};
        case 4:
            return {QMessageBox::Yes, QMessageBox::No};
        case 5:
            return {QMessageBox::Retry, QMessageBox::Cancel};
        default:
            return {QMessageBox::Ok};
    }
}

QMessageBox::Icon IconOf(int flags) {
    switch (flags & 0xF0) {
        case mb::kIconError:
            return QMessageBox::Critical;
        case mb::kIconQuestion:
            return QMessageBox::Question;
        case mb::kIconExclamation:
            return QMessageBox::Warning;
        case mb::kIconInformation:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Construction

TupdatefMain::TupdatefMain(TMainWindowSetup setup, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      setup_(std::move(setup)) {
    BuildForm();
    bridge_ = std::make_unique<QtBridge>(*this);
    if (setup_.StartWorker) {
        // Served by the first turn of the event loop: the options are parsed by then.
        QMetaObject::invokeMethod(
            this, [this] { CreateWorker(); }, Qt::QueuedConnection);
    }
    RunOptions = TRunOptions{};
    FormCreate();
}

TupdatefMain::~TupdatefMain() {
    destroying_ = true;
    CloseTimer->stop();
    if (std::unique_ptr<TPrimaryThread> worker = std::move(worker_)) {
        worker->Terminate();
        // The worker may be waiting in a bridge call that only this thread serves.
        while (RunningWorker.load() == worker.get()) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

void TupdatefMain::BuildForm() {
    setObjectName(QStringLiteral("updatefMain"));
    setWindowTitle(QString::fromUtf8(kCaption));
    setFixedSize(kClientWidth, kClientHeight);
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

    PageControl1 = new QStackedWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    PageControl1->setGeometry(kPanelWidth, 0, kPagesWidth, kPagesHeight);
    PageControl1->addWidget(BuildStartPage());
    PageControl1->addWidget(BuildCapsPage());
    PageControl1->addWidget(BuildWorkPage());
    for (QWidget* page : {tsStart, tsCaps, tsWork}) {
        page->installEventFilter(this);
    }

    bh_B2 = new QPushButton(QStringLiteral("Dalej"), this);
    bh_B2->setObjectName(QStringLiteral("bh_B2"));
    bh_B2->setGeometry(kClientWidth - kButtonWidth - 10,
                       kPagesHeight + (kClientHeight - kPagesHeight - kButtonHeight) / 2, kButtonWidth, kButtonHeight);
    bh_B2->setEnabled(false);
    connect(bh_B2, &QPushButton::clicked, this, [this] { bh_B2Click(); });

    CloseTimer = new QTimer(this);
    CloseTimer->setObjectName(QStringLiteral("CloseTimer"));
    CloseTimer->setInterval(100);
    connect(CloseTimer, &QTimer::timeout, this, [this] { CloseTimerTimer(); });

    Popup1 = std::make_unique<TPopupNotification>();
    Popup1->setFont(font);
    Popup1->OnAnchorClick = [this](const std::string& anchor) { Popup1AnchorClick(anchor); };

    // Centred on the screen.
    if (const QScreen* screen = this->screen()) {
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
    gridCaps->viewport()->installEventFilter(this);
    gridCaps->viewport()->setMouseTracking(true);
    ClearCapsGrid();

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
    hlbWork->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    hlbWork->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    return tsWork;
}

void TupdatefMain::CreateWorker() {
    if (finallyClosed_ || destroying_ || worker_) {
        return;
    }
    worker_ = std::make_unique<TPrimaryThread>(*bridge_, *setup_.Settings, *log_, RunOptions, setup_.UpdaterPath,
                                               setup_.Stages);
    worker_->Start();
}

void TupdatefMain::OpenWaitAppLink() {
    const std::filesystem::path companion =
        setup_.UpdaterPath.empty() ? std::filesystem::path() : setup_.UpdaterPath.parent_path() / kWaitAppProgramName;
    waitAppLink_ = std::make_unique<WaitAppLink>(setup_.RuntimeDir, companion);
    if (!waitAppLink_->Connect()) {
        waitAppLink_.reset();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Event handlers

void TupdatefMain::FormCreate() {
    log_ = std::make_unique<TUpdateLog>(setup_.LogDir);
    SetActivePage(kPageStart);
}

void TupdatefMain::tsStartShow() {
    bh_B2->setText(QStringLiteral("Dalej"));
    hlbWork->clear();
    hlbModList->clear();
    ClearCapsGrid();
}

void TupdatefMain::tsCapsShow() {
    bh_B2->setEnabled(!QString::fromStdString(CapsCell(0, 0)).trimmed().isEmpty());
}

void TupdatefMain::tsWorkShow() {
    bh_B2->setText(QStringLiteral("Zamknij"));
}

void TupdatefMain::bh_B2Click() {
    bh_B2->setEnabled(false);
    const std::string page = GetActivePage();
    if (page == kPageStart) {
        ShowWait(HeadlessWindow::kCheckWaitText, 10);  // releases the worker's wait for the check
    } else if (page == kPageCaps) {
        SetActivePage(kPageWork);  // releases the worker's wait for the installation
    } else if (page == kPageWork) {
        CloseMain();
    }
}

void TupdatefMain::closeEvent(QCloseEvent* event) {
    const bool byProgram = std::exchange(closingByCode_, false);
    if (finallyClosed_) {
        event->accept();
        return;
    }
    if (destroying_ || (!byProgram && !closeItemEnabled_)) {
        event->ignore();
        return;
    }
    FormClose(event);
}

void TupdatefMain::FormClose(QCloseEvent* event) {
    if (TPrimaryThread* running = RunningWorker.load()) {
        // Never wait for the worker here: it may itself be waiting for this thread. It ends at its next check of
        // the flag and the timer closes the window after that.
        running->Terminate();
        CloseTimer->start();
        event->ignore();
        return;
    }
    if (log_) {
        log_->Close();
    }
    if (waitAppLink_) {
        waitAppLink_->SendClose();
    }
    finallyClosed_ = true;
    event->accept();
    worker_.reset();  // its thread has returned: RunningWorker was its last action
    if (OnFinallyClosed) {
        OnFinallyClosed();
    }
}

void TupdatefMain::CloseTimerTimer() {
    if (destroying_ || RunningWorker.load() != nullptr) {
        return;
    }
    CloseTimer->stop();
    CloseMain();
}

bool TupdatefMain::eventFilter(QObject* watched, QEvent* event) {
    // A page's show handler runs when the page appears on screen; a window restored from the task bar shows its
    // page again without it.
    if (event->type() == QEvent::Show && !event->spontaneous()) {
        if (watched == tsStart) {
            tsStartShow();
        } else if (watched == tsCaps) {
            tsCapsShow();
        } else if (watched == tsWork) {
            tsWorkShow();
        }
    } else if (watched == gridCaps->viewport() &&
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
    Popup1->SetText("<IMG src=\"" + pictureName + "\"><br><br><P align=\"center\">" + html + "</p>");
    Popup1->show();
}

void TupdatefMain::Popup1AnchorClick(const std::string& /*anchor*/) {
    // Whatever the link: the notification only ever leads to the wizard.
    show();
    activateWindow();
    Popup1->hide();
}

// ---------------------------------------------------------------------------------------------------------------
// Routines

void TupdatefMain::FillModuleList(const TModulList& modules) {
    hlbModList->clear();
    for (const auto& item : modules) {
        hlbModList->addItem(QString::fromStdString(item->DisplayLine()));
    }
    bh_B2->setEnabled(!modules.empty());
}

void TupdatefMain::ClearCapsGrid() {
    gridCaps->setRowCount(1);
    for (int column = 0; column < gridCaps->columnCount(); ++column) {
        gridCaps->setItem(0, column, ReadOnlyCell(""));
    }
}

void TupdatefMain::ShowAvailableUpdates(const TModulList& modules) {
    ClearCapsGrid();
    bool written = false;
    for (const auto& item : modules) {
        if (!item->UpdateCap) {
            continue;
        }
        if (written) {
            gridCaps->insertRow(gridCaps->rowCount());
        }
        const int row = gridCaps->rowCount() - 1;
        gridCaps->setItem(row, 0, ReadOnlyCell(item->ProductName));
        gridCaps->setItem(row, 1, ReadOnlyCell(VersionAnchor(*item)));
        written = true;
    }
    if (!written) {
        return;  // the page and the button stay as they are
    }
    SetActivePage(kPageCaps);
    bh_B2->setEnabled(true);
    if (isVisible() || RunOptions.WaitApp) {
        return;
    }
    ShowPopup(HeadlessWindow::kPopupText, HeadlessWindow::kPopupPicture);
}

void TupdatefMain::ShowDownloadProgress(TModulList& modules) {
    ShowDownloadLines(
        modules, [this](const std::string& html) { return AddWorkLine(html); },
        [this](int index, const std::string& text) { SetWorkLineSuffix(index, text); });
}

int TupdatefMain::AddWorkLine(const std::string& html) {
    hlbWork->addItem(QString::fromStdString(html));
    const int index = hlbWork->count() - 1;
    hlbWork->setCurrentRow(index);
    hlbWork->scrollToItem(hlbWork->item(index));
    return index;
}

void TupdatefMain::SetWorkLineSuffix(int index, const std::string& text) {
    if (index < 0 || index >= hlbWork->count()) {
        return;
    }
    QListWidgetItem* line = hlbWork->item(index);
    line->setText(QString::fromStdString(ReplaceWorkLineSuffix(line->text().toStdString(), text)));
}

void TupdatefMain::ShowWait(const std::string& text, int tag) {
    if (wait_ == nullptr) {
        wait_ = new TupdatefWait(this);
    }
    wait_->SetLabel("<P align=\"center\">Proszę czekać. " + text + "</P>");
    wait_->SetTag(tag);
    SetCloseItemEnabled(false);
    if (!wait_->isVisible()) {
        wait_->ShowCentred();
    }
}

void TupdatefMain::CloseWait() {
    SetCloseItemEnabled(true);
    delete wait_;
    wait_ = nullptr;
}

int TupdatefMain::GetWaitTag() const {
    return wait_ != nullptr ? wait_->Tag() : 0;
}

void TupdatefMain::EnableClose(bool enabled) {
    SetCloseItemEnabled(enabled);
    bh_B2->setEnabled(enabled);
}

void TupdatefMain::SetCloseItemEnabled(bool enabled) {
    closeItemEnabled_ = enabled;
    // The title bar's close button follows the item. The flags go to the existing native window directly: setting
    // them through the widget would re-create the window, which hides it.
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowCloseButtonHint, enabled);
    if (flags != windowFlags()) {
        overrideWindowFlags(flags);
        if (QWindow* native = windowHandle()) {
            native->setFlags(flags);
        }
    }
}

std::string TupdatefMain::GetActivePage() const {
    const QWidget* page = PageControl1->currentWidget();
    return page != nullptr ? page->objectName().toStdString() : std::string();
}

void TupdatefMain::SetActivePage(const std::string& name) {
    const QString wanted = QString::fromStdString(name);
    for (int i = 0; i < PageControl1->count(); ++i) {
        if (PageControl1->widget(i)->objectName() == wanted) {
            PageControl1->setCurrentIndex(i);
            return;
        }
    }
}

bool TupdatefMain::IsNextEnabled() const {
    return bh_B2->isEnabled();
}

void TupdatefMain::CloseMain() {
    closingByCode_ = true;
    close();
    closingByCode_ = false;
}

int TupdatefMain::ShowMessageBox(const std::string& text, const std::string& caption, int flags) {
    QMessageBox box(IconOf(flags), QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::NoButton,
                    this);
    const std::vector<QMessageBox::StandardButton> buttons = ButtonsOf(flags);
    for (QMessageBox::StandardButton button : buttons) {
        box.addButton(button);
    }
    const size_t defaultIndex = static_cast<size_t>((flags & 0xF00) >> 8);
    box.setDefaultButton(buttons[defaultIndex < buttons.size() ? defaultIndex : 0]);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    const QMessageBox::StandardButton pressed =
        clicked != nullptr ? box.standardButton(clicked) : QMessageBox::NoButton;
    for (const ButtonResult& entry : kButtonResults) {
        if (entry.button == pressed) {
            return entry.result;
        }
    }
    return mb::kIdCancel;
}

void TupdatefMain::SendWaitAppInfo(const std::string& text) {
    if (waitAppLink_) {
        waitAppLink_->SendInfo(text);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// State

std::vector<std::string> TupdatefMain::WorkLines() const {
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
    return gridCaps->rowCount() + 1;
}

std::string TupdatefMain::CapsCell(int column, int dataRow) const {
    const QTableWidgetItem* cell = gridCaps->item(dataRow, column);
    return cell != nullptr ? cell->text().toStdString() : std::string();
}

}  // namespace revanto
