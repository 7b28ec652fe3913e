#pragma once
// What the benchmarks that run a child process share: starting a program and reading its wall time and peak memory,
// a temporary folder, kvtool's place in the build, a fresh package database, a median.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "env/schema_script.h"
#include "platform/database.h"

extern char** environ;

namespace revanto::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ChildResult {
    int status = -1;  // the exit status; -1 when killed by a signal
    double seconds = 0;
    // The child's peak resident size as wait4 reports it. Linux counts in it the memory of the process that
    // started the child as it was at the start, so it is the child's own only when the starter is small; a child
    // of ours reports PeakResidentKiB itself.
    long maxRssKiB = 0;
};

// This process's peak resident size in KiB (VmHWM): its own, whatever its parent held when it was started.
inline long PeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// The argument vector of a program to start: pointers into `args`, ended by a null pointer.
inline std::vector<char*> ArgumentVector(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Runs a program to its end, standard output to `out` (or /dev/null); wall time and peak memory from wait4.
inline ChildResult RunChild(std::vector<std::string> args, const fs::path& out = "/dev/null") {
    std::vector<char*> argv = ArgumentVector(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const auto start = Clock::now();
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    ChildResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.maxRssKiB = usage.ru_maxrss;
    return result;
}

// A fresh folder under the system's temporary folder, removed with everything in it when this object goes.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix) {
        std::string pattern = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// kvtool of this build (../src/tools from the benchmark program), unless KVTOOL names another.
inline fs::path Kvtool(const fs::path& self) {
    if (const char* path = std::getenv("KVTOOL"); path != nullptr && *path != '\0') {
        return path;
    }
    return self.parent_path().parent_path() / "src" / "tools" / "kvtool";
}

// The product schema of the source tree, for the package table.
inline fs::path Schema() {
    return fs::path(REVANTO_SOURCE_DIR) / "schema" / "korvena_sqlite.sql";
}

// An SQLite database with the product's tables at `file`, made anew.
inline DatabaseSettings FreshDatabase(const fs::path& file) {
    fs::remove(file);
    DatabaseSettings settings;
    settings.Kind = DatabaseKind::Sqlite;
    settings.DatabaseName = file.string();
    settings.CreateIfMissing = true;
    Connection connection(settings);
    connection.Open();
    ApplySchemaFile(connection, Schema());
    settings.CreateIfMissing = false;
    return settings;
}

// The options of a package benchmark: "--size MIB" (default 256) and "--runs N" (default 3, at least 1).
struct PackageOptions {
    int64_t SizeMiB = 256;
    int Runs = 3;
};

inline PackageOptions ParsePackageOptions(const std::vector<std::string>& args) {
    PackageOptions options;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--size") {
            options.SizeMiB = std::stoll(args[i + 1]);
        } else if (args[i] == "--runs") {
            options.Runs = std::max(std::stoi(args[i + 1]), 1);
        }
    }
    return options;
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace revanto::bench
