// Download throughput and memory: one large package fetched from the local update server into the package table
// of an SQLite database by the download worker, side by side with the curl command fetching the same package from
// the same server into a file. Reports both throughputs, their ratio, and the worker's peak memory (the maximum
// resident size of a child process that runs only the download) against the package size.
//
//   download_bench [--size MIB] [--runs N]
//
// kvtool and kvupdate-server are looked for beside this build's kvtool (../src/tools from this program) unless
// KVTOOL names kvtool. The package is made in a temporary folder, which is removed at the end.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "bench_support.h"
#include "download/download_request.h"
#include "download/secondary_thread.h"
#include "env/crc32.h"
#include "env/installation.h"
#include "platform/database.h"
#include "platform/log_sink.h"
#include "platform/stream.h"

namespace {

using namespace revanto;
using namespace revanto::bench;

constexpr const char* kSygnatura = "Belmora_Korvena%L1%";

// The local update server as a child process; stops when this object goes.
class Server {
public:
    Server(const fs::path& program, const fs::path& description, const fs::path& certs) {
        int out[2];
        int in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> args = {program.string(),
                                         description.string(),
                                         "--cert",
                                         (certs / "server.pem").string(),
                                         "--key",
                                         (certs / "server.key").string(),
                                         "--until-stdin-closes"};
        std::vector<char*> argv = ArgumentVector(args);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            throw std::runtime_error("cannot start " + args[0]);
        }
        std::string line;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buffer[256];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            line.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        if (line.rfind("port ", 0) != 0) {
            throw std::runtime_error("kvupdate-server did not start: " + line);
        }
        port_ = std::stoi(line.substr(5));
    }
    ~Server() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(stdin_);
    }
    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// What the child needs: the database, the server, the CA, the size and CRC of the package.
struct DownloadJob {
    fs::path Database;
    std::string Server;
    fs::path CaFile;
    int64_t Size = 0;
    uint32_t Crc = 0;
};

// The form body of the package's request, as the worker sends it.
std::string RequestBody() {
    TModul item;
    item.Sygnatura = kSygnatura;
    item.UpdateCap = std::make_unique<TUpdateCap>();
    item.UpdateCap->Version = {5, 2, 0, 17};
    item.UpdateCap->WersjaBazy = 120;
    item.UpdateCap->WersjaLacznika = 3;
    return BuildRequestBody(item, DownloadSettings{});
}

// The child of the request alone: PostRequest reads the package into memory. Prints the seconds it took and its
// peak memory in KiB, and exits 0 when the whole package arrived.
int RequestChild(const DownloadJob& job, const std::string& body) {
    HttpsOptions https;
    https.CaFile = job.CaFile.string();
    MemoryStream answer;
    const auto start = Clock::now();
    const bool received = PostRequest(answer, job.Server, {}, body, "/kvupdate/download", {}, https);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << seconds << " " << PeakResidentKiB() << "\n";
    return received && answer.Size() == job.Size ? 0 : 3;
}

// The child: one download worker fetches the package into the table. Prints the seconds the worker took and its
// peak memory in KiB, and exits 0 when the table holds the whole, verified package.
int DownloadChild(const DownloadJob& job) {
    DatabaseSettings database;
    database.Kind = DatabaseKind::Sqlite;
    database.DatabaseName = job.Database.string();
    DownloadSettings request;
    request.Server = job.Server;
    request.Action = "/kvupdate/download";
    request.Https.CaFile = job.CaFile.string();
    TModul item;
    item.Sygnatura = kSygnatura;
    item.UpdateCap = std::make_unique<TUpdateCap>();
    item.UpdateCap->Version = {5, 2, 0, 17};
    item.UpdateCap->WersjaBazy = 120;
    item.UpdateCap->WersjaLacznika = 3;
    item.UpdateCap->Size = job.Size;
    item.UpdateCap->CRC = job.Crc;

    NullLogSink log;
    const auto start = Clock::now();
    {
        TSecondaryThread worker;
        worker.Modul = &item;
        item.DownloadThread = &worker;
        if (!worker.Start(database, request, log)) {
            return 2;
        }
        while (!worker.Finished()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << seconds << " " << PeakResidentKiB() << "\n";

    Connection connection(database);
    connection.Open();
    Query check(connection, "SELECT complete, length(_update) FROM kv_updates");
    check.Execute();
    return check.Next() && check.Int(0) == 100 && check.Int(1) == job.Size ? 0 : 3;
}

void WritePackage(const fs::path& file, int64_t size) {
    std::ofstream out(file, std::ios::binary);
    std::vector<uint32_t> block(1 << 18);
    uint32_t x = 12345;
    for (int64_t written = 0; written < size;) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            w = x;
        }
        const auto n = std::min<int64_t>(size - written, static_cast<int64_t>(block.size() * 4));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += n;
    }
}

