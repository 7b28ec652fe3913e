// LZRW1 throughput on the kinds of data a package carries: text (SQL scripts, file lists), mixed data (code, tables,
// runs of zeros and packed resources), a program binary (the first 4 MiB of the Qt core library this program runs
// with) and incompressible data (archives, images).
//
// The coder is held against Ross Williams' published LZRW1 (1991), written out below as the straightforward byte
// loops of the paper and compiled with this program's flags (-O2): the floor. Each Vs benchmark runs the reference and
// the product's coder in turn in every iteration, so their ratio ("x_ref", how many times faster the product's coder
// is) is measured side by side whatever else the machine does. The product's output is checked against the
// reference's before anything is timed.
//
//   lzrw1_bench --benchmark_filter=Vs
//   valgrind --tool=callgrind lzrw1_bench --benchmark_filter='Vs.*/1' --benchmark_min_time=0.01   (instructions)

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <QtGlobal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "install/lzrw1.h"
#include "platform/stream.h"

namespace revanto {
namespace {

constexpr size_t kSize = 4 << 20;

// ---- the reference: LZRW1 as Ross Williams published it ----

// The compressor. The hash table starts empty (the paper leaves it as memory held it, which the same check of each
// entry makes harmless), so its output is defined and must be the product's byte for byte.
void ReferenceCompress(const uint8_t* srcFirst, uint32_t srcLen, uint8_t* dstFirst, uint32_t* dstLen) {
    const uint8_t* src = srcFirst;
    const uint8_t* const srcPost = srcFirst + srcLen;
    const uint8_t* const srcMax1 = srcPost - 16;
    const uint8_t* const srcMax16 = srcPost - 16 * 16;
    uint8_t* dst = dstFirst + 4;
    uint8_t* const dstPost = dstFirst + srcLen;
    static const uint8_t* hash[4096];
    for (auto& entry : hash) {
        entry = nullptr;
    }
    uint8_t* controlAt = dst;
    dst += 2;
    unsigned control = 0;
    unsigned controlBits = 0;
    dstFirst[0] = 0;
    for (;;) {
        if (dst > dstPost) {
            std::memcpy(dstFirst + 4, srcFirst, srcLen);
            dstFirst[0] = 1;
            *dstLen = srcLen + 4;
            return;
        }
        unsigned unroll = 16;
        if (src > srcMax16) {
            unroll = 1;
        }
        do {
            if (src > srcMax1) {
                if (src == srcPost) {
                    control >>= 16 - controlBits;
                    controlAt[0] = uint8_t(control);
                    controlAt[1] = uint8_t(control >> 8);
                    if (controlAt == dst - 2) {
                        dst -= 2;
                    }
                    *dstLen = uint32_t(dst - dstFirst);
                    return;
                }
                *dst++ = *src++;
                control >>= 1;
                controlBits++;
                continue;
            }
            const uint8_t** entry = &hash[((40543 * ((((src[0] << 4) ^ src[1]) << 4) ^ src[2])) >> 4) & 0xFFF];
            const uint8_t* p = *entry;
            *entry = src;
            const uintptr_t offset = uintptr_t(src) - uintptr_t(p);
            if (p == nullptr || offset > 4095 || offset == 0 || p[0] != src[0] || p[1] != src[1] || p[2] != src[2]) {
                *dst++ = *src++;
                control >>= 1;
            } else {
                unsigned length = 3;
                while (length < 16 && p[length] == src[length]) {
                    length++;
                }
                *dst++ = uint8_t(((offset & 0xF00) >> 4) + (length - 1));
                *dst++ = uint8_t(offset & 0xFF);
                src += length;
                control = (control >> 1) | 0x8000;
            }
            controlBits++;
        } while (--unroll);
        if (controlBits == 16) {
            controlAt[0] = uint8_t(control);
            controlAt[1] = uint8_t(control >> 8);
            controlAt = dst;
            dst += 2;
            control = 0;
            controlBits = 0;
        }
    }
}

// The decoder: one item at a time, copies one byte at a time.
void ReferenceDecompress(const uint8_t* srcFirst, uint32_t srcLen, uint8_t* dstFirst, uint32_t* dstLen) {
    const uint8_t* src = srcFirst + 4;
    const uint8_t* const srcPost = srcFirst + srcLen;
    uint8_t* dst = dstFirst;
    if (srcFirst[0] == 1) {
        std::memcpy(dstFirst, srcFirst + 4, srcLen - 4);
        *dstLen = srcLen - 4;
        return;
    }
    unsigned control = 0;
    unsigned controlBits = 0;
    while (src != srcPost) {
        if (controlBits == 0) {
            control = *src++;
            control |= (*src++) << 8;
            controlBits = 16;
        }
        if (control & 1) {
            unsigned offset = (*src & 0xF0) << 4;
            unsigned length = 1 + (*src++ & 0xF);
            offset += *src++ & 0xFF;
            const uint8_t* p = dst - offset;
            while (length--) {
                *dst++ = *p++;
            }
        } else {
            *dst++ = *src++;
        }
        control >>= 1;
        controlBits--;
    }
    *dstLen = uint32_t(dst - dstFirst);
}

// ---- data ----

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

// The first 4 MiB of the Qt core library this program is linked with: machine code, tables and strings as a real
// program file holds them (this program itself when the library cannot be found or is smaller).
std::vector<uint8_t> ProgramData() {
    Dl_info info{};
    std::string path = "/proc/self/exe";
    if (dladdr(reinterpret_cast<void*>(&qVersion), &info) != 0 && info.dli_fname != nullptr) {
        path = info.dli_fname;
    }
    std::vector<uint8_t> b(kSize);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (static_cast<size_t>(in.gcount()) != b.size()) {
        std::fprintf(stderr, "lzrw1_bench: %s holds less than 4 MiB\n", path.c_str());
        std::exit(2);
    }
    return b;
}

enum Kind { kText, kMixed, kProgram, kIncompressible };

const std::vector<uint8_t>& Data(int64_t kind) {
    static const std::vector<uint8_t> data[] = {TextData(), MixedData(), ProgramData(), RandomData()};
    return data[kind];
}

const char* KindName(int64_t kind) {
    static const char* names[] = {"text", "mixed", "program", "incompressible"};
    return names[kind];
}

// The product's raw LZRW1 buffer of the data, checked against the reference's bytes and decoding.
std::vector<uint8_t> Packed(int64_t kind) {
    const std::vector<uint8_t>& plain = Data(kind);
    TMJFlzwr1 z;
    std::vector<uint8_t> packed;
    int64_t length = 0;
    z.raw_compress(plain.data(), int64_t(plain.size()), length, packed);
    std::vector<uint8_t> reference(plain.size() + 255);
    uint32_t referenceLength = 0;
    ReferenceCompress(plain.data(), uint32_t(plain.size()), reference.data(), &referenceLength);
    reference.resize(referenceLength);
    reference[1] = reference[2] = reference[3] = 0;
    packed[1] = packed[2] = packed[3] = 0;
    std::vector<uint8_t> back(plain.size());
    uint32_t backLength = 0;
    ReferenceDecompress(packed.data(), uint32_t(packed.size()), back.data(), &backLength);
    if (packed != reference || back != plain) {
        std::fprintf(stderr, "lzrw1_bench: the product's coder differs from the reference on %s data\n",
                     KindName(kind));
        std::exit(2);
    }
    return packed;
}

using Clock = std::chrono::steady_clock;

// Runs `reference` and `ours` in turn (their order alternating) in every iteration; reports both throughputs of
// `bytes` per run and their ratio.
template <typename Reference, typename Ours>
void SideBySide(benchmark::State& state, size_t bytes, Reference&& reference, Ours&& ours) {
    Clock::duration referenceTime{};
    Clock::duration oursTime{};
    bool referenceFirst = true;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const bool runReference = (k == 0) == referenceFirst;
            const auto start = Clock::now();
            if (runReference) {
                reference();
            } else {
                ours();
            }
            (runReference ? referenceTime : oursTime) += Clock::now() - start;
        }
        referenceFirst = !referenceFirst;
    }
    const double mib = double(bytes) * double(state.iterations()) / (1 << 20);
    const double referenceSeconds = std::chrono::duration<double>(referenceTime).count();
    const double oursSeconds = std::chrono::duration<double>(oursTime).count();
    state.counters["ref_MiBps"] = mib / referenceSeconds;
    state.counters["ours_MiBps"] = mib / oursSeconds;
    state.counters["x_ref"] = referenceSeconds / oursSeconds;
    state.SetLabel(KindName(state.range(0)));
}

