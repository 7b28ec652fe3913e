// The web service client against the local update server process over HTTPS, trusting a throw-away CA given as
// CaFile: both operations with their SOAP actions and parameters, multi-reference and inline results, refusals,
// faults, answers without result, HTTP errors, an unreachable or silent server, and certificates nobody vouches for.

#include "catalogue/web_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalogue/soap_envelope.h"
#include "fixtures/local_update_server.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using testing::LocalUpdateServer;
using testing::RecordedRequest;

constexpr const char* kKey = "{5C1E8A72-90B4-4D6F-A3C8-17F2D9B06E45}";

// Base64 as the service sends it (lines of 76 with CR LF) back to bytes, by OpenSSL rather than our own decoder.
std::string Decode(const std::string& text) {
    std::string joined;
    // EVP_DecodeBlock takes one unbroken block, so the CR LF line breaks the service inserts every
    // 76 characters are dropped first.
    for (char c : text) {
        if (c != '\r' && c != '\n') {
            joined += c;
        }
    }
    // Every 4 Base64 characters yield at most 3 bytes. For example, 8 characters give a 6-byte
    // buffer.
    std::string out(joined.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(joined.data()), static_cast<int>(joined.size()));
    // EVP_DecodeBlock returns -1 on characters outside the alphabet. The count is clamped to 0 so
    // that a bad input fails the expectation instead of resizing to a huge size_t.
    EXPECT_GE(n, 0) << text;
    out.resize(static_cast<size_t>(std::max(n, 0)));
    // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped per trailing '='. For
    // example, "QQ==" decodes to 3 bytes and is trimmed to the single byte 'A'.
    while (!joined.empty() && joined.back() == '=') {
        joined.pop_back();
        out.pop_back();
    }
    return out;
}

// Reads the whole file as raw bytes. An unopenable path yields an empty string.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fixture shared by all the tests. The two CAs are made once for the whole suite, while each test
// gets a fresh folder with two package files. A test must call Start before Settings or GetList,
// because both read server_, which is empty until then.
class WebServiceTest : public ::testing::Test {
protected:
    // Creates two independent CAs: "trusted", whose ca.pem the clients are given as CaFile, and
    // "stranger", which only the server may be started with. This lets a test make the server
    // present a certificate that no configured CA vouches for.
    static void SetUpTestSuite() {
        caRoot_ = testing::NewTempFolder("revanto_ws_ca_");
        testing::MakeTestCa(KVTOOL_PATH, caRoot_ / "trusted");
        testing::MakeTestCa(KVTOOL_PATH, caRoot_ / "stranger");
    }
    static void TearDownTestSuite() { fs::remove_all(caRoot_); }

    void SetUp() override {
        dir_ = testing::NewTempFolder("revanto_ws_");
        // The package sizes matter. The 3000 bytes written here come back as the first product's
        // Size in the catalogue check below.
        std::ofstream(dir_ / "korvena.kvu", std::ios::binary) << std::string(3000, 'K');
        std::ofstream(dir_ / "kadry.kvu", std::ios::binary) << std::string(1234, 'D');
    }
    void TearDown() override {
        // Stops the server before its folder is removed, so the server process no longer has the
        // ini, packages or request log open when they are deleted.
        server_.reset();
        fs::remove_all(dir_);
    }

    // Starts the server with the [Service] keys given and two products, its certificate from `ca`.
    void Start(const std::string& serviceKeys = "", const std::string& ca = "trusted") {
        // Writes the [Service] section first, with the test's keys inserted verbatim, then two
        // product sections. Only the second product has CRC and ReleaseHistory keys, so the
        // release-history test can compare a product with its own document against one without.
        std::ofstream(dir_ / "service.ini") << "[Service]\n"
                                            << serviceKeys
                                            << "\n[Korvena]\nSygnatura=Belmora_Korvena%L1%\nVersion=5.2.0.17\n"
                                               "DB=120\nLacznik=3\nFile=korvena.kvu\n"
                                               "[Kadry]\nSygnatura=Belmora_Kadry%L1%\nVersion=5.1.3.200\nDB=120\n"
                                               "Lacznik=3\nFile=kadry.kvu\nCRC=signed\nReleaseHistory=kadry.pdf\n";
        // Includes non-ASCII and control bytes, so the byte-for-byte comparison in the
        // release-history test also proves the Base64 round trip is binary-safe.
        std::ofstream(dir_ / "kadry.pdf", std::ios::binary) << "%PDF-1.4 Kadry history\n\xE2\x80\x94 bytes \x01\x02";
        server_ = std::make_unique<LocalUpdateServer>(LocalUpdateServer::Options{
            KVTOOL_PATH, dir_ / "service.ini", caRoot_ / ca, dir_ / "requests"});
    }

