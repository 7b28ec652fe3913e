// Proxies as the desktop knows them, against a local CONNECT proxy that records what passes: the service call, the
// release history and a download go through the proxy of the setting Proxy (with its credentials) or, without the
// setting, through the proxy of the environment (read by libproxy); a loopback server is reached directly unless the
// setting names a proxy; the password never reaches the log or kvtool's output.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/web_service.h"
#include "download/download_request.h"
#include "env/installation.h"
#include "fixtures/catalogue_document.h"
#include "fixtures/connect_proxy.h"
#include "fixtures/kvtool_run.h"
#include "fixtures/local_update_server.h"
#include "fixtures/sample_installation.h"
#include "platform/base64_encode.h"
#include "platform/proxy_config.h"
#include "platform/stream.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "tajne:h@slo";
constexpr const char* kPasswordInUrl = "tajne%3Ah%40slo";

class ProxyUse : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY",
                                 "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
        sample.WriteKorvena("5.2.0.17", "120", "3");
        sample.WriteDatabaseList({sample.SqliteDatabase("Firma", "firma.db")});
        const fs::path folder = sample.Root() / "server";
        fs::create_directories(folder);
        package = std::vector<uint8_t>(5000, 0x5A);
        std::ofstream(folder / "korvena.kvu", std::ios::binary)
            .write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
        std::ofstream(folder / "server.ini")
            << "[Korvena]\nSygnatura=Belmora_Korvena%L1%\nVersion=5.3.0.2\nDB=121\nLacznik=3\nFile=korvena.kvu\n";
        server = std::make_unique<testing::LocalUpdateServer>(
            testing::LocalUpdateServer::Options{.Kvtool = KVTOOL_PATH,
                                                .Description = folder / "server.ini",
                                                .CertFolder = fixtures::SharedTestCa(KVTOOL_PATH)});
        Set("CaFile", (fixtures::SharedTestCa(KVTOOL_PATH) / "ca.pem").string());
        Set("CustomerID", "7791011327");
    }
    void TearDown() override {
        for (const char* name : {"https_proxy", "KVUPDATE_HKLM", "KVUPDATE_HKCU"}) {
            unsetenv(name);
        }
    }

    void Set(const std::string& name, const std::string& value) {
        sample.Hklm().SetString(kImplementationSettingsKey, name, value);
    }

    // The service call, the release history and a download, each as the updater makes it, to the local server
    // named by `host`. Returns whether each brought what the server serves.
    std::vector<bool> ThreeRequests(const std::string& host) {
        Set("ServiceUrl", "https://" + host + ":" + std::to_string(server->Port()));
        const ServiceSettings service = ReadServiceSettings(*sample.Store());
        const std::string key = ReadServiceIdentity(*sample.Store()).AccessKey;
        std::vector<bool> outcomes;
        const auto client = GetServiceProxy(false, "", service);
        try {
            const auto list = client->updatesGetList(key, "7791011327", "0123456789ABCDEF", "Korvena.exe", "", "RK-1");
            outcomes.push_back(list != nullptr && list->Success);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "service call: " << e.what();
            outcomes.push_back(false);
        }
        try {
            const auto history = client->getProductReleaseHistory(key, "Belmora_Korvena%L1%");
            outcomes.push_back(history != nullptr && history->Success && !history->PDF.empty());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "release history: " << e.what();
            outcomes.push_back(false);
        }
        TModul item;
        item.Sygnatura = "Belmora_Korvena%L1%";
        item.UpdateCap = std::make_unique<TUpdateCap>();
        item.UpdateCap->Version = {5, 3, 0, 2};
        item.UpdateCap->WersjaBazy = 121;
        item.UpdateCap->WersjaLacznika = 3;
        DownloadSettings request;
        request.Server = host + ":" + std::to_string(server->Port());
        request.Action = "/kvupdate/download";
        request.CustomerID = "7791011327";
        request.Https.CaFile = service.CaFile;
        request.Https.Proxy = service.Proxy;
        MemoryStream answer;
        PostRequest(answer, request.Server, {}, BuildRequestBody(item, request), request.Action, {}, request.Https);
        outcomes.push_back(answer.Data() == package);
        return outcomes;
    }

    static std::string Tunnel(const std::string& host, int port) {
        return "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1";
    }

    fixtures::SampleInstallation sample;
    std::unique_ptr<testing::LocalUpdateServer> server;
    std::vector<uint8_t> package;
};

