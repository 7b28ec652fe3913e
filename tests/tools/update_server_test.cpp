// The local update server's own parts: the description file, the catalogue it builds, the generated PDF, and
// stopping a server that has not started listening yet.

#include "tools/update_server.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "env/crc32.h"
#include "fixtures/local_update_server.h"
#include "fixtures/package_builder.h"
#include "install/package_signature.h"
#include "platform/stream.h"
#include "tools/test_ca.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;

class UpdateServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::NewTempFolder("revanto_srv_");
        std::ofstream(dir_ / "a.kvu", std::ios::binary) << "abc";
    }
    void TearDown() override { fs::remove_all(dir_); }

    ServerDescription Read(const std::string& text) {
        std::ofstream(dir_ / "d.ini") << text;
        return ReadServerDescription(dir_ / "d.ini", dir_);
    }

    fs::path dir_;
};

TEST_F(UpdateServerTest, DescriptionGivesServiceAndEntriesInOrder) {
    const ServerDescription d = Read(
        "; comment\n[Service]\nAccessKey=K\nServer=pobieranie.example\nAction=/kv/get\nSuccess=false\n"
        "ResultMSG=Nie teraz.\nMultiRef=false\n\n[Second]\nSygnatura=S%L1%\nVersion=1.2.3.4\nDB=7\nLacznik=-1\n"
        "File=a.kvu\nCRC=signed\nMisbehave=no-length\n# comment\n[First]\nVersion=9.0.0.0\nFile=a.kvu\n"
        "Misbehave=trickle\nTrickle=50\n");
    EXPECT_EQ(d.AccessKey, "K");
    EXPECT_EQ(d.DownloadServer, "pobieranie.example");
    EXPECT_EQ(d.DownloadAction, "/kv/get");
    EXPECT_FALSE(d.Success);
    EXPECT_EQ(d.ResultMSG, "Nie teraz.");
    EXPECT_FALSE(d.MultiReference);
    ASSERT_EQ(d.Products.size(), 2u);
    const ServedProduct& p = d.Products[0];
    EXPECT_EQ(p.Label, "Second");
    EXPECT_EQ(p.Sygnatura, "S%L1%");
    EXPECT_EQ(p.Major * 1000 + p.Minor * 100 + p.Release * 10 + p.Build, 1234);
    EXPECT_EQ(p.DB, 7);
    EXPECT_EQ(p.Lacznik, -1);
    EXPECT_EQ(p.Size, 3);
    EXPECT_EQ(p.Crc, 0x352441C2u);  // CRC-32 of "abc"
    EXPECT_EQ(p.Fault, DownloadFault::NoLength);
    EXPECT_EQ(d.Products[1].Label, "First");
    EXPECT_EQ(d.Products[1].Fault, DownloadFault::Trickle);
    EXPECT_EQ(d.Products[1].TrickleBytesPerSecond, 50);
}

