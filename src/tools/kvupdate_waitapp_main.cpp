// KvUpdateWaitApp: the companion wait application. It listens on the wait-application socket in the user's runtime
// folder (used only when it passes the check of RuntimeFolder, and reached through its descriptor), takes requests
// only from processes of its own user, shows the latest status text the updater sends ("Info") and ends when the
// updater says "Close".
// Started with --minimized it starts minimised, as the updater starts it.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/single_instance.h"
#include "platform/wait_app_link.h"

namespace {

using namespace revanto;

// Listens on the socket in the checked runtime folder, reached through the folder's descriptor.
int Listen(const RuntimeFolder& folder) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder.Reach(kWaitAppSocketName);
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A socket that still answers belongs to a wait application already running: leave it to that one.
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        const bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (answered) {
            return -1;
        }
    }
    ::unlinkat(folder.Fd(), kWaitAppSocketName, 0);  // left behind by one that ended
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The same folder, and the same check, as the updater's: a folder another user controls is never listened in.
    const RuntimeFolder folder = RuntimeFolder::Open(UserRuntimeDir(), true);
    if (!folder.Usable()) {
        std::fprintf(stderr, "KvUpdateWaitApp: %s\n", folder.Problem().c_str());
        return 1;
    }
    const int listener = Listen(folder);
    if (listener < 0) {
        return 1;
    }

    QWidget window;
    window.setWindowTitle("KV - Revanto");
    auto* label = new QLabel(QString::fromUtf8("Proszę czekać..."), &window);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(label);
    window.resize(320, 80);

    QSocketNotifier accepting(listener, QSocketNotifier::Read);
    QObject::connect(&accepting, &QSocketNotifier::activated, [&] {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            return;
        }
        if (!PeerIsThisUser(client)) {
            ::close(client);  // only the updater of this user may tell us what to show, or to end
            return;
        }
        auto* reading = new QSocketNotifier(client, QSocketNotifier::Read, &app);
        QObject::connect(reading, &QSocketNotifier::activated, [&, client, reading] {
            char buffer[8192];
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    reading->setEnabled(false);
                    reading->deleteLater();
                    ::close(client);
                }
                return;
            }
            const auto request = ParseWaitAppRequest(std::string_view(buffer, static_cast<size_t>(n)));
            if (!request) {
                return;
            }
            if (request->kind == WaitAppRequest::Kind::Close) {
                app.quit();
            } else {
                label->setText(QString::fromStdString(request->text));
            }
        });
    });

    const bool minimized = argc > 1 && std::string(argv[1]) == "--minimized";
    if (minimized) {
        window.showMinimized();
    } else {
        window.show();
    }
    const int status = app.exec();
    ::close(listener);
    ::unlinkat(folder.Fd(), kWaitAppSocketName, 0);
    return status;
}
