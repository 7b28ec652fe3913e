#pragma once
// What the tests of the notification and of the release history share: a Korvena installation whose settings
// point at a local update server over HTTPS (trusting the run's throw-away CA), the real catalogue stage for the
// worker's pass, and a few small tools for driving the windows.

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/primary_thread.h"
#include "catalogue/catalogue.h"
#include "fixtures/catalogue_document.h"
#include "fixtures/local_update_server.h"
#include "ui_support.h"

namespace revanto::uitest {

inline constexpr const char* kKorvenaSygn = "Belmora_Korvena%L1%";
inline constexpr const char* kKadrySygn = "Belmora_Kadry%L1%";
inline constexpr const char* kMagazynSygn = "Belmora_Magazyn";  // an old-style signature: no "%"

// Korvena 3.1.0.27 with the modules "Kadry i płace" 3.1.0.12 and "Gospodarka magazynowa" 3.0.4.2, all on connector
// version 3, an SQLite default database, and a local update server started from the description text given
// (the package files it names are made beside it, 2000 bytes each).
class ServedInstallation {
public:
    explicit ServedInstallation(const std::string& description,
                                const std::vector<std::string>& packages = {"korvena.kvu"}) {
        sample.WriteKorvena("3.1.0.27", "120", "3");
        AddModule("Kadry.bpl", "Kadry i płace", "3.1.0.12", kKadrySygn);
        AddModule("Magazyn.bpl", "Gospodarka magazynowa", "3.0.4.2", kMagazynSygn);
        sample.WriteDatabaseList({sample.SqliteDatabase("Firma", "firma.db")});

        for (const std::string& package : packages) {
            std::ofstream(ServerFolder() / package, std::ios::binary) << std::string(2000, 'K');
        }
        std::ofstream(ServerFolder() / "service.ini") << description;
        const std::filesystem::path ca = fixtures::SharedTestCa(KVTOOL_PATH);
        server = std::make_unique<testing::LocalUpdateServer>(
            testing::LocalUpdateServer::Options{.Kvtool = KVTOOL_PATH,
                                                .Description = ServerFolder() / "service.ini",
                                                .CertFolder = ca,
                                                .RecordFolder = ServerFolder() / "requests"});
        sample.Hklm().SetString(kImplementationSettingsKey, "ServiceUrl", server->Endpoint());
        sample.Hklm().SetString(kImplementationSettingsKey, "CaFile", (ca / "ca.pem").string());
        settings = sample.Store();
    }

    void AddModule(const char* file, const char* name, const char* version, const char* sygnatura) {
        fixtures::ProgramVersion module;
        module.productName = name;
        module.fileVersion = version;
        module.sygnatura = sygnatura;
        module.wersjaLacznika = "3";
        sample.AddModule(file, module);
    }

    // Where the server's description, packages and documents lie.
    std::filesystem::path ServerFolder() const { return sample.Root(); }

    // The pass's catalogue stage: the real one.
    std::function<void(TPrimaryThread&)> CatalogueStage() {
        return [this](TPrimaryThread& worker) {
            CatalogueContext context{.Installation = worker.Installation(),
                                     .Options = CatalogueOptionsOf(worker.Options()),
                                     .Settings = worker.Settings(),
                                     .Log = worker.Log(),
                                     .Screen = worker.GetBridge(),
                                     .Download = download};
            ObtainCatalogue(context);
        };
    }

    fixtures::SampleInstallation sample;
    std::unique_ptr<testing::LocalUpdateServer> server;
    std::unique_ptr<SettingsStore> settings;
    TDownloadServer download;
};

// Counts how often a widget is shown.
class ShowCounter : public QObject {
public:
    explicit ShowCounter(QWidget* widget) { widget->installEventFilter(this); }
    int shows = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            ++shows;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Counts the wait windows shown anywhere in the application.
class WaitWindowShows : public QObject {
public:
    WaitWindowShows() { QCoreApplication::instance()->installEventFilter(this); }
    ~WaitWindowShows() override { QCoreApplication::instance()->removeEventFilter(this); }
    int shows = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->objectName() == "updatefWait") {
            ++shows;
        }
        return QObject::eventFilter(watched, event);
    }
};

// A left click (press and release) at a point of the widget.
inline void Click(QWidget& widget, QPoint at) {
    const QPointF local(at);
    QMouseEvent press(QEvent::MouseButtonPress, local, widget.mapToGlobal(local), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, widget.mapToGlobal(local), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &release);
}

// The whole text of a file.
inline std::string FileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace revanto::uitest
