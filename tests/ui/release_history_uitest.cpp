// The release history behind the version links of the wizard, on the offscreen platform, against the local update
// server over HTTPS with a throw-away CA: an interactive run of the real worker and catalogue stage fills the grid,
// and clicks on its links fetch the documents into the installation's TEMP folder and hand them to the shell
// opener (replaced here, so that no viewer starts). Failures end in the error box, answered by a timer.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>

#include "app/update_log.h"
#include "catalogue/release_history.h"
#include "catalogue/soap_envelope.h"
#include "catalogue/web_service.h"
#include "env/default_secrets.h"
#include "served_installation.h"
#include "ui/main_window.h"
#include "ui/wait_window.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using uitest::kKadrySygn;
using uitest::kKorvenaSygn;
using uitest::kMagazynSygn;
using uitest::ServedInstallation;
using uitest::WaitFor;

// The window with its click handler within reach.
class ClickableMain : public TupdatefMain {
public:
    using TupdatefMain::TupdatefMain;
    void ClickAnchor(const std::string& target) { gridCapsAnchorClick(target); }
};

// A document whose bytes cover every value, long enough for the service to break its Base64 into lines.
std::string SampleDocument() {
    std::string document = "%PDF-1.4\n% Historia zmian Korvena 3.2.0.5\n";
    for (int i = 0; i < 4000; ++i) {
        document += static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    return document + "\n%%EOF\n";
}

// What the shell opener was given, and what the screen looked like at that moment.
struct OpenedDocument {
    fs::path file;
    std::string content;
    bool waitWindowUp = false;
    std::string waitLabel;
    int waitTag = -1;
    bool closeItemEnabled = true;
};

// The user who answers every message box with its default button, noting what it showed.
struct SeenBox {
    std::string text;
    std::string caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool ownedByTheWizard = false;
    Qt::WindowModality modality = Qt::NonModal;
    bool waitWindowUp = false;
};

class BoxAnswerer {
public:
    explicit BoxAnswerer(const TupdatefMain& window) {
        QObject::connect(&timer_, &QTimer::timeout, [this, &window] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;
            }
            boxes.push_back(SeenBox{box->text().toStdString(), box->windowTitle().toStdString(), box->icon(),
                                    box->parentWidget() == &window, box->windowModality(),
                                    window.WaitWindow() != nullptr && window.WaitWindow()->isVisible()});
            box->defaultButton()->click();
        });
        timer_.start(20);
    }
    std::vector<SeenBox> boxes;

private:
    QTimer timer_;
};

std::string Description(const std::string& service = "") {
    return "[Service]\n" + service + "\n[Korvena]\nSygnatura=" + kKorvenaSygn +
           "\nVersion=3.2.0.5\nDB=120\nLacznik=3\nFile=korvena.kvu\nReleaseHistory=korvena.pdf\n"
           "[Kadry]\nSygnatura=" +
           kKadrySygn +
           "\nVersion=3.2.0.8\nDB=120\nLacznik=3\nFile=kadry.kvu\nReleaseHistory=kadry.pdf\n"
           "[Magazyn]\nSygnatura=" +
           kMagazynSygn + "\nVersion=3.1.0.0\nDB=120\nLacznik=3\nFile=magazyn.kvu\n";
}

// The package files the description names.
std::vector<std::string> Packages() {
    return {"korvena.kvu", "kadry.kvu", "magazyn.kvu"};
}

// The window over an installation served by the local update server, its shell opener recording.
struct Wizard {
    Wizard(ServedInstallation& served, bool startWorker) {
        TMainWindowSetup setup;
        setup.Settings = served.settings.get();
        setup.LogDir = logDir.Path();
        setup.UpdaterPath = uitest::OwnExecutable();
        setup.RuntimeDir = logDir.Path();
        setup.Stages.Catalogue = served.CatalogueStage();
        setup.StartWorker = startWorker;
        window = std::make_unique<ClickableMain>(std::move(setup));
        window->ShellOpener = [this](const fs::path& file) {
            const TupdatefWait* wait = window->WaitWindow();
            opened.push_back(OpenedDocument{file, uitest::FileText(file), wait != nullptr && wait->isVisible(),
                                            wait != nullptr ? wait->LabelHtml() : "",
                                            wait != nullptr ? wait->Tag() : -1, window->CloseItemEnabled()});
            return true;
        };
    }
    ~Wizard() {
        if (window->Worker() != nullptr) {
            window->CloseMain();
            WaitFor([&] { return window->FinallyClosed(); });
        }
    }

