// The wizard window on the offscreen platform: its form, its routines, and whole runs of the real primary worker on
// a small installation, driven as a user drives them.
//
// With KVUPDATE_SCREENSHOT_DIR set, the interactive run saves pictures of its start page and work page there (run
// it under Xvfb with QT_QPA_PLATFORM=xcb for pictures of a real X window).

#include "ui/main_window.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/update_log.h"
#include "app/wizard_model.h"
#include "ui/html_text.h"
#include "ui/wait_window.h"
#include "ui_support.h"

namespace revanto {
namespace {

using uitest::FillInstallation;
using uitest::Spin;
using uitest::TempFolder;
using uitest::WaitFor;

// The window with its seams recorded, and a hook after the worker's module list is filled.
class RecordingMain : public TupdatefMain {
public:
    // The two bridge hooks are the only seams added here: the first counts how often the wait tag
    // is polled, the second lets a test act right after the module list has been filled, at the
    // moment the real window would enable its button.
    explicit RecordingMain(TMainWindowSetup setup) : TupdatefMain(std::move(setup)) {
        // Runs before every bridge call and ignores the arguments; only calls named GetWaitTag are
        // counted, so a test can tell whether the worker looked at the tag once or kept polling.
        GetBridge().BeforeCall = [this](const std::string& name, const std::vector<std::string>&) {
            if (name == "GetWaitTag") {
                ++waitTagPolls;
            }
        };
        // Runs after every bridge call; the hook fires only after FillModuleList, and only when a
        // test has set afterFillModuleList, since an empty std::function is skipped.
        GetBridge().AfterCall = [this](const std::string& name) {
            if (name == "FillModuleList" && afterFillModuleList) {
                afterFillModuleList();
            }
        };
    }

    // Signatures in the order the overridden gridCapsAnchorClick received them; tests compare the
    // whole sequence.
    std::vector<std::string> anchorClicks;
    // Each entry joins the popup's HTML and picture name with "|", so a test checks one string per
    // popup.
    std::vector<std::string> popups;
    std::function<void()> afterFillModuleList;
    // Atomic because the hook increments it while a stage callback reads it, and those may run on
    // different threads.
    std::atomic<int> waitTagPolls{0};

