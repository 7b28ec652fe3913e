// KvUpdate: the updater with its wizard window.
//
// Start-up, in this order: the single-instance guard; the application (its title, as the task bar's name of the
// application, is the window class and the desktop file kvupdate.desktop); the main window (which starts the
// primary worker on the first turn of the event loop); the command line; the window shown unless the run is hidden
// ("silent=true", "waitapp=true"); the link to the wait application in a waitapp run; the event loop until the
// window has finally closed. The process always ends with exit code 0.
//
// Without a display (no X or Wayland server to reach: started by a timer, by a service, over a terminal without
// one) nothing of the run starts: a hidden run writes one line to the daily log saying so, an interactive run says
// in one line on standard error that "kvtool update" updates without a screen; both end with exit code 0.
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
#include <QtGlobal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_options.h"
#include "app/update_log.h"
#include "platform/settings_store.h"
#include "platform/single_instance.h"
#include "ui/main_window.h"
#include "ui/window_caption.h"

namespace {

using namespace revanto;

bool MessageBoxesOff() {
    const char* value = std::getenv("KVUPDATE_NO_MESSAGEBOX");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// The application's title: the name under which the task bar shows the application (the window class, and the Name
// of kvupdate.desktop, whose StartupWMClass is this class). Never a display name, which Qt would append to the
// caption of every window.
constexpr const char* kApplicationTitle = "KV - Revanto";
constexpr const char* kDesktopFileName = "kvupdate";

// An error message with no owner window and an empty caption.
void ShowError(const QString& text) {
    if (MessageBoxesOff()) {
        std::cerr << text.toStdString() << std::endl;
        return;
    }
    QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok);
    SetExactCaption(box, QString());
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

// ---------------------------------------------------------------------------------------------------------------
// Making the application without a screen
//
// Qt starts its platform (the connection to the X or Wayland server) while the application is constructed. When none
// can start, it says why in warnings of its "qt.qpa" categories and then ends the process with abort() (exit status
// 134), before anything of the updater could log or show a thing. While the application is made, Qt's messages pass
// through here: the platform's warnings are held back, the first of them being the reason, and the fatal message
// ends the process the updater's way instead: the caller's NoScreen with the reason, then exit status 0.

struct ApplicationStart {
    std::function<void(const std::string& reason)> NoScreen;  // must not return
    QtMessageHandler Previous = nullptr;
    std::string Reason;
    // A held-back message, with copies of its context's texts (the plugin that wrote it may be unloaded).
    struct Held {
        QtMsgType Type;
        std::string Category, File, Function;
        int Line;
        QString Text;
    };
    std::vector<Held> HeldBack;
};
ApplicationStart* applicationStart = nullptr;  // set only while an application is made

void ApplicationStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    ApplicationStart& start = *applicationStart;
    if (type == QtFatalMsg) {
        start.NoScreen(start.Reason.empty() ? text.section(u'\n', 0, 0).trimmed().toStdString() : start.Reason);
        std::_Exit(0);
    }
    const char* category = context.category != nullptr ? context.category : "";
    if (!std::string_view(category).starts_with("qt.qpa")) {
        start.Previous(type, context, text);
        return;
    }
    if (start.Reason.empty()) {
        start.Reason = text.trimmed().toStdString();
    }
    start.HeldBack.push_back({type, category, context.file != nullptr ? context.file : "",
                              context.function != nullptr ? context.function : "", context.line, text});
}

// Makes the application; when no platform can start, calls `noScreen` with Qt's reason and ends the process with
// exit status 0. A platform that started after all (another one of a list in QT_QPA_PLATFORM) gets its held-back
// warnings written as usual.
template <typename Application>
std::unique_ptr<Application> MakeApplication(int& argc, char** argv,
                                             std::function<void(const std::string& reason)> noScreen) {
    ApplicationStart start{.NoScreen = std::move(noScreen)};
    applicationStart = &start;
    start.Previous = qInstallMessageHandler(ApplicationStartMessage);
    auto app = std::make_unique<Application>(argc, argv);
    qInstallMessageHandler(start.Previous);
    applicationStart = nullptr;
    for (const ApplicationStart::Held& held : start.HeldBack) {
        const QMessageLogContext context(held.File.c_str(), held.Line, held.Function.c_str(), held.Category.c_str());
        start.Previous(held.Type, context, held.Text);
    }
    return app;
}

// What a run without a screen says: a hidden run one line in the daily log, an interactive one a line on standard
// error (the run's own log is not begun).
void ReportNoScreen(bool hidden, const std::filesystem::path& logDir, const std::string& reason) {
    if (hidden) {
        TUpdateLog::WriteOneLine(logDir, "! Nie uruchomiono uaktualnienia: brak ekranu (" + reason + ")");
    } else {
        std::cerr << "KvUpdate: brak ekranu (" << reason
                  << "); aby uaktualnić bez ekranu, użyj polecenia \"kvtool update\"." << std::endl;
    }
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

TCommandLine ParseCommandLine(int argc, char** argv, const std::optional<std::string>& restartArguments) {
    std::vector<std::string> parameters;
    for (int i = 1; i < argc; ++i) {
        parameters.emplace_back(argv[i]);
    }
    return ParseRunOptions(StartParameters(parameters, restartArguments));
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, while this is the only thread: the restart string is taken out of the environment, so that
    // nothing this process starts inherits the RunKey it carries.
    const std::optional<std::string> restartArguments = TakeRestartArguments();

    const std::filesystem::path self = OwnExecutable();
    const char* logDir = std::getenv("KVUPDATE_LOG_DIR");
    const std::filesystem::path logFolder =
        logDir != nullptr && *logDir != '\0' ? std::filesystem::path(logDir) : self.parent_path();
    // Whether the run is hidden is known from the command line alone; the options themselves are taken below, once
    // the window exists and Qt has had its own command-line options.
    const bool hidden = ParseCommandLine(argc, argv, restartArguments).StartHidden;

    const std::filesystem::path runtimeDir = UserRuntimeDir();
    SingleInstanceGuard guard(runtimeDir);
    if (guard.AnotherIsRunning() || guard.Refused()) {
        // Nothing else of the updater starts: no window, nothing logged. A runtime folder that another user
        // controls is refused rather than exchanged for a private one of another name, which the next copy and
        // runrevanto would not find: the guard would then guard nothing.
        const QString message =
            QString::fromUtf8(guard.Refused() ? guard.Problem().c_str() : kAlreadyRunningMessage);
        std::unique_ptr<QApplication> app;
        if (!MessageBoxesOff()) {
            app = MakeApplication<QApplication>(argc, argv, [&](const std::string&) {
                std::cerr << message.toStdString() << std::endl;
            });
        }
        ShowError(message);
        return 0;
    }

    const std::unique_ptr<KvUpdateApplication> app = MakeApplication<KvUpdateApplication>(
        argc, argv, [&](const std::string& reason) { ReportNoScreen(hidden, logFolder, reason); });
    QCoreApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    QGuiApplication::setDesktopFileName(QString::fromUtf8(kDesktopFileName));
    // The process ends when the main window has finally closed, not when the last visible window goes: a hidden
    // run has none from the start.
    QApplication::setQuitOnLastWindowClosed(false);

    // A settings file that cannot be read is an error of the worker's first stage, reported on screen (or, in a
    // hidden run, in the log) with the file and line, never read as an empty registry.
    const std::unique_ptr<SettingsStore> settings = OpenSettingsStore(UnreadableSettings::FailEachRead);

    TMainWindowSetup setup;
    setup.Settings = settings.get();
    setup.LogDir = logFolder;
    setup.UpdaterPath = self;
    setup.RuntimeDir = runtimeDir;
    TupdatefMain window(std::move(setup));
    window.OnFinallyClosed = [] { QCoreApplication::quit(); };

    const TCommandLine commandLine = ParseCommandLine(argc, argv, restartArguments);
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
