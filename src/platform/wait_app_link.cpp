/*
 * Sends status and close requests from the updater to a companion wait application over a
 * Unix-domain SOCK_SEQPACKET socket in the checked runtime folder. Connect tries the socket and,
 * when nobody listens, starts the companion and polls TryConnect until a deadline. SendInfo and
 * SendClose frame a request and pass it to Send, which never blocks. The descriptor fd_ is the
 * only state: -1 means no link, and then every send is skipped.
 */
#include "platform/wait_app_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/shell_open.h"
#include "platform/single_instance.h"

namespace revanto {

std::string WaitAppInfoRequest(std::string_view text) {
    return "Info\r\n" + std::string(text) + "\r\n";
}

std::string WaitAppCloseRequest() {
    return "Close\r\n";
}

bool PeerIsThisUser(int socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // The size check refuses a short reply. The uid test refuses a listener run by another user
    // even though connect succeeded.
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == ::geteuid();
}

std::optional<WaitAppRequest> ParseWaitAppRequest(std::string_view message) {
    if (message == "Close\r\n") {
        return WaitAppRequest{WaitAppRequest::Kind::Close, {}};
    }
    static constexpr std::string_view kInfo = "Info\r\n";
    if (message.starts_with(kInfo) && message.ends_with("\r\n")) {
        // For "Info\r\nReady\r\n" (13 bytes) the text is substr(6, 13-6-2=5), "Ready". A bare
        // "Info\r\n" passes both checks because the two endings overlap; the count then wraps, but
        // substr clamps it, so the text is empty.
        const std::string_view text = message.substr(kInfo.size(), message.size() - kInfo.size() - 2);
        return WaitAppRequest{WaitAppRequest::Kind::Info, std::string(text)};
    }
    return std::nullopt;
}

WaitAppLink::WaitAppLink(std::filesystem::path runtimeDir, std::filesystem::path companion)
    : runtimeDir_(std::move(runtimeDir)), companion_(std::move(companion)) {}

WaitAppLink::~WaitAppLink() {
    Disconnect();
}

bool WaitAppLink::TryConnect() {
    // Only a folder that passes the runtime folder's check is used, and the socket is reached through the checked
    // folder's descriptor: a folder of another user, or a link in its place, never leads to somebody's listener.
    const RuntimeFolder folder = RuntimeFolder::Open(runtimeDir_, false);
    if (!folder.Usable()) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder.Reach(kWaitAppSocketName);
    // The path needs room for the terminating NUL copied below, so a path exactly as long as
    // sun_path is refused rather than cut short.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || !PeerIsThisUser(fd)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool WaitAppLink::Connect(std::chrono::milliseconds patience) {
    // Drops any earlier link first, so reconnecting never leaks a descriptor.
    Disconnect();
    if (TryConnect()) {
        return true;
    }
    if (companion_.empty() || !StartProgram(companion_, {"--minimized"})) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (TryConnect()) {
            return true;
        }
        // The deadline is checked only after a try, so at least one attempt follows the start even
        // with zero patience.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void WaitAppLink::Send(const std::string& request) {
    if (fd_ < 0) {
        return;
    }
    // With EAGAIN or EINTR the request is lost but the link stays; any other error closes it.
    // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
    if (::send(fd_, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK && errno != EINTR) {
        Disconnect();  // the other end has gone
    }
}

void WaitAppLink::SendInfo(std::string_view text) {
    Send(WaitAppInfoRequest(text));
}

void WaitAppLink::SendClose() {
    Send(WaitAppCloseRequest());
}

void WaitAppLink::Disconnect() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace revanto