    // Points at the running server and trusts only the "trusted" CA. The 5 second connect and
    // low-speed limits keep a broken transfer from holding a test for long.
    ServiceSettings Settings() const {
        ServiceSettings s;
        s.Endpoint = server_->Endpoint();
        s.CaFile = (caRoot_ / "trusted" / "ca.pem").string();
        s.ConnectTimeout = std::chrono::seconds(5);
        s.LowSpeedTime = std::chrono::seconds(5);
        return s;
    }

    // Makes a fresh proxy for each call, with fixed customer, HID, folder and run key. The
    // integration test checks these later as the recorded parameters.
    std::unique_ptr<TuGCResult> GetList(const ServiceSettings& settings, const std::string& key = kKey) {
        auto proxy = GetServiceProxy(false, "", settings);
        return proxy->updatesGetList(key, "5272645318", "0123456789ABCDEF", kApp, "F0F0", "RK-1");
    }

    static inline fs::path caRoot_;
    fs::path dir_;
    std::unique_ptr<LocalUpdateServer> server_;
};

// The six parameters of the catalogue call in their order, each a string, in the interface namespace.
void ExpectCall(const RecordedRequest& request, const std::string& operation,
                const std::vector<SoapValue>& parameters) {
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.Path, kSoapPath);
    // The SOAP action is the interface namespace, '#', and the operation, wrapped in literal
    // double quotes.
    EXPECT_EQ(request.Header("SOAPAction"), "\"urn:interface-IwsBELMORA_public#" + operation + "\"");
    EXPECT_EQ(request.Header("Content-Type"), "text/xml; charset=utf-8");
    // The body is parsed rather than compared as text, so the checks depend only on the namespace,
    // the operation and the ordered name/value pairs.
    const SoapCall call = ParseSoapRequest(request.Body);
    EXPECT_EQ(call.Namespace, "urn:interface-IwsBELMORA_public");
    EXPECT_EQ(call.Operation, operation);
    EXPECT_EQ(call.Parameters, parameters);
    // Requires the SOAP-encoding style attribute somewhere in the body, i.e. an RPC-encoded call.
    EXPECT_NE(request.Body.find("encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""), std::string::npos);
}

TEST_F(WebServiceTest, CatalogueCallReadsTheMultiReferenceResult) {
    Start();
    const auto result = GetList(Settings());
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->Success);
    EXPECT_EQ(result->ResultMSG, "");
    // Lines of 76 characters with CR LF, as the service breaks them.
    EXPECT_EQ(result->XMLData.find("\r\n"), 76u);

    const std::string document = Decode(result->XMLData);
    EXPECT_NE(document.find("<AppUpdateCaps APP=\"Korvena.exe\">"), std::string::npos) << document;
    // The catalogue names the server the packages come from, here the local server's own address
    // and port.
    EXPECT_NE(document.find("<Server>127.0.0.1:" + std::to_string(server_->Port()) + "</Server>"), std::string::npos);
    EXPECT_NE(document.find("<Sygnatura>Belmora_Korvena%L1%</Sygnatura>"), std::string::npos);
    EXPECT_NE(document.find("<Size>3000</Size>"), std::string::npos);
    // Build 200 belongs to the second product, whose version ends in .200. This shows that both
    // products are listed.
    EXPECT_NE(document.find("<Build>200</Build>"), std::string::npos);

    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    ExpectCall(requests[0], "updatesGetList",
               {{"AccessKey", kKey}, {"CustomerID", "5272645318"}, {"HID", "0123456789ABCDEF"},
                {"App", "Korvena.exe"}, {"Folder", "F0F0"}, {"RunKey", "RK-1"}});
}

TEST_F(WebServiceTest, InlineResultReadsTheSame) {
    // With MultiRef=false the result is sent inline instead of as a multi-reference. The client
    // must read both forms to the same fields.
    Start("MultiRef=false\n");
    const auto result = GetList(Settings());
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->Success);
    EXPECT_NE(Decode(result->XMLData).find("<Sygnatura>Belmora_Kadry%L1%</Sygnatura>"), std::string::npos);
}

