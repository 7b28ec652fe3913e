// The notification of hidden runs on the offscreen platform: the pop-up's window, its place at the corner of the
// work area, its shading and picture, a click on its link opening the wizard; and whole hidden runs of the real
// worker with the real catalogue stage against the local update server over HTTPS: a silent run with updates
// announces them and goes on as an interactive run once the user clicks; a silent run without updates shows
// nothing and ends; a waitapp run never shows the notification.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <atomic>
#include <fstream>
#include <set>

#include "app/wizard_model.h"
#include "app/update_log.h"
#include "catalogue/selection.h"
#include "fixtures/fake_wait_app.h"
#include "platform/wait_app_link.h"
#include "served_installation.h"
#include "ui/main_window.h"
#include "ui/popup_window.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using uitest::Click;
using uitest::ServedInstallation;
using uitest::ShowCounter;
using uitest::TempFolder;
using uitest::WaitFor;

// A window without a worker, over a scratch log folder.
struct Wizard {
    explicit Wizard(const SettingsStore* settings = nullptr, TPassStages stages = {}) {
        TMainWindowSetup setup;
        setup.Settings = settings != nullptr ? settings : &emptySettings;
        setup.LogDir = logDir.Path();
        setup.UpdaterPath = uitest::OwnExecutable();
        setup.RuntimeDir = logDir.Path();
        setup.Stages = std::move(stages);
        setup.StartWorker = settings != nullptr;
        window = std::make_unique<TupdatefMain>(std::move(setup));
        window->OnFinallyClosed = [this] { ++finalCloses; };
        windowShows = std::make_unique<ShowCounter>(window.get());
        popupShows = std::make_unique<ShowCounter>(window->Popup());
    }

    QPushButton* Next() const { return window->findChild<QPushButton*>(QStringLiteral("bh_B2")); }

    TempFolder logDir;
    FileSettingsStore emptySettings{SettingsHive(), SettingsHive()};
    std::unique_ptr<TupdatefMain> window;
    std::unique_ptr<ShowCounter> windowShows;
    std::unique_ptr<ShowCounter> popupShows;
    int finalCloses = 0;
};

// A point of the pop-up on its link, found by asking the pop-up what lies where.
QPoint LinkPoint(const TPopupNotification& popup) {
    const QRect text = popup.TextRect();
    for (int y = text.top(); y <= text.bottom(); ++y) {
        for (int x = text.left(); x <= text.right(); ++x) {
            if (!popup.AnchorAt(QPoint(x, y)).isEmpty()) {
                return QPoint(x + 2, y + 2);  // a little inside the link's text
            }
        }
    }
    return QPoint(-1, -1);
}

TModulList OneUpdate() {
    TModulList modules;
    auto item = std::make_unique<TModul>();
    item->ProductName = "Kadry i płace";
    item->Sygnatura = "Belmora_Kadry%L1%";
    item->UpdateCap = std::make_unique<TUpdateCap>();
    item->UpdateCap->Version = {3, 2, 0, 1};
    modules.push_back(std::move(item));
    return modules;
}

// ---------------------------------------------------------------------------------------------------------------
// The pop-up

TEST(Popup, AWindowOfItsOwnThatStaysOnTopWithoutAFrame) {
    Wizard wizard;
    TPopupNotification* popup = wizard.window->Popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->objectName(), "Popup1");
    EXPECT_TRUE(popup->isWindow());
    EXPECT_EQ(popup->parentWidget(), nullptr);  // it shows while the wizard is hidden
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(popup->size(), QSize(207, 150));
    EXPECT_EQ(popup->minimumSize(), popup->maximumSize());
    const Qt::WindowFlags flags = popup->windowFlags();
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(popup->TextRect(), QRect(3, 3, 201, 144));  // border 2, text margin 1
}

TEST(Popup, PlacedAtTheBottomRightOfTheWorkAreaWhereverTheTaskBarIs) {
    struct Case {
        const char* name;
        QRect workArea;
        QPoint topLeft;
    };
    const Case cases[] = {
        {"task bar at the bottom", QRect(0, 0, 1920, 1040), QPoint(1920 - 209, 1040 - 150)},
        {"task bar at the top", QRect(0, 40, 1920, 1040), QPoint(1920 - 209, 1080 - 150)},
        {"task bar on the left", QRect(62, 0, 1858, 1080), QPoint(1920 - 209, 1080 - 150)},
        {"task bar on the right", QRect(0, 0, 1858, 1080), QPoint(1858 - 209, 1080 - 150)},
        {"a second screen left of the first", QRect(-1280, 0, 1280, 984), QPoint(-209, 984 - 150)},
    };
    for (const Case& c : cases) {
        const QPoint at = TPopupNotification::PlacementIn(c.workArea);
        EXPECT_EQ(at, c.topLeft) << c.name;
        // Its right edge 2 pixels left of the work area's, its bottom edge on the work area's.
        const QRect placed(at, QSize(207, 150));
        EXPECT_EQ(placed.right() + 1, c.workArea.right() + 1 - 2) << c.name;
        EXPECT_EQ(placed.bottom(), c.workArea.bottom()) << c.name;
    }
}

