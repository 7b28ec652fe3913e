// kvtool catalogue, run as a child process, against a local update server whose every answer runs on: the answer
// is cut off at the limit MaxAnswerSize (default 64 MiB) with a transport error, and the process's peak memory,
// read with wait4, stays near the limit. (Before the limit, an endless answer made the process grow until the
// machine ran out of memory: 4.6 GB and counting.) An answer that announces a length over the limit is refused
// before its body.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/web_service.h"
#include "fixtures/catalogue_document.h"
#include "fixtures/local_update_server.h"
#include "fixtures/sample_installation.h"
#include "platform/settings_store.h"

extern char** environ;

namespace revanto {
namespace {

using fixtures::CatalogueDocument;
using fixtures::CatalogueEntry;
using fixtures::ProgramVersion;

constexpr int64_t kMebibyte = int64_t{1} << 20;

struct ChildRun {
    int status = -1;  // the exit status; -1 when the child did not exit normally
    std::string out;
    std::string err;
    int64_t peakBytes = 0;  // the child's largest resident size (ru_maxrss)
};

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KvtoolCatalogueAnswerSize : public ::testing::Test {
protected:
    void SetUp() override {
        sample.WriteKorvena("3.0.0.0", "120", "3");
        sample.AddModule("Kadry.bpl", ProgramVersion{"1.4.0.2", "Kadry", "Belmora_Kadry%L1%", "120", "3"});
        sample.WriteDatabaseList({sample.SqliteDatabase("Firma", "firma.db")});
        Set("CustomerID", "5272645318");
        Set("HID", "0123456789ABCDEF");
        Set("CaFile", (fixtures::SharedTestCa(KVTOOL_PATH) / "ca.pem").string());
        std::ofstream(sample.Root() / "catalogue.xml", std::ios::binary)
            << CatalogueDocument(CatalogueEntry("Belmora_Korvena%L1%", "3.1.0.0", 3));
    }

    void Set(const std::string& name, const std::string& value) {
        sample.Hklm().SetString(kImplementationSettingsKey, name, value);
    }

    // Serves the sample catalogue with these [Service] keys.
    void Serve(const std::string& serviceKeys) {
        server.reset();
        std::ofstream(sample.Root() / "server.ini", std::ios::trunc) << "[Service]\nCatalogue=catalogue.xml\n"
                                                                     << serviceKeys;
        server = std::make_unique<testing::LocalUpdateServer>(
            testing::LocalUpdateServer::Options{.Kvtool = KVTOOL_PATH,
                                                .Description = sample.Root() / "server.ini",
                                                .CertFolder = fixtures::SharedTestCa(KVTOOL_PATH)});
        Set("ServiceUrl", server->Endpoint());
    }

    // `kvtool catalogue` as a child process, its output in files; waits for it and reads its resource usage.
    ChildRun Catalogue() {
        sample.SaveRegistry();
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (!entry.starts_with("KVUPDATE_HKLM=") && !entry.starts_with("KVUPDATE_HKCU=")) {
                environment.push_back(entry);
            }
        }
        for (const auto& [name, value] : sample.Environment()) {
            environment.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string program = KVTOOL_PATH;
        std::string command = "catalogue";
        char* argv[] = {program.data(), command.data(), nullptr};

        const std::string outFile = (sample.Root() / "out.txt").string();
        const std::string errFile = (sample.Root() / "err.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ChildRun run;
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program;
            return run;
        }
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) != pid) {
            ADD_FAILURE() << "wait4 failed";
            return run;
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadAll(outFile);
        run.err = ReadAll(errFile);
        run.peakBytes = static_cast<int64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
        return run;
    }

    // The failure the catalogue stage shows for a transport error, with the limit's text in the log.
    static void ExpectRefused(const ChildRun& run, int64_t limit, int64_t announced) {
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_EQ(run.err, "kvtool catalogue: Nie można nawiązać połączenia z serwerem aktualizacji!\n");
        EXPECT_NE(run.out.find("log: Webservice ERROR: " + AnswerTooLargeMessage(limit, announced) + "\n"),
                  std::string::npos)
            << run.out;
    }

    static std::string InMebibytes(int64_t bytes) {
        return std::to_string(bytes / kMebibyte) + "." + std::to_string(bytes % kMebibyte * 10 / kMebibyte) + " MiB";
    }

    // The peak of a normal run against this installation: what the process needs besides any answer.
    int64_t NormalPeak() {
        Serve("");
        const ChildRun normal = Catalogue();
        EXPECT_EQ(normal.status, 0) << normal.out << normal.err;
        return normal.peakBytes;
    }

    fixtures::SampleInstallation sample;
    std::unique_ptr<testing::LocalUpdateServer> server;
};

TEST_F(KvtoolCatalogueAnswerSize, EndlessAnswerIsCutOffAtSixtyFourMebibytesWithMemoryBounded) {
    const int64_t normal = NormalPeak();
    Serve("AnswerSize=endless\n");
    const ChildRun run = Catalogue();
    ExpectRefused(run, 64 * kMebibyte, -1);
    std::cout << "peak resident size: normal run " << InMebibytes(normal) << ", endless answer "
              << InMebibytes(run.peakBytes) << "\n";
    RecordProperty("normal_peak_bytes", std::to_string(normal));
    RecordProperty("endless_peak_bytes", std::to_string(run.peakBytes));
    // The answer's 64 MiB on top of what a normal run needs, and not much more: the body never moves into a
    // larger block while it grows, nor is it copied whole.
    EXPECT_LT(run.peakBytes, 64 * kMebibyte + 48 * kMebibyte);
    EXPECT_LT(run.peakBytes - normal, 64 * kMebibyte + 16 * kMebibyte);
    // The limit was reached: the answer was read up to it.
    EXPECT_GT(run.peakBytes - normal, 32 * kMebibyte);
}

TEST_F(KvtoolCatalogueAnswerSize, SettingSetsTheLimit) {
    const int64_t normal = NormalPeak();
    sample.Hklm().SetDword(kImplementationSettingsKey, "MaxAnswerSize", 1 << 20);
    Serve("AnswerSize=endless\n");
    const ChildRun run = Catalogue();
    ExpectRefused(run, kMebibyte, -1);
    std::cout << "peak resident size with MaxAnswerSize 1 MiB: " << InMebibytes(run.peakBytes) << "\n";
    EXPECT_LT(run.peakBytes - normal, 16 * kMebibyte);
}

TEST_F(KvtoolCatalogueAnswerSize, ContentLengthOverTheLimitIsRefusedBeforeTheBody) {
    const int64_t normal = NormalPeak();
    Serve("AnswerSize=1099511627776\n");  // announces a tebibyte
    const ChildRun run = Catalogue();
    // Had the body been read, it would have been cut off at the limit with the other text.
    ExpectRefused(run, 64 * kMebibyte, 1099511627776);
    EXPECT_LT(run.peakBytes - normal, 16 * kMebibyte);
}

TEST_F(KvtoolCatalogueAnswerSize, AnswerWithinTheLimitIsRead) {
    Serve("AnswerSize=1048576\nAnswerChunked=true\n");  // padded with blanks after the envelope, sent chunked
    sample.Hklm().SetDword(kImplementationSettingsKey, "MaxAnswerSize", 1 << 20);
    const ChildRun run = Catalogue();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Result: 1 update to install\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace revanto
