/*
 * Exercises WaitAppLink, the client that sends Info and Close requests over the socket named
 * kWaitAppSocketName inside a runtime folder, together with the request parser. Each link is built
 * from a folder and an optional companion program path. Connect must succeed before SendInfo or
 * SendClose reach anything; on an unconnected link those calls are still made and simply have
 * nothing to talk to. When nobody listens, Connect starts the companion with --minimized. The
 * SquattedWaitAppSocket tests have another local user own the runtime folder, or a symlink in its
 * place, and check that neither the link nor the wait application uses it.
 */
#include "platform/wait_app_link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/fake_wait_app.h"
#include "fixtures/kvtool_run.h"
#include "fixtures/local_update_server.h"
#include "fixtures/other_user.h"
#include "platform/single_instance.h"

namespace revanto {
namespace {

using Server = fixtures::FakeWaitApp;

// Each test gets its own scratch folder dir_, which serves as the runtime folder holding the
// socket.
class WaitAppLinkTest : public testing::ScratchFolder {};

TEST_F(WaitAppLinkTest, SendsInfoAndCloseWithCrLf) {
    // The server listens before Connect, because with an empty companion path Connect can only
    // find an existing listener.
    Server server(dir_ / kWaitAppSocketName);
    WaitAppLink link(dir_, {});
    ASSERT_TRUE(link.Connect());
    EXPECT_TRUE(link.Connected());
    server.Accept();
    // Each request is a keyword line followed by a text line, both ending in CRLF, as the expected
    // strings below show.
    link.SendInfo("Proszę czekać. Sprawdzanie konfiguracji...");
    link.SendInfo("Zakończono");
    link.SendClose();
    // One message per request, in order.
    EXPECT_EQ(server.Receive(), "Info\r\nProszę czekać. Sprawdzanie konfiguracji...\r\n");
    EXPECT_EQ(server.Receive(), "Info\r\nZakończono\r\n");
    EXPECT_EQ(server.Receive(), "Close\r\n");
    // After Disconnect the server's next Receive returns an empty string, marking the end of the
    // connection.
    link.Disconnect();
    EXPECT_FALSE(link.Connected());
    EXPECT_EQ(server.Receive(), "");
}

TEST_F(WaitAppLinkTest, NobodyListeningAndNoCompanionMeansNoLink) {
    WaitAppLink link(dir_, {});
    // A 100 ms patience keeps the test fast; with no companion there is nothing to start, so
    // Connect fails.
    EXPECT_FALSE(link.Connect(std::chrono::milliseconds(100)));
    EXPECT_FALSE(link.Connected());
    // Sends on a link that never connected must still be callable; nothing beyond that is checked.
    link.SendInfo("nothing happens");
    link.SendClose();
}

TEST_F(WaitAppLinkTest, CompanionThatCannotStartMeansNoLink) {
    // The companion path names a file that does not exist in the scratch folder.
    WaitAppLink link(dir_, dir_ / "KvUpdateWaitApp");  // no such program
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.Connect());
    // A failed start is known at once; the connection is not retried for the whole patience.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(WaitAppLinkTest, CompanionStartedWhenNobodyAnswers) {
    // A stand-in companion: a program that starts and does nothing, so nobody ever listens.
    const std::filesystem::path marker = dir_ / "started";
    const std::filesystem::path companion = dir_ / "companion.sh";
    // The script writes its command-line arguments to the marker file, so the test learns both
    // that it ran and how it was invoked.
    std::ofstream(companion) << "#!/bin/sh\necho \"$@\" > '" << marker.string() << "'\n";
    // owner_all gives the execute bit; without it the start would fail at once instead of the
    // script running.
    std::filesystem::permissions(companion, std::filesystem::perms::owner_all);
    WaitAppLink link(dir_, companion);
    // Connect still fails because the script never listens on the socket.
    EXPECT_FALSE(link.Connect(std::chrono::milliseconds(300)));
    // The companion runs on its own, so the marker is polled for up to 100 × 20 ms = 2 s before it
    // is read.
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(marker);
    std::string arguments;
    std::getline(in, arguments);
    // The companion must receive exactly one argument, --minimized.
    EXPECT_EQ(arguments, "--minimized");
}

TEST_F(WaitAppLinkTest, LinkClosesWhenTheServerHasGone) {
    auto server = std::make_unique<Server>(dir_ / kWaitAppSocketName);
    WaitAppLink link(dir_, {});
    ASSERT_TRUE(link.Connect());
    server->Accept();
    // Destroying the server closes its end of the connection.
    server.reset();
    // The closed peer is noticed only when a send is attempted, after which the link reports
    // itself not connected.
    link.SendInfo("to nobody");
    EXPECT_FALSE(link.Connected());
}

// --- another local user, uid 65534, listens where the wait application should ---

// In a folder like /tmp (mode 1777), the other user makes the runtime folder first and listens on the
// wait-application socket in it.
class SquattedWaitAppSocket : public testing::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        // Mode 01777 lets any user create entries in dir_ while the sticky bit keeps users from
        // removing each other's, as in /tmp.
        ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    }

    // Starts the other user's listener: it makes `folder` (mode 0777), listens on the socket in it, says when it
    // is ready, and then waits `watch` for a connection. The child ends with 0 when nobody connected, 1 when
    // somebody did (or anything failed).
    pid_t StartListener(const std::filesystem::path& folder, std::chrono::milliseconds watch,
                        const std::filesystem::path& linkToFolder = {}) {
        // The pipe lets the parent block until the listener is bound and listening, so Connect in
        // the test cannot run before the listener exists.
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const std::string dir = folder.string();
        const std::string link = linkToFolder.string();
        const std::string socketPath = (folder / kWaitAppSocketName).string();
        // The lambda runs as the other user; returning true makes the child end with 0 and
        // returning false with 1.
        const pid_t child = testing::StartAsOtherUser([&] {
            ::close(ready[0]);
            // chmod follows mkdir because the umask may have cleared bits of the requested 0777.
            if (::mkdir(dir.c_str(), 0777) != 0 || ::chmod(dir.c_str(), 0777) != 0) {
                return false;
            }
            // With linkToFolder set, that path becomes a symlink to the other user's folder.
            if (!link.empty() && ::symlink(dir.c_str(), link.c_str()) != 0) {
                return false;
            }
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Copying at most sizeof sun_path - 1 bytes leaves the final byte zero from the
            // value-initialized address, so the path stays terminated.
            std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
            const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            // The socket is made 0777 so permissions on the socket itself never block the
            // connection; only the folder checks in the code under test can keep it away.
            if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::chmod(socketPath.c_str(), 0777) != 0 || ::listen(listener, 4) != 0) {
                return false;
            }
            const char byte = 'y';
            // The ready byte is written only after listen succeeded.
            if (::write(ready[1], &byte, 1) != 1) {
                return false;
            }
            pollfd waiting{listener, POLLIN, 0};
            // poll returns 0 on timeout, so the child reports success only if no connection
            // arrived within watch; a pending connection makes the listener readable and gives a
            // nonzero result.
            return ::poll(&waiting, 1, static_cast<int>(watch.count())) == 0;  // nobody came
        });
        ::close(ready[1]);
        char byte = 0;
        // Blocks until the child has written the ready byte.
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        return child;
    }
};