TEST(Popup, ShowPopupFromTheHiddenWizardShowsTheAnnouncementAtTheCorner) {
    Wizard wizard;
    TupdatefMain& w = *wizard.window;
    w.ShowAvailableUpdates(OneUpdate());  // hidden, not waitapp: the announcement
    TPopupNotification& popup = *w.Popup();
    ASSERT_TRUE(popup.isVisible());
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(popup.Text(),
              "<IMG src=\"popup_Available.gif\"><br><br><P align=\"center\">Dostępne są nowe uaktualnienia dla "
              "programu \"Korvena\"<br><br><a href=\"1\">Kliknij aby otworzyć kreator instalacji.</a></p>");
    const QRect workArea = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(popup.geometry(),
              QRect(workArea.x() + workArea.width() - 207 - 2, workArea.y() + workArea.height() - 150, 207, 150));

    // No time-out: it is still there a while later.
    uitest::Spin(std::chrono::milliseconds(300));
    EXPECT_TRUE(popup.isVisible());
}

TEST(Popup, DrawnWithItsBorderShadingPictureAndText) {
    Wizard wizard;
    wizard.window->ShowAvailableUpdates(OneUpdate());
    TPopupNotification& popup = *wizard.window->Popup();
    const QImage image = popup.grab().toImage();
    ASSERT_EQ(image.size(), QSize(207, 150));

    // The border: two pixels all round, one colour.
    const QColor border = image.pixelColor(0, 0);
    for (const QPoint p : {QPoint(1, 1), QPoint(206, 0), QPoint(205, 148), QPoint(0, 149), QPoint(100, 1)}) {
        EXPECT_EQ(image.pixelColor(p), border) << p.x() << "," << p.y();
    }
    EXPECT_NE(image.pixelColor(2, 2), border);

    // The text margin's column (x = 2) shows the shading alone: lavender at the top, white at the bottom, never
    // darker further down, in bands of the 100 steps.
    EXPECT_EQ(image.pixelColor(2, 2), QColor(179, 178, 200));
    EXPECT_GE(image.pixelColor(2, 147).red(), 253);
    EXPECT_GE(image.pixelColor(2, 147).blue(), 254);
    std::set<QRgb> bands;
    for (int y = 2; y <= 147; ++y) {
        const QColor above = image.pixelColor(2, y - 1);
        const QColor here = image.pixelColor(2, y);
        if (y > 2) {
            EXPECT_GE(here.red(), above.red()) << y;
            EXPECT_GE(here.green(), above.green()) << y;
            EXPECT_GE(here.blue(), above.blue()) << y;
        }
        bands.insert(here.rgb());
    }
    EXPECT_GE(bands.size(), 90u);
    EXPECT_LE(bands.size(), 100u);

    // The picture from the container at the top left of the text: the blue of its disc.
    const QImage picture = ContainerPicture("popup_Available.gif");
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), QSize(32, 32));
    EXPECT_TRUE(picture.hasAlphaChannel());
    EXPECT_TRUE(ContainerPicture("nothing.gif").isNull());
    const QColor disc = image.pixelColor(3 + 16, 3 + 26);
    EXPECT_GT(disc.blue(), 120);
    EXPECT_LT(disc.red(), 80);

    // The text below the picture: dark letters, and the link in the link colour.
    int dark = 0, link = 0;
    const QColor linkColour = popup.palette().color(QPalette::Link);
    for (int y = 3 + 32; y < 147; ++y) {
        for (int x = 3; x < 204; ++x) {
            const QColor c = image.pixelColor(x, y);
            dark += c.lightness() < 80 ? 1 : 0;
            link += c == linkColour ? 1 : 0;
        }
    }
    EXPECT_GT(dark, 100);
    EXPECT_GT(link, 30);
}

