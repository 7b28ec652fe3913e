// Window titles as the window system has them: the wizard, its message boxes (with a caption and with an empty
// one), the wait window and the notification on a private X server (Xvfb), read back with xprop; and the real
// KvUpdate, whose window class carries the application's title as its desktop file does. The test program's Qt
// runs on that server (xcb), started before its QApplication is made. Without Xvfb or xprop the tests are skipped,
// except where CI is set: install-deps installs both (xvfb, x11-utils), so CI must run them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/message_box.h"
#include "kvupdate_process.h"
#include "ui/popup_window.h"
#include "ui/wait_window.h"
#include "ui_support.h"

extern char** environ;

namespace revanto {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// An X server of the test program's own, started before main (so before the test program's QApplication), with
// DISPLAY and QT_QPA_PLATFORM pointing Qt at it. Stopped when the program ends.
class PrivateXServer {
public:
    PrivateXServer() {
        const std::optional<fs::path> xvfb = FindProgram("Xvfb");
        if (!xvfb || !FindProgram("xprop") || !FindProgram("xwininfo")) {
            problem_ = "Xvfb, xprop or xwininfo is not installed (Debian: xvfb, x11-utils)";
            return;
        }
        // Xvfb writes its display number to the pipe once it accepts connections.
        int ready[2];
        if (::pipe(ready) != 0) {
            problem_ = "no pipe";
            return;
        }
        const std::string fd = std::to_string(ready[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "1280x1024x24"};
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&pid_, xvfb->c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        std::string number;
        pollfd wait{ready[0], POLLIN, 0};
        char c = 0;
        while (spawned == 0 && ::poll(&wait, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(ready[0]);
        if (spawned != 0 || number.empty()) {
            problem_ = "Xvfb did not start";
            return;
        }
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }
    ~PrivateXServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool Running() const { return !display_.empty(); }
    const std::string& Problem() const { return problem_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string problem_;
};

const PrivateXServer& XServer() {
    static PrivateXServer server;
    return server;
}
[[maybe_unused]] const bool kXServerStarted = (XServer(), true);

#define REVANTO_NEEDS_X_SERVER()                                                                      \
    do {                                                                                              \
        if (!XServer().Running()) {                                                                   \
            if (std::getenv("CI") != nullptr) {                                                       \
                FAIL() << XServer().Problem() << "; CI must run this test (scripts/install-deps)";    \
            }                                                                                         \
            GTEST_SKIP() << XServer().Problem();                                                      \
        }                                                                                             \
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));                            \
    } while (false)

// What a command prints on its standard output.
std::string Output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
            out.append(buffer.data(), n);
        }
        ::pclose(pipe);
    }
    return out;
}

// A property of a window as xprop prints its value ("\"text\"", "\"a\", \"b\""); nothing when the window has none.
std::optional<std::string> Property(unsigned long window, const std::string& name) {
    std::string line = Output("LC_ALL=C.UTF-8 xprop -notype -id " + std::to_string(window) + " " + name);
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    const std::string prefix = name + " = ";
    if (!line.starts_with(prefix)) {
        return std::nullopt;  // "<name>:  not found."
    }
    return line.substr(prefix.size());
}

struct Names {
    std::optional<std::string> NetWmName;
    std::optional<std::string> WmName;
};

Names NamesOf(const QWidget& window) {
    const unsigned long id = window.winId();
    return Names{Property(id, "_NET_WM_NAME"), Property(id, "WM_NAME")};
}

// The caption as xprop prints it: in quotes, and the empty text as nothing at all (a missing name is nullopt).
std::string Printed(const std::string& caption) {
    return caption.empty() ? std::string() : "\"" + caption + "\"";
}

