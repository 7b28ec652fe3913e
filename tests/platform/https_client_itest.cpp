// HTTPS transfers against the local update server's download side: the head and the body in blocks, stopping and
// aborting, a cut connection, a stalled transfer, and which certificate authorities are trusted.

#include "platform/https_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/local_update_server.h"
#include "platform/codepage.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using testing::LocalUpdateServer;

// The signature's Base64 (of its Windows-1250 bytes) holds a "+", sent as "%2B".
constexpr const char* kSygnatura = "Belmora_Środki%L2%";
// Large enough to arrive in more than one block of at most 32768 bytes.
constexpr size_t kPackageSize = 200000;

// Converts the signature to Windows-1250 and Base64-encodes it; the output is 4 * ceil(n / 3)
// characters, so 5 bytes give 4 * ((5 + 2) / 3) = 8.
std::string FormBody(const std::string& sygnatura) {
    const std::string bytes = Utf8ToCp1250(sygnatura);
    std::string base64(4 * ((bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    std::string sygn;
    for (char c : base64) {
        // Only '+' is percent-encoded, because in a form body a bare '+' would decode as a space.
        sygn += c == '+' ? std::string("%2B") : std::string(1, c);
    }
    return "Action=kv_GetUpdateFile&App=Korvena.exe&Nip=5272645318&HID=0123&v_Major=5&v_Minor=2&v_Release=0"
           "&v_Build=17&v_Lacznik=3&v_DB=120&Sygn=" +
           sygn + "&RunKey=RK&Folder=F0";
}

std::string Package() {
    std::string bytes(kPackageSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Each byte is derived from its index, so the content is fixed and a single changed byte
        // anywhere is detectable.
        bytes[i] = static_cast<char>((i * 7919) >> 3);
    }
    return bytes;
}

// What the recording handlers saw: how many heads arrived, the last head, the size of each body
// block, and the body joined together.
struct Received {
    int heads = 0;
    HttpsHead head;
    std::vector<size_t> blocks;
    std::string body;
};

class HttpsClientTest : public ::testing::Test {
protected:
    // Two independent test CAs are made once for the suite, so tests can pick which one signs the
    // server and which ones the client trusts.
    static void SetUpTestSuite() {
        caRoot_ = testing::NewTempFolder("revanto_https_ca_");
        testing::MakeTestCa(KVTOOL_PATH, caRoot_ / "ours");
        testing::MakeTestCa(KVTOOL_PATH, caRoot_ / "system");
    }
    static void TearDownTestSuite() { fs::remove_all(caRoot_); }

    void SetUp() override {
        dir_ = testing::NewTempFolder("revanto_https_");
        std::ofstream(dir_ / "pkg.kvu", std::ios::binary) << Package();
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(dir_);
    }

    // Writes a server config with one product section plus any extra keys, such as the Misbehave
    // lines, and starts a server signed by the chosen CA that records requests in dir_/requests.
    void Start(const std::string& productKeys = "", const std::string& ca = "ours") {
        std::ofstream(dir_ / "server.ini") << "[Service]\n[Środki]\nSygnatura=" << kSygnatura
                                           << "\nVersion=5.2.0.17\nDB=120\nLacznik=3\nFile=pkg.kvu\n"
                                           << productKeys;
        server_ = std::make_unique<LocalUpdateServer>(
            LocalUpdateServer::Options{KVTOOL_PATH, dir_ / "server.ini", caRoot_ / ca, dir_ / "requests"});
    }

    HttpsRequest Download() const {
        HttpsRequest request;
        request.Url = server_->Endpoint() + "/kvupdate/download";
        request.Headers = {"Content-Type: application/x-www-form-urlencoded"};
        request.Body = FormBody(kSygnatura);
        return request;
    }

    // The client trusts only the "ours" CA through CaFile; the system file is added only where a
    // test sets it.
    HttpsOptions Options() const {
        HttpsOptions options;
        options.CaFile = (caRoot_ / "ours" / "ca.pem").string();
        options.ConnectTimeout = std::chrono::seconds(5);
        options.LowSpeedTime = std::chrono::seconds(10);
        return options;
    }

    // Both handlers return true, so the transfer continues to its end unless a test replaces one
    // of them.
    HttpsHandlers Recording(Received& r) const {
        HttpsHandlers handlers;
        handlers.OnHead = [&r](const HttpsHead& head) {
            ++r.heads;
            r.head = head;
            return true;
        };
        handlers.OnBody = [&r](const char* data, size_t size) {
            r.blocks.push_back(size);
            r.body.append(data, size);
            return true;
        };
        return handlers;
    }

    static inline fs::path caRoot_;
    fs::path dir_;
    std::unique_ptr<LocalUpdateServer> server_;
};

TEST_F(HttpsClientTest, WholeAnswerInBlocksAfterItsHead) {
    Start();
    Received r;
    HttpsOptions options = Options();
    options.UserAgent = "Belmora [Korvena - Revanto 2.5.17.69]";
    EXPECT_EQ(HttpsTransfer(Download(), options, Recording(r)), HttpsOutcome::Complete);

    EXPECT_EQ(r.heads, 1);
    EXPECT_EQ(r.head.Status, 200);
    EXPECT_EQ(r.head.ContentType, "application/x-compress");
    EXPECT_EQ(r.head.ContentLength, static_cast<int64_t>(kPackageSize));
    EXPECT_EQ(r.body, Package());
    // The body must come in at least two blocks, each no larger than 32768 bytes.
    ASSERT_GT(r.blocks.size(), 1u);
    for (size_t block : r.blocks) {
        EXPECT_LE(block, 32768u);
    }

    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Body, FormBody(kSygnatura));
    EXPECT_NE(requests[0].Body.find("Sygn=QmVsbW9yYV%2BMcm9ka2klTDIl&"), std::string::npos) << requests[0].Body;
    EXPECT_EQ(requests[0].Header("User-Agent"), "Belmora [Korvena - Revanto 2.5.17.69]");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].Header("Accept"), "*/*");
    EXPECT_EQ(requests[0].Header("Expect"), "");
}