    uitest::TempFolder logDir;
    std::unique_ptr<ClickableMain> window;
    std::vector<OpenedDocument> opened;
};

// The getProductReleaseHistory calls the server has received.
std::vector<SoapCall> HistoryCalls(const testing::LocalUpdateServer& server) {
    std::vector<SoapCall> calls;
    for (const testing::RecordedRequest& request : server.Requests()) {
        if (request.Header("SOAPAction") == "\"urn:interface-IwsBELMORA_public#getProductReleaseHistory\"") {
            calls.push_back(ParseSoapRequest(request.Body));
        }
    }
    return calls;
}

// An interactive run that has reached the grid of available updates.
class ReleaseHistory : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(served_.ServerFolder() / "korvena.pdf", std::ios::binary) << SampleDocument();
        std::ofstream(served_.ServerFolder() / "kadry.pdf", std::ios::binary);  // an empty document
        wizard_ = std::make_unique<Wizard>(served_, true);
        ClickableMain& w = *wizard_->window;
        w.show();
        QPushButton* next = w.findChild<QPushButton*>(QStringLiteral("bh_B2"));
        ASSERT_TRUE(WaitFor([&] { return next->isEnabled(); }));
        next->click();
        ASSERT_TRUE(WaitFor([&] { return w.GetActivePage() == "tsCaps"; })) << uitest::FileText(w.Log()->FilePath());
        ASSERT_EQ(w.CapsGridRowCount(), 4);
        ASSERT_EQ(w.CapsCell(1, 0), "<A HREF=\"" + std::string(kKorvenaSygn) + "\">3.2.0.5</A>");
        ASSERT_EQ(w.CapsCell(1, 1), "<A HREF=\"" + std::string(kKadrySygn) + "\">3.2.0.8</A>");
        ASSERT_EQ(w.CapsCell(1, 2), "<A HREF=\"" + std::string(kMagazynSygn) + "\">3.1.0.0</A>");
    }

    // A click on the version link of a grid row, as the mouse does it.
    void ClickVersion(int row) {
        auto* grid = wizard_->window->findChild<QTableWidget*>(QStringLiteral("gridCaps"));
        const QRect cell = grid->visualRect(grid->model()->index(row, 1));
        uitest::Click(*grid->viewport(), QPoint(cell.left() + 6, cell.center().y()));
    }

    // The wizard after a click: back on the page of available updates, no wait window, the Close item enabled.
    void ExpectWizardAsBefore() {
        const ClickableMain& w = *wizard_->window;
        EXPECT_EQ(w.WaitWindow(), nullptr);
        EXPECT_TRUE(w.CloseItemEnabled());
        EXPECT_EQ(w.GetActivePage(), "tsCaps");
        EXPECT_TRUE(w.isVisible());
    }

    fs::path Temp() const { return served_.sample.InstallDir() / "TEMP"; }

    ServedInstallation served_{Description(), Packages()};
    std::unique_ptr<Wizard> wizard_;
};

