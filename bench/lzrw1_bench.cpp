// LZRW1 throughput on the kinds of data a package carries: text (SQL scripts, file lists), mixed data (program
// files: code, tables, runs of zeros and packed resources) and incompressible data (archives, images).

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "install/lzrw1.h"
#include "platform/stream.h"

namespace revanto {
namespace {

constexpr size_t kSize = 4 << 20;

std::vector<uint8_t> TextData() {
    static const char* words[] = {"INSERT INTO ", "kv_opcje ", "VALUES ", "(",       "'",    "wersja_bazy",
                                  ", ",           ")",         ";\r\n",   "UPDATE ", "SET ", "WHERE ",
                                  "sygnatura",    " = ",       "Korvena", "GO\r\n"};
    std::mt19937 rng(1);
    std::vector<uint8_t> b;
    b.reserve(kSize);
    while (b.size() < kSize) {
        if (rng() % 4 == 0) {
            std::string number = std::to_string(rng() % 100000);
            b.insert(b.end(), number.begin(), number.end());
        } else {
            const char* w = words[rng() % (sizeof words / sizeof words[0])];
            b.insert(b.end(), w, w + std::strlen(w));
        }
    }
    b.resize(kSize);
    return b;
}

std::vector<uint8_t> RandomData() {
    std::mt19937 rng(2);
    std::vector<uint8_t> b(kSize);
    for (auto& x : b) {
        x = uint8_t(rng());
    }
    return b;
}

// Pieces of 1 to 8 KiB taken in turn from text, noise, zero runs and small-alphabet "code".
std::vector<uint8_t> MixedData() {
    const std::vector<uint8_t> text = TextData();
    const std::vector<uint8_t> noise = RandomData();
    std::mt19937 rng(3);
    std::vector<uint8_t> b;
    b.reserve(kSize);
    while (b.size() < kSize) {
        const size_t n = 1024 + rng() % 7168;
        const size_t at = rng() % (kSize - n);
        switch (rng() % 4) {
            case 0:
                b.insert(b.end(), text.begin() + at, text.begin() + at + n);
                break;
            case 1:
                b.insert(b.end(), noise.begin() + at, noise.begin() + at + n);
                break;
            case 2:
                b.insert(b.end(), n, 0);
                break;
            default:
                for (size_t k = 0; k < n; ++k) {
                    b.push_back(uint8_t(0x40 + rng() % 12));
                }
        }
    }
    b.resize(kSize);
    return b;
}

std::vector<uint8_t> Data(int64_t kind) {
    switch (kind) {
        case 0:
            return TextData();
        case 1:
            return MixedData();
        default:
            return RandomData();
    }
}

const char* KindName(int64_t kind) {
    return kind == 0 ? "text" : kind == 1 ? "mixed" : "incompressible";
}

void BM_Compress(benchmark::State& state) {
    const std::vector<uint8_t> in = Data(state.range(0));
    TMJFlzwr1 z;
    std::vector<uint8_t> out(static_cast<size_t>(z.MinCompressionBufferSize(int64_t(in.size()))));
    int64_t length = 0;
    for (auto _ : state) {
        z.raw_compress(in.data(), int64_t(in.size()), length, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["ratio"] = double(length) / double(in.size());
    state.SetLabel(KindName(state.range(0)));
}

void BM_Decompress(benchmark::State& state) {
    const std::vector<uint8_t> plain = Data(state.range(0));
    TMJFlzwr1 z;
    std::vector<uint8_t> packed;
    int64_t length = 0;
    z.raw_compress(plain.data(), int64_t(plain.size()), length, packed);
    std::vector<uint8_t> out(plain.size());
    for (auto _ : state) {
        z.raw_decompress(packed.data(), length, length, out);
        benchmark::DoNotOptimize(out.data());
        length = int64_t(packed.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
    state.SetLabel(KindName(state.range(0)));
}

// A whole package as the updater reads it: container in memory, plain data appended to a memory stream.
void BM_DecompressContainer(benchmark::State& state) {
    const std::vector<uint8_t> plain = Data(state.range(0));
    TMJFlzwr1 z;
    MemoryStream src(plain);
    MemoryStream container;
    z.CompressStream(src, 0, container);
    for (auto _ : state) {
        MemoryStream out;
        z.DecompressContainer(container.Data(), out);
        benchmark::DoNotOptimize(out.Data().data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
    state.SetLabel(KindName(state.range(0)));
}

BENCHMARK(BM_Compress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decompress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressContainer)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace revanto