TEST_F(HttpsClientTest, HttpsFetchKeepsTheStatusOfAnErrorAnswer) {
    Start();
    HttpsRequest request = Download();
    request.Body = FormBody("Belmora_Nieznany%L1%");
    // HttpsFetch returns an error answer as a response with its status, type and body instead of
    // throwing.
    const HttpsResponse response = HttpsFetch(request, Options());
    EXPECT_EQ(response.Status, 404);
    EXPECT_EQ(response.ContentType, "text/plain; charset=utf-8");
    EXPECT_EQ(response.Body, "Nie odnaleziono pliku uaktualnienia.");
}

// The download side's misbehaviours as a client sees them.
struct MisbehaviourCase {
    const char* misbehave;
    const char* contentType;
    int64_t contentLength;  // -2: the package size
    size_t bodySize;
    bool sameBytes;
};

class Misbehaviour : public HttpsClientTest, public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(Misbehaviour, HeadAndBody) {
    const MisbehaviourCase& c = GetParam();
    Start(std::string("Misbehave=") + c.misbehave + "\n");
    Received r;
    EXPECT_EQ(HttpsTransfer(Download(), Options(), Recording(r)), HttpsOutcome::Complete);
    EXPECT_EQ(r.head.ContentType, c.contentType);
    EXPECT_EQ(r.head.ContentLength, c.contentLength);
    ASSERT_EQ(r.body.size(), c.bodySize);
    // Only the first kPackageSize bytes are compared, so cases with extra bytes still check the
    // package they start with.
    EXPECT_EQ(r.body.substr(0, kPackageSize) == Package(), c.sameBytes);
    if (!c.sameBytes) {
        // Only the byte in the middle differs.
        std::string fixed = r.body;
        // Putting the middle byte back must make the body equal the package, proving no other byte
        // differs.
        fixed[kPackageSize / 2] = Package()[kPackageSize / 2];
        EXPECT_EQ(fixed, Package());
    }
}

constexpr int64_t kSize = static_cast<int64_t>(kPackageSize);
INSTANTIATE_TEST_SUITE_P(
    DownloadSide, Misbehaviour,
    ::testing::Values(
        MisbehaviourCase{"type", "application/octet-stream", kSize, kPackageSize, true},
        MisbehaviourCase{"type-parameter", "application/x-compress; charset=binary", kSize, kPackageSize, true},
        MisbehaviourCase{"length", "application/x-compress", kSize + 1, kPackageSize + 1, true},
        MisbehaviourCase{"bytes", "application/x-compress", kSize, kPackageSize, false},
        MisbehaviourCase{"no-length", "application/x-compress", -1, kPackageSize, true},
        // The package and then 1 MiB of zero bytes: announced, chunked, or chunked beside a
        // Content-Length of the package's size (the chunks decide what the body is).
        MisbehaviourCase{"over", "application/x-compress", kSize + (1 << 20), kPackageSize + (1 << 20), true},
        MisbehaviourCase{"over-no-length", "application/x-compress", -1, kPackageSize + (1 << 20), true},
        MisbehaviourCase{"over-chunked", "application/x-compress", kSize, kPackageSize + (1 << 20), true}),
    [](const ::testing::TestParamInfo<MisbehaviourCase>& info) {
        // Test names may hold only letters, digits and underscores, so the dashes are dropped.
        std::string name = info.param.misbehave;
        std::erase(name, '-');
        return name;
    });