TEST_F(SquattedWaitAppSocket, TheUpdaterNeverConnectsToAListenerInAFolderOfAnotherUser) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    const std::filesystem::path runtime = dir_ / "kvupdate-0";
    // The listener watches for 1500 ms, longer than the 200 ms Connect below, so any connection
    // attempt would be caught.
    const pid_t attacker = StartListener(runtime, std::chrono::milliseconds(1500));

    WaitAppLink link(runtime, {});
    EXPECT_FALSE(link.Connect(std::chrono::milliseconds(200)));
    EXPECT_FALSE(link.Connected());
    // A send after the refused Connect must not reach the listener either.
    link.SendInfo("Proszę czekać. Trwa instalacja...");
    // Status 0 means the listener's poll timed out with no connection.
    EXPECT_EQ(testing::WaitForOtherUser(attacker), 0) << "the other user's listener got a connection";
}

TEST_F(SquattedWaitAppSocket, TheUpdaterNeverFollowsALinkInPlaceOfTheFolder) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    const std::filesystem::path runtime = dir_ / "kvupdate-0";
    // The other user's folder is elsewhere and the runtime path is a symlink to it, so following
    // the link would reach the listener.
    const pid_t attacker = StartListener(dir_ / "elsewhere", std::chrono::milliseconds(1500), runtime);

    WaitAppLink link(runtime, {});
    EXPECT_FALSE(link.Connect(std::chrono::milliseconds(200)));
    EXPECT_EQ(testing::WaitForOtherUser(attacker), 0) << "the other user's listener got a connection";
}

