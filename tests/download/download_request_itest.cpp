// PostRequest against the local update server over HTTPS (a throw-away CA made for the test run): what is sent,
// the callback protocol, and the ways a transfer ends early.

#include "download/download_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/download_server.h"
#include "platform/stream.h"

namespace revanto {
namespace {

using fixtures::DownloadServer;
using fixtures::ServedPackage;

// What one OnProgress call saw.
struct ProgressCall {
    std::string type;
    int64_t received = 0;
    int64_t length = 0;
};

// Sends the request for package `index` and records every callback.
struct Transfer {
    MemoryStream answer;
    std::vector<ProgressCall> calls;
    bool result = false;

    void Run(const DownloadServer& server, size_t index, const DownloadSettings& settings,
             const TAbortQuery& isAborted = {}, const std::function<void(bool&, int64_t)>& react = {}) {
        const auto item = server.Item(index);
        result = PostRequest(
            answer, settings.Server,
            [&](const std::string& type, MemoryStream& stream, bool& go, int64_t length) {
                calls.push_back({type, stream.Size(), length});
                if (react) {
                    react(go, stream.Size());
                }
            },
            BuildRequestBody(*item, settings), settings.Action, isAborted, settings.Https);
    }
    std::string Bytes() const { return std::string(answer.Data().begin(), answer.Data().end()); }
};

TEST(PostRequest, SendsTheFormPostAndReadsThePackageInBlocks) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "Belmora_Korvena%L1%", .Size = 100000}});
    const DownloadSettings settings = server.Settings();
    Transfer transfer;
    transfer.Run(server, 0, settings);

    EXPECT_TRUE(transfer.result);
    EXPECT_EQ(transfer.Bytes(), server.Bytes(0));

    // One call before the first read, one per block of 32,768 bytes (the last one shorter), one after the end.
    std::vector<int64_t> received;
    for (const ProgressCall& call : transfer.calls) {
        EXPECT_EQ(call.type, "application/x-compress");
        EXPECT_EQ(call.length, 100000);
        received.push_back(call.received);
    }
    EXPECT_EQ(received, (std::vector<int64_t>{0, 32768, 65536, 98304, 100000, 100000}));

    const auto downloads = server.Downloads();
    ASSERT_EQ(downloads.size(), 1u);
    const auto& request = downloads[0];
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.Path, "/kvupdate/download");
    EXPECT_EQ(request.Header("Accept"), "*/*");
    EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.Header("User-Agent"), OwnUserAgent());
    EXPECT_EQ(request.Body, BuildRequestBody(*server.Item(0), settings));
}

TEST(PostRequest, AnswerWithoutContentLengthPassesMinusOne) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "S1", .Size = 70000, .Misbehave = "no-length"}});
    Transfer transfer;
    transfer.Run(server, 0, server.Settings());
    EXPECT_TRUE(transfer.result);
    EXPECT_EQ(transfer.Bytes(), server.Bytes(0));
    ASSERT_FALSE(transfer.calls.empty());
    for (const ProgressCall& call : transfer.calls) {
        EXPECT_EQ(call.length, -1);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// MaxBodySize: the answer bounded by what the caller expects

std::vector<int64_t> Received(const Transfer& transfer) {
    std::vector<int64_t> received;
    for (const ProgressCall& call : transfer.calls) {
        received.push_back(call.received);
    }
    return received;
}

TEST(PostRequest, AnswerWithinTheLimitGivesTheSameCalls) {
    // The limit equal to the size, with a last block shorter than the others and with whole blocks only.
    const std::pair<size_t, std::vector<int64_t>> cases[] = {
        {100000, {0, 32768, 65536, 98304, 100000, 100000}},
        {98304, {0, 32768, 65536, 98304, 98304}},
    };
    for (const auto& [size, calls] : cases) {
        DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "S1", .Size = size}});
        for (const int64_t limit : {int64_t{-1}, static_cast<int64_t>(size)}) {
            DownloadSettings settings = server.Settings();
            settings.Https.MaxBodySize = limit;
            Transfer transfer;
            transfer.Run(server, 0, settings);
            EXPECT_TRUE(transfer.result) << size << " " << limit;
            EXPECT_EQ(transfer.Bytes(), server.Bytes(0)) << size << " " << limit;
            EXPECT_EQ(Received(transfer), calls) << size << " " << limit;
        }
    }
}

TEST(PostRequest, BodyPastTheLimitStopsAtTheFirstByteBeyond) {
    struct Case {
        const char* misbehave;
        size_t size;
        int64_t length;  // as announced
        std::vector<int64_t> calls;
    };
    const Case cases[] = {
        // Chunked without a length: the byte beyond the limit is seen at once, in the middle of a block.
        {"over-no-length", 100000, -1, {0, 32768, 65536, 98304, 100001, 100001}},
        // Chunked beside a Content-Length equal to the limit, whole blocks: the stream never looks whole.
        {"over-chunked", 98304, 98304, {0, 32768, 65536, 98305, 98305}},
    };
    for (const Case& c : cases) {
        DownloadServer server(
            KVTOOL_PATH, {ServedPackage{.Sygnatura = "S1", .Size = c.size, .Misbehave = c.misbehave, .Over = 1 << 30}});
        DownloadSettings settings = server.Settings();
        settings.Https.MaxBodySize = static_cast<int64_t>(c.size);
        Transfer transfer;
        transfer.Run(server, 0, settings);
        EXPECT_TRUE(transfer.result) << c.misbehave;
        EXPECT_EQ(Received(transfer), c.calls) << c.misbehave;
        for (const ProgressCall& call : transfer.calls) {
            EXPECT_EQ(call.length, c.length) << c.misbehave;
        }
        ASSERT_EQ(transfer.answer.Size(), static_cast<int64_t>(c.size) + 1) << c.misbehave;
        EXPECT_EQ(transfer.Bytes().substr(0, c.size), server.Bytes(0)) << c.misbehave;
    }
}