TEST_F(WebServiceTest, ReleaseHistoryCallCarriesItsActionAndParameters) {
    Start();
    auto proxy = GetServiceProxy(false, "", Settings());
    const auto given = proxy->getProductReleaseHistory(kKey, "Belmora_Kadry%L1%");
    ASSERT_NE(given, nullptr);
    EXPECT_TRUE(given->Success);
    EXPECT_EQ(Decode(given->PDF), ReadAll(dir_ / "kadry.pdf"));

    // Without a document of its own the product gets a small generated PDF.
    const auto generated = proxy->getProductReleaseHistory(kKey, "Belmora_Korvena%L1%");
    ASSERT_NE(generated, nullptr);
    EXPECT_TRUE(generated->Success);
    const std::string pdf = Decode(generated->PDF);
    // rfind with position 0 matches only at the start, so this asserts the decoded bytes begin
    // with the PDF header.
    EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
    EXPECT_NE(pdf.find("%%EOF"), std::string::npos);

    // A signature the server does not know is refused with Success false and a message, not with a
    // fault.
    const auto unknown = proxy->getProductReleaseHistory(kKey, "Belmora_Nic%L1%");
    ASSERT_NE(unknown, nullptr);
    EXPECT_FALSE(unknown->Success);
    EXPECT_NE(unknown->ResultMSG, "");

    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 3u);
    // Three calls were recorded, but only the first, for the product with its own PDF, has its
    // action and parameters checked.
    ExpectCall(requests[0], "getProductReleaseHistory", {{"AccessKey", kKey}, {"ProductSygn", "Belmora_Kadry%L1%"}});
}

TEST_F(WebServiceTest, WrongAccessKeyIsRefusedWithThePolishMessage) {
    Start();
    const auto list = GetList(Settings(), "{00000000-0000-0000-0000-000000000000}");
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->Success);
    EXPECT_EQ(list->ResultMSG, "Nieprawidłowy klucz dostępu do usługi aktualizacji.");
    EXPECT_EQ(list->XMLData, "");

    // Also shows that the second operation checks the key, using a fresh proxy.
    const auto history = GetServiceProxy(false, "", Settings())->getProductReleaseHistory("x", "Belmora_Kadry%L1%");
    ASSERT_NE(history, nullptr);
    EXPECT_FALSE(history->Success);
    EXPECT_EQ(history->ResultMSG, "Nieprawidłowy klucz dostępu do usługi aktualizacji.");
}

TEST_F(WebServiceTest, RefusalCarriesTheServiceText) {
    // A refusal set through Success and ResultMSG reaches the caller as an ordinary result
    // carrying the service's text, not as an exception.
    Start("Success=false\nResultMSG=Licencja klienta wygasła 2024-03-31.\n");
    const auto result = GetList(Settings());
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->Success);
    EXPECT_EQ(result->ResultMSG, "Licencja klienta wygasła 2024-03-31.");
}

TEST_F(WebServiceTest, SoapFaultIsRaisedWithItsText) {
    // A SOAP fault turns into a ServiceError whose what() is the fault string verbatim, for both
    // operations.
    Start("Fault=Access violation at address 0047A1B2 in module 'kvWebservice.dll'.\n");
    try {
        GetList(Settings());
        FAIL() << "no ServiceError";
    } catch (const ServiceError& e) {
        EXPECT_STREQ(e.what(), "Access violation at address 0047A1B2 in module 'kvWebservice.dll'.");
    }
    EXPECT_THROW(GetServiceProxy(false, "", Settings())->getProductReleaseHistory(kKey, "Belmora_Kadry%L1%"),
                 ServiceError);
}

TEST_F(WebServiceTest, AnswerWithoutResultGivesNull) {
    // An answer with no result element yields nullptr rather than an exception.
    Start("NoResult=true\n");
    EXPECT_EQ(GetList(Settings()), nullptr);
    EXPECT_EQ(GetServiceProxy(false, "", Settings())->getProductReleaseHistory(kKey, "Belmora_Kadry%L1%"), nullptr);
}

