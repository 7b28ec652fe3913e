// KvUpdate: the updater with its wizard window.
//
// Start-up, in this order: the single-instance guard; the application and its title; the main window (which
// starts the primary worker on the first turn of the event loop); the command line; the window shown unless the run
// is hidden ("silent=true", "waitapp=true"); the link to the wait application in a waitapp run; the event loop until
// the window has finally closed. The process always ends with exit code 0.
//
// Environment:
//   KVUPDATE_LOG_DIR         the folder of the daily log instead of the executable's own folder
//   KVUPDATE_RUNTIME_DIR     the folder of the single-instance lock and the wait-application socket (used only when
//                            it is a folder of this user that nobody else can write; see RuntimeFolder)
//   KVUPDATE_RESTART_ARGUMENTS  the restart argument string that runrevanto passes on (options as on the command
//                            line, after it); removed from the environment at once
//   KVUPDATE_HKLM, _HKCU     the settings files (platform/settings_store.h)
//   KVUPDATE_NO_MESSAGEBOX   "1": messages that would stop the process in a message box (the second copy, an error
//                            escaping an event handler) go to standard error instead, for scripts and tests

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "platform/settings_store.h"
#include "platform/single_instance.h"
#include "ui/main_window.h"

namespace {

using namespace revanto;

bool MessageBoxesOff() {
    const char* value = std::getenv("KVUPDATE_NO_MESSAGEBOX");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// An error message with no owner window and an empty caption.
void ShowError(const QString& text) {
    if (MessageBoxesOff()) {
        std::cerr << text.toStdString() << std::endl;
        return;
    }
    QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

// The application: an exception that escapes an event handler is shown as an error and the loop goes on, as the
// original's standard error display does; anything that is not an error object shows with an empty text.
class KvUpdateApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            ShowError(QString::fromUtf8(e.what()));
        } catch (...) {
            ShowError(QString());
        }
        return false;
    }
};

std::filesystem::path OwnExecutable() {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self;
}

// The settings store of the machine. A settings file that cannot be read leaves the store empty, so that the
// worker's first stage reports the missing installation settings on screen instead of the process ending unseen.
std::unique_ptr<SettingsStore> OpenMachineSettings() {
    try {
        return OpenSettingsStore();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return std::make_unique<FileSettingsStore>(SettingsHive(), SettingsHive());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, while this is the only thread: the restart string is taken out of the environment, so that
    // nothing this process starts inherits the RunKey it carries.
    const std::optional<std::string> restartArguments = TakeRestartArguments();

    const std::filesystem::path runtimeDir = UserRuntimeDir();
    SingleInstanceGuard guard(runtimeDir);
    if (guard.AnotherIsRunning() || guard.Refused()) {
        // Nothing else of the updater starts: no window, nothing logged. A runtime folder that another user
        // controls is refused rather than exchanged for a private one of another name, which the next copy and
        // runrevanto would not find: the guard would then guard nothing.
        std::unique_ptr<QApplication> app;
        if (!MessageBoxesOff()) {
            app = std::make_unique<QApplication>(argc, argv);
        }
        ShowError(QString::fromUtf8(guard.Refused() ? guard.Problem().c_str() : kAlreadyRunningMessage));
        return 0;
    }

    KvUpdateApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("KV - Revanto"));
    // The process ends when the main window has finally closed, not when the last visible window goes: a hidden
    // run has none from the start.
    QApplication::setQuitOnLastWindowClosed(false);

    const std::filesystem::path self = OwnExecutable();
    const char* logDir = std::getenv("KVUPDATE_LOG_DIR");
    const std::unique_ptr<SettingsStore> settings = OpenMachineSettings();

    TMainWindowSetup setup;
    setup.Settings = settings.get();
    setup.LogDir = logDir != nullptr && *logDir != '\0' ? std::filesystem::path(logDir) : self.parent_path();
    setup.UpdaterPath = self;
    setup.RuntimeDir = runtimeDir;
    TupdatefMain window(std::move(setup));
    window.OnFinallyClosed = [] { QCoreApplication::quit(); };

    std::vector<std::string> parameters;
    for (int i = 1; i < argc; ++i) {
        parameters.emplace_back(argv[i]);
    }
    const TCommandLine commandLine = ParseRunOptions(StartParameters(parameters, restartArguments));
    window.RunOptions = commandLine.Options;
    if (!commandLine.StartHidden) {
        window.show();
    }
    if (window.RunOptions.WaitApp) {
        window.OpenWaitAppLink();
    }

    try {
        QApplication::exec();
    } catch (const std::exception& e) {
        ShowError(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowError(QString());
    }
    return 0;
}
