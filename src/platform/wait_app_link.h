#pragma once
// The link to the wait application, the companion program that shows the updater's progress while Korvena waits
// for an installation to finish. It listens on a Unix-domain socket "KvUpdateWaitApp.ddeUpdateWaitApp" in the user's
// runtime folder (see UserRuntimeDir), which is used only when it passes the check of RuntimeFolder; the socket is
// bound and reached through the checked folder's descriptor, and each end makes sure the other runs as the same
// user (SO_PEERCRED). The socket is of the SOCK_SEQPACKET kind: one message is one request, so the server never has
// to guess where a request ends. Requests, each line followed by CR LF:
//   "Info" CR LF <status text> CR LF      show the status text
//   "Close" CR LF                         the updater has finished; the wait application ends
// The updater only sends; it never waits for an answer.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace revanto {

inline constexpr const char* kWaitAppSocketName = "KvUpdateWaitApp.ddeUpdateWaitApp";
// The companion's file name beside the updater.
inline constexpr const char* kWaitAppProgramName = "KvUpdateWaitApp";

// The request texts as they go over the socket.
std::string WaitAppInfoRequest(std::string_view text);
std::string WaitAppCloseRequest();

// A request as the wait application reads it.
struct WaitAppRequest {
    enum class Kind { Info, Close } kind;
    std::string text;  // the status text of an Info request
};
// Whether the other end of a connected Unix-domain socket runs as this process's effective user.
bool PeerIsThisUser(int socket);

// Parses one message; std::nullopt for anything that is not one of the two requests.
std::optional<WaitAppRequest> ParseWaitAppRequest(std::string_view message);

class WaitAppLink {
public:
    // `companion` is the wait application to start when nobody answers (empty: never start one).
    WaitAppLink(std::filesystem::path runtimeDir, std::filesystem::path companion);
    ~WaitAppLink();
    WaitAppLink(const WaitAppLink&) = delete;
    WaitAppLink& operator=(const WaitAppLink&) = delete;

    // Tries the socket in the runtime folder, when that folder exists and passes RuntimeFolder's check (it is never
    // created here) and the listener runs as this user. If nobody answers and a companion is named (an absolute
    // path), starts it detached (minimised) and, when that start succeeded, tries again for up to `patience`,
    // since the companion needs a moment before it listens. Returns whether the link is up. Without a link every
    // later request is skipped.
    bool Connect(std::chrono::milliseconds patience = std::chrono::milliseconds(2000));
    bool Connected() const { return fd_ >= 0; }

    // Send a request when connected, without waiting: a request the socket cannot take at once is dropped, and a
    // link whose other end has gone is closed.
    void SendInfo(std::string_view text);
    void SendClose();
    void Disconnect();

    // The socket's name, for messages; the socket itself is reached through the checked folder.
    std::filesystem::path SocketPath() const { return runtimeDir_ / kWaitAppSocketName; }

private:
    bool TryConnect();
    void Send(const std::string& request);

    const std::filesystem::path runtimeDir_;
    const std::filesystem::path companion_;
    int fd_ = -1;
};

}  // namespace revanto