TEST_F(WebServiceTest, HttpErrorNamesTheStatus) {
    Start();
    // The second argument replaces the address derived from the endpoint. Here it points at a path
    // the server does not serve, so the call gets HTTP 404.
    auto proxy = GetServiceProxy(false, server_->Endpoint() + "/kvWebservice.dll/soap/Nothing", Settings());
    try {
        proxy->updatesGetList(kKey, "", "", kApp, "", "");
        FAIL() << "no ServiceError";
    } catch (const ServiceError& e) {
        EXPECT_NE(std::string(e.what()).find("HTTP 404"), std::string::npos) << e.what();
    }
}

TEST_F(WebServiceTest, ServiceDescriptionNamesWhereTheCallsGo) {
    Start();
    // Passing true makes the proxy fetch the service description first. That costs one GET of the
    // WSDL path before the POST to the SOAP path.
    const auto result = GetServiceProxy(true, "", Settings())->updatesGetList(kKey, "1", "2", kApp, "3", "4");
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->Success);
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Path, kWsdlPath);
    EXPECT_EQ(requests[1].Path, kSoapPath);
}

TEST_F(WebServiceTest, LocalhostMatchesTheCertificateToo) {
    Start();
    ServiceSettings settings = Settings();
    // The certificate must also match the name localhost, and the trailing slash must not double
    // the slash before the SOAP path.
    settings.Endpoint = "https://localhost:" + std::to_string(server_->Port()) + "/";  // a trailing slash is fine
    const auto result = GetList(settings);
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->Success);
}