void BM_DecompressVsReference(benchmark::State& state) {
    const std::vector<uint8_t>& plain = Data(state.range(0));
    const std::vector<uint8_t> packed = Packed(state.range(0));
    std::vector<uint8_t> out(plain.size());
    TMJFlzwr1 z;
    SideBySide(
        state, plain.size(),
        [&] {
            uint32_t length = 0;
            ReferenceDecompress(packed.data(), uint32_t(packed.size()), out.data(), &length);
            benchmark::DoNotOptimize(out.data());
        },
        [&] {
            int64_t length = 0;
            z.raw_decompress(packed.data(), int64_t(packed.size()), length, out);
            benchmark::DoNotOptimize(out.data());
        });
}

void BM_CompressVsReference(benchmark::State& state) {
    const std::vector<uint8_t>& plain = Data(state.range(0));
    const std::vector<uint8_t> packed = Packed(state.range(0));
    std::vector<uint8_t> out(plain.size() + 255);
    TMJFlzwr1 z;
    SideBySide(
        state, plain.size(),
        [&] {
            uint32_t length = 0;
            ReferenceCompress(plain.data(), uint32_t(plain.size()), out.data(), &length);
            benchmark::DoNotOptimize(out.data());
        },
        [&] {
            int64_t length = 0;
            z.raw_compress(plain.data(), int64_t(plain.size()), length, out);
            benchmark::DoNotOptimize(out.data());
        });
    state.counters["ratio"] = double(packed.size()) / double(plain.size());
}

// A whole package as it is unpacked: a container in memory read a piece at a time, in bounded memory.
void BM_ContainerReader(benchmark::State& state) {
    const std::vector<uint8_t>& plain = Data(state.range(0));
    TMJFlzwr1 z;
    MemoryStream src(plain);
    MemoryStream container;
    z.CompressStream(src, 0, container);
    for (auto _ : state) {
        TMJFContainerReader reader(container.Data());
        size_t total = 0;
        for (auto piece = reader.Next(); !piece.empty(); piece = reader.Next()) {
            total += piece.size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
    state.SetLabel(KindName(state.range(0)));
}

// A whole package decoded into a memory stream, as kvtool and the signing tools read it.
void BM_DecompressContainer(benchmark::State& state) {
    const std::vector<uint8_t>& plain = Data(state.range(0));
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

BENCHMARK(BM_DecompressVsReference)->DenseRange(kText, kIncompressible)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressVsReference)->DenseRange(kText, kIncompressible)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainerReader)->DenseRange(kText, kIncompressible)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressContainer)->DenseRange(kText, kIncompressible)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace revanto