TEST(WindowTitles, EveryWindowShowsExactlyItsOwnCaption) {
    REVANTO_NEEDS_X_SERVER();
    uitest::TempFolder logs;
    const std::unique_ptr<SettingsStore> settings = std::make_unique<FileSettingsStore>(SettingsHive(), SettingsHive());
    TMainWindowSetup setup;
    setup.Settings = settings.get();
    setup.LogDir = logs.Path();
    setup.UpdaterPath = uitest::OwnExecutable();
    setup.RuntimeDir = logs.Path();
    setup.StartWorker = false;
    TupdatefMain window(std::move(setup));
    window.show();
    ASSERT_TRUE(uitest::WaitFor([&] { return window.isVisible(); }));

    // The wizard: its caption and nothing appended.
    Names main = NamesOf(window);
    EXPECT_EQ(main.NetWmName, Printed(TupdatefMain::kCaption));
    EXPECT_EQ(main.WmName, Printed(TupdatefMain::kCaption));

    // The wait window and the notification have no caption text: their names are empty, not the application's.
    window.ShowWait("Trwa instalacja...", 0);
    ASSERT_NE(window.WaitWindow(), nullptr);
    ASSERT_TRUE(uitest::WaitFor([&] { return window.WaitWindow()->isVisible(); }));
    Names wait = NamesOf(*window.WaitWindow());
    EXPECT_EQ(wait.NetWmName, Printed(""));
    EXPECT_EQ(wait.WmName, Printed(""));
    window.CloseWait();
    window.Popup()->show();
    ASSERT_TRUE(uitest::WaitFor([&] { return window.Popup()->isVisible(); }));
    Names popup = NamesOf(*window.Popup());
    EXPECT_EQ(popup.NetWmName, Printed(""));
    EXPECT_EQ(popup.WmName, Printed(""));
    window.Popup()->hide();

    // Message boxes, each read while it is up, then answered.
    const std::pair<std::string, int> boxes[] = {
        {"Stop", 8208},                  // the request to close Korvena
        {"Uwaga!", 8244},                // the confirmation before a database is updated
        {"", 8256},                      // the restart message: an empty caption
        {"", mb::kIconError | mb::kTaskModal},  // a failure shown by the window itself
    };
    for (const auto& [caption, flags] : boxes) {
        SCOPED_TRACE("caption \"" + caption + "\"");
        std::optional<Names> seen;
        QTimer user;
        QObject::connect(&user, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible()) {
                return;
            }
            seen = NamesOf(*box);
            box->defaultButton()->click();
        });
        user.start(50);
        window.ShowMessageBox("Treść komunikatu.", caption, flags);
        user.stop();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->NetWmName, Printed(caption));
        EXPECT_EQ(seen->WmName, Printed(caption));
    }

    // A caption that changes is followed.
    window.setWindowTitle(QStringLiteral("Inny tytuł"));
    EXPECT_EQ(NamesOf(window).NetWmName, Printed("Inny tytuł"));
    window.setWindowTitle(QString());
    EXPECT_EQ(NamesOf(window).NetWmName, Printed(""));
}

// The desktop file's key, read from its text.
std::string DesktopKey(const std::string& text, const std::string& key) {
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key + "=")) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

// The real KvUpdate: its window's title is the caption alone, and the application's title reaches the task bar as
// the window class, which the desktop file names as its StartupWMClass, under its own Name.
TEST(WindowTitles, KvUpdateNamesTheApplicationByItsWindowClassAndDesktopFile) {
    REVANTO_NEEDS_X_SERVER();
    fixtures::SampleInstallation sample;
    uitest::FillInstallation(sample, /*databaseList=*/false);  // the error report keeps the window open
    sample.SaveRegistry();
    uitest::TempFolder runtime, logs;
    QProcessEnvironment environment = uitest::KvUpdateEnvironment(sample, {runtime.Path(), logs.Path()});
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess run;
    run.setProcessEnvironment(environment);
    run.start(QStringLiteral(KVUPDATE_PATH), {});
    ASSERT_TRUE(run.waitForStarted(10000));

    // The top-level windows of the server, as "0x... \"name\": (\"instance\" \"class\")".
    std::optional<unsigned long> wizard;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!wizard && std::chrono::steady_clock::now() < end) {
        std::stringstream tree(Output("LC_ALL=C.UTF-8 xwininfo -root -children"));
        for (std::string line; std::getline(tree, line);) {
            if (line.find("\"Korvena - Revanto\"") != std::string::npos) {
                wizard = std::stoul(line.substr(line.find("0x")), nullptr, 16);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(wizard.has_value()) << Output("xwininfo -root -children");
    const std::optional<std::string> name = Property(*wizard, "_NET_WM_NAME");
    const std::optional<std::string> windowClass = Property(*wizard, "WM_CLASS");
    run.kill();
    run.waitForFinished(10000);

    EXPECT_EQ(name, Printed("Korvena - Revanto"));
    EXPECT_EQ(windowClass, "\"KvUpdate\", \"KV - Revanto\"");

    std::ifstream file(fs::path(TEST_SOURCE_DIR).parent_path() / "src" / "ui" / "kvupdate.desktop");
    std::stringstream desktop;
    desktop << file.rdbuf();
    EXPECT_EQ(DesktopKey(desktop.str(), "Name"), "KV - Revanto");
    EXPECT_EQ(DesktopKey(desktop.str(), "StartupWMClass"), "KV - Revanto");
    EXPECT_EQ(DesktopKey(desktop.str(), "Exec"), "KvUpdate");
}

}  // namespace
}  // namespace revanto
