// Unpacking and installing one large package, as a workstation does it after the downloads: the package read from
// its row in the package table of an SQLite database, its CRC-32 checked, its entries decoded and written into a
// package folder, then the files of its FILES list installed below an installation folder (each replaced atomically
// and flushed, as the program update does). The package holds real program files (shared libraries of this
// system), about --size MiB as stored. A child process does the work, so its peak memory is the work's own; the
// same files copied with `cp -r` are the yardstick for the time.
//
//   unpack_bench [--size MIB] [--runs N]

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "env/crc32.h"
#include "env/statements.h"
#include "install/lzrw1.h"
#include "install/package_entries.h"
#include "platform/confined_files.h"
#include "platform/database.h"
#include "platform/stream.h"

namespace {

using namespace revanto;
using namespace revanto::bench;

constexpr const char* kSygnatura = "Belmora_Korvena%L1%";

// Program files of this system, in name order, up to `bytes` in all: the shared libraries (and what else is a
// regular file) of the system's library folder.
std::vector<fs::path> ProgramFiles(int64_t bytes) {
    std::vector<fs::path> all;
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/lib", "/usr/bin"}) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (entry.is_regular_file() && !entry.is_symlink() && entry.file_size() >= 4096 &&
                entry.file_size() <= (64 << 20)) {
                all.push_back(entry.path());
            }
        }
    }
    std::sort(all.begin(), all.end());
    std::vector<fs::path> chosen;
    int64_t total = 0;
    for (const fs::path& file : all) {
        if (total >= bytes) {
            break;
        }
        chosen.push_back(file);
        total += static_cast<int64_t>(fs::file_size(file));
    }
    return chosen;
}

std::vector<uint8_t> FileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The child: the package from its row to installed files. Prints the seconds of the unpacking and of the
// installing and its peak memory in KiB; exits 0 when every file was written.
int UnpackChild(const fs::path& database, uint32_t crc, const fs::path& unpack, const fs::path& install) {
    DatabaseSettings settings;
    settings.Kind = DatabaseKind::Sqlite;
    settings.DatabaseName = database.string();
    Connection connection(settings);
    connection.Open();
    const auto start = Clock::now();
    {
        BlobRowQuery query(connection, StatementSql(Statement::SelectUpdatePackage, connection.Kind()));
        query.BindText("sygnatura", kSygnatura);
        for (const auto& [name, value] : {std::pair{"major", 5}, {"minor", 2}, {"release", 0}, {"build", 17},
                                          {"wersja_bazy", 120}, {"wersja_lacznika", 3}}) {
            query.BindInt(name, value);
        }
        if (query.ExecuteAndCount() != 1) {
            return 2;
        }
        const std::span<const uint8_t> package = query.Value();
        TMJFCRC32 checksum;
        if (checksum.GetCRC(package.data(), package.size()) != crc) {
            return 3;
        }
        UnpackPackage(package, Folder::Open(unpack));
    }
    const auto unpacked = Clock::now();
    // As the program update installs a package: each FILES line names where the file "$$$n" goes.
    const Folder from = Folder::Open(unpack);
    const Folder to = Folder::Open(install);
    std::ifstream list(unpack / "FILES");
    std::string line;
    for (int n = 0; std::getline(list, line); ++n) {
        const fs::path target(line);
        const Folder folder = OpenFolderBeneath(to, target.parent_path(), 0755);
        const UniqueFd source = OpenFileBeneath(from, "$$$" + std::to_string(n));
        ReplaceFileAt(folder, target.filename().string(), source.Get(), {.NewFileMode = 0644, .Durable = true});
    }
    const auto installed = Clock::now();
    std::cout << std::chrono::duration<double>(unpacked - start).count() << " "
              << std::chrono::duration<double>(installed - unpacked).count() << " " << PeakResidentKiB() << "\n";
    return 0;
}