uint32_t FileCrc(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    uint32_t crc = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        crc = TMJFCRC32::RunningCRC(crc, buffer.data(), static_cast<size_t>(in.gcount()));
    }
    return crc;
}

int Bench(const fs::path& self, int64_t sizeMiB, int runs) {
    const fs::path kvtool = Kvtool(self);
    const TempFolder folder("revanto_download_bench");
    const fs::path& work = folder.Path();

    if (RunChild({kvtool.string(), "make-ca", (work / "ca").string()}).status != 0) {
        throw std::runtime_error("kvtool make-ca failed (" + kvtool.string() + ")");
    }
    const int64_t size = sizeMiB << 20;
    WritePackage(work / "package.bin", size);
    const uint32_t crc = FileCrc(work / "package.bin");
    std::ofstream(work / "server.ini") << "[Service]\n[package]\nSygnatura=" << kSygnatura
                                       << "\nVersion=5.2.0.17\nDB=120\nLacznik=3\nFile=package.bin\n";
    Server server(kvtool.parent_path() / "kvupdate-server", work / "server.ini", work / "ca");
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());

    const std::string body = RequestBody();

    std::vector<double> updaterSeconds, requestSeconds, curlSeconds;
    long updaterRss = 0, requestRss = 0, curlRss = 0;
    for (int run = 0; run < runs; ++run) {
        FreshDatabase(work / "korvena.db");
        // Each child reports the seconds of its own work; its peak memory comes from wait4.
        const auto runSelf = [&](const char* mode, std::vector<double>& seconds, long& rss) {
            const ChildResult child =
                RunChild({self.string(), mode, (work / "korvena.db").string(), host, (work / "ca" / "ca.pem").string(),
                          std::to_string(size), std::to_string(crc)},
                         work / "child.txt");
            if (child.status != 0) {
                throw std::runtime_error(std::string(mode) + " failed (" + std::to_string(child.status) + ")");
            }
            double value = 0;
            long peakKiB = 0;
            std::ifstream(work / "child.txt") >> value >> peakKiB;
            seconds.push_back(value);
            rss = std::max(rss, peakKiB);
            return value;
        };
        const double workerSeconds = runSelf("--download-child", updaterSeconds, updaterRss);
        const double requestOnly = runSelf("--request-child", requestSeconds, requestRss);

        const ChildResult curl =
            RunChild({"curl", "--silent", "--show-error", "--fail", "--cacert", (work / "ca" / "ca.pem").string(), "-o",
                      (work / "curl.bin").string(), "-d", body, "https://" + host + "/kvupdate/download"});
        if (curl.status != 0 || fs::file_size(work / "curl.bin") != static_cast<uintmax_t>(size)) {
            throw std::runtime_error("curl failed");
        }
        curlSeconds.push_back(curl.seconds);
        curlRss = std::max(curlRss, curl.maxRssKiB);
        fs::remove(work / "curl.bin");
        std::printf("run %d: worker into the table %.2f s, request into memory %.2f s, curl %.2f s\n", run + 1,
                    workerSeconds, requestOnly, curl.seconds);
    }

    const double mib = static_cast<double>(size) / (1 << 20);
    const double updaterRate = mib / Median(updaterSeconds);
    const double requestRate = mib / Median(requestSeconds);
    const double curlRate = mib / Median(curlSeconds);
    std::printf("package                           %.0f MiB\n", mib);
    std::printf("worker into the table             %.1f MiB/s (median of %d)\n", updaterRate, runs);
    std::printf("request alone, into memory        %.1f MiB/s\n", requestRate);
    std::printf("curl into a file                  %.1f MiB/s\n", curlRate);
    std::printf("ratio worker / curl               %.2f\n", updaterRate / curlRate);
    std::printf("ratio request / curl              %.2f\n", requestRate / curlRate);
    std::printf("worker peak memory                %.0f MiB (%.2f x the package)\n", updaterRss / 1024.0,
                updaterRss / 1024.0 / mib);
    std::printf("request peak memory               %.0f MiB (%.2f x the package)\n", requestRss / 1024.0,
                requestRss / 1024.0 / mib);
    std::printf("curl peak memory                  %.0f MiB\n", curlRss / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (!args.empty() && (args[0] == "--download-child" || args[0] == "--request-child") && args.size() == 6) {
            const DownloadJob job{args[1], args[2], args[3], std::stoll(args[4]),
                                  static_cast<uint32_t>(std::stoul(args[5]))};
            return args[0] == "--download-child" ? DownloadChild(job) : RequestChild(job, RequestBody());
        }
        const PackageOptions options = ParsePackageOptions(args);
        return Bench(fs::read_symlink("/proc/self/exe"), options.SizeMiB, options.Runs);
    } catch (const std::exception& e) {
        std::cerr << "download_bench: " << e.what() << "\n";
        return 1;
    }
}