TEST(Popup, AClickOnTheLinkOpensTheWizardOnThePageOfAvailableUpdates) {
    Wizard wizard;
    TupdatefMain& w = *wizard.window;
    w.ShowAvailableUpdates(OneUpdate());
    TPopupNotification& popup = *w.Popup();
    ASSERT_TRUE(popup.isVisible());

    // A click beside the link does nothing.
    Click(popup, QPoint(5, 140));
    EXPECT_TRUE(popup.isVisible());
    EXPECT_FALSE(w.isVisible());

    const QPoint link = LinkPoint(popup);
    ASSERT_NE(link, QPoint(-1, -1));
    EXPECT_EQ(popup.AnchorAt(link), "1");
    Click(popup, link);
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(popup.isVisible());
    EXPECT_EQ(w.GetActivePage(), "tsCaps");
    EXPECT_TRUE(wizard.Next()->isEnabled());
    EXPECT_EQ(wizard.Next()->text(), "Dalej");
    EXPECT_EQ(w.CapsCell(0, 0), "Kadry i płace");
    EXPECT_EQ(wizard.popupShows->shows, 1);
}

TEST(Popup, NotShownWhileTheWizardIsVisibleOrInAWaitappRun) {
    struct Case {
        const char* name;
        bool visible;
        bool waitApp;
    };
    for (const Case& c : {Case{"visible", true, false}, Case{"waitapp", false, true}, Case{"both", true, true}}) {
        Wizard wizard;
        wizard.window->RunOptions.WaitApp = c.waitApp;
        if (c.visible) {
            wizard.window->show();
        }
        wizard.window->ShowAvailableUpdates(OneUpdate());
        EXPECT_EQ(wizard.window->GetActivePage(), "tsCaps") << c.name;
        EXPECT_EQ(wizard.popupShows->shows, 0) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Hidden runs of the real worker

// A hidden run over an installation served by the local update server, which offers Korvena at `servedVersion`.
class HiddenRun : public ::testing::Test {
protected:
    void Serve(const std::string& servedVersion) {
        served_ = std::make_unique<ServedInstallation>(
            "[Service]\n[Korvena]\nSygnatura=" + std::string(uitest::kKorvenaSygn) + "\nVersion=" + servedVersion +
            "\nDB=120\nLacznik=3\nFile=korvena.kvu\n");
    }

    // The pass's stages: the real catalogue stage, and an installation stand-in that counts its runs and ends
    // with the end line.
    TPassStages Stages() {
        TPassStages stages;
        stages.Catalogue = served_->CatalogueStage();
        stages.Install = [this](TPrimaryThread& worker) {
            ++installs_;
            worker.AddWorkLine("<B>KONIEC</B>");
            worker.GetBridge().EnableClose(true);
        };
        return stages;
    }
    const SettingsStore* Settings() const { return served_->settings.get(); }

    std::unique_ptr<ServedInstallation> served_;
    std::atomic<int> installs_{0};
};

TEST_F(HiddenRun, SilentRunWithUpdatesAnnouncesThemAndGoesOnAsAnInteractiveRunAfterTheClick) {
    Serve("3.2.0.5");
    uitest::WaitWindowShows waits;
    Wizard wizard(Settings(), Stages());
    TupdatefMain& w = *wizard.window;  // a silent run: never shown by the start-up
    TPopupNotification& popup = *w.Popup();

    ASSERT_TRUE(WaitFor([&] { return popup.isVisible(); })) << uitest::FileText(w.Log()->FilePath());
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(wizard.windowShows->shows, 0);
    EXPECT_EQ(w.GetActivePage(), "tsCaps");
    EXPECT_EQ(w.CapsCell(0, 0), "Korvena");
    EXPECT_EQ(w.CapsCell(1, 0), "<A HREF=\"Belmora_Korvena%L1%\">3.2.0.5</A>");
    EXPECT_EQ(waits.shows, 0);  // never shown in a hidden run
    EXPECT_NE(popup.Text().find(WizardModel::kPopupText), std::string::npos);
    // The worker waits for the work page; the notification stays.
    ASSERT_TRUE(WaitFor([&] { return w.Worker() != nullptr && w.Worker()->Awaiting().Page == "tsWork"; }));
    uitest::Spin(std::chrono::milliseconds(300));
    EXPECT_TRUE(popup.isVisible());
    EXPECT_EQ(installs_.load(), 0);

    Click(popup, LinkPoint(popup));
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(popup.isVisible());
    EXPECT_EQ(w.GetActivePage(), "tsCaps");
    ASSERT_TRUE(wizard.Next()->isEnabled());

    // "Dalej" continues exactly as in an interactive run: the work page, the installation, the button back.
    wizard.Next()->click();
    EXPECT_EQ(w.GetActivePage(), "tsWork");
    EXPECT_EQ(wizard.Next()->text(), "Zamknij");
    ASSERT_TRUE(WaitFor([&] { return !w.WorkLines().empty() && wizard.Next()->isEnabled(); }));
    EXPECT_EQ(installs_.load(), 1);
    EXPECT_EQ(w.WorkLines().back(), "<B>KONIEC</B>");
    EXPECT_TRUE(w.isVisible());  // the window stays until the user closes it
    EXPECT_EQ(wizard.finalCloses, 0);

    wizard.Next()->click();
    ASSERT_TRUE(WaitFor([&] { return wizard.finalCloses == 1; }));
    EXPECT_EQ(RunningWorker.load(), nullptr);
    EXPECT_EQ(wizard.popupShows->shows, 1);
}

TEST_F(HiddenRun, HiddenRunWithoutUpdatesShowsNothingAndEnds) {
    for (const bool waitApp : {false, true}) {
        Serve("3.1.0.27");  // what is installed already
        uitest::WaitWindowShows waits;
        Wizard wizard(Settings(), Stages());
        wizard.window->RunOptions.WaitApp = waitApp;
        ASSERT_TRUE(WaitFor([&] { return wizard.finalCloses == 1; })) << waitApp;
        EXPECT_EQ(RunningWorker.load(), nullptr);
        EXPECT_EQ(wizard.popupShows->shows, 0) << waitApp;
        EXPECT_EQ(wizard.windowShows->shows, 0) << waitApp;
        EXPECT_EQ(waits.shows, 0) << waitApp;
        EXPECT_EQ(installs_.load(), 0) << waitApp;
        // The outcome went to the work list (and the log) only.
        EXPECT_EQ(wizard.window->WorkLines(),
                  (std::vector<std::string>{"<FONT COLOR=\"clRed\">" + std::string(kNoUpdatesMessage) + "</FONT>"}))
            << waitApp;
        EXPECT_FALSE(wizard.window->Log()->IsOpen());
    }
}

TEST_F(HiddenRun, WaitappRunInstallsAtOnceRestartsKorvenaAndClosesWithoutTheNotification) {
    Serve("3.2.0.5");
    const fs::path started = served_->sample.Root() / "korvena-started";
    TPassStages stages = Stages();
    stages.Install = [&](TPrimaryThread& worker) {
        ++installs_;
        worker.SelfUpdateIndex = -1;  // an ordinary installation, not of the updater itself
        // Korvena as this machine can start it: a script that leaves a mark.
        const fs::path korvena = worker.Installation().InstallDir / "Korvena.exe";
        std::ofstream(korvena, std::ios::trunc) << "#!/bin/sh\ntouch '" << started.string() << "'\n";
        fs::permissions(korvena, fs::perms::owner_all);
    };
    uitest::WaitWindowShows waits;
    Wizard wizard(Settings(), stages);
    fixtures::FakeWaitApp waitApp(wizard.logDir.Path() / kWaitAppSocketName);
    waitApp.CollectInBackground();
    // As the start-up does it, before the first turn of the event loop starts the worker.
    wizard.window->RunOptions.WaitApp = true;
    wizard.window->OpenWaitAppLink();

    ASSERT_TRUE(WaitFor([&] { return wizard.finalCloses == 1; }));
    EXPECT_EQ(installs_.load(), 1);
    EXPECT_EQ(wizard.window->GetActivePage(), "tsCaps");  // installed without waiting for the work page
    EXPECT_EQ(wizard.window->CapsCell(1, 0), "<A HREF=\"Belmora_Korvena%L1%\">3.2.0.5</A>");
    EXPECT_EQ(wizard.popupShows->shows, 0);
    EXPECT_EQ(wizard.windowShows->shows, 0);
    EXPECT_EQ(waits.shows, 0);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(started); }));
    wizard.window.reset();  // the process would end here, hanging up on the wait application
    EXPECT_EQ(waitApp.Collected(), (std::vector<std::string>{
                                       "Info\r\nProszę czekać. Sprawdzanie konfiguracji...\r\n",
                                       "Info\r\nProszę czekać. Trwa instalacja...\r\n",
                                       "Info\r\nZakończono\r\n",
                                       "Close\r\n",
                                   }));
}

}  // namespace
}  // namespace revanto