TEST_F(WebServiceTest, CertificateOfAnUnknownIssuerIsRefused) {
    Start("", "stranger");
    ServiceSettings withOurCa = Settings();
    ServiceSettings systemOnly = Settings();
    // An empty CaFile gives the second pass no test CA at all, so neither pass may accept the
    // stranger certificate.
    systemOnly.CaFile.clear();
    for (const ServiceSettings& settings : {withOurCa, systemOnly}) {
        try {
            GetList(settings);
            FAIL() << "a certificate of an unknown CA was accepted";
        } catch (const ServiceError& e) {
            EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
        }
    }
    // The TLS handshake fails in both passes, so the server never records an HTTP request.
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(WebServiceTest, MissingCaFileIsReportedAsSuch) {
    Start();
    ServiceSettings settings = Settings();
    // A CA file that does not exist must fail with an error naming that path.
    settings.CaFile = (dir_ / "nowhere.pem").string();
    try {
        GetList(settings);
        FAIL() << "no ServiceError";
    } catch (const ServiceError& e) {
        EXPECT_NE(std::string(e.what()).find("nowhere.pem"), std::string::npos) << e.what();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Answers over MaxAnswerSize: a hostile or broken service that sends too much is cut off as soon as the answer
// passes the limit, or refused by its Content-Length before the body; the error is a transport error naming the
// limit and the setting. The server makes its padded and endless answers as it sends them.

constexpr int64_t kLimit = 256 * 1024;

// One answer-size scenario: the server keys that shape the answer, and the outcome expected.
struct SizeCase {
    const char* name;
    std::string serviceKeys;
    int64_t announced;  // -2: the answer is read; -1: cut off in the body; otherwise the Content-Length refused
};

// Reuses the whole fixture, including Start, with a SizeCase parameter for each instantiation.
class AnswerSize : public WebServiceTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(AnswerSize, CatalogueCall) {
    const SizeCase& c = GetParam();
    Start(c.serviceKeys);
    ServiceSettings settings = Settings();
    // The limit is set below the 64 MiB default so the padded answers stay small: 256 KiB, i.e.
    // 262144 bytes.
    settings.MaxAnswerSize = kLimit;
    try {
        const auto result = GetList(settings);
        // Only cases marked -2 may succeed. Any other case reaching this line means an over-limit
        // answer was accepted.
        EXPECT_EQ(c.announced, -2) << "read, though over the limit";
        ASSERT_NE(result, nullptr);
        EXPECT_TRUE(result->Success);
        EXPECT_NE(Decode(result->XMLData).find("<AppUpdateCaps APP=\"Korvena.exe\">"), std::string::npos);
    } catch (const ServiceError& e) {
        ASSERT_NE(c.announced, -2) << e.what();
        // The message must name the limit and the announced length. With -1 it names the limit
        // alone.
        EXPECT_EQ(e.what(), AnswerTooLargeMessage(kLimit, c.announced));
    }
}

// Exactly kLimit bytes is read, so the limit is inclusive. kLimit + 1 with a Content-Length is
// refused by announcing that length. Chunked answers carry no length, so one byte over is cut off
// in the body (-1). A fault with an endless body is cut off too, before its text is read. The
// lambda makes each case's name the test name's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerSize,
    ::testing::Values(
        SizeCase{"Endless", "AnswerSize=endless\n", -1},
        SizeCase{"LengthAtTheLimit", "AnswerSize=" + std::to_string(kLimit) + "\n", -2},
        SizeCase{"LengthOneOver", "AnswerSize=" + std::to_string(kLimit + 1) + "\n", kLimit + 1},
        SizeCase{"LengthOfATebibyte", "AnswerSize=1099511627776\n", 1099511627776},
        SizeCase{"ChunkedAtTheLimit", "AnswerSize=" + std::to_string(kLimit) + "\nAnswerChunked=true\n", -2},
        SizeCase{"ChunkedOneOver", "AnswerSize=" + std::to_string(kLimit + 1) + "\nAnswerChunked=true\n", -1},
        SizeCase{"ChunkedAsItIs", "AnswerChunked=true\n", -2},
        SizeCase{"FaultEndless", "Fault=Nie teraz.\nAnswerSize=endless\n", -1}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST_F(WebServiceTest, ReleaseHistoryAnswerOverTheLimitIsCutOffToo) {
    Start("AnswerSize=endless\n");
    ServiceSettings settings = Settings();
    settings.MaxAnswerSize = kLimit;
    try {
        GetServiceProxy(false, "", settings)->getProductReleaseHistory(kKey, "Belmora_Kadry%L1%");
        FAIL() << "no ServiceError";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.what(), AnswerTooLargeMessage(kLimit, -1));
    }
}

TEST_F(WebServiceTest, DefaultLimitIsSixtyFourMebibytes) {
    Start("AnswerSize=endless\n");
    try {
        GetList(Settings());
        FAIL() << "no ServiceError";
    } catch (const ServiceError& e) {
        // 64 << 20 is 67108864 bytes, the figure the next check looks for in the text.
        EXPECT_EQ(e.what(), AnswerTooLargeMessage(64 << 20, -1));
        EXPECT_NE(std::string(e.what()).find("67108864 B (ustawienie MaxAnswerSize)"), std::string::npos);
    }
}

// A port on 127.0.0.1 with a listener that never answers (the kernel completes the TCP handshake, nobody speaks
// TLS), or with nobody at all.
class Socket {
public:
    // Binding a zeroed address (port 0) on loopback lets the kernel pick a free port, and
    // getsockname reads it back. When listening, the backlog of 4 lets the kernel complete TCP
    // handshakes that no one ever accepts or answers. Otherwise the socket is closed at once,
    // leaving the port with no listener.
    explicit Socket(bool listening) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (listening) {
            listen(fd_, 4);
        } else {
            close(fd_);
            fd_ = -1;
        }
    }
    // Only a listening socket still holds a descriptor to close.
    ~Socket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    std::string Endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(WebServiceTest, UnreachableServerFailsWithTheTransportText) {
    const Socket nobody(false);
    // Default settings with only the endpoint changed. The connection fails before any certificate
    // is needed.
    ServiceSettings settings;
    settings.Endpoint = nobody.Endpoint();
    try {
        GetList(settings);
        FAIL() << "no ServiceError";
    } catch (const ServiceError& e) {
        // Matches both "Connect" and "connect", whichever case the transport text uses.
        EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
    }
}

TEST_F(WebServiceTest, SilentServerEndsAtTheConnectTimeOut) {
    const Socket silent(true);
    ServiceSettings settings;
    settings.Endpoint = silent.Endpoint();
    // The TCP connect succeeds at once, but no TLS answer ever comes. The call should end after
    // about the one second given here, with a timeout message.
    settings.ConnectTimeout = std::chrono::seconds(1);
    try {
        GetList(settings);
        FAIL() << "no ServiceError";
    } catch (const ServiceError& e) {
        EXPECT_NE(std::string(e.what()).find("timeout"), std::string::npos) << e.what();  // "SSL connection timeout"
    }
}

}  // namespace
}  // namespace revanto
