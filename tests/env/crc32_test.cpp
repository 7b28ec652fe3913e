/*
 * Checks TMJFCRC32 and the checksum helpers against SlowCrc, a bit-at-a-time CRC-32 written here,
 * and against the check value for "123456789". The tests cover the one-shot, running and string
 * forms, empty and null input, and the stream forms. In the stream forms, the first flag chooses
 * reading from the start instead of the current position, and the second chooses restoring the
 * position afterwards. The tests also read streams in pieces across the 65,535-byte boundary and
 * run several threads at once.
 */
#include "env/crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/stream.h"

namespace revanto {
namespace {

// A bit-by-bit CRC-32 (reflected 0xEDB88320, preset and final XOR 0xFFFFFFFF), to check the fast one against.
uint32_t SlowCrc(const std::vector<uint8_t>& data) {
    uint32_t r = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        // Each byte is folded into the low bits. Eight shift steps then apply the reflected
        // polynomial whenever the bit shifted out is 1.
        r ^= b;
        for (int i = 0; i < 8; ++i) {
            r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0);
        }
    }
    return r ^ 0xFFFFFFFFu;
}

// The same generator as the cipher tests, with a fixed seed so every size gets repeatable data.
std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> data(size);
    uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

TEST(Crc32, CheckValueInOnePiece) {
    // A fresh object reports 0. GetCRC returns the value and also keeps it in CRC() until
    // Initialize resets it.
    TMJFCRC32 crc;
    EXPECT_EQ(crc.CRC(), 0u);
    EXPECT_EQ(crc.GetCRC("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc.CRC(), 0xCBF43926u);
    EXPECT_EQ(crc.GetStringCRC("123456789"), 0xCBF43926u);
    EXPECT_EQ(StringCheckSum("123456789"), 0xCBF43926u);
    crc.Initialize();
    EXPECT_EQ(crc.CRC(), 0u);
}

TEST(Crc32, CheckValueInEverySplit) {
    const std::string text = "123456789";
    // Every way of cutting the text into three pieces, including empty ones, must chain through
    // RunningCRC from 0 to the same result. The value passed between calls is therefore the
    // finished CRC of the bytes so far.
    for (size_t a = 0; a <= text.size(); ++a) {
        for (size_t b = a; b <= text.size(); ++b) {
            uint32_t crc = TMJFCRC32::RunningCRC(0, text.data(), a);
            crc = TMJFCRC32::RunningCRC(crc, text.data() + a, b - a);
            crc = TMJFCRC32::RunningCRC(crc, text.data() + b, text.size() - b);
            EXPECT_EQ(crc, 0xCBF43926u) << "split at " << a << " and " << b;
        }
    }
}

TEST(Crc32, NothingGivesZero) {
    TMJFCRC32 crc;
    EXPECT_EQ(crc.GetCRC("x", 0), 0u);
    EXPECT_EQ(crc.GetStringCRC(""), 0u);
    EXPECT_EQ(StringCheckSum({}), 0u);
    EXPECT_EQ(TMJFCRC32::RunningCRC(0x12345678u, nullptr, 5), 0u);  // a null pointer gives 0
    MemoryStream empty;
    EXPECT_EQ(StreamCheckSum(empty, true, true), 0u);
}

TEST(Crc32, MatchesBitwiseDefinition) {
    // Sizes from 1 byte to over 100,000 compare the fast routine with SlowCrc, including odd
    // lengths.
    for (size_t size : {1u, 2u, 255u, 4096u, 100001u}) {
        auto data = Pattern(size);
        EXPECT_EQ(TMJFCRC32().GetCRC(data.data(), data.size()), SlowCrc(data)) << size;
    }
}

TEST(Crc32, StreamFormsFollowTheFlags) {
    // Larger than two pieces of 65,535 bytes, so the piecewise reading is exercised.
    auto data = Pattern(200000);
    // Reference values: the CRC of all 200,000 bytes, and of the bytes from offset 70,000 onward.
    const uint32_t whole = SlowCrc(data);
    const uint32_t tail = SlowCrc(std::vector<uint8_t>(data.begin() + 70000, data.end()));
    MemoryStream s(data);

    s.SetPosition(70000);
    EXPECT_EQ(StreamCheckSum(s, true, true), whole);
    EXPECT_EQ(s.Position(), 70000);  // restored

    EXPECT_EQ(StreamCheckSum(s, false, true), tail);
    EXPECT_EQ(s.Position(), 70000);

    TMJFCRC32 crc;
    // Both flags false: the CRC runs from the current position, is stored in the object, and
    // leaves the stream at its end.
    EXPECT_EQ(crc.GetCRC(s, false, false), tail);
    EXPECT_EQ(crc.CRC(), tail);
    EXPECT_EQ(s.Position(), s.Size());  // left at the end

    EXPECT_EQ(StreamCheckSum(s, false, true), 0u);  // nothing left: the CRC of no bytes
    // From the start without restoring: the whole CRC, even though the stream was at its end.
    EXPECT_EQ(StreamCheckSum(s, true, false), whole);
}

TEST(Crc32, StreamOfExactlyOnePieceAndOneMore) {
    // 65,535 and 131,070 bytes are exactly one and two pieces. Their neighbours add or lack one
    // byte, so an off-by-one at a piece boundary changes the result.
    for (size_t size : {65534u, 65535u, 65536u, 131070u, 131071u}) {
        auto data = Pattern(size);
        MemoryStream s(data);
        EXPECT_EQ(StreamCheckSum(s, true, false), SlowCrc(data)) << size;
    }
}

TEST(Crc32, ThreadsComputeAtOnce) {
    // Four threads each compute 20 checksums over their own ViewStream of the shared data. Every
    // final result must equal the single-thread reference.
    auto data = Pattern(300000);
    const uint32_t expected = SlowCrc(data);
    std::vector<uint32_t> results(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            uint32_t last = 0;
            for (int i = 0; i < 20; ++i) {
                ViewStream s(data.data(), static_cast<int64_t>(data.size()));
                last = StreamCheckSum(s, true, false);
            }
            results[t] = last;
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (uint32_t r : results) {
        EXPECT_EQ(r, expected);
    }
}

}  // namespace
}  // namespace revanto