TEST_F(ReleaseHistory, AClickOnAVersionWritesTheDocumentIntoTempAndOpensIt) {
    BoxAnswerer user(*wizard_->window);
    const std::time_t before = std::time(nullptr);
    ClickVersion(0);
    const std::time_t after = std::time(nullptr);

    EXPECT_TRUE(user.boxes.empty());
    ASSERT_EQ(wizard_->opened.size(), 1u);
    const OpenedDocument& opened = wizard_->opened[0];
    EXPECT_EQ(opened.file.parent_path(), Temp());
    EXPECT_EQ(opened.content, SampleDocument());
    EXPECT_EQ(uitest::FileText(opened.file), SampleDocument());  // and it stays there

    // yyyymmddhhnnss of the click, four letters "a".."x", ".pdf".
    const std::string name = opened.file.filename().string();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(name, parts, std::regex("(\\d{14})[a-x]{4}\\.pdf"))) << name;
    std::set<std::string> stamps;
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
        ::localtime_r(&t, &local);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
        stamps.insert(stamp);
    }
    EXPECT_TRUE(stamps.count(parts[1].str())) << name;

    // While the document was fetched and opened the wait window was up, with tag 0, the Close item greyed.
    EXPECT_TRUE(opened.waitWindowUp);
    EXPECT_EQ(opened.waitLabel, "<P align=\"center\">Proszę czekać. Trwa pobieranie dokumentu.</P>");
    EXPECT_EQ(opened.waitTag, 0);
    EXPECT_FALSE(opened.closeItemEnabled);
    ExpectWizardAsBefore();

    // One call, with the updater's access key and the link's target unchanged.
    const std::vector<SoapCall> calls = HistoryCalls(*served_.server);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Operation, "getProductReleaseHistory");
    ASSERT_EQ(calls[0].Parameters.size(), 2u);
    EXPECT_EQ(calls[0].Parameters[0].Name, "AccessKey");
    EXPECT_EQ(calls[0].Parameters[0].Value, kDefaultAccessKey);
    EXPECT_EQ(calls[0].Parameters[1].Name, "ProductSygn");
    EXPECT_EQ(calls[0].Parameters[1].Value, kKorvenaSygn);
}

TEST_F(ReleaseHistory, TwoQuickClicksGiveTwoFilesBothOpened) {
    ClickVersion(0);
    ClickVersion(0);
    ASSERT_EQ(wizard_->opened.size(), 2u);
    EXPECT_NE(wizard_->opened[0].file, wizard_->opened[1].file);
    for (const OpenedDocument& opened : wizard_->opened) {
        EXPECT_EQ(uitest::FileText(opened.file), SampleDocument()) << opened.file;
    }
    EXPECT_EQ(HistoryCalls(*served_.server).size(), 2u);
    ExpectWizardAsBefore();
}

TEST_F(ReleaseHistory, ALinkWithoutPercentDoesNothingNotEvenTheWaitWindow) {
    uitest::WaitWindowShows waits;
    BoxAnswerer user(*wizard_->window);
    ClickVersion(2);  // "Belmora_Magazyn"
    uitest::Spin(std::chrono::milliseconds(100));
    EXPECT_EQ(waits.shows, 0);
    EXPECT_TRUE(wizard_->opened.empty());
    EXPECT_TRUE(user.boxes.empty());
    EXPECT_TRUE(HistoryCalls(*served_.server).empty());
    EXPECT_TRUE(fs::is_empty(Temp()));
    ExpectWizardAsBefore();

    ClickVersion(0);  // the same grid, a product link: the wait window this time
    EXPECT_EQ(waits.shows, 1);
}

TEST_F(ReleaseHistory, AnEmptyDocumentGivesAnEmptyFileWhichIsOpened) {
    ClickVersion(1);  // Kadry: the service sends an empty PDF text
    ASSERT_EQ(wizard_->opened.size(), 1u);
    EXPECT_EQ(wizard_->opened[0].file.parent_path(), Temp());
    EXPECT_TRUE(fs::exists(wizard_->opened[0].file));
    EXPECT_EQ(fs::file_size(wizard_->opened[0].file), 0u);
    ExpectWizardAsBefore();
}

TEST_F(ReleaseHistory, MissingTempFolderIsReportedAndNotCreated) {
    fs::remove_all(Temp());
    BoxAnswerer user(*wizard_->window);
    ClickVersion(0);
    ASSERT_EQ(user.boxes.size(), 1u);
    const SeenBox& box = user.boxes[0];
    EXPECT_EQ(box.text, "Brak folderu plików tymczasowych!");
    EXPECT_EQ(box.caption, "");
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_TRUE(box.ownedByTheWizard);
    EXPECT_EQ(box.modality, Qt::ApplicationModal);
    EXPECT_TRUE(box.waitWindowUp);  // the box comes first, then the wait window goes
    EXPECT_FALSE(fs::exists(Temp()));
    EXPECT_TRUE(wizard_->opened.empty());
    EXPECT_EQ(HistoryCalls(*served_.server).size(), 1u);  // the document was asked for all the same
    ExpectWizardAsBefore();
}