int Bench(const fs::path& self, int64_t sizeMiB, int runs) {
    const TempFolder folder("revanto_unpack_bench");
    const fs::path& work = folder.Path();

    // Program files compress to a little more than half with LZRW1: about twice the package in files.
    const std::vector<fs::path> files = ProgramFiles(sizeMiB << 21);
    fs::create_directories(work / "files" / "lib");
    MemoryStream plain;
    std::string list;
    for (size_t n = 0; n < files.size(); ++n) {
        const fs::path copy = work / "files" / "lib" / (std::to_string(n) + "_" + files[n].filename().string());
        fs::copy_file(files[n], copy);
        WritePackageEntry(plain, "$$$" + std::to_string(n), FileBytes(copy));
        list += "lib/" + copy.filename().string() + "\n";
    }
    WritePackageEntry(plain, "FILES", std::vector<uint8_t>(list.begin(), list.end()));
    MemoryStream container;
    {
        TMJFlzwr1 compressor;
        plain.SetPosition(0);
        compressor.CompressStream(plain, 0, container);
    }
    const int64_t plainBytes = plain.Size();
    plain = MemoryStream();
    TMJFCRC32 checksum;
    const uint32_t crc = checksum.GetCRC(container.Data().data(), container.Data().size());
    const DatabaseSettings database = FreshDatabase(work / "korvena.db");
    {
        Connection connection(database);
        connection.Open();
        Query insert(connection, "INSERT INTO kv_updates VALUES(:s, 5, 2, 0, 17, 120, 3, :data, 100)");
        insert.BindText(":s", kSygnatura);
        insert.BindBlobView(":data", container.Data().data(), container.Data().size());
        insert.Execute();
    }
    const double packageMiB = static_cast<double>(container.Size()) / (1 << 20);
    container = MemoryStream();

    std::vector<double> unpackSeconds, installSeconds, copySeconds;
    long peakKiB = 0;
    for (int run = 0; run < runs; ++run) {
        for (const char* name : {"unpack", "install", "copy"}) {
            fs::remove_all(work / name);
        }
        fs::create_directory(work / "unpack");
        fs::create_directory(work / "install");
        const ChildResult child = RunChild({self.string(), "--unpack-child", database.DatabaseName, std::to_string(crc),
                                            (work / "unpack").string(), (work / "install").string()},
                                           work / "child.txt");
        if (child.status != 0) {
            throw std::runtime_error("the unpacking child failed (" + std::to_string(child.status) + ")");
        }
        double unpack = 0, install = 0;
        long childPeakKiB = 0;
        std::ifstream(work / "child.txt") >> unpack >> install >> childPeakKiB;
        unpackSeconds.push_back(unpack);
        installSeconds.push_back(install);
        peakKiB = std::max(peakKiB, childPeakKiB);
        const ChildResult copy = RunChild({"cp", "-r", (work / "files").string(), (work / "copy").string()});
        if (copy.status != 0) {
            throw std::runtime_error("cp failed");
        }
        copySeconds.push_back(copy.seconds);
        std::printf("run %d: unpacked %.2f s, installed %.2f s, cp -r %.2f s\n", run + 1, unpack, install,
                    copy.seconds);
    }
    const double unpack = Median(unpackSeconds);
    std::printf("package                           %.0f MiB (%zu program files, %.0f MiB)\n", packageMiB,
                files.size(), static_cast<double>(plainBytes) / (1 << 20));
    std::printf("row to package folder             %.2f s (median of %d)\n", unpack, runs);
    std::printf("package folder to installed files %.2f s (each file flushed)\n", Median(installSeconds));
    std::printf("cp -r of the same files           %.2f s\n", Median(copySeconds));
    std::printf("ratio unpacking / cp              %.2f (speed)\n", Median(copySeconds) / unpack);
    std::printf("peak memory, row to installed     %.0f MiB (%.2f x the package)\n", peakKiB / 1024.0,
                peakKiB / 1024.0 / packageMiB);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (!args.empty() && args[0] == "--unpack-child" && args.size() == 5) {
            return UnpackChild(args[1], static_cast<uint32_t>(std::stoul(args[2])), args[3], args[4]);
        }
        const PackageOptions options = ParsePackageOptions(args);
        return Bench(fs::read_symlink("/proc/self/exe"), options.SizeMiB, options.Runs);
    } catch (const std::exception& e) {
        std::cerr << "unpack_bench: " << e.what() << "\n";
        return 1;
    }
}