// With a signing key the server serves every package signed, from copies of its own; the files named in the
// description stay as they are.
TEST_F(UpdateServerTest, ASigningKeyServesEveryPackageSigned) {
    const std::vector<uint8_t> package = fixtures::MakePackage({{"uaktualnienie.bpl", fixtures::TextBytes("lib")}});
    WriteFileBytes(dir_ / "p.kvu", package.data(), package.size());
    const PackageSigningKey key = PackageSigningKey::Generate();
    std::ofstream(dir_ / "k.pem") << key.Pem();
    const ServerDescription d = Read("[Service]\nSigningKey=k.pem\n[P]\nVersion=1.0.0.0\nFile=p.kvu\n");
    ASSERT_EQ(d.Products.size(), 1u);
    const ServedProduct& p = d.Products[0];
    EXPECT_NE(p.File, dir_ / "p.kvu");
    const std::vector<uint8_t> served = ReadFileBytes(p.File);
    const std::vector<PackagePublicKey> trusted{key.PublicKey()};
    EXPECT_EQ(VerifyPackageSignature(served, trusted).Status, SignatureStatus::Valid);
    EXPECT_EQ(p.Size, static_cast<int64_t>(served.size()));
    EXPECT_EQ(p.Crc, StringCheckSum(std::string_view(reinterpret_cast<const char*>(served.data()), served.size())));
    EXPECT_EQ(ReadFileBytes(dir_ / "p.kvu"), package);
    EXPECT_EQ(fs::status(d.SignedPackages).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::remove_all(d.SignedPackages);

    EXPECT_THROW(Read("[Service]\nSigningKey=missing.pem\n[P]\nVersion=1.0.0.0\nFile=p.kvu\n"), DescriptionError);
}

TEST_F(UpdateServerTest, AnswerShapesAndOversizedDownloads) {
    ServerDescription d = Read(
        "[Service]\nAnswerSize=4096\nAnswerChunked=true\n[P]\nVersion=1.2.3.4\nFile=a.kvu\n"
        "Misbehave=over\n[Q]\nVersion=1.2.3.4\nFile=a.kvu\nMisbehave=over-no-length\n"
        "Over=5000000000\n[R]\nVersion=1.2.3.4\nFile=a.kvu\nMisbehave=over-chunked\n");
    EXPECT_EQ(d.AnswerSize, 4096);
    EXPECT_FALSE(d.AnswerEndless);
    EXPECT_TRUE(d.AnswerChunked);
    ASSERT_EQ(d.Products.size(), 3u);
    EXPECT_EQ(d.Products[0].Fault, DownloadFault::Over);
    EXPECT_EQ(d.Products[0].OverBytes, 1 << 20);
    EXPECT_EQ(d.Products[1].Fault, DownloadFault::OverNoLength);
    EXPECT_EQ(d.Products[1].OverBytes, 5000000000);
    EXPECT_EQ(d.Products[2].Fault, DownloadFault::OverChunked);

    d = Read("[Service]\nAnswerSize=endless\n");
    EXPECT_TRUE(d.AnswerEndless);
    EXPECT_EQ(d.AnswerSize, -1);
    EXPECT_FALSE(d.AnswerChunked);
    d = Read("[Service]\n");
    EXPECT_FALSE(d.AnswerEndless);
    EXPECT_EQ(d.AnswerSize, -1);
    EXPECT_FALSE(d.AnswerChunked);
}

TEST_F(UpdateServerTest, DescriptionErrorsNameTheLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"[Service]\nColour=blue\n", ":2: unknown key of [Service]: colour"},
        {"Key=outside\n", ":1: a key outside any section"},
        {"[P]\nVersion=1.2.3\nFile=a.kvu\n", ":2: Version is MAJOR.MINOR.RELEASE.BUILD"},
        {"[P]\nVersion=1.2.3.x\nFile=a.kvu\n", ":2: \"x\" is not a 32-bit integer"},
        {"[Service]\n[P]\nFile=a.kvu\n", ":2: section [P] needs Version and File"},
        {"[P]\nVersion=1.2.3.4\nFile=missing.kvu\n", "cannot read the package"},
        {"[P]\nVersion=1.2.3.4\nFile=a.kvu\nMisbehave=sometimes\n", ":4: Misbehave is one of"},
        {"[Service]\nAction=kv/get\n", ":2: Action is a path"},
        {"[Service]\nAnswerSize=big\n", ":2: AnswerSize is a number of bytes or \"endless\""},
        {"[Service]\nAnswerSize=-1\n", ":2: AnswerSize is a number of bytes"},
        {"[Service]\nAnswerChunked=maybe\n", ":2: \"maybe\" is not true or false"},
        {"[P]\nVersion=1.2.3.4\nFile=a.kvu\nOver=0\n", ":4: Over is a number of bytes"},
        {"[Service\n", ":1: a section name ends"},
    };
    for (const auto& [text, message] : cases) {
        try {
            Read(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const DescriptionError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST_F(UpdateServerTest, CatalogueInTheDeclaredEncoding) {
    ServerDescription d = Read(
        "[Service]\nEncoding=windows-1250\n[Ś]\nSygnatura=Belmora_Środki%L2%\n"
        "Version=5.2.0.17\nDB=120\nLacznik=3\nFile=a.kvu\nCRC=signed\n");
    d.Products.push_back(d.Products[0]);
    d.Products[1].CrcText = "17";
    const std::string xml = BuildCatalogueDocument(d, "127.0.0.1:4443");
    EXPECT_NE(xml.find("encoding=\"windows-1250\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("Belmora_\x8Cr"), std::string::npos) << "Ś in Windows-1250";

    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET), xmlFreeDoc);
    ASSERT_TRUE(doc);
    const auto text = [](xmlNode* node) {
        xmlChar* content = xmlNodeGetContent(node);
        std::string result(reinterpret_cast<const char*>(content));
        xmlFree(content);
        return result;
    };
    xmlNode* root = xmlDocGetRootElement(doc.get());
    EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "AppUpdateCaps");
    xmlChar* app = xmlGetProp(root, reinterpret_cast<const xmlChar*>("APP"));
    EXPECT_STREQ(reinterpret_cast<const char*>(app), "Korvena.exe");
    xmlFree(app);
    std::vector<std::string> seen;
    for (xmlNode* n = xmlFirstElementChild(root); n != nullptr; n = xmlNextElementSibling(n)) {
        seen.push_back(reinterpret_cast<const char*>(n->name));
        if (seen.back() == "UpdateCaps") {
            std::vector<std::string> crcs;
            for (xmlNode* e = xmlFirstElementChild(n); e != nullptr; e = xmlNextElementSibling(e)) {
                std::string fields;
                for (xmlNode* f = xmlFirstElementChild(e); f != nullptr; f = xmlNextElementSibling(f)) {
                    fields += std::string(reinterpret_cast<const char*>(f->name)) + "=" + text(f) + ";";
                }
                crcs.push_back(fields);
            }
            ASSERT_EQ(crcs.size(), 2u);
            EXPECT_EQ(crcs[0],
                      "Sygnatura=Belmora_Środki%L2%;Major=5;Minor=2;Release=0;Build=17;DB=120;Lacznik=3;Size=3;"
                      "CRC=891568578;");
            EXPECT_NE(crcs[1].find("CRC=17;"), std::string::npos);
        }
        if (seen.back() == "Download") {
            xmlNode* server = xmlFirstElementChild(n);
            ASSERT_NE(server, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(server->name)) + "=" + text(server),
                      "Server=127.0.0.1:4443");
            xmlNode* action = xmlNextElementSibling(server);
            ASSERT_NE(action, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(action->name)) + "=" + text(action),
                      "Action=/kvupdate/download");
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Download", "UpdateCaps"}));
}

TEST(ReleaseHistoryPdf, CrossReferenceOffsetsPointAtTheirObjects) {
    const std::string pdf = MakeReleaseHistoryPdf("Historia zmian: Belmora_Środki%L2% (a\\b)");
    ASSERT_EQ(pdf.rfind("%PDF-1.4\n", 0), 0u);
    EXPECT_NE(pdf.find("(Historia zmian: Belmora_?rodki%L2% \\(a\\\\b\\)) Tj"), std::string::npos) << pdf;
    const size_t startxref = pdf.rfind("startxref\n");
    ASSERT_NE(startxref, std::string::npos);
    const size_t xref = std::stoul(pdf.substr(startxref + 10));
    ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
    // Entries after "xref\n0 6\n" and the free entry, 20 bytes each.
    const size_t first = pdf.find('\n', xref + 5) + 1 + 20;
    for (int object = 1; object <= 5; ++object) {
        const size_t offset = std::stoul(pdf.substr(first + static_cast<size_t>(object - 1) * 20, 10));
        EXPECT_EQ(pdf.compare(offset, std::to_string(object).size() + 6, std::to_string(object) + " 0 obj"), 0)
            << object;
    }
    // The content stream's declared length is its length.
    const size_t length = std::stoul(pdf.substr(pdf.find("/Length ") + 8));
    const size_t stream = pdf.find("stream\n") + 7;
    EXPECT_EQ(pdf.compare(stream + length, 9, "endstream"), 0);
    EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
}

TEST_F(UpdateServerTest, StopBeforeTheServerListensIsNotLost) {
    WriteTestCertificates(MakeTestCertificates(1), dir_ / "ca");
    UpdateServer server(Read("[Service]\n"), dir_ / "ca" / "server.pem", dir_ / "ca" / "server.key");
    EXPECT_GT(server.Bind(0), 0);
    server.Stop();
    auto run = std::async(std::launch::async, [&server] { return server.Run(); });
    const bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) {
        server.Stop();  // a listening server does stop; lets the test report instead of hanging
    }
    ASSERT_TRUE(ended) << "Run ignored the Stop";
    EXPECT_TRUE(run.get());
}

TEST_F(UpdateServerTest, WrongKeyForTheCertificateIsRefused) {
    WriteTestCertificates(MakeTestCertificates(1), dir_ / "one");
    WriteTestCertificates(MakeTestCertificates(1), dir_ / "two");
    EXPECT_THROW(UpdateServer(Read("[Service]\n"), dir_ / "one" / "server.pem", dir_ / "two" / "server.key"),
                 std::runtime_error);
}

}  // namespace
}  // namespace revanto