TEST_F(ReleaseHistory, AProductTheServiceDoesNotKnowShowsItsRefusal) {
    BoxAnswerer user(*wizard_->window);
    wizard_->window->ClickAnchor("Belmora_Nieznany%L1%");
    ASSERT_EQ(user.boxes.size(), 1u);
    EXPECT_EQ(user.boxes[0].text, "Brak historii zmian produktu Belmora_Nieznany%L1%.");
    EXPECT_TRUE(wizard_->opened.empty());
    EXPECT_TRUE(fs::is_empty(Temp()));
    ExpectWizardAsBefore();
}

// Answers that bring no document, each from a server told to give it; the window needs no worker for them, as the
// installation folder is only looked at once a document has come.
TEST(ReleaseHistoryFailures, EachEndsInTheErrorBoxWithItsText) {
    struct Case {
        const char* name;
        std::string service;   // keys of [Service]
        std::string expected;  // the box's text
        bool exact;            // or only a part of it (a fault's text comes with its code)
    };
    const Case cases[] = {
        {"refused", "Success=false\nResultMSG=Usługa chwilowo niedostępna.", "Usługa chwilowo niedostępna.", true},
        {"refused without a message", "Success=false", "", true},
        {"no result object", "NoResult=true", kReleaseHistoryFailedMessage, true},
        {"SOAP fault", "Fault=Błąd wewnętrzny serwera", "Błąd wewnętrzny serwera", false},
    };
    for (const Case& c : cases) {
        ServedInstallation served(Description(c.service), Packages());
        Wizard wizard(served, false);
        wizard.window->show();
        BoxAnswerer user(*wizard.window);
        wizard.window->ClickAnchor(kKorvenaSygn);
        ASSERT_EQ(user.boxes.size(), 1u) << c.name;
        if (c.exact) {
            EXPECT_EQ(user.boxes[0].text, c.expected) << c.name;
        } else {
            EXPECT_NE(user.boxes[0].text.find(c.expected), std::string::npos) << c.name << ": " << user.boxes[0].text;
        }
        EXPECT_EQ(user.boxes[0].caption, "") << c.name;
        EXPECT_EQ(user.boxes[0].icon, QMessageBox::Critical) << c.name;
        EXPECT_TRUE(wizard.opened.empty()) << c.name;
        EXPECT_EQ(wizard.window->WaitWindow(), nullptr) << c.name;
        EXPECT_TRUE(wizard.window->CloseItemEnabled()) << c.name;
        EXPECT_EQ(HistoryCalls(*served.server).size(), 1u) << c.name;
    }
}

TEST(ReleaseHistoryFailures, AnUnreachableServiceShowsTheTransportsText) {
    ServedInstallation served(Description(), Packages());
    // The service moved to a port nobody listens on: the server's own, once it is gone.
    const std::string endpoint = served.server->Endpoint();
    served.server.reset();
    served.sample.Hklm().SetString(kImplementationSettingsKey, "ServiceUrl", endpoint);
    served.settings = served.sample.Store();
    Wizard wizard(served, false);
    wizard.window->show();
    BoxAnswerer user(*wizard.window);
    wizard.window->ClickAnchor(kKorvenaSygn);
    ASSERT_EQ(user.boxes.size(), 1u);
    EXPECT_FALSE(user.boxes[0].text.empty());
    EXPECT_NE(user.boxes[0].text, kReleaseHistoryFailedMessage);
    EXPECT_TRUE(wizard.opened.empty());
    EXPECT_EQ(wizard.window->WaitWindow(), nullptr);
}

}  // namespace
}  // namespace revanto