TEST_F(HttpsClientTest, ConnectionCutInTheBodyIsATransportError) {
    Start("Misbehave=cut\n");
    Received r;
    // The head arrives in full, then the cut body makes the transfer throw with fewer bytes than
    // announced.
    EXPECT_THROW(HttpsTransfer(Download(), Options(), Recording(r)), HttpsError);
    EXPECT_EQ(r.heads, 1);
    EXPECT_EQ(r.head.ContentLength, kSize);
    EXPECT_LT(r.body.size(), kPackageSize);
}

TEST_F(HttpsClientTest, StalledTransferIsAbandoned) {
    Start("Misbehave=trickle\nTrickle=500\n");
    HttpsOptions options = Options();
    // The server trickles more slowly than 100000 bytes within 1 second, so the transfer is
    // abandoned with a message containing "too slow".
    options.LowSpeedBytes = 100000;
    options.LowSpeedTime = std::chrono::seconds(1);
    Received r;
    try {
        HttpsTransfer(Download(), options, Recording(r));
        FAIL() << "no HttpsError";
    } catch (const HttpsError& e) {
        EXPECT_NE(std::string(e.what()).find("too slow"), std::string::npos) << e.what();
    }
    EXPECT_LT(r.body.size(), kPackageSize);
}

TEST_F(HttpsClientTest, CallbacksStopAbortAndThrow) {
    Start();
    {
        Received r;
        HttpsHandlers handlers = Recording(r);
        handlers.OnHead = [&r](const HttpsHead& head) {
            r.head = head;
            ++r.heads;
            return false;
        };
        // OnHead returning false ends the transfer as Stopped before any body block.
        EXPECT_EQ(HttpsTransfer(Download(), Options(), handlers), HttpsOutcome::Stopped);
        EXPECT_EQ(r.heads, 1);
        EXPECT_TRUE(r.blocks.empty());
    }
    {
        Received r;
        HttpsHandlers handlers = Recording(r);
        handlers.OnBody = [&r](const char*, size_t size) {
            r.blocks.push_back(size);
            return false;
        };
        EXPECT_EQ(HttpsTransfer(Download(), Options(), handlers), HttpsOutcome::Stopped);
        // OnBody returning false ends it after exactly one block.
        EXPECT_EQ(r.blocks.size(), 1u);
    }
    {
        Received r;
        HttpsHandlers handlers = Recording(r);
        handlers.IsAborted = [] { return true; };
        // An abort reported from the start ends the transfer before the head is delivered.
        EXPECT_EQ(HttpsTransfer(Download(), Options(), handlers), HttpsOutcome::Aborted);
        EXPECT_EQ(r.heads, 0);
    }
    {
        Received r;
        HttpsHandlers handlers = Recording(r);
        int polls = 0;
        // Reports an abort only once a block has arrived, so the head is seen and the body stays
        // partial.
        handlers.IsAborted = [&] { return !r.blocks.empty() && ++polls > 0; };
        EXPECT_EQ(HttpsTransfer(Download(), Options(), handlers), HttpsOutcome::Aborted);
        EXPECT_EQ(r.heads, 1);
        EXPECT_LT(r.body.size(), kPackageSize);
    }
    {
        HttpsHandlers handlers;
        handlers.OnBody = [](const char*, size_t) -> bool { throw std::length_error("kept for the caller"); };
        // An exception thrown by a callback reaches the caller with its own type.
        EXPECT_THROW(HttpsTransfer(Download(), Options(), handlers), std::length_error);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// MaxBodySize

TEST_F(HttpsClientTest, BodyPastTheLimitIsCutOffThere) {
    // A body without length, and a chunked body longer than the Content-Length beside it.
    const std::pair<const char*, int64_t> cases[] = {{"no-length", 100000}, {"over-chunked", kSize}};
    // The limit is passed while reading, a body without a length past 100000 bytes and chunks
    // running past their Content-Length, so Announced() is -1 in both.
    for (const auto& [misbehave, limit] : cases) {
        Start(std::string("Misbehave=") + misbehave + "\n");
        HttpsOptions options = Options();
        options.MaxBodySize = limit;
        Received r;
        try {
            HttpsTransfer(Download(), options, Recording(r));
            ADD_FAILURE() << misbehave << ": no HttpsTooLarge";
        } catch (const HttpsTooLarge& e) {
            EXPECT_EQ(e.Limit(), limit) << misbehave;
            EXPECT_EQ(e.Announced(), -1) << misbehave;
            EXPECT_STREQ(e.what(), ("Odpowiedź serwera przekroczyła dopuszczalny rozmiar " + std::to_string(limit) +
                                    " B i została przerwana")
                                       .c_str());
        }
        // Exactly the limit handed on, in blocks no larger than usual.
        EXPECT_EQ(r.heads, 1) << misbehave;
        // Exactly limit bytes were handed on before the transfer was cut.
        EXPECT_EQ(r.body, Package().substr(0, static_cast<size_t>(limit))) << misbehave;
        for (size_t block : r.blocks) {
            EXPECT_LE(block, 32768u);
        }
        // Stops the server so the next iteration's Start writes a new config and runs a fresh one.
        server_.reset();
    }
}

TEST_F(HttpsClientTest, ContentLengthOverTheLimitIsRefusedBeforeTheBody) {
    // The announced length, kSize + 1073741824 = 1,073,941,824 bytes, exceeds the limit, so the
    // transfer is refused after OnHead and before any block.
    Start("Misbehave=over\nOver=1073741824\n");
    HttpsOptions options = Options();
    options.MaxBodySize = kSize;
    Received r;
    try {
        HttpsTransfer(Download(), options, Recording(r));
        FAIL() << "no HttpsTooLarge";
    } catch (const HttpsTooLarge& e) {
        EXPECT_EQ(e.Limit(), kSize);
        EXPECT_EQ(e.Announced(), kSize + 1073741824);
        EXPECT_STREQ(e.what(), ("Odpowiedź serwera zapowiada " + std::to_string(kSize + 1073741824) +
                                " B, więcej niż dopuszczalny rozmiar " + std::to_string(kSize) + " B")
                                   .c_str());
    }
    EXPECT_EQ(r.heads, 1);
    EXPECT_EQ(r.head.ContentLength, kSize + 1073741824);
    EXPECT_TRUE(r.blocks.empty());
}

TEST_F(HttpsClientTest, AnswerOfExactlyTheLimitIsWhole) {
    // "none" announces the length and "no-length" does not; a body of exactly the limit completes
    // in both, and one byte less of limit throws.
    for (const char* misbehave : {"none", "no-length"}) {
        Start(std::string("Misbehave=") + misbehave + "\n");
        HttpsOptions options = Options();
        options.MaxBodySize = kSize;
        Received r;
        EXPECT_EQ(HttpsTransfer(Download(), options, Recording(r)), HttpsOutcome::Complete) << misbehave;
        EXPECT_EQ(r.body, Package()) << misbehave;

        const HttpsResponse response = HttpsFetch(Download(), options);
        EXPECT_EQ(response.Body, Package()) << misbehave;
        options.MaxBodySize = kSize - 1;
        EXPECT_THROW(HttpsFetch(Download(), options), HttpsTooLarge) << misbehave;
        server_.reset();
    }
}

TEST_F(HttpsClientTest, CallerStoppingAtTheHeadIsNotATooLargeAnswer) {
    Start("Misbehave=over\n");
    HttpsOptions options = Options();
    options.MaxBodySize = kSize;
    Received r;
    HttpsHandlers handlers = Recording(r);
    handlers.OnHead = [&r](const HttpsHead& head) {
        r.head = head;
        ++r.heads;
        return false;
    };
    // Stopping in OnHead yields Stopped, not HttpsTooLarge, although the announced kSize + 1 MiB =
    // 1,248,576 bytes exceeds the limit.
    EXPECT_EQ(HttpsTransfer(Download(), options, handlers), HttpsOutcome::Stopped);
    EXPECT_EQ(r.heads, 1);
    EXPECT_EQ(r.head.ContentLength, kSize + (1 << 20));
}

TEST_F(HttpsClientTest, SystemStoreAndCaFileAreBothTrusted) {
    HttpsOptions both = Options();
    // The client trusts both CAs here, so a server signed by either one is verified.
    both.SystemCaFile = (caRoot_ / "system" / "ca.pem").string();
    HttpsOptions systemOnly = both;
    systemOnly.CaFile.clear();

    for (const char* ca : {"ours", "system"}) {
        Start("", ca);
        Received r;
        EXPECT_EQ(HttpsTransfer(Download(), both, Recording(r)), HttpsOutcome::Complete) << ca;
        EXPECT_EQ(r.body.size(), kPackageSize);
        if (std::string(ca) == "ours") {
            // Without CaFile the system store alone does not know our CA.
            EXPECT_THROW(HttpsTransfer(Download(), systemOnly, Recording(r)), HttpsError);
        }
        server_.reset();
    }
}

TEST_F(HttpsClientTest, OnlyHttpsAddressesAreAccepted) {
    HttpsRequest request;
    request.Url = "http://127.0.0.1:1/x";
    // A plain http address throws before any connection is tried, so nothing needs to listen on
    // port 1.
    EXPECT_THROW(HttpsFetch(request, HttpsOptions{}), std::invalid_argument);
}

}  // namespace
}  // namespace revanto
