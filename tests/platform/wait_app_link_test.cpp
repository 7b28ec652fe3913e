#include "platform/wait_app_link.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/fake_wait_app.h"
#include "fixtures/kvtool_run.h"

namespace revanto {
namespace {

using Server = fixtures::FakeWaitApp;

class WaitAppLinkTest : public testing::ScratchFolder {};

TEST_F(WaitAppLinkTest, SendsInfoAndCloseWithCrLf) {
    Server server(dir_ / kWaitAppSocketName);
    WaitAppLink link(dir_, {});
    ASSERT_TRUE(link.Connect());
    EXPECT_TRUE(link.Connected());
    server.Accept();
    link.SendInfo("Proszę czekać. Sprawdzanie konfiguracji...");
    link.SendInfo("Zakończono");
    link.SendClose();
    // One message per request, in order.
    EXPECT_EQ(server.Receive(), "Info\r\nProszę czekać. Sprawdzanie konfiguracji...\r\n");
    EXPECT_EQ(server.Receive(), "Info\r\nZakończono\r\n");
    EXPECT_EQ(server.Receive(), "Close\r\n");
    link.Disconnect();
    EXPECT_FALSE(link.Connected());
    EXPECT_EQ(server.Receive(), "");
}

TEST_F(WaitAppLinkTest, NobodyListeningAndNoCompanionMeansNoLink) {
    WaitAppLink link(dir_, {});
    EXPECT_FALSE(link.Connect(std::chrono::milliseconds(100)));
    EXPECT_FALSE(link.Connected());
    link.SendInfo("nothing happens");
    link.SendClose();
}

TEST_F(WaitAppLinkTest, CompanionThatCannotStartMeansNoLink) {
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
    std::ofstream(companion) << "#!/bin/sh\necho \"$@\" > '" << marker.string() << "'\n";
    std::filesystem::permissions(companion, std::filesystem::perms::owner_all);
    WaitAppLink link(dir_, companion);
    EXPECT_FALSE(link.Connect(std::chrono::milliseconds(300)));
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(marker);
    std::string arguments;
    std::getline(in, arguments);
    EXPECT_EQ(arguments, "--minimized");
}

TEST_F(WaitAppLinkTest, LinkClosesWhenTheServerHasGone) {
    auto server = std::make_unique<Server>(dir_ / kWaitAppSocketName);
    WaitAppLink link(dir_, {});
    ASSERT_TRUE(link.Connect());
    server->Accept();
    server.reset();
    link.SendInfo("to nobody");
    EXPECT_FALSE(link.Connected());
}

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
    EXPECT_EQ(ParseWaitAppRequest(WaitAppInfoRequest("x"))->text, "x");
    EXPECT_FALSE(ParseWaitAppRequest("Info\r\nno end"));
    EXPECT_FALSE(ParseWaitAppRequest("info\r\nx\r\n"));
    EXPECT_FALSE(ParseWaitAppRequest("Close"));
    EXPECT_FALSE(ParseWaitAppRequest(""));
}

}  // namespace
}  // namespace revanto
