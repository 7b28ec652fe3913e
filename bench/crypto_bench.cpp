// Throughput of the checksum and the two ciphers: CRC-32 over a large buffer (packages are checksummed whole), held
// against zlib's crc32 called directly, the AES keystream of the settings file, and the password scramble of the
// cached catalogue.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "env/ciphers.h"
#include "env/crc32.h"
#include "env/default_secrets.h"
#include "platform/stream.h"

namespace {

using namespace revanto;

std::vector<uint8_t> Data(size_t size) {
    std::vector<uint8_t> data(size);
    uint32_t x = 1;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

void BM_Crc32Buffer(benchmark::State& state) {
    const auto data = Data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(TMJFCRC32::RunningCRC(0, data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Buffer)->Arg(64 << 20);

// The yardstick: zlib's own crc32 over the same buffer.
void BM_ZlibCrc32(benchmark::State& state) {
    const auto data = Data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_z(0, data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(64 << 20);

// The stream form, in pieces of 65,535 bytes, as a downloaded package is verified.
void BM_Crc32Stream(benchmark::State& state) {
    const auto data = Data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        ViewStream stream(data.data(), static_cast<int64_t>(data.size()));
        benchmark::DoNotOptimize(StreamCheckSum(stream, true, false));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Stream)->Arg(64 << 20);

void BM_RijndaelEncryptBuffer(benchmark::State& state) {
    auto data = Data(static_cast<size_t>(state.range(0)));
    TMJFRijndael rj(kDefaultDatabaseListPassword);
    for (auto _ : state) {
        rj.EncryptBuffer(data.data(), data.data(), data.size(), 0);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Settings-file fields are a few bytes each; the large size shows the keystream's own rate.
BENCHMARK(BM_RijndaelEncryptBuffer)->Arg(16)->Arg(4 << 20);

void BM_MJFEncrypt(benchmark::State& state) {
    const auto data = Data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(MJFEncrypt(kDefaultDatabaseListPassword, data));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MJFEncrypt)->Arg(4 << 20);

}  // namespace