    // Goes through the overridden handler, so the call lands in anchorClicks instead of the base
    // behaviour.
    void ClickAnchorForTest(const std::string& signature) { gridCapsAnchorClick(signature); }

protected:
    // Records the signature and does nothing else, so a click on a version cell opens nothing
    // during the tests.
    void gridCapsAnchorClick(const std::string& signature) override { anchorClicks.push_back(signature); }
    // Recorded instead of shown; a hidden run that offers updates without the wait application is
    // expected to ask for exactly one popup.
    void ShowPopup(const std::string& html, const std::string& picture) override {
        popups.push_back(html + "|" + picture);
    }
};

// Looks a child up by its object name; a missing one fails the test but still returns nullptr, so
// callers that dereference it at once must assert first, as the label loop does.
template <typename T>
T* Component(const QWidget& window, const char* name) {
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// The wizard's single forward button, captioned "Dalej" or "Zamknij" depending on the page.
QPushButton* NextButton(const QWidget& window) {
    return Component<QPushButton>(window, "bh_B2");
}

// Reads in binary so the log's \r\n endings stay as written; a file that cannot be opened gives an
// empty string.
std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Does nothing unless the variable is set and non-empty, so ordinary runs save no pictures.
void SaveScreenshot(QWidget& window, const char* name) {
    const char* dir = std::getenv("KVUPDATE_SCREENSHOT_DIR");
    if (dir == nullptr || *dir == '\0') {
        return;
    }
    // Without this pause a grab on a real display can capture the window before its first paint.
    Spin(std::chrono::milliseconds(300));  // let the window paint once on a real display
    // The format follows the file name's extension; a failed write fails the test.
    EXPECT_TRUE(window.grab().save(QString::fromStdString((std::filesystem::path(dir) / name).string())));
}

// A window over its own scratch log folder; with `sample`, a real worker on that installation.
struct WizardUnderTest {
    // With no sample the window gets an empty settings store and no worker; with a sample the
    // worker starts only when startWorker is also true.
    explicit WizardUnderTest(fixtures::SampleInstallation* sample = nullptr, TPassStages stages = {},
                             bool startWorker = true) {
        // The store is a member, so it lives as long as the window that holds its raw pointer.
        store =
            sample != nullptr ? sample->Store() : std::make_unique<FileSettingsStore>(SettingsHive(), SettingsHive());
        TMainWindowSetup setup;
        setup.Settings = store.get();
        setup.LogDir = logDir.Path();
        setup.UpdaterPath = uitest::OwnExecutable();
        // One scratch folder serves as both the log folder and the runtime folder.
        setup.RuntimeDir = logDir.Path();
        setup.Stages = std::move(stages);
        // Tests that only exercise the form and its routines pass no sample and so drive the
        // window without a worker thread.
        setup.StartWorker = sample != nullptr && startWorker;
        window = std::make_unique<RecordingMain>(std::move(setup));
        // Counts final closes; run tests wait for this to reach 1 instead of checking visibility
        // alone.
        window->OnFinallyClosed = [this] { ++finalCloses; };
    }

    // Reads the file the window's own log writes to, so the path never has to be rebuilt here.
    std::string LogText() const { return ReadText(window->Log()->FilePath()); }

    // Declared before store and window, so members are destroyed in reverse order: the window goes
    // first, then the store, then the folder the window logged into.
    TempFolder logDir;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<RecordingMain> window;
    int finalCloses = 0;
};

std::unique_ptr<TModul> Item(const std::string& name, const std::string& signature, bool program = false) {
    auto item = std::make_unique<TModul>();
    item->ProductName = name;
    item->Sygnatura = signature;
    item->IsProgram = program;
    item->FileVersion = {3, 1, 0, 27};
    return item;
}

void GiveUpdate(TModul& item, TkvVersionNumber version) {
    item.UpdateCap = std::make_unique<TUpdateCap>();
    item.UpdateCap->Version = version;
    item.UpdateCap->Sygnatura = item.Sygnatura;
}

// ---------------------------------------------------------------------------------------------------------------
// The form

TEST(MainWindowForm, ComponentsSizesAndTexts) {
    WizardUnderTest wizard;
    TupdatefMain& w = *wizard.window;
    // A window built without a sample already has its title, fixed size and dialog flags.
    EXPECT_EQ(w.windowTitle().toStdString(), "Korvena - Revanto");
    EXPECT_EQ(w.size(), QSize(490, 310));
    // Equal minimum and maximum sizes are what make the window non-resizable.
    EXPECT_EQ(w.minimumSize(), w.maximumSize());  // fixed size
    const Qt::WindowFlags flags = w.windowFlags();
    // Masking keeps only the window type, so the hint flags checked below do not affect this
    // comparison.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    // The left strip is 105 wide and the page stack starts at x = 105; 105 + 385 = 490 fills the
    // window's width.
    EXPECT_EQ(Component<QWidget>(w, "Panel1")->geometry(), QRect(0, 0, 105, 310));
    EXPECT_EQ(Component<QWidget>(w, "Panel1")->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(Component<QWidget>(w, "Image2")->size(), QSize(105, 310));

    auto* pages = Component<QStackedWidget>(w, "PageControl1");
    // The stack is 269 high, leaving 310 - 269 = 41 pixels at the bottom for the button row.
    EXPECT_EQ(pages->geometry(), QRect(105, 0, 385, 269));
    ASSERT_EQ(pages->count(), 3);
    EXPECT_EQ(pages->widget(0)->objectName(), "tsStart");
    EXPECT_EQ(pages->widget(1)->objectName(), "tsCaps");
    EXPECT_EQ(pages->widget(2)->objectName(), "tsWork");
    // The wizard opens on its start page.
    EXPECT_EQ(w.GetActivePage(), "tsStart");

    EXPECT_EQ(Component<QListWidget>(w, "hlbModList")->size(), QSize(369, 161));
    auto* work = Component<QListWidget>(w, "hlbWork");
    EXPECT_EQ(work->size(), QSize(376, 258));
    // The work list takes no focus, so keyboard use stays on the button.
    EXPECT_EQ(work->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(work->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);

    auto* grid = Component<QTableWidget>(w, "gridCaps");
    EXPECT_EQ(grid->size(), QSize(375, 172));
    ASSERT_EQ(grid->columnCount(), 2);
    EXPECT_EQ(grid->horizontalHeaderItem(0)->text(), "Produkt");
    EXPECT_EQ(grid->horizontalHeaderItem(1)->text(), "Wersja");
    EXPECT_EQ(grid->columnWidth(0), 259);
    EXPECT_EQ(grid->columnWidth(1), 84);
    // Row 0 exists before anything is shown: the empty grid holds one blank row below its header.
    EXPECT_EQ(grid->rowHeight(0), 21);
    EXPECT_EQ(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_FALSE(grid->verticalHeader()->isVisible());
    // The count includes the header, so an empty grid reports 2.
    EXPECT_EQ(w.CapsGridRowCount(), 2);

    QPushButton* next = NextButton(w);
    EXPECT_EQ(next->size(), QSize(75, 25));
    EXPECT_EQ(next->text(), "Dalej");
    // The button stays disabled until a non-empty module list arrives.
    EXPECT_FALSE(next->isEnabled());
    auto* timer = Component<QTimer>(w, "CloseTimer");
    // The close timer ticks every 100 ms but is started only when a close has to wait for the
    // worker.
    EXPECT_EQ(timer->interval(), 100);
    EXPECT_FALSE(timer->isActive());

    const std::pair<const char*, const char*> labels[] = {
        {"HTMLabel1", kLabelWelcome}, {"HTMLabel2", kLabelStartHint}, {"HTMLabel3", kLabelCaps},
        {"HTMLabel6", kLabelCapsPdf}, {"HTMLabel4", kLabelCapsHint},
    };
    for (const auto& [name, text] : labels) {
        QLabel* label = Component<QLabel>(w, name);
        // Asserted here because the next line dereferences the label.
        ASSERT_NE(label, nullptr);
        // Each label shows its text constant after DisplayHtml, so colour names and markers are
        // already converted.
        EXPECT_EQ(label->text(), DisplayHtml(text)) << name;
        EXPECT_EQ(label->textFormat(), Qt::RichText) << name;
    }
    // The log is open from the window's creation, its start line written.
    EXPECT_TRUE(wizard.window->Log()->IsOpen());
    // The start line is written when the window is created, before any page is used.
    EXPECT_NE(wizard.LogText().find(" >>>>>>>>>>>>> START\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------------------
// HTML fragments

TEST(HtmlText, DelphiColourNamesBecomeHtmlColours) {
    // Names are replaced in COLOR and BGCOLOR attributes whether quoted with " or ', unquoted, in
    // any letter case or with spaces around "="; names outside the table, hex values and text
    // outside a tag stay as they are.
    const std::pair<const char*, const char*> cases[] = {
        {R"(<FONT COLOR="clRed">BŁĄD</FONT>)", R"(<FONT COLOR="#ff0000">BŁĄD</FONT>)"},
        {R"(<font color=clgreen>OK</font>)", R"(<font color=#008000>OK</font>)"},
        {R"(<FONT BGCOLOR='clNavy' COLOR="clWhite">x</FONT>)", R"(<FONT BGCOLOR='#000080' COLOR="#ffffff">x</FONT>)"},
        {R"(<FONT COLOR = "clMaroon">a</FONT><FONT COLOR="clTeal">b</FONT>)",
         R"(<FONT COLOR = "#800000">a</FONT><FONT COLOR="#008080">b</FONT>)"},
        {R"(<FONT COLOR="clBtnFace">x</FONT>)", R"(<FONT COLOR="clBtnFace">x</FONT>)"},  // not a plain colour
        {R"(<FONT COLOR="#123456">x</FONT>)", R"(<FONT COLOR="#123456">x</FONT>)"},
        {"clRed outside a tag", "clRed outside a tag"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(TranslateDelphiColours(in), out) << in;
    }
    // The complete table of sixteen names checked one by one, each inside the same tag.
    const std::pair<const char*, const char*> names[] = {
        {"clBlack", "#000000"},  {"clMaroon", "#800000"},  {"clGreen", "#008000"}, {"clOlive", "#808000"},
        {"clNavy", "#000080"},   {"clPurple", "#800080"},  {"clTeal", "#008080"},  {"clGray", "#808080"},
        {"clSilver", "#c0c0c0"}, {"clRed", "#ff0000"},     {"clLime", "#00ff00"},  {"clYellow", "#ffff00"},
        {"clBlue", "#0000ff"},   {"clFuchsia", "#ff00ff"}, {"clAqua", "#00ffff"},  {"clWhite", "#ffffff"},
    };
    for (const auto& [name, html] : names) {
        EXPECT_EQ(TranslateDelphiColours(std::string("<FONT COLOR=\"") + name + "\">"),
                  std::string("<FONT COLOR=\"") + html + "\">");
    }
    // DisplayHtml removes the "<>" marker and keeps the space after it: "...<> <FONT" becomes "...
    // <FONT", with the colour converted as well.
    EXPECT_EQ(DisplayHtml(R"(Sprawdzenie wersji...<> <FONT COLOR="clGreen">OK</FONT>)").toStdString(),
              R"(Sprawdzenie wersji... <FONT COLOR="#008000">OK</FONT>)");
}

// One list row drawn by the delegate, 300 x 16, white behind the text.
QImage DrawRow(const std::string& html) {
    // Paints one cell of a one-row model straight onto an image, with no widget involved.
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), QString::fromStdString(html));
    HtmlItemDelegate delegate(nullptr, 16, false);
    QImage image(300, 16, QImage::Format_RGB32);
    // Grey beforehand, so white pixels afterwards prove that the delegate paints its own
    // background.
    image.fill(Qt::gray);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 300, 16);
    // A fixed font keeps the output of two DrawRow calls comparable pixel for pixel.
    option.font = QFont(QStringLiteral("DejaVu Sans"), 8);
    delegate.paint(&painter, option, model.index(0, 0));
    painter.end();
    return image;
}

// Counts matching pixels across the whole image; the colour tests work on counts, not on exact
// positions.
int CountPixels(const QImage& image, const std::function<bool(QColor)>& test) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += test(image.pixelColor(x, y)) ? 1 : 0;
        }
    }
    return count;
}

TEST(HtmlText, RowsDrawTheirColoursAndNeverTheMarker) {
    // Loose thresholds so that anti-aliased glyph edges still count as red or green.
    const auto reddish = [](QColor c) { return c.red() > 180 && c.green() < 90 && c.blue() < 90; };
    const auto greenish = [](QColor c) { return c.green() > 90 && c.red() < 60 && c.blue() < 60; };
    const QImage red = DrawRow(R"(<FONT COLOR="clRed">BŁĄD POBIERANIA</FONT>)");
    EXPECT_GT(CountPixels(red, reddish), 20);
    const QImage green = DrawRow(R"(Sprawdzenie wersji...<> <FONT COLOR="clGreen">OK</FONT>)");
    EXPECT_GT(CountPixels(green, greenish), 10);
    // The green line contains no red pixels, so the colour of one tag does not spill into the rest
    // of the line.
    EXPECT_EQ(CountPixels(green, reddish), 0);
    // The marker is an empty tag: the line with it looks exactly like the line without it.
    EXPECT_EQ(DrawRow("Trwa rozpakowywanie uaktualnień...<> 10 %"), DrawRow("Trwa rozpakowywanie uaktualnień... 10 %"));
    EXPECT_NE(DrawRow("a<>"), DrawRow("a&lt;&gt;"));  // drawn as text, the marker would show
    // The background is white, not the selection colour.
    EXPECT_EQ(DrawRow("").pixelColor(150, 8), QColor(Qt::white));
}

// ---------------------------------------------------------------------------------------------------------------
// Work list and wait window

TEST(MainWindowRoutines, SetWorkLineSuffix) {
    struct Case {
        const char* name;
        int index;
        const char* text;
        std::vector<std::string> expected;
    };
    // Three lines: one without a marker, one with text after a marker, and one with two markers.
    const std::vector<std::string> start = {"Pobieranie", "Sprawdzenie wersji...<> 10 %", "a<>b<>c"};
    // Worked cases: index 0 gets "<> OK" appended; index 1 keeps "Sprawdzenie wersji..." and
    // replaces " 10 %" with " " plus the new text; "a<>b<>c" is cut at its first marker and gives
    // "a<> d"; indexes 3 and -1 fall outside the list and change nothing.
    const Case cases[] = {
        {"no tail yet: marker and text appended", 0, "OK", {"Pobieranie<> OK", start[1], start[2]}},
        {"a tail is replaced",
         1,
         "<FONT COLOR=\"clGreen\">OK</FONT>",
         {start[0], "Sprawdzenie wersji...<> <FONT COLOR=\"clGreen\">OK</FONT>", start[2]}},
        {"cut at the first marker", 2, "d", {start[0], start[1], "a<> d"}},
        {"index equal to the count", 3, "x", start},
        {"negative index", -1, "x", start},
    };
    for (const Case& c : cases) {
        // A fresh window for each case, so lines from one case do not carry into the next.
        WizardUnderTest wizard;
        for (const std::string& line : start) {
            wizard.window->AddWorkLine(line);
        }
        wizard.window->SetWorkLineSuffix(c.index, c.text);
        EXPECT_EQ(wizard.window->WorkLines(), c.expected) << c.name;
    }
}

TEST(MainWindowRoutines, AddWorkLineSelectsTheNewLine) {
    WizardUnderTest wizard;
    auto* work = Component<QListWidget>(*wizard.window, "hlbWork");
    // The returned value is the new line's row.
    EXPECT_EQ(wizard.window->AddWorkLine("pierwsza"), 0);
    EXPECT_EQ(wizard.window->AddWorkLine("druga"), 1);
    // The newest line becomes the current row.
    EXPECT_EQ(work->currentRow(), 1);
    // A line wider than the list: the list scrolls sideways.
    wizard.window->SetActivePage("tsWork");
    wizard.window->show();
    wizard.window->AddWorkLine("<FONT COLOR=\"clRed\">" + std::string(200, 'x') + "</FONT>");
    // Polled rather than read at once, because the scroll range is only checked once the wide line
    // has been taken into account.
    EXPECT_TRUE(WaitFor([&] { return work->horizontalScrollBar()->maximum() > 0; }));
}

TEST(MainWindowRoutines, CloseWaitWithoutAWaitWindowOnlyEnablesTheCloseItem) {
    WizardUnderTest wizard;
    TupdatefMain& w = *wizard.window;
    // Greying the close item also removes the close button hint from the window flags.
    w.EnableClose(false);
    EXPECT_FALSE(w.CloseItemEnabled());
    EXPECT_FALSE(w.windowFlags() & Qt::WindowCloseButtonHint);
    // With no wait window, CloseWait still gives the close item back, though not the button.
    w.CloseWait();
    EXPECT_TRUE(w.CloseItemEnabled());
    EXPECT_TRUE(w.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(NextButton(w)->isEnabled());  // the button is not the wait window's business
    EXPECT_EQ(w.WaitWindow(), nullptr);
    EXPECT_EQ(w.GetWaitTag(), 0);
    // EnableClose(true) restores both the close item and the button, unlike CloseWait.
    w.EnableClose(true);
    EXPECT_TRUE(w.CloseItemEnabled());
    EXPECT_TRUE(NextButton(w)->isEnabled());
}

TEST(MainWindowRoutines, WaitWindowCarriesTheTagUntilClosedByTheProgram) {
    WizardUnderTest wizard;
    TupdatefMain& w = *wizard.window;
    w.show();
    // Tag 0 is what an untagged wait reports.
    w.ShowWait("Trwa pobieranie dokumentu.", 0);
    TupdatefWait* wait = w.WaitWindow();
    ASSERT_NE(wait, nullptr);
    EXPECT_TRUE(wait->isVisible());
    EXPECT_EQ(wait->size(), QSize(283, 46));
    // The given text is prefixed with "Proszę czekać. " and set in a centred paragraph.
    EXPECT_EQ(wait->LabelHtml(), "<P align=\"center\">Proszę czekać. Trwa pobieranie dokumentu.</P>");
    const Qt::WindowFlags flags = wait->windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    // Centred on the main window's frame within 2 pixels (Manhattan distance), to allow for
    // rounding.
    EXPECT_LE((wait->geometry().center() - w.frameGeometry().center()).manhattanLength(), 2);
    // While the wait window shows, the user cannot close the main window.
    EXPECT_FALSE(w.CloseItemEnabled());
    EXPECT_EQ(w.GetWaitTag(), 0);

    // Called again: the same window, new text and tag.
    w.ShowWait(WizardModel::kCheckWaitText, 10);
    // A second ShowWait reuses the window it made first rather than creating another.
    EXPECT_EQ(w.WaitWindow(), wait);
    EXPECT_EQ(w.GetWaitTag(), 10);
    SaveScreenshot(*wait, "screenshot-wait.png");
    EXPECT_EQ(wait->LabelHtml(), "<P align=\"center\">Proszę czekać. Sprawdzanie dostępnych aktualizacji...</P>");

    // Closed by the keyboard: only hidden, the tag stays, and the next ShowWait shows it again.
    wait->close();
    EXPECT_FALSE(wait->isVisible());
    EXPECT_EQ(w.WaitWindow(), wait);
    EXPECT_EQ(w.GetWaitTag(), 10);
    w.ShowWait(WizardModel::kCheckWaitText, 10);
    EXPECT_TRUE(wait->isVisible());

    // Only the program's CloseWait destroys the wait window, resets the tag to 0 and gives the
    // close item back.
    w.CloseWait();
    EXPECT_EQ(w.WaitWindow(), nullptr);
    EXPECT_EQ(w.GetWaitTag(), 0);
    EXPECT_TRUE(w.CloseItemEnabled());
}

TEST(MainWindowRoutines, GreyedCloseItemRefusesTheUsersCloseButNotTheProgramsOwn) {
    WizardUnderTest wizard;
    TupdatefMain& w = *wizard.window;
    w.show();
    // Showing the wait window is what greys the close item here.
    w.ShowWait("x", 0);
    // The native window loses its close button and stays on screen.
    ASSERT_NE(w.windowHandle(), nullptr);
    // The flag is checked on the native window, not only on the widget.
    EXPECT_FALSE(w.windowHandle()->flags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(w.windowHandle()->isVisible());
    w.close();  // the title-bar button or Alt+F4
    // The refused close leaves the window visible, with no final close and the log still open.
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(wizard.finalCloses, 0);
    EXPECT_TRUE(wizard.window->Log()->IsOpen());

    w.CloseMain();  // no worker: the final close at once
    // The final close hides the window, fires OnFinallyClosed once and closes the log.
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(wizard.finalCloses, 1);
    EXPECT_TRUE(w.FinallyClosed());
    EXPECT_FALSE(wizard.window->Log()->IsOpen());
}

// ---------------------------------------------------------------------------------------------------------------
// Module list, grid of available updates, pages

TEST(MainWindowRoutines, ModuleListEnablesTheButtonOnlyWithItems) {
    WizardUnderTest wizard;
    TModulList modules;
    // An empty list leaves the button disabled.
    wizard.window->FillModuleList(modules);
    EXPECT_FALSE(NextButton(*wizard.window)->isEnabled());
    modules.push_back(Item("Korvena", "Belmora_Korvena", true));
    modules.push_back(Item("Kadry i płace", "Belmora_Kadry"));
    wizard.window->FillModuleList(modules);
    // Programs are listed as "Program <name> <version>" and modules as "Moduł <name> <version>",
    // in list order.
    EXPECT_EQ(wizard.window->ModuleLines(),
              (std::vector<std::string>{"Program Korvena 3.1.0.27", "Moduł Kadry i płace 3.1.0.27"}));
    EXPECT_TRUE(NextButton(*wizard.window)->isEnabled());
}

TEST(MainWindowRoutines, GridOfAvailableUpdates) {
    struct Case {
        const char* name;
        std::vector<int> withUpdate;  // indexes of the items that have one
        // Rows = updates + 1 header: one update gives 2 rows, three give 4.
        int rows;                     // header included
    };
    const Case cases[] = {
        {"one update", {1}, 2},
        {"three updates", {0, 1, 2}, 4},
    };
    for (const Case& c : cases) {
        WizardUnderTest wizard;
        TupdatefMain& w = *wizard.window;
        w.show();
        TModulList modules;
        modules.push_back(Item("Korvena", "Belmora_Korvena%L1%", true));
        modules.push_back(Item("Kadry i płace", "Belmora_Kadry"));
        modules.push_back(Item("Gospodarka magazynowa", "Belmora_Magazyn"));
        for (int i : c.withUpdate) {
            // Item i gets version 3.2.(10+i).(100+i); for i = 1 that is 3.2.11.101.
            GiveUpdate(*modules[static_cast<size_t>(i)], {3, 2, 10 + i, 100 + i});
        }
        w.ShowAvailableUpdates(modules);
        EXPECT_EQ(w.CapsGridRowCount(), c.rows) << c.name;
        for (size_t row = 0; row < c.withUpdate.size(); ++row) {
            const TModul& item = *modules[static_cast<size_t>(c.withUpdate[row])];
            // Rows list only the items that have an update, in module order.
            EXPECT_EQ(w.CapsCell(0, static_cast<int>(row)), item.ProductName) << c.name;
            const int i = c.withUpdate[row];
            // The anchor target is the full signature, markers such as "%L1%" included.
            EXPECT_EQ(w.CapsCell(1, static_cast<int>(row)), "<A HREF=\"" + item.Sygnatura + "\">3.2." +
                                                                std::to_string(10 + i) + "." + std::to_string(100 + i) +
                                                                "</A>")
                << c.name;
        }
        EXPECT_EQ(w.GetActivePage(), "tsCaps") << c.name;
        EXPECT_TRUE(NextButton(w)->isEnabled()) << c.name;
        // A visible window moves to the page itself, so no popup is asked for.
        EXPECT_TRUE(wizard.window->popups.empty()) << c.name;  // the window is visible

        // Filled again with fewer updates: the grid shrinks back.
        modules[0]->UpdateCap.reset();
        modules[2]->UpdateCap.reset();
        w.ShowAvailableUpdates(modules);
        EXPECT_EQ(w.CapsGridRowCount(), 2) << c.name;
    }
}

TEST(MainWindowRoutines, NoUpdateLeavesPageAndButtonAsTheyAre) {
    WizardUnderTest wizard;
    TupdatefMain& w = *wizard.window;
    w.show();
    TModulList modules;
    modules.push_back(Item("Korvena", "Belmora_Korvena", true));
    w.ShowAvailableUpdates(modules);
    // With no update the grid holds one blank row while the page and the button stay as they were.
    EXPECT_EQ(w.GetActivePage(), "tsStart");
    EXPECT_FALSE(NextButton(w)->isEnabled());
    EXPECT_EQ(w.CapsGridRowCount(), 2);
    EXPECT_EQ(w.CapsCell(0, 0), "");
}

TEST(MainWindowRoutines, ClickOnAVersionAnchorPassesTheSignature) {
    WizardUnderTest wizard;
    TupdatefMain& w = *wizard.window;
    w.show();
    TModulList modules;
    modules.push_back(Item("Kadry i płace", "Belmora_Kadry"));
    modules.push_back(Item("Gospodarka magazynowa", "Belmora_Magazyn"));
    GiveUpdate(*modules[0], {3, 2, 0, 1});
    GiveUpdate(*modules[1], {3, 2, 0, 7});
    w.ShowAvailableUpdates(modules);
    auto* grid = Component<QTableWidget>(w, "gridCaps");
    // Sends a press and a release straight to the viewport, 6 pixels into the cell, where the
    // anchor text begins.
    auto click = [&](int row, int column) {
        const QRect cell = grid->visualRect(grid->model()->index(row, column));
        const QPointF at(cell.left() + 6, cell.center().y());
        QMouseEvent press(QEvent::MouseButtonPress, at, grid->viewport()->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(grid->viewport(), &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, grid->viewport()->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(grid->viewport(), &release);
    };
    // Rows follow module order, so row 1 belongs to the second module.
    click(1, 1);
    // This click falls on a name cell, which holds no anchor, so nothing is recorded for it.
    click(0, 0);  // the product name holds no anchor
    click(0, 1);
    // Two recordings for three clicks, in click order.
    EXPECT_EQ(wizard.window->anchorClicks, (std::vector<std::string>{"Belmora_Magazyn", "Belmora_Kadry"}));
}

TEST(MainWindowRoutines, HiddenWindowGetsTheCapsPageReadyAndThePageHandlersRunWhenOpened) {
    // Both kinds of hidden run: with and without the wait application.
    for (const bool waitApp : {false, true}) {
        WizardUnderTest wizard;
        TupdatefMain& w = *wizard.window;
        w.RunOptions.WaitApp = waitApp;
        TModulList modules;
        modules.push_back(Item("Kadry i płace", "Belmora_Kadry"));
        GiveUpdate(*modules[0], {3, 2, 0, 1});
        w.EnableClose(false);
        // A hidden window still moves to the caps page and enables the button, so it is ready when
        // opened.
        w.ShowAvailableUpdates(modules);
        EXPECT_EQ(w.GetActivePage(), "tsCaps");
        EXPECT_TRUE(NextButton(w)->isEnabled());
        // A popup is asked for only when the run does not report to the wait application.
        if (waitApp) {
            EXPECT_TRUE(wizard.window->popups.empty());
        } else {
            EXPECT_EQ(wizard.window->popups,
                      (std::vector<std::string>{std::string(WizardModel::kPopupText) + "|popup_Available.gif"}));
        }

        // The work page made active while hidden keeps the caption until the window is opened.
        NextButton(w)->setEnabled(false);
        w.SetActivePage("tsWork");
        // While hidden the page switch keeps the old caption.
        EXPECT_EQ(NextButton(w)->text(), "Dalej");
        w.SetActivePage("tsCaps");
        w.show();  // tsCapsShow: the first cell holds a product, so the button is enabled
        EXPECT_TRUE(NextButton(w)->isEnabled());
        w.SetActivePage("tsWork");
        // Once shown, the work page's handler changes the caption to "Zamknij".
        EXPECT_EQ(NextButton(w)->text(), "Zamknij");
        w.SetActivePage("nothing of that name");
        // An unknown page name is ignored and the active page stays.
        EXPECT_EQ(w.GetActivePage(), "tsWork");
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The bridge from another thread

TEST(QtBridge, CallsFromAnotherThreadRunOnTheMainThreadAndWait) {
    WizardUnderTest wizard;
    TupdatefMain& w = *wizard.window;
    w.show();
    Bridge& bridge = w.GetBridge();
    // Only the flag needs to be atomic: the other results are read after join, which orders them
    // after the worker's writes.
    std::atomic<bool> done{false};
    int first = -1, second = -1;
    std::string page;
    bool visible = false;
    // Each call made by the worker returns a value produced on the main thread, so it waits for
    // that thread to answer.
    std::thread worker([&] {
        first = bridge.AddWorkLine("Trwa rozpakowywanie uaktualnień...");
        second = bridge.AddWorkLine("Sprawdzenie wersji...");
        bridge.SetWorkLineSuffix(first, "<FONT COLOR=\"clGreen\">OK</FONT>");
        bridge.SetActivePage("tsWork");
        page = bridge.GetActivePage();
        visible = bridge.IsMainVisible();
        bridge.ShowWait("Trwa instalacja.", 0);
        done = true;
    });
    // The test thread polls with WaitFor before joining, while the worker's calls are being
    // answered.
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    // The suffix went to the first line, whose index the worker got back.
    EXPECT_EQ(w.WorkLines()[0], "Trwa rozpakowywanie uaktualnień...<> <FONT COLOR=\"clGreen\">OK</FONT>");
    EXPECT_EQ(page, "tsWork");
    EXPECT_TRUE(visible);
    EXPECT_NE(w.WaitWindow(), nullptr);

    // On the main thread itself a call runs at once instead of waiting for itself.
    EXPECT_EQ(bridge.AddWorkLine("KONIEC"), 2);
    // No wait has a tag yet, so the tag reads 0 even though a wait window is open.
    EXPECT_EQ(bridge.GetWaitTag(), 0);
}

TEST(QtBridge, WaitWindowOnlyWhileTheMainWindowIsVisible) {
    WizardUnderTest wizard;  // never shown
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // Asked for from the worker while the main window has never been shown.
        wizard.window->GetBridge().ShowWait("Trwa instalacja.", 0);
        done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    worker.join();
    // No wait window is made, and the close item stays enabled.
    EXPECT_EQ(wizard.window->WaitWindow(), nullptr);
    EXPECT_TRUE(wizard.window->CloseItemEnabled());
}

TEST(QtBridge, MessageBoxFlagsAndAnswers) {
    struct Case {
        int flags;
        QMessageBox::StandardButton press;
        int result;
        QMessageBox::Icon icon;
        QMessageBox::StandardButton defaultButton;
    };
    // The first two cases share flags and differ only in the button pressed; the last one presses
    // Cancel while Ok stays the default.
    const Case cases[] = {
        {8244, QMessageBox::Yes, mb::kIdYes, QMessageBox::Warning, QMessageBox::Yes},
        {8244, QMessageBox::No, mb::kIdNo, QMessageBox::Warning, QMessageBox::Yes},
        {mb::kYesNo | mb::kIconQuestion | mb::kDefButton2, QMessageBox::No, mb::kIdNo, QMessageBox::Question,
         QMessageBox::No},
        {mb::kOk | mb::kIconInformation, QMessageBox::Ok, mb::kIdOk, QMessageBox::Information, QMessageBox::Ok},
        {mb::kOkCancel | mb::kIconError, QMessageBox::Cancel, mb::kIdCancel, QMessageBox::Critical, QMessageBox::Ok},
    };
    WizardUnderTest wizard;
    wizard.window->show();
    for (const Case& c : cases) {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        QString text, caption;
        // The user: answers the box once it is up.
        QTimer user;
        // Captures the current case by reference; the timer is a loop local, so it stops at the
        // end of each pass.
        QObject::connect(&user, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;
            }
            icon = box->icon();
            // Turns the default button into its standard value, so it compares with the case's
            // expectation.
            defaultButton = box->standardButton(box->defaultButton());
            text = box->text();
            caption = box->windowTitle();
            // Pressing closes the box, which lets the worker's call return the mapped answer.
            box->button(c.press)->click();
        });
        user.start(20);
        // -1 marks no answer yet; WaitFor watches for it to change.
        std::atomic<int> answer{-1};
        std::thread worker(
            [&] { answer = wizard.window->GetBridge().ShowMessageBox("Czy kontynuować?", "Uaktualnienie", c.flags); });
        EXPECT_TRUE(WaitFor([&] { return answer.load() != -1; })) << c.flags;
        worker.join();
        EXPECT_EQ(answer.load(), c.result) << c.flags;
        EXPECT_EQ(icon, c.icon) << c.flags;
        EXPECT_EQ(defaultButton, c.defaultButton) << c.flags;
        EXPECT_EQ(text.toStdString(), "Czy kontynuować?");
        EXPECT_EQ(caption.toStdString(), "Uaktualnienie");
    }
}

TEST(QtBridge, PackagesAreLoadedAndUnloaded) {
    WizardUnderTest wizard;
    Bridge& bridge = wizard.window->GetBridge();
    // missing starts non-null, so a null result shows the call really wrote to it.
    PackageHandle loaded = nullptr, missing = reinterpret_cast<PackageHandle>(1);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // A system library loads through the same call; finding crc32 in it below shows that the
        // handle is real.
        loaded = bridge.LoadPackageSync("libz.so.1");
        // A path that does not exist gives a null handle.
        missing = bridge.LoadPackageSync("/nonexistent/uaktualnienie.bpl");
        done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    worker.join();
    ASSERT_NE(loaded, nullptr);
    EXPECT_NE(::dlsym(loaded, "crc32"), nullptr);
    EXPECT_EQ(missing, nullptr);
    // Unloading is called from the main thread directly, and a null handle is accepted as nothing
    // to unload.
    bridge.UnloadPackageSync(loaded);
    bridge.UnloadPackageSync(nullptr);  // nothing to unload
}

// ---------------------------------------------------------------------------------------------------------------
// Runs of the real worker

// The catalogue stage as a stand-in: the wait window goes, and Korvena and the second module get an update.
void OfferUpdates(TPrimaryThread& worker) {
    worker.GetBridge().CloseWait();
    // at() throws if the sample has fewer than four modules; items 0 and 3 get updates, so the
    // grid shows two rows.
    TModulList& modules = worker.Installation().Modules;
    GiveUpdate(*modules.at(0), {3, 2, 0, 5});
    GiveUpdate(*modules.at(3), {3, 1, 0, 8});
    // Called from the worker, so the grid and page change through the bridge.
    worker.GetBridge().ShowAvailableUpdates(modules);
}

// The installation stages as a stand-in: the lines they show, and the close item enabled again at the end.
void InstallStandIn(TPrimaryThread& worker) {
    Bridge& bridge = worker.GetBridge();
    bridge.EnableClose(false);
    TModulList& modules = worker.Installation().Modules;
    for (auto& item : modules) {
        if (item->UpdateCap) {
            // Complete is written under the item's own lock, the lock that guards the item's
            // update state.
            std::lock_guard lock(item->Guard);
            item->UpdateCap->Complete = 100;
        }
    }
    // Adds a "* <line><> 100 %" entry for each item with an update; these come first in the work
    // list.
    bridge.ShowDownloadProgress(modules);
    // Lines added through the worker also go to the log, unlike the download lines.
    const int unpack = worker.AddWorkLine("Trwa rozpakowywanie uaktualnień...");
    bridge.SetWorkLineSuffix(unpack, "<FONT COLOR=\"clGreen\">OK</FONT>");
    const int versions = worker.AddWorkLine("Sprawdzenie wersji...");
    bridge.SetWorkLineSuffix(versions, "<FONT COLOR=\"clGreen\">OK</FONT>");
    const int database = worker.AddWorkLine("Uaktualnienie struktury bazy \"Firma\"");
    bridge.SetWorkLineSuffix(database, "<FONT COLOR=\"clGreen\">Uaktualniono</FONT>");
    const int program = worker.AddWorkLine("Program Korvena");
    bridge.SetWorkLineSuffix(program, "<FONT COLOR=\"clGreen\">OK</FONT>");
    const int module = worker.AddWorkLine("Moduł Gospodarka magazynowa");
    bridge.SetWorkLineSuffix(module, "<FONT COLOR=\"clRed\">BŁĄD</FONT>");
    // Logged with its tags removed: " KONIEC".
    worker.AddWorkLine("<B>KONIEC</B>");
    // Gives the close item and the button back.
    bridge.EnableClose(true);
}

TEST(WizardRun, InteractiveRunWithDalejPressedTwiceQuicklyOnEachPage) {
    fixtures::SampleInstallation sample;
    FillInstallation(sample);
    // Counts install runs, so a doubled press is shown not to install twice.
    std::atomic<int> installs{0};
    TPassStages stages;
    stages.Catalogue = OfferUpdates;
    stages.Install = [&](TPrimaryThread& worker) {
        ++installs;
        InstallStandIn(worker);
    };
    WizardUnderTest wizard(&sample, stages);
    TupdatefMain& w = *wizard.window;
    QPushButton* next = NextButton(w);
    w.show();

    // The button turns on once the module list is filled.
    ASSERT_TRUE(WaitFor([&] { return next->isEnabled(); }));
    const std::vector<std::string> modules = w.ModuleLines();
    // Four modules: the program, the updater itself, and two modules.
    ASSERT_EQ(modules.size(), 4u);
    EXPECT_EQ(modules[0], "Program Korvena 3.1.0.27");
    EXPECT_EQ(modules[1].rfind("Program Korvena - Revanto ", 0), 0u) << modules[1];  // the updater itself
    EXPECT_EQ(modules[2], "Moduł Kadry i płace 3.1.0.12");
    EXPECT_EQ(modules[3], "Moduł Gospodarka magazynowa 3.0.4.2");
    SaveScreenshot(w, "screenshot-start.png");

    // The start page: the first press hands tag 10 over; the second meets a disabled button.
    next->click();
    next->click();
    ASSERT_NE(w.WaitWindow(), nullptr);
    // Tag 10 marks the wait that the start page hands over to the worker.
    EXPECT_EQ(w.GetWaitTag(), 10);
    EXPECT_FALSE(next->isEnabled());
    EXPECT_FALSE(w.CloseItemEnabled());

    // The check runs; the grid of available updates follows.
    ASSERT_TRUE(WaitFor([&] { return w.GetActivePage() == "tsCaps"; }));
    EXPECT_EQ(w.WaitWindow(), nullptr);
    // Header plus two updates.
    EXPECT_EQ(w.CapsGridRowCount(), 3);
    EXPECT_EQ(w.CapsCell(0, 0), "Korvena");
    EXPECT_EQ(w.CapsCell(1, 1), "<A HREF=\"Belmora_Magazyn\">3.1.0.8</A>");
    EXPECT_TRUE(next->isEnabled());

    // The page of available updates: one press moves to the work page; a second one would have closed the window.
    next->click();
    next->click();
    // The second press did nothing: the button was already disabled when it came.
    EXPECT_EQ(w.GetActivePage(), "tsWork");
    EXPECT_EQ(next->text(), "Zamknij");
    // The installation ends with its end line and then gives the button back.
    ASSERT_TRUE(WaitFor(
        [&] { return !w.WorkLines().empty() && w.WorkLines().back() == "<B>KONIEC</B>" && next->isEnabled(); }));
    EXPECT_EQ(installs.load(), 1);
    // No close has been asked for, so the timer is still off.
    EXPECT_FALSE(Component<QTimer>(w, "CloseTimer")->isActive());
    EXPECT_EQ(wizard.finalCloses, 0);
    // The download lines come before the lines added by the install stage.
    EXPECT_EQ(w.WorkLines()[0], "* Program Korvena<> 100 %");
    EXPECT_EQ(w.WorkLines()[1], "* Moduł Gospodarka magazynowa<> 100 %");
    EXPECT_TRUE(w.CloseItemEnabled());
    SaveScreenshot(w, "screenshot-work.png");

    // "Zamknij": the worker parks before a second pass; the close ends it and the window closes after it.
    next->click();
    ASSERT_TRUE(WaitFor([&] { return wizard.finalCloses == 1; }));
    // The worker has ended and its global pointer is cleared.
    EXPECT_EQ(RunningWorker.load(), nullptr);
    EXPECT_FALSE(w.isVisible());
    const std::string log = wizard.LogText();
    EXPECT_NE(log.find(" Sprawdzenie wersji...\r\n"), std::string::npos);
    EXPECT_NE(log.find(" KONIEC\r\n"), std::string::npos);
    EXPECT_EQ(log.find("* Program"), std::string::npos);  // download lines go to the list only
}

TEST(WizardRun, DalejPressedBeforeTheWorkerWaitsLetsTheCheckGoOnAtOnce) {
    fixtures::SampleInstallation sample;
    FillInstallation(sample);
    // -1 until the catalogue stage records how many polls came before it.
    std::atomic<int> pollsBeforeCheck{-1};
    RecordingMain* window = nullptr;
    TPassStages stages;
    // Reads the poll count through the window pointer that is set below.
    stages.Catalogue = [&](TPrimaryThread&) { pollsBeforeCheck = window->waitTagPolls.load(); };
    WizardUnderTest wizard(&sample, stages);
    window = wizard.window.get();
    // The user presses "Dalej" the moment it is enabled, while the worker still waits for the list to be filled.
    window->afterFillModuleList = [&] { NextButton(*window)->click(); };
    window->show();

    ASSERT_TRUE(WaitFor([&] { return pollsBeforeCheck.load() != -1; }));
    // One poll: the tag was already there when the worker first looked.
    EXPECT_EQ(pollsBeforeCheck.load(), 1);  // it looked once and went on
    // Cleanup: the wait window is closed first, so that the user's close is not refused.
    window->CloseWait();
    window->close();
    EXPECT_TRUE(WaitFor([&] { return wizard.finalCloses == 1; }));
}

TEST(WizardRun, ClosingOnTheStartPageWhileTheWorkerWaitsEndsItAndThenTheWindow) {
    fixtures::SampleInstallation sample;
    FillInstallation(sample);
    std::atomic<bool> checked{false};
    TPassStages stages;
    stages.Catalogue = [&](TPrimaryThread&) { checked = true; };
    WizardUnderTest wizard(&sample, stages);
    TupdatefMain& w = *wizard.window;
    w.show();
    // The worker is waiting for the tag 10 hand-over from the start page.
    ASSERT_TRUE(WaitFor([&] { return w.Worker() != nullptr && w.Worker()->Awaiting().Tag == 10; }));
    TPrimaryThread* worker = w.Worker();

    w.close();  // the title-bar button: refused while the worker runs
    EXPECT_TRUE(w.isVisible());
    // The refused close still marks the worker as terminated and starts the close timer.
    EXPECT_TRUE(worker->Terminated());
    EXPECT_TRUE(Component<QTimer>(w, "CloseTimer")->isActive());
    EXPECT_EQ(wizard.finalCloses, 0);

    // Up to 3000 ms for the worker to end and the timer to bring about the final close.
    ASSERT_TRUE(WaitFor([&] { return wizard.finalCloses == 1; }, std::chrono::milliseconds(3000)));
    EXPECT_EQ(RunningWorker.load(), nullptr);
    EXPECT_EQ(w.Worker(), nullptr);
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.Log()->IsOpen());
    EXPECT_FALSE(Component<QTimer>(w, "CloseTimer")->isActive());
    // The worker ended before the catalogue stage could run.
    EXPECT_FALSE(checked.load());
}

TEST(WizardRun, ErrorReportMovesToTheWorkPageWithTheSupportLines) {
    fixtures::SampleInstallation sample;
    // Without the database list the settings are not found, so the pass fails.
    FillInstallation(sample, /*databaseList=*/false);
    WizardUnderTest wizard(&sample);
    TupdatefMain& w = *wizard.window;
    w.show();
    // Three work lines and an enabled button mean the report is complete.
    ASSERT_TRUE(WaitFor([&] { return w.WorkLines().size() == 3 && w.IsNextEnabled(); }));
    EXPECT_EQ(w.GetActivePage(), "tsWork");
    // The message in red, then the two support lines.
    EXPECT_EQ(w.WorkLines(), (std::vector<std::string>{
                                 "<FONT COLOR=\"clRed\">" + std::string(kSettingsNotFoundMessage) + "</FONT>",
                                 kSupportLine1,
                                 std::string(kSupportLinePrefix) + uitest::kSupportPhone + "</FONT>",
                             }));
    EXPECT_EQ(NextButton(w)->text(), "Zamknij");
    EXPECT_TRUE(w.CloseItemEnabled());
    EXPECT_TRUE(w.isVisible());  // an interactive run keeps its window
    EXPECT_NE(wizard.LogText().find(" " + std::string(kSettingsNotFoundMessage) + "\r\n"), std::string::npos);

    // "Zamknij" on the work page leads to the final close.
    NextButton(w)->click();
    EXPECT_TRUE(WaitFor([&] { return wizard.finalCloses == 1; }));
    EXPECT_EQ(RunningWorker.load(), nullptr);
}

TEST(WizardRun, HiddenRunThatFailsClosesItsWindow) {
    fixtures::SampleInstallation sample;
    FillInstallation(sample, /*databaseList=*/false);
    // The window is never shown, so the failed run closes it by itself.
    WizardUnderTest wizard(&sample);
    ASSERT_TRUE(WaitFor([&] { return wizard.finalCloses == 1; }));
    EXPECT_EQ(RunningWorker.load(), nullptr);
    EXPECT_EQ(wizard.window->WorkLines().size(), 3u);
    EXPECT_EQ(wizard.window->GetActivePage(), "tsWork");
    EXPECT_FALSE(wizard.window->Log()->IsOpen());
}

TEST(WizardRun, WindowDestroyedWhileItsWorkerWaitsEndsTheWorker) {
    fixtures::SampleInstallation sample;
    FillInstallation(sample);
    // Held by pointer so that it can be destroyed in the middle of the run.
    auto wizard = std::make_unique<WizardUnderTest>(&sample);
    wizard->window->show();
    ASSERT_TRUE(
        WaitFor([&] { return wizard->window->Worker() != nullptr && wizard->window->Worker()->Awaiting().Tag == 10; }));
    // Destroying the window ends the waiting worker before reset returns, so the check below needs
    // no WaitFor.
    wizard.reset();
    EXPECT_EQ(RunningWorker.load(), nullptr);
}

}  // namespace
}  // namespace revanto