TEST_F(SquattedWaitAppSocket, TheWaitApplicationRefusesToListenInAFolderOfAnotherUser) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    const std::filesystem::path runtime = dir_ / "kvupdate-0";
    const std::string folder = runtime.string();
    // The other user makes the runtime folder, world-writable but owned by them.
    ASSERT_EQ(testing::RunAsOtherUser(
                  [&] { return ::mkdir(folder.c_str(), 0777) == 0 && ::chmod(folder.c_str(), 0777) == 0; }),
              0);
    const std::filesystem::path companion = testing::ProgramBesideKvtool(KVTOOL_PATH, kWaitAppProgramName);
    const std::filesystem::path err = dir_ / "stderr";
    // KVUPDATE_RUNTIME_DIR points the wait application at the squatted folder, the offscreen Qt
    // platform runs it without a display, timeout 20 bounds the run, and stderr goes to a file.
    const std::string command = "env KVUPDATE_RUNTIME_DIR='" + folder + "' QT_QPA_PLATFORM=offscreen timeout 20 '" +
                                companion.string() + "' --minimized 2> '" + err.string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);  // ended at once: it did not listen there until a "Close"
    std::ifstream in(err);
    const std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The captured stderr must contain the program's refusal message naming the folder.
    EXPECT_NE(message.find("KvUpdateWaitApp: Folder roboczy programu \"" + folder +
                           "\" nie może być użyty: należy do innego użytkownika"),
              std::string::npos)
        << message;
    EXPECT_TRUE(std::filesystem::is_empty(runtime));  // no socket in the other user's folder
}

// Only an exact keyword with every line ending in CRLF parses; a missing final CRLF, a lowercase
// keyword, a bare Close or empty input yields no value.
TEST(WaitAppRequest, Parse) {
    auto info = ParseWaitAppRequest("Info\r\nProszę czekać.\r\n");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, WaitAppRequest::Kind::Info);
    EXPECT_EQ(info->text, "Proszę czekać.");
    auto empty = ParseWaitAppRequest("Info\r\n\r\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");
    auto close = ParseWaitAppRequest(WaitAppCloseRequest());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, WaitAppRequest::Kind::Close);
    // A request built by WaitAppInfoRequest parses back to the same text.
    EXPECT_EQ(ParseWaitAppRequest(WaitAppInfoRequest("x"))->text, "x");
    EXPECT_FALSE(ParseWaitAppRequest("Info\r\nno end"));
    EXPECT_FALSE(ParseWaitAppRequest("info\r\nx\r\n"));
    EXPECT_FALSE(ParseWaitAppRequest("Close"));
    EXPECT_FALSE(ParseWaitAppRequest(""));
}

}  // namespace
}  // namespace revanto