TEST_F(ProxyUse, TheSettingsProxyCarriesEveryRequestWithItsCredentials) {
    testing::ConnectProxy proxy("anna", kPassword);
    // Set in the environment too: the setting wins.
    testing::ConnectProxy other;
    setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(other.Port())).c_str(), 1);
    Set("Proxy", "http://anna:" + std::string(kPasswordInUrl) + "@127.0.0.1:" + std::to_string(proxy.Port()));

    EXPECT_EQ(ThreeRequests("127.0.0.1"), (std::vector<bool>{true, true, true}));
    const std::string tunnel = Tunnel("127.0.0.1", server->Port());
    EXPECT_EQ(proxy.Tunnels(), (std::vector<std::string>{tunnel, tunnel, tunnel}));
    for (const auto& request : proxy.Requests()) {
        if (request.Accepted) {
            EXPECT_EQ(request.Authorization, "Basic " + EncodeBase64(std::string("anna:") + kPassword));
        }
    }
    EXPECT_TRUE(other.Requests().empty());
}

TEST_F(ProxyUse, WithoutTheSettingTheEnvironmentsProxyIsUsedThroughLibproxy) {
    testing::ConnectProxy proxy;
    setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    // kvupdate.test resolves nowhere: only the proxy can lead there.
    EXPECT_EQ(ThreeRequests("kvupdate.test"), (std::vector<bool>{true, true, true}));
    const std::string tunnel = Tunnel("kvupdate.test", server->Port());
    EXPECT_EQ(proxy.Tunnels(), (std::vector<std::string>{tunnel, tunnel, tunnel}));
    EXPECT_EQ(proxy.Requests()[0].Authorization, "");
}

TEST_F(ProxyUse, ALoopbackServerIsReachedDirectlyUnlessTheSettingNamesAProxy) {
    testing::ConnectProxy proxy;
    setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    EXPECT_EQ(ThreeRequests("127.0.0.1"), (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(proxy.Requests().empty());
    // "direct" turns the system's proxy off for every host.
    Set("Proxy", "direct");
    EXPECT_EQ(ChooseProxy("https://update.example/x", "direct").Url, "");
}

TEST_F(ProxyUse, ThePasswordNeverReachesTheLogOrTheOutput) {
    testing::ConnectProxy proxy("anna", kPassword);
    const std::string proxyUrl =
        "http://anna:" + std::string(kPasswordInUrl) + "@127.0.0.1:" + std::to_string(proxy.Port());
    Set("Proxy", proxyUrl);
    Set("ServiceUrl", server->Endpoint());
    sample.SaveRegistry();
    for (const auto& [name, value] : sample.Environment()) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    const testing::KvtoolResult plan = testing::RunKvtool({"plan", "--download"});
    ASSERT_EQ(plan.status, 0) << plan.err;
    const std::string masked = "http://anna:***@127.0.0.1:" + std::to_string(proxy.Port()) + " (setting Proxy)";
    // kvtool plan names the proxy, and the stages' log lines (the catalogue's) do so too.
    EXPECT_NE(plan.out.find("Proxy: service " + masked + ", downloads " + masked + "\n"), std::string::npos)
        << plan.out;
    EXPECT_NE(plan.out.find("  Proxy: " + masked + "\n"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("(downloaded into memory for this report)"), std::string::npos) << plan.out;
    EXPECT_GE(proxy.Tunnels().size(), 2u);  // the catalogue and the download
    for (const std::string& secret : {std::string("tajne"), std::string(kPasswordInUrl), std::string("h@slo")}) {
        EXPECT_EQ(plan.out.find(secret), std::string::npos) << plan.out;
        EXPECT_EQ(plan.err.find(secret), std::string::npos) << plan.err;
    }
}

TEST(ProxySetting, MasksThePasswordAndRefusesWhatIsNotAProxy) {
    struct Case {
        const char* url;
        const char* masked;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"http://anna:tajne@proxy:3128", "http://anna:***@proxy:3128"},
             {"http://anna@proxy:3128", "http://anna@proxy:3128"},
             {"socks5h://a:b:c@[::1]:1080/", "socks5h://a:***@[::1]:1080/"},
             {"proxy:3128", "proxy:3128"},
             {"", "direct"},
         }) {
        EXPECT_EQ(MaskedProxy(c.url), c.masked) << c.url;
    }
    EXPECT_EQ(ChooseProxy("https://127.0.0.1/x", "proxy.firma.pl:3128").Url, "http://proxy.firma.pl:3128");
    for (const char* refused : {"ftp://proxy:21", "http://", "http://proxy :3128", "http://proxy\n:3128"}) {
        EXPECT_THROW(ChooseProxy("https://update.example/", refused), ProxyError) << refused;
    }
    EXPECT_THROW(ChooseProxy("https://update.example/", "http://" + std::string(kMaxProxySettingLength, 'p')),
                 ProxyError);
}

}  // namespace
}  // namespace revanto
