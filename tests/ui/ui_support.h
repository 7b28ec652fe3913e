#pragma once
// What the wizard's tests share: one QApplication for the test program, waiting while the event loop turns, and a
// small Korvena installation for a real primary worker to find.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "env/installation.h"
#include "fixtures/sample_installation.h"
#include "platform/settings_store.h"
#include "ui/main_window.h"

namespace revanto::uitest {

// The application of the test program, made before the first test. It never quits by itself when a window closes:
// a quit would end every later nested event loop (message boxes) at once.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "uitest";
        static char* argv[] = {name, nullptr};
        if (QApplication::instance() == nullptr) {
            app_ = std::make_unique<QApplication>(argc, argv);
        }
        QApplication::setQuitOnLastWindowClosed(false);
    }
    // Inside the test run, while the platform is still there.
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

inline const bool kQtEnvironmentRegistered = (::testing::AddGlobalTestEnvironment(new QtEnvironment), true);

// Turns the event loop until `done` holds or `limit` has passed; returns whether it held.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// Turns the event loop for `duration`.
inline void Spin(std::chrono::milliseconds duration) {
    WaitFor([] { return false; }, duration);
}

inline std::filesystem::path OwnExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

// A scratch folder, removed at the end.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "revanto-ui-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline constexpr const char* kSupportPhone = "22 555 01 02";

// Korvena 3.1.0.27 with two modules, an SQLite default database "Firma", and the support telephone setting.
// With `databaseList` false there is no dbconfig.dat, so the worker's first stage fails.
inline void FillInstallation(fixtures::SampleInstallation& sample, bool databaseList = true) {
    sample.WriteKorvena("3.1.0.27");
    fixtures::ProgramVersion kadry;
    kadry.productName = "Kadry i płace";
    kadry.fileVersion = "3.1.0.12";
    kadry.sygnatura = "Belmora_Kadry";
    sample.AddModule("Kadry.bpl", kadry);
    fixtures::ProgramVersion magazyn;
    magazyn.productName = "Gospodarka magazynowa";
    magazyn.fileVersion = "3.0.4.2";
    magazyn.sygnatura = "Belmora_Magazyn";
    sample.AddModule("Magazyn.bpl", magazyn);
    if (databaseList) {
        sample.WriteDatabaseList({sample.SqliteDatabase("Firma", "firma.db")});
    }
    sample.Hklm().SetString(kImplementationSettingsKey, "SupportPhone", kSupportPhone);
}

}  // namespace revanto::uitest