TEST(PostRequest, ContentLengthOverTheLimitReadsNothing) {
    DownloadServer server(KVTOOL_PATH,
                          {ServedPackage{.Sygnatura = "S1", .Size = 100000, .Misbehave = "over", .Over = 1 << 30}});
    DownloadSettings settings = server.Settings();
    settings.Https.MaxBodySize = 100000;
    Transfer transfer;
    transfer.Run(server, 0, settings);
    EXPECT_FALSE(transfer.result);
    EXPECT_EQ(transfer.answer.Size(), 0);
    // The call before the first read shows the length; the reading stops there, and the final call follows.
    EXPECT_EQ(Received(transfer), (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(transfer.calls[0].length, 100000 + (1 << 30));
}

TEST(PostRequest, AbortedBeforeTheRequestSendsNothing) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "S1"}});
    Transfer transfer;
    transfer.Run(server, 0, server.Settings(), [] { return true; });
    EXPECT_FALSE(transfer.result);
    EXPECT_TRUE(transfer.calls.empty());
    EXPECT_EQ(transfer.answer.Size(), 0);
    EXPECT_TRUE(server.Downloads().empty());
}

TEST(PostRequest, ContinueFlagClearedAtTheFirstCallReadsNothing) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "S1", .Size = 200000}});
    Transfer transfer;
    transfer.Run(server, 0, server.Settings(), {}, [](bool& go, int64_t) { go = false; });
    EXPECT_FALSE(transfer.result);
    EXPECT_EQ(transfer.answer.Size(), 0);
    // The call before the first read and the one after the end, both with nothing received.
    ASSERT_EQ(transfer.calls.size(), 2u);
    EXPECT_EQ(transfer.calls[0].received, 0);
    EXPECT_EQ(transfer.calls[1].received, 0);
}

TEST(PostRequest, ContinueFlagClearedMidwayStopsTheReading) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "S1", .Size = 300000}});
    Transfer transfer;
    transfer.Run(server, 0, server.Settings(), {}, [](bool& go, int64_t received) { go = received == 0; });
    EXPECT_TRUE(transfer.result);  // the stream holds the first block
    EXPECT_GT(transfer.answer.Size(), 0);
    EXPECT_LT(transfer.answer.Size(), 300000);
    EXPECT_EQ(transfer.calls.size(), 3u);  // before, the first block, after
}

TEST(PostRequest, ConnectionCutInTheBodyLeavesTheStreamEmpty) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "S1", .Size = 200000, .Misbehave = "cut"}});
    Transfer transfer;
    transfer.Run(server, 0, server.Settings());
    EXPECT_FALSE(transfer.result);
    EXPECT_EQ(transfer.answer.Size(), 0);
    ASSERT_GE(transfer.calls.size(), 3u);
    EXPECT_GT(transfer.calls[transfer.calls.size() - 2].received, 0);  // blocks arrived before the cut
    EXPECT_EQ(transfer.calls.back().received, 0);                      // the final call sees the emptied stream
}

TEST(PostRequest, NoAnswerGivesFalseWithoutCallbacks) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "S1"}});
    struct Case {
        const char* what;
        DownloadSettings settings;
    };
    std::vector<Case> cases;
    DownloadSettings closed = server.Settings();
    closed.Server = "127.0.0.1:1";  // a port nothing of ours listens on (the connection is refused)
    cases.push_back({"nothing listens", closed});
    DownloadSettings untrusted = server.Settings();
    untrusted.Https.CaFile.clear();  // the throw-away CA is not in the system store
    cases.push_back({"the certificate is not trusted", untrusted});
    for (const Case& c : cases) {
        Transfer transfer;
        transfer.Run(server, 0, c.settings);
        EXPECT_FALSE(transfer.result) << c.what;
        EXPECT_TRUE(transfer.calls.empty()) << c.what;
    }
}

TEST(PostRequest, ErrorOfACallbackReachesTheCaller) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "S1", .Size = 100000}});
    Transfer transfer;
    EXPECT_THROW(transfer.Run(server, 0, server.Settings(), {},
                              [](bool&, int64_t received) {
                                  if (received > 0) {
                                      throw std::logic_error("database gone");
                                  }
                              }),
                 std::logic_error);
    EXPECT_EQ(transfer.calls.size(), 2u);  // before the first read, and the block that threw
}

TEST(PostRequest, NoCallbackOnceAborted) {
    DownloadServer server(KVTOOL_PATH,
                          {ServedPackage{.Sygnatura = "S1", .Size = 100000, .Misbehave = "trickle", .Trickle = 65536}});
    std::atomic<bool> aborted{false};
    Transfer transfer;
    size_t callsWhenAborted = 0;
    transfer.Run(
        server, 0, server.Settings(), [&] { return aborted.load(); },
        [&](bool&, int64_t received) {
            if (received > 0 && !aborted) {
                aborted = true;
                callsWhenAborted = transfer.calls.size();
            }
        });
    EXPECT_TRUE(aborted);
    EXPECT_EQ(transfer.calls.size(), callsWhenAborted);
    EXPECT_LT(transfer.answer.Size(), 100000);
}

}  // namespace
}  // namespace revanto
