// What checking a package's signature costs next to unpacking it: a signed package of program-like files (about
// 256 MiB as stored) verified against its key, and the same package unpacked into a fresh folder, as a workstation
// does both at every update.
//
//   build/bench/package_signature_bench --benchmark_min_time=3
//
// The figure that matters is Verify / Unpack.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "install/lzrw1.h"
#include "install/package_entries.h"
#include "install/package_signature.h"
#include "platform/stream.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;

// A program-like file: stretches of code-like bytes (a small alphabet), tables, zero runs and packed resources.
std::vector<uint8_t> ProgramLike(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        const size_t run = 1024 + random() % 7168;
        switch (random() % 4) {
            case 0:  // code
                for (size_t i = 0; i < run; ++i) {
                    bytes.push_back(static_cast<uint8_t>("\x48\x89\xe5\x8b\x45\xfc\xc3\x90\x0f\x1f"[random() % 10]));
                }
                break;
            case 1:  // a table of growing numbers
                for (size_t i = 0; i < run; ++i) {
                    bytes.push_back(static_cast<uint8_t>((i / 4) * (i % 4 == 0)));
                }
                break;
            case 2:  // zeros
                bytes.insert(bytes.end(), run, 0);
                break;
            default:  // packed data
                for (size_t i = 0; i < run; ++i) {
                    bytes.push_back(static_cast<uint8_t>(random()));
                }
        }
    }
    bytes.resize(size);
    return bytes;
}

struct SignedPackage {
    std::vector<uint8_t> bytes;
    std::vector<PackagePublicKey> keys;
};

const SignedPackage& Package() {
    static const SignedPackage package = [] {
        MemoryStream plain;
        constexpr size_t kFiles = 76;
        for (size_t i = 0; i < kFiles; ++i) {
            WritePackageEntry(plain, "$$$" + std::to_string(i), ProgramLike(6 << 20, static_cast<uint32_t>(i)));
        }
        plain.SetPosition(0);
        MemoryStream container;
        TMJFlzwr1().CompressStream(plain, 0, container);
        const PackageSigningKey key = PackageSigningKey::Generate();
        return SignedPackage{SignPackage(container.Data(), key), {key.PublicKey()}};
    }();
    return package;
}

void Verify(benchmark::State& state) {
    const SignedPackage& package = Package();
    for (auto _ : state) {
        const SignatureCheck check = VerifyPackageSignature(package.bytes, package.keys);
        if (check.Status != SignatureStatus::Valid) {
            state.SkipWithError("the package does not verify");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package.bytes.size()));
    state.counters["PackageMiB"] = static_cast<double>(package.bytes.size()) / (1 << 20);
}
BENCHMARK(Verify)->Unit(benchmark::kMillisecond)->UseRealTime();

void Unpack(benchmark::State& state) {
    const SignedPackage& package = Package();
    const fs::path folder = fs::temp_directory_path() / ("revanto_bench_unpack_" + std::to_string(::getpid()));
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder);
        fs::create_directories(folder);
        state.ResumeTiming();
        UnpackPackage(std::span<const uint8_t>(package.bytes), folder);
    }
    fs::remove_all(folder);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package.bytes.size()));
}
BENCHMARK(Unpack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace revanto
