/*
 * Tests the LZRW1 raw encoder and decoder and the block container built on them. An independent
 * reference encoder checks that the encoder writes the same bytes. A byte-at-a-time decoder is the
 * reference for decoding, including decoding in pieces through a window that keeps `kHistory`
 * bytes. Helpers build seeded inputs, 17-byte headers, 5-byte block heads and hand-made item
 * lists. Container tests cover round trips over every block size, stored and compressed blocks,
 * header and version checks, damaged data reaching four read paths, and the chunking, progress and
 * abort behaviour of `ProcessStream`.
 */
#include "install/lzrw1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace revanto {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- an independent LZRW1 encoder, written from the published description in a different shape ----
// First the list of items is chosen (with the once-per-pass overrun test computed from the item count), then the
// groups are laid out. Used only to check that the product's encoder writes the same bytes.

struct RefItem {
    // True for a copy item, which uses `offset` and `length`; false for a literal, which uses
    // `literal` only.
    bool copy;
    uint8_t literal;
    unsigned offset;
    unsigned length;
};

// Chooses all items first, then lays them out in groups of 16 behind the 4-byte flag. If the
// overrun test ever finds the output larger than the input, it returns flag 1 followed by the
// input unchanged.
Bytes ReferenceLzrw1(const Bytes& in) {
    const long long n = static_cast<long long>(in.size());
    std::vector<RefItem> items;
    // Maps each 12-bit hash key to the last position where those three bytes started.
    std::unordered_map<unsigned, long long> lastSeen;  // missing key = empty slot
    long long itemBytes = 0;
    long long pos = 0;
    // Counts the control word of the next group as soon as a group fills. With no items this is 6;
    // with 16 literals it is 4 + 2*2 + 16 = 24.
    auto outputPosition = [&] {
        // flag, one reserved control word per started group of 16 (a new one after every full group), items
        return 4 + 2 * (1 + static_cast<long long>(items.size()) / 16) + itemBytes;
    };
    auto literal = [&] {
        items.push_back({false, in[pos], 0, 0});
        itemBytes += 1;
        pos += 1;
    };
    // Reads `in[pos]` to `in[pos + 15]` while matching, so callers call it only when at least 16
    // bytes remain.
    auto oneItem = [&] {
        // The mask keeps 12 bits, so keys run from 0 to 4095.
        unsigned key = ((40543u * ((((unsigned(in[pos]) << 4) ^ in[pos + 1]) << 4) ^ in[pos + 2])) >> 4) & 0xFFFu;
        auto found = lastSeen.find(key);
        long long earlier = found == lastSeen.end() ? -1 : found->second;
        // The slot is overwritten before the distance and length checks, so a failed or
        // too-distant match still replaces it.
        lastSeen[key] = pos;
        // 4095 is the largest distance the 12 offset bits of a copy item can hold.
        if (earlier < 0 || pos - earlier > 4095) {
            literal();
            return;
        }
        unsigned length = 0;
        while (length < 16 && in[earlier + length] == in[pos + length]) {
            ++length;
        }
        // A copy item takes 2 bytes, so a match of 1 or 2 bytes is written as a literal instead.
        if (length < 3) {
            literal();
            return;
        }
        items.push_back({true, 0, unsigned(pos - earlier), length});
        itemBytes += 2;
        pos += length;
    };
    bool verbatim = false;
    while (true) {
        // The test runs once per pass, before each group of 16 items in the bulk case, not after
        // every item. Inputs of under 6 bytes fail it at once: for n = 5, 6 > 5 gives the verbatim
        // form, and the empty input does too.
        if (outputPosition() > n) {
            verbatim = true;
            break;
        }
        // With fewer than 256 bytes left, each pass takes one item. With fewer than 16 left, each
        // pass takes a literal. For n = 20, positions 0 to 4 may match, and from position 5 on (5
        // + 16 > 20) only literals follow.
        if (pos + 256 > n) {
            if (pos + 16 > n) {
                if (pos == n) {
                    break;
                }
                literal();
            } else {
                oneItem();
            }
        } else {
            for (int k = 0; k < 16; ++k) {
                oneItem();
            }
        }
    }
    // Byte 0 is the flag, 0 for items and 1 for verbatim; bytes 1 to 3 stay zero.
    Bytes out = {0, 0, 0, 0};
    if (verbatim) {
        out[0] = 1;
        out.insert(out.end(), in.begin(), in.end());
        return out;
    }
    // Bit k of the little-endian control word marks item k of its group as a copy, so a short last
    // group leaves its high bits clear.
    for (size_t first = 0; first < items.size(); first += 16) {
        size_t last = std::min(items.size(), first + 16);
        unsigned word = 0;
        for (size_t k = first; k < last; ++k) {
            if (items[k].copy) {
                word |= 1u << (k - first);
            }
        }
        out.push_back(uint8_t(word & 0xFF));
        out.push_back(uint8_t(word >> 8));
        for (size_t k = first; k < last; ++k) {
            if (items[k].copy) {
                // The high nibble holds offset bits 8 to 11 and the low nibble holds length - 1;
                // the second byte holds the offset's low 8 bits. Offset 1 with length 16 gives
                // 0x0F, 0x01.
                out.push_back(uint8_t(((items[k].offset >> 8) << 4) | (items[k].length - 1)));
                out.push_back(uint8_t(items[k].offset & 0xFF));
            } else {
                out.push_back(items[k].literal);
            }
        }
    }
    return out;
}

// ---- inputs ----

Bytes RandomBytes(size_t n, uint32_t seed, int alphabet = 256) {
    // A fixed seed keeps every input, and every failure, the same from run to run; `alphabet`
    // limits values to 0 .. alphabet-1 so that small alphabets repeat often.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) {
        x = uint8_t(rng() % alphabet);
    }
    return b;
}

// Joins randomly chosen tokens from a fixed list with spaces and cuts the result to n bytes, which
// gives compressible text-like data.
Bytes TextLike(size_t n, uint32_t seed) {
    static const char* words[] = {"INSERT", "INTO",   "kv_opcje", "VALUES", "wersja",    "bazy", "Korvena",
                                  "modul",  "UPDATE", "SET",      "WHERE",  "sygnatura", "=",    "(",
                                  ")",      ",",      "'",        "\r\n",   "1",         "42"};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % (sizeof words / sizeof words[0])];
        b.insert(b.end(), w, w + std::strlen(w));
        b.push_back(' ');
    }
    b.resize(n);
    return b;
}

// Repeats a five-byte period, so every position after the first few has a match one period back.
Bytes Repetitive(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = uint8_t("abcab"[i % 5]);
    }
    return b;
}

// Random bytes with a 20-byte pattern repeated at `distance`: matches just inside and outside the 4,095 window.
Bytes RepeatAtDistance(size_t distance, uint32_t seed) {
    // The extra 600 bytes keep the copied run, which ends at 100 + distance + 19, inside the
    // buffer.
    Bytes b = RandomBytes(distance + 600, seed);
    for (size_t k = 0; k < 20; ++k) {
        b[100 + distance + k] = b[100 + k];
    }
    return b;
}

// Lays out 9 magic bytes, then major and minor as little-endian 16-bit values and a 32-bit word:
// 17 bytes in all. The defaults equal what the compressor writes, as the empty-input container
// test shows.
Bytes Header(uint16_t major = 1, uint16_t minor = 0, uint32_t word = 5) {
    Bytes h = {'@', 'M', 'J', 'F', 'L', 'Z', 'W', 'R', '1'};
    h.push_back(uint8_t(major));
    h.push_back(uint8_t(major >> 8));
    h.push_back(uint8_t(minor));
    h.push_back(uint8_t(minor >> 8));
    for (int k = 0; k < 4; ++k) {
        h.push_back(uint8_t(word >> (8 * k)));
    }
    return h;
}

// Each block is a kind byte, the payload length as a little-endian 32-bit value, then the payload.
void AddBlock(Bytes& container, uint8_t kind, const Bytes& payload) {
    container.push_back(kind);
    uint32_t n = uint32_t(payload.size());
    for (int k = 0; k < 4; ++k) {
        container.push_back(uint8_t(n >> (8 * k)));
    }
    container.insert(container.end(), payload.begin(), payload.end());
}

// A stream that is not a MemoryStream and hands out at most 7 bytes per read, so the stream-reading path and short
// reads are exercised.
class TrickleStream : public Stream {
public:
    explicit TrickleStream(Bytes data = {}) : inner_(std::move(data)) {}
    // Caps each read at 7 bytes, so block heads and payloads arrive split across reads.
    int64_t Read(void* buffer, int64_t count) override { return inner_.Read(buffer, std::min<int64_t>(count, 7)); }
    int64_t Write(const void* buffer, int64_t count) override { return inner_.Write(buffer, count); }
    int64_t Seek(int64_t offset, SeekOrigin origin) override { return inner_.Seek(offset, origin); }
    int64_t Size() override { return inner_.Size(); }
    const Bytes& Data() const { return inner_.Data(); }

private:
    MemoryStream inner_;
};

// Passes a count of 0, which these tests use to mean the whole source; the return value must equal
// the bytes written to `dst`.
Bytes Compress(const Bytes& plain, TBlockSize blockSize = BlockAll) {
    TMJFlzwr1 z;
    z.BlockSize = blockSize;
    MemoryStream src(plain);
    MemoryStream dst;
    int64_t written = z.CompressStream(src, 0, dst);
    EXPECT_EQ(written, dst.Size());
    return dst.TakeData();
}

Bytes Decompress(const Bytes& container) {
    TMJFlzwr1 z;
    MemoryStream src(container);
    MemoryStream dst;
    int64_t written = z.DecompressStream(src, 0, dst);
    EXPECT_EQ(written, dst.Size());
    return dst.TakeData();
}

// Item stream of an LZRW1 buffer: (isCopy, offset, count) per item.
struct Item {
    bool copy;
    int offset;
    int count;
    uint8_t literal = 0;
};

// Skips the flag without checking it, so it suits only flag-0 buffers. The inner loop stops at the
// buffer's end, which handles a last group of fewer than 16 items.
std::vector<Item> Items(const Bytes& buffer) {
    std::vector<Item> items;
    size_t i = 4;
    while (i < buffer.size()) {
        // The control word is little-endian, so item k of the group is bit k of `word`.
        unsigned word = buffer[i] | buffer[i + 1] << 8;
        i += 2;
        for (int bit = 0; bit < 16 && i < buffer.size(); ++bit) {
            if (word >> bit & 1) {
                // Rebuilds the 12-bit offset from the high nibble and the next byte; the count is
                // the low nibble plus 1, so 1 to 16.
                items.push_back({true, (buffer[i] & 0xF0) << 4 | buffer[i + 1], (buffer[i] & 15) + 1});
                i += 2;
            } else {
                items.push_back({false, 0, 1, buffer[i]});
                i += 1;
            }
        }
    }
    return items;
}

Bytes EncodeRaw(const Bytes& in) {
    TMJFlzwr1 z;
    Bytes out;
    // Starts at -1 so the check below proves the call set it. An empty `out` comes back exactly
    // `length` bytes long.
    int64_t length = -1;
    EXPECT_EQ(z.raw_compress(in.data(), int64_t(in.size()), length, out), 0);
    EXPECT_EQ(length, int64_t(out.size()));
    return out;
}

Bytes DecodeRaw(const Bytes& in) {
    TMJFlzwr1 z;
    Bytes out;
    int64_t length = -1;
    EXPECT_EQ(z.raw_decompress(in.data(), int64_t(in.size()), length, out), 0);
    EXPECT_EQ(length, int64_t(out.size()));
    return out;
}

// ---- round trips ----

TEST(Lzrw1RoundTrip, EveryInputComesBackForEveryBlockSize) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    // Sizes lie on both sides of 16, 256, 4,096 and 65,536, the thresholds of the encoder loop and
    // the 64-block chunk size.
    for (size_t n : {0, 1, 2, 3, 15, 16, 17, 255, 256, 257, 511, 4095, 4096, 4097, 65536, 65537, 200000}) {
        inputs.push_back({"random " + std::to_string(n), RandomBytes(n, uint32_t(n))});
        inputs.push_back({"repetitive " + std::to_string(n), Repetitive(n)});
        inputs.push_back({"text " + std::to_string(n), TextLike(n, uint32_t(n))});
        inputs.push_back({"zeros " + std::to_string(n), Bytes(n, 0)});
    }
    for (size_t d : {4094, 4095, 4096, 4097}) {
        inputs.push_back({"distance " + std::to_string(d), RepeatAtDistance(d, uint32_t(d))});
    }
    // `Block64` gives 65,536-byte chunks, as the stored-chunk test shows, so the smaller sizes
    // split the larger inputs into many blocks.
    const TBlockSize sizes[] = {
        Block64,   Block128,  Block256,  Block512, Block1024,
        Block2048, Block4096, Block8192, BlockAll, static_cast<TBlockSize>(42)};  // 42 stands for 1,024-byte chunks
    for (const auto& [name, plain] : inputs) {
        for (TBlockSize size : sizes) {
            SCOPED_TRACE(name + ", block size " + std::to_string(int(size)));
            Bytes container = Compress(plain, size);
            ASSERT_EQ(Decompress(container), plain);
            // The stream-reading path must agree with the in-memory one.
            TMJFlzwr1 z;
            TrickleStream src(container);
            TrickleStream dst;
            // `TrickleStream` is not a `MemoryStream`, so this run goes through stream reads of at
            // most 7 bytes.
            z.DecompressStream(src, 0, dst);
            ASSERT_EQ(dst.Data(), plain);
        }
    }
}

TEST(Lzrw1RoundTrip, RawBuffersComeBackAndCopiesStayInsideTheWindow) {
    for (uint32_t seed = 0; seed < 40; ++seed) {
        // Odd seeds use text and even seeds use 4-symbol random bytes; both compress enough to
        // keep flag 0, which the next checks need.
        Bytes plain = seed % 2 ? TextLike(1000 + seed * 997, seed) : RandomBytes(3000 + seed * 131, seed, 4);
        Bytes packed = EncodeRaw(plain);
        EXPECT_EQ(DecodeRaw(packed), plain);
        // Only flag 0 has items to inspect; flag 1 would leave `Items` reading raw input as
        // control words.
        ASSERT_EQ(packed[0], 0);
        for (const Item& item : Items(packed)) {
            if (item.copy) {
                EXPECT_GE(item.offset, 1);
                EXPECT_LE(item.offset, 4095);
                EXPECT_GE(item.count, 3);
                EXPECT_LE(item.count, 16);
            }
        }
    }
}

// ---- byte identity with the published algorithm ----

TEST(Lzrw1Compressor, WritesTheSameBytesAsTheReferenceEncoder) {
    std::vector<Bytes> inputs;
    // Small alphabets give inputs near the edge of compressibility, where the once-per-pass overrun test decides.
    for (size_t n = 0; n <= 300; ++n) {
        for (int alphabet : {2, 3, 4, 256}) {
            inputs.push_back(RandomBytes(n, uint32_t(n), alphabet));
        }
        inputs.push_back(Repetitive(n));
    }
    for (uint32_t seed = 0; seed < 60; ++seed) {
        size_t n = 1000 + seed * 1777;
        inputs.push_back(TextLike(n, seed));
        inputs.push_back(RandomBytes(n, seed, 1 + int(seed % 16)));
        inputs.push_back(RandomBytes(n, seed));
    }
    for (size_t d : {4094, 4095, 4096, 4097}) {
        inputs.push_back(RepeatAtDistance(d, uint32_t(d)));
    }
    // Nearly compressible data that flips to the verbatim form late in the buffer.
    Bytes late = Repetitive(3000);
    Bytes noise = RandomBytes(6000, 7);
    late.insert(late.end(), noise.begin(), noise.end());
    inputs.push_back(late);

    int verbatim = 0;
    for (const Bytes& in : inputs) {
        SCOPED_TRACE("input of " + std::to_string(in.size()) + " bytes");
        Bytes ours = EncodeRaw(in);
        ASSERT_EQ(ours, ReferenceLzrw1(in));
        // Flag 1 marks the verbatim form; more than 50 of them shows both forms were compared.
        verbatim += ours[0] == 1;
    }
    EXPECT_GT(verbatim, 50);  // both forms were compared
}

TEST(Lzrw1Compressor, ShortAndIncompressibleInputsTakeTheVerbatimForm) {
    // Five 'a' bytes fail the first overrun test, since 6 > 5, and 5,000 random bytes never get
    // under their input size.
    for (const Bytes& in : {Bytes{}, Bytes{'a'}, Bytes{'a', 'a', 'a', 'a', 'a'}, RandomBytes(5000, 3)}) {
        Bytes out = EncodeRaw(in);
        ASSERT_EQ(out.size(), in.size() + 4);
        EXPECT_EQ(out[0], 1);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + 4));
    }
}

TEST(Lzrw1Compressor, LastGroupOfThreeItemsSitsInTheLowBits) {
    // "x", "a" as literals, then a copy of 16 bytes at offset 1: three items, the copy's bit is bit 2.
    Bytes in = {'x'};
    // Eighteen bytes: 'x' and the first 'a' have no earlier hash, and at position 2 the bytes
    // "aaa" match one back for the full 16, reaching exactly the end.
    in.insert(in.end(), 17, 'a');
    Bytes out = EncodeRaw(in);
    // Three items take 1 + 1 + 2 bytes, which with the 6-byte head gives 10 bytes; 0x0F, 0x01 is
    // count 16 at offset 1.
    EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0x04, 0x00, 'x', 'a', 0x0F, 0x01}));

    // 19 items: a full group, then three items whose bits are right-aligned in the second control word.
    Bytes longer = RandomBytes(16, 9, 256);
    longer.push_back('q');
    longer.push_back('r');
    longer.insert(longer.end(), 16, 'r');
    Bytes packed = EncodeRaw(longer);
    ASSERT_EQ(packed[0], 0);
    auto items = Items(packed);
    // Nineteen items come only if none of the 16 random bytes became a copy, which also places the
    // second control word right after 16 one-byte literals.
    ASSERT_EQ(items.size(), 19u);
    size_t secondWord = 4 + 2 + 16;
    EXPECT_EQ(packed[secondWord] | packed[secondWord + 1] << 8, 0x0004);
}

TEST(Lzrw1Compressor, GivenBufferMustHoldMinCompressionBufferSize) {
    TMJFlzwr1 z;
    Bytes in = TextLike(1000, 1);
    EXPECT_EQ(z.MinCompressionBufferSize(1000), 1255);
    Bytes small(1254, 0xEE);
    int64_t length = 0;
    // -2 is the result when a given buffer is shorter than `MinCompressionBufferSize`; here it is
    // one byte short.
    EXPECT_EQ(z.raw_compress(in.data(), 1000, length, small), -2);
    Bytes given(1255, 0xEE);
    ASSERT_EQ(z.raw_compress(in.data(), 1000, length, given), 0);
    EXPECT_EQ(given.size(), 1255u);  // a given buffer keeps its size
    EXPECT_EQ(given[1], 0xEE);       // bytes 1..3 are left as they are
    given.resize(size_t(length));
    // Bytes 1 to 3 are zeroed by hand because the encoder leaves them untouched in a given buffer,
    // while `EncodeRaw` gets them as zeros.
    given[1] = given[2] = given[3] = 0;
    EXPECT_EQ(given, EncodeRaw(in));
}

TEST(Lzrw1Compressor, CompressBytesAndDecompressBytesMatchTheRawOperations) {
    TMJFlzwr1 z;
    Bytes in = TextLike(5000, 2);
    Bytes packed;
    // A nonzero starting value shows that `CompressBytes` overwrites `length`; `DecompressBytes`
    // then sets it to the decoded size.
    int64_t length = 12345;
    ASSERT_EQ(z.CompressBytes(in.data(), 5000, length, packed), 0);
    EXPECT_EQ(packed, EncodeRaw(in));
    Bytes back;
    ASSERT_EQ(z.DecompressBytes(packed.data(), int64_t(packed.size()), length, back), 0);
    EXPECT_EQ(length, 5000);
    EXPECT_EQ(back, in);
}

// ---- decoder details ----

TEST(Lzrw1Decoder, CopyOfSixteenAtOffsetOneRepeatsTheLiteral) {
    // Control word 0x0002 makes item 0 the literal 'A' and item 1 a copy. With offset 1, each
    // copied byte is the one just written, so 'A' repeats 16 times.
    Bytes payload = {0, 0, 0, 0, 0x02, 0x00, 'A', 0x0F, 0x01};
    EXPECT_EQ(DecodeRaw(payload), Bytes(17, 'A'));
}

TEST(Lzrw1Decoder, VerbatimFlagIgnoresBytesOneToThree) {
    // Flag 1 makes the decoder return everything after byte 3, whatever bytes 1 to 3 hold; four
    // bytes alone decode to nothing.
    EXPECT_EQ(DecodeRaw({1, 9, 9, 9, 'a', 'b', 'c'}), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(DecodeRaw({1, 0, 0, 0}), Bytes{});
}

TEST(Lzrw1Decoder, GivenBufferTooSmallIsAnError) {
    TMJFlzwr1 z;
    Bytes payload = {0, 0, 0, 0, 0x02, 0x00, 'A', 0x0F, 0x01};
    Bytes out(16);
    int64_t length = 0;
    // The payload decodes to 17 bytes, so a 16-byte given buffer throws `EMJFCompressionDataError`
    // instead of returning a code.
    EXPECT_THROW(z.raw_decompress(payload.data(), int64_t(payload.size()), length, out), EMJFCompressionDataError);
    Bytes exact(17);
    ASSERT_EQ(z.raw_decompress(payload.data(), int64_t(payload.size()), length, exact), 0);
    EXPECT_EQ(exact, Bytes(17, 'A'));
}

// A byte-loop decoder of the published description: one item at a time, copies one byte at a time.
Bytes ByteLoopDecode(const Bytes& buffer) {
    // Flag 1 means the rest after byte 3 is the plain data.
    if (buffer[0] == 1) {
        return Bytes(buffer.begin() + 4, buffer.end());
    }
    Bytes out;
    for (const Item& item : Items(buffer)) {
        if (!item.copy) {
            out.push_back(item.literal);
            continue;
        }
        for (int k = 0; k < item.count; ++k) {
            // Copying one byte at a time makes overlapping copies, where the offset is smaller
            // than the count, repeat their own fresh output. This is the reference the fast
            // decoder must match. It does no bounds checks, so it is used only on well-formed
            // buffers.
            out.push_back(out[out.size() - size_t(item.offset)]);
        }
    }
    return out;
}

// An LZRW1 buffer laid out from items: groups of 16, the last group's bits at the bottom of its word.
Bytes BufferOf(const std::vector<RefItem>& items) {
    // Uses the same layout as the reference encoder, but takes any item list, including counts 1
    // and 2 and offsets the encoder never chooses.
    Bytes out = {0, 0, 0, 0};
    for (size_t first = 0; first < items.size(); first += 16) {
        const size_t last = std::min(items.size(), first + 16);
        unsigned word = 0;
        for (size_t k = first; k < last; ++k) {
            word |= unsigned(items[k].copy) << (k - first);
        }
        out.push_back(uint8_t(word));
        out.push_back(uint8_t(word >> 8));
        for (size_t k = first; k < last; ++k) {
            if (items[k].copy) {
                out.push_back(uint8_t((items[k].offset >> 8) << 4 | (items[k].length - 1)));
                out.push_back(uint8_t(items[k].offset));
            } else {
                out.push_back(items[k].literal);
            }
        }
    }
    return out;
}

// Decodes a buffer a piece at a time through a window with room for `room` bytes beyond the history it keeps.
Bytes DecodeInPieces(const Bytes& buffer, size_t room) {
    // The decoder is created over the whole buffer and called repeatedly until `Done`.
    Lzrw1Decoder decoder(buffer.data(), int64_t(buffer.size()));
    Bytes window(size_t(Lzrw1Decoder::kHistory) + room);
    Bytes out;
    int64_t at = 0;
    while (!decoder.Done()) {
        // Keeps up to `kHistory` of the latest bytes at the front of the window so that later
        // copies can reach back into them; on the first call, `at` is 0 and nothing is kept.
        const int64_t keep = std::min<int64_t>(at, Lzrw1Decoder::kHistory);
        std::memmove(window.data(), window.data() + at - keep, size_t(keep));
        // Decodes from position `keep` to at most the window's end and returns the new end, so
        // `window[keep, at)` holds the bytes of this call.
        at = decoder.Decode(window.data(), keep, int64_t(window.size()), false);
        EXPECT_GT(at, keep);  // every call makes progress
        out.insert(out.end(), window.begin() + keep, window.begin() + at);
    }
    // `Produced` must count every byte handed out across all calls.
    EXPECT_EQ(decoder.Produced(), int64_t(out.size()));
    return out;
}

TEST(Lzrw1Decoder, EveryOffsetAndCountRepeatsAsAByteLoopDoes) {
    // Each copy follows enough literals for its offset; offsets 1 to 20 (the short ones overlap their own output)
    // and the farthest ones, counts 1 to 16, in groups that the decoder takes whole and in the last ones, which it
    // takes with every length checked.
    std::mt19937 rng(5);
    std::vector<RefItem> items;
    // 4,095 leading literals let even offset 4,095 reach inside the output.
    for (int k = 0; k < 4095; ++k) {
        items.push_back({false, uint8_t(rng()), 0, 0});
    }
    std::vector<unsigned> offsets;
    for (unsigned offset = 1; offset <= 20; ++offset) {
        offsets.push_back(offset);
    }
    for (unsigned offset : {31u, 32u, 33u, 255u, 256u, 4094u, 4095u}) {
        offsets.push_back(offset);
    }
    for (unsigned offset : offsets) {
        for (unsigned count = 1; count <= 16; ++count) {
            items.push_back({true, 0, offset, count});
            // Random extra literals shift where copies fall inside groups, so each offset and
            // count shows up at various bit positions.
            if (rng() % 3 == 0) {
                items.push_back({false, uint8_t(rng()), 0, 0});
            }
        }
    }
    const Bytes buffer = BufferOf(items);
    const Bytes expected = ByteLoopDecode(buffer);
    EXPECT_EQ(DecodeRaw(buffer), expected);
    TMJFlzwr1 z;
    Bytes exact(expected.size());
    int64_t length = 0;
    ASSERT_EQ(z.raw_decompress(buffer.data(), int64_t(buffer.size()), length, exact), 0);
    EXPECT_EQ(length, int64_t(expected.size()));
    EXPECT_EQ(exact, expected);
    // Room 256 forces many short calls, and 4,096 gives fewer and longer ones.
    for (size_t room : {256, 257, 300, 1000, 4096}) {
        SCOPED_TRACE("room " + std::to_string(room));
        EXPECT_EQ(DecodeInPieces(buffer, room), expected);
    }
}

TEST(Lzrw1Decoder, DecodingInPiecesGivesTheSameBytes) {
    for (const Bytes& plain : {TextLike(300000, 3), Repetitive(70000), RandomBytes(90000, 4, 4), Bytes(5000, 0),
                               RandomBytes(20000, 5)}) {
        const Bytes packed = EncodeRaw(plain);
        // Rooms from 256 to 65,536 bytes split the same data at many different points; 300,000
        // bytes of text at room 256 takes well over a thousand calls.
        for (size_t room : {256, 300, 4095, 65536}) {
            SCOPED_TRACE("input of " + std::to_string(plain.size()) + " bytes, room " + std::to_string(room));
            ASSERT_EQ(DecodeInPieces(packed, room), plain);
        }
    }
}

TEST(Lzrw1Decoder, GivenBufferOfExactlyTheOutputIsFilledAndOneByteLessIsAnError) {
    // Long enough that most of it is decoded group by group before the end of the buffer is near.
    TMJFlzwr1 z;
    for (const Bytes& plain : {TextLike(100000, 7), Repetitive(3000), Bytes(1000, 'z')}) {
        const Bytes packed = EncodeRaw(plain);
        Bytes exact(plain.size());
        int64_t length = 0;
        ASSERT_EQ(z.raw_decompress(packed.data(), int64_t(packed.size()), length, exact), 0);
        EXPECT_EQ(exact, plain);
        // One byte short must throw, even when the shortfall is found only at the very end of the
        // data.
        Bytes shorter(plain.size() - 1);
        EXPECT_THROW(z.raw_decompress(packed.data(), int64_t(packed.size()), length, shorter),
                     EMJFCompressionDataError);
        Bytes larger(plain.size() + 100, 0xEE);
        ASSERT_EQ(z.raw_decompress(packed.data(), int64_t(packed.size()), length, larger), 0);
        EXPECT_EQ(length, int64_t(plain.size()));
        // Only the first `plain.size()` bytes are checked; `length` tells the caller where the
        // decoded data ends.
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), larger.begin()));
    }
}

// ---- container ----

TEST(Container, DefaultBlockSizeWritesOneBlockAndEmptyInputNone) {
    // Empty input gives the header and no block at all.
    EXPECT_EQ(Compress({}), Header());
    Bytes plain = TextLike(300000, 5);
    Bytes container = Compress(plain);
    ASSERT_GT(container.size(), 22u);
    EXPECT_EQ(Bytes(container.begin(), container.begin() + 17), Header());
    EXPECT_EQ(container[17], 1);
    // The block length sits at bytes 18 to 21 after the kind byte at 17; the container ending at
    // 22 + length shows that `BlockAll` wrote exactly one block.
    uint32_t length = container[18] | container[19] << 8 | container[20] << 16 | uint32_t(container[21]) << 24;
    EXPECT_EQ(container.size(), 22u + length);
    EXPECT_LT(container.size(), plain.size() / 2);
}

TEST(Container, IncompressibleChunkIsStored) {
    Bytes plain = RandomBytes(70000, 11);
    Bytes container = Compress(plain, Block64);
    // Two chunks (65,536 and 4,464 bytes), both stored as they are.
    Bytes expected = Header();
    // Kind 0 holds the chunk's bytes as they are, not the 4-byte verbatim form.
    AddBlock(expected, 0, Bytes(plain.begin(), plain.begin() + 65536));
    AddBlock(expected, 0, Bytes(plain.begin() + 65536, plain.end()));
    EXPECT_EQ(container, expected);
}

TEST(Container, StoredAndCompressedBlocksMix) {
    Bytes a = RandomBytes(100, 1);
    Bytes b = TextLike(5000, 2);
    Bytes c = RandomBytes(33, 3);
    Bytes container = Header();
    AddBlock(container, 0, a);
    AddBlock(container, 1, EncodeRaw(b));
    // An empty stored block adds no output and must not end decoding early.
    AddBlock(container, 0, {});
    AddBlock(container, 7, EncodeRaw(c));  // any kind but 0 is a compressed block
    AddBlock(container, 0, c);
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(Decompress(container), expected);

    TMJFlzwr1 z;
    MemoryStream out;
    // Returns the number of decoded bytes written.
    EXPECT_EQ(z.DecompressContainer(container, out), int64_t(expected.size()));
    EXPECT_EQ(out.Data(), expected);
}

// The plain data read a piece at a time, as packages are unpacked.
Bytes ReadInPieces(const Bytes& container, std::vector<std::span<const uint8_t>>* pieces = nullptr) {
    TMJFContainerReader reader(container);
    Bytes plain;
    // An empty span ends the loop, so `Next` must skip empty blocks, such as the one in the next
    // test, rather than return them. After the loop the test uses only each span's address and
    // size.
    for (auto piece = reader.Next(); !piece.empty(); piece = reader.Next()) {
        plain.insert(plain.end(), piece.begin(), piece.end());
        if (pieces != nullptr) {
            pieces->push_back(piece);
        }
    }
    return plain;
}

TEST(ContainerReader, PiecesMakeThePlainDataAndStoredBlocksAreHandedOutWhereTheyLie) {
    const Bytes stored = RandomBytes(100000, 1);
    // 700,000 bytes of text is far larger than the 1 MiB piece cap once decoded, which forces many
    // pieces.
    const Bytes text = TextLike(700000, 2);  // decodes in many pieces
    const Bytes verbatim = RandomBytes(33, 3);
    Bytes container = Header();
    AddBlock(container, 0, stored);
    AddBlock(container, 1, EncodeRaw(text));
    AddBlock(container, 0, {});
    // A compressed-kind block may hold the flag-1 verbatim form, which decodes to the bytes after
    // byte 3.
    Bytes copyForm = {1, 0, 0, 0};
    copyForm.insert(copyForm.end(), verbatim.begin(), verbatim.end());
    AddBlock(container, 7, copyForm);
    Bytes expected = stored;
    expected.insert(expected.end(), text.begin(), text.end());
    expected.insert(expected.end(), verbatim.begin(), verbatim.end());

    std::vector<std::span<const uint8_t>> pieces;
    EXPECT_EQ(ReadInPieces(container, &pieces), expected);
    ASSERT_GT(pieces.size(), 4u);
    // 17 header bytes plus the 5-byte block head is where the stored payload starts inside
    // `container`.
    EXPECT_EQ(pieces[0].data(), container.data() + 17 + 5);  // the stored block itself, not a copy
    EXPECT_EQ(pieces[0].size(), stored.size());
    for (const auto& piece : pieces) {
        EXPECT_LE(piece.size(), size_t(1) << 20);
    }
    EXPECT_EQ(ReadInPieces(Compress(text, Block64)), text);
    EXPECT_EQ(ReadInPieces(Compress({})), Bytes{});
}

TEST(Container, OutputIsAppendedAtTheDestinationsPosition) {
    Bytes plain = TextLike(10000, 4);
    Bytes container = Compress(plain);
    TMJFlzwr1 z;
    MemoryStream atEnd(Bytes{'p', 'r', 'e'});
    atEnd.Seek(0, SeekOrigin::End);
    MemoryStream src(container);
    // Writing starts at the destination's current position, here its end, so "pre" stays in front.
    z.DecompressStream(src, 0, atEnd);
    Bytes expected = {'p', 'r', 'e'};
    expected.insert(expected.end(), plain.begin(), plain.end());
    EXPECT_EQ(atEnd.Data(), expected);
    EXPECT_EQ(atEnd.Position(), atEnd.Size());

    MemoryStream atStart(Bytes{'p', 'r', 'e'});
    src.SetPosition(0);
    // At position 0 the output overwrites "pre"; since the plain data is longer, nothing of it is
    // left.
    z.DecompressStream(src, 0, atStart);
    EXPECT_EQ(atStart.Data(), plain);
}

TEST(Container, WithoutHeaderAndWithACount) {
    TMJFlzwr1 z;
    z.BlockSize = Block64;
    Bytes plain = TextLike(150000, 6);
    MemoryStream src(plain);
    MemoryStream blocks;
    // The `false` argument leaves out the header, so `blocks` holds blocks only.
    int64_t written = z.CompressStream(src, 0, blocks, false);
    EXPECT_EQ(written, blocks.Size());

    // Preceded and followed by foreign bytes: the count limits the reading to the blocks.
    Bytes framed = {'x', 'y'};
    framed.insert(framed.end(), blocks.Data().begin(), blocks.Data().end());
    framed.push_back('z');
    MemoryStream framedStream(framed);
    // Position 2 skips the two leading foreign bytes before the blocks.
    framedStream.SetPosition(2);
    MemoryStream out;
    EXPECT_EQ(z.DecompressStream(framedStream, blocks.Size(), out, false), int64_t(plain.size()));
    EXPECT_EQ(out.Data(), plain);
    // Reading stops after exactly `blocks.Size()` bytes, just before the trailing 'z'.
    EXPECT_EQ(framedStream.Position(), int64_t(framed.size()) - 1);
}

TEST(ContainerHeader, EveryMagicByteIsChecked) {
    Bytes good = Compress(TextLike(1000, 1));
    for (int i = 0; i < 9; ++i) {
        Bytes bad = good;
        // XOR 0x20 changes the byte while keeping it a printable character.
        bad[i] ^= 0x20;
        bad[9] = 2;  // a wrong version too: the magic is checked first
        try {
            Decompress(bad);
            ADD_FAILURE() << "byte " << i;
        } catch (const EInvalidMJFCompressionHeader& e) {
            EXPECT_STREQ(e.what(), "Invalid Compression Header detected");
        }
    }
}

TEST(ContainerHeader, VersionsAreCheckedInOrderAndTheHeaderWordIsIgnored) {
    Bytes body;
    AddBlock(body, 0, {'o', 'k'});
    auto with = [&](Bytes header) {
        header.insert(header.end(), body.begin(), body.end());
        return header;
    };
    try {
        // Major 2 must be rejected even though the minor is also wrong, which shows major is
        // checked first.
        Decompress(with(Header(2, 1)));
        ADD_FAILURE();
    } catch (const EInvalidMJFCompressionMajorVersion& e) {
        EXPECT_STREQ(e.what(), "Invalid Compression MajorVersion detected");
    }
    try {
        Decompress(with(Header(1, 1)));
        ADD_FAILURE();
    } catch (const EInvalidMJFCompressionMinorVersion& e) {
        EXPECT_STREQ(e.what(), "Invalid Compression MinorVersion detected");
    }
    // 0x0101 has 1 in its low byte, so the whole 16-bit major must be compared, not just one byte.
    EXPECT_THROW(Decompress(with(Header(0x0101, 0))), EInvalidMJFCompressionMajorVersion);
    // The 32-bit header word can take any value.
    for (uint32_t word : {0u, 5u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Decompress(with(Header(1, 0, word))), (Bytes{'o', 'k'}));
    }
}

// ---- damaged containers ----

struct Damaged {
    const char* name;
    Bytes container;
    // The test requires this text to appear somewhere in the error's message.
    const char* message;  // part of the error's text
};

Bytes WithBlock(uint8_t kind, const Bytes& payload, size_t cut = 0) {
    Bytes c = Header();
    AddBlock(c, kind, payload);
    // `cut` removes bytes from the container's end, leaving the block head's length claiming more
    // than exists.
    c.resize(c.size() - cut);
    return c;
}

// `literals` literals, a copy with `offset`, then 200 more literals.
Bytes LongBlockWithCopy(unsigned offset, int literals) {
    std::vector<RefItem> items;
    for (int k = 0; k < literals; ++k) {
        items.push_back({false, uint8_t('a' + k % 26), 0, 0});
    }
    // Count 4 at `offset` is valid only when at least `offset` bytes came before it: offset 11
    // after 10 literals reaches one byte too far back, and 4,095 after 4,094 does too.
    items.push_back({true, 0, offset, 4});
    for (int k = 0; k < 200; ++k) {
        items.push_back({false, uint8_t('z'), 0, 0});
    }
    return BufferOf(items);
}

std::vector<Damaged> DamagedContainers() {
    // Sixteen zero literals under a zero control word make one complete group.
    Bytes sixteen(16, 0);  // a group of 16 literals after its control word
    Bytes group = {0, 0, 0, 0, 0x00, 0x00};
    group.insert(group.end(), sixteen.begin(), sixteen.end());
    Bytes cutSecondWord = group;
    // A single byte where the next group's 2-byte control word should start.
    cutSecondWord.push_back(0x01);
    // In the compressed cases, control word 0x0001 makes the first item a copy at offset 5 with no
    // output yet. Bits 0x0004 put a copy of 3 at offset 3 after only two literals. 0x0F, 0x00 is
    // offset 0, and a copy with only one of its two bytes is a cut item.
    return {
        {"shorter than the header", Bytes{'@', 'M', 'J', 'F', 'L', 'Z', 'W', 'R', '1', 1, 0}, "17-byte header"},
        {"empty", Bytes{}, "17-byte header"},
        {"cut block head",
         [] {
             Bytes c = Header();
             c.insert(c.end(), {1, 4, 0});
             return c;
         }(),
         "block head"},
        {"cut compressed payload", WithBlock(1, {0, 0, 0, 0, 0, 0, 'a', 'b'}, 3), "runs past the end"},
        {"cut stored payload", WithBlock(0, {'a', 'b', 'c', 'd'}, 1), "runs past the end"},
        {"block length past the end",
         [] {
             Bytes c = Header();
             c.insert(c.end(), {0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'});
             return c;
         }(),
         "runs past the end"},
        {"payload shorter than its flag", WithBlock(1, {0, 0}), "4-byte flag"},
        {"copy before the start", WithBlock(1, {0, 0, 0, 0, 0x01, 0x00, 0x00, 0x05}), "outside the output"},
        {"copy reaching one byte too far", WithBlock(1, {0, 0, 0, 0, 0x04, 0x00, 'a', 'b', 0x02, 0x03}),
         "outside the output"},
        {"copy with offset 0", WithBlock(1, {0, 0, 0, 0, 0x02, 0x00, 'A', 0x0F, 0x00}), "offset 0"},
        {"control word cut", WithBlock(1, {0, 0, 0, 0, 0x00}), "control word"},
        {"second control word cut", WithBlock(1, cutSecondWord), "control word"},
        {"control word without item", WithBlock(1, {0, 0, 0, 0, 0x00, 0x00}), "no item"},
        {"copy item cut", WithBlock(1, {0, 0, 0, 0, 0x02, 0x00, 'A', 0x0F}), "copy item"},
        // The same faults with much of the block still to come, where groups are decoded without a check of
        // their own lengths.
        {"copy before the start, early in a long block", WithBlock(1, LongBlockWithCopy(11, 10)), "outside the output"},
        {"copy with offset 0, early in a long block", WithBlock(1, LongBlockWithCopy(0, 10)), "offset 0"},
        {"copy reaching one byte too far, late in a long block", WithBlock(1, LongBlockWithCopy(4095, 4094)),
         "outside the output"},
    };
}

// Each damaged container goes through four read paths: a memory stream, a 7-byte trickle stream,
// `DecompressContainer` and the container reader. Each must throw `EMJFCompressionDataError` with
// the expected text.
TEST(ContainerDamaged, EveryKindOfDamageIsAClearError) {
    for (const Damaged& d : DamagedContainers()) {
        SCOPED_TRACE(d.name);
        TMJFlzwr1 z;
        auto expectError = [&](auto&& run) {
            try {
                run();
                ADD_FAILURE() << "no error";
            } catch (const EMJFCompressionDataError& e) {
                EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << e.what();
            }
        };
        expectError([&] {
            MemoryStream src(d.container);
            MemoryStream out;
            z.DecompressStream(src, 0, out);
        });
        expectError([&] {
            TrickleStream src(d.container);
            TrickleStream out;
            z.DecompressStream(src, 0, out);
        });
        expectError([&] {
            MemoryStream out;
            z.DecompressContainer(d.container, out);
        });
        expectError([&] {
            TMJFContainerReader reader(d.container);
            while (!reader.Next().empty()) {
            }
        });
    }
}

TEST(ContainerDamaged, CountBeyondTheSourceIsAnError) {
    Bytes container = Compress(TextLike(5000, 1));
    TMJFlzwr1 z;
    for (bool memory : {true, false}) {
        MemoryStream out;
        if (memory) {
            MemoryStream src(container);
            // A count 100 bytes past the source's end must be an error, not a short result.
            EXPECT_THROW(z.DecompressStream(src, int64_t(container.size()) + 100, out), EMJFCompressionDataError);
        } else {
            TrickleStream src(container);
            EXPECT_THROW(z.DecompressStream(src, int64_t(container.size()) + 100, out), EMJFCompressionDataError);
        }
    }
}

TEST(ContainerDamaged, RandomCorruptionNeverCrashes) {
    Bytes good = Compress(TextLike(20000, 8), Block64);
    std::mt19937 rng(1);
    int errors = 0;
    for (int round = 0; round < 2000; ++round) {
        Bytes bad = good;
        for (int k = 0; k < 3; ++k) {
            // Only bytes after the 17-byte header are changed, so the damage is in block heads and
            // payloads.
            bad[17 + rng() % (bad.size() - 17)] = uint8_t(rng());
        }
        if (round % 3 == 0) {
            // One round in three also truncates the container somewhere after the header.
            bad.resize(17 + rng() % (bad.size() - 17));
        }
        TMJFlzwr1 z;
        MemoryStream out;
        try {
            // Success or `EMJFCompressionDataError` are the only outcomes accepted; any other
            // exception fails the test.
            z.DecompressContainer(bad, out);
        } catch (const EMJFCompressionDataError&) {
            ++errors;
        }
    }
    // More than 100 errors shows the damage usually hits data that gets checked.
    EXPECT_GT(errors, 100);
}

// ---- ProcessStream and progress ----

TEST(ProcessStream, ReportsPercentAfterEachChunkAndStopsOnAbort) {
    TMJFlzwr1 z;
    z.BlockSize = Block64;
    Bytes plain = TextLike(200000, 3);
    std::vector<int> percents;
    int sender = 0;
    int userData = 0;
    z.UserData = &userData;
    // The handler gets the sender and `UserData` pointers passed in, and can set its last argument
    // to abort.
    z.OnProgress = [&](void* s, int percent, void* u, bool&) {
        EXPECT_EQ(s, &sender);
        EXPECT_EQ(u, &userData);
        percents.push_back(percent);
    };
    MemoryStream src(plain);
    MemoryStream dst;
    z.CompressStream(src, 0, dst, true, &sender);
    // Chunks of 65,536 leave 134,464, 68,928, 3,392 and 0 bytes.
    EXPECT_EQ(percents, (std::vector<int>{33, 66, 99, 100}));

    percents.clear();
    MemoryStream out;
    z.DecompressStream(dst, 0, out, true, &sender);
    EXPECT_EQ(out.Data(), plain);
    ASSERT_EQ(percents.size(), 4u);
    EXPECT_EQ(percents.back(), 100);

    // Aborting after the first chunk writes one block only.
    z.OnProgress = [](void*, int, void*, bool& abort) { abort = true; };
    MemoryStream src2(plain);
    MemoryStream partial;
    int64_t written = z.CompressStream(src2, 0, partial);
    MemoryStream one;
    // Cleared so the abort handler does not cut short the check's own decompression.
    z.OnProgress = nullptr;
    z.DecompressStream(partial, 0, one);
    EXPECT_EQ(written, partial.Size());
    EXPECT_EQ(one.Data(), Bytes(plain.begin(), plain.begin() + 65536));
}

TEST(ProcessStream, ZeroCountReturnsAtOnceAndHandlerResultsAreSummed) {
    TMJFlzwr1 z;
    MemoryStream src(TextLike(3000, 1));
    bool abort = true;
    // With a count of 0, `ProcessStream` returns 0 without reading.
    EXPECT_EQ(ProcessStream(src, 0, nullptr, Block64, &TMJFCompressionAlgorithmBase::ProcessStreamCompression, z,
                            nullptr, nullptr, nullptr, abort),
              0);
    // Sizing only (no destination): 5 + the smaller of input and compressed length per chunk.
    Bytes chunk = TextLike(1024, 1);
    int64_t packed = int64_t(EncodeRaw(chunk).size());
    // A null destination only sizes the chunk: 5 block-head bytes plus the packed length, or plus
    // 1,024 when the chunk would be stored.
    EXPECT_EQ(z.ProcessStreamCompression(chunk.data(), 1024, nullptr), 5 + packed);
    Bytes noise = RandomBytes(1024, 1);
    EXPECT_EQ(z.ProcessStreamCompression(noise.data(), 1024, nullptr), 5 + 1024);

    src.SetPosition(0);
    // Size 99 gives 1,024-byte chunks, so 3,000 bytes make chunks of 1,024, 1,024 and 952, and the
    // returned total sums the handler results for all three.
    int64_t total =
        ProcessStream(src, 3000, nullptr, static_cast<TBlockSize>(99),
                      &TMJFCompressionAlgorithmBase::ProcessStreamCompression, z, nullptr, nullptr, nullptr, abort);
    // `abort` was true before the call and must come back false.
    EXPECT_FALSE(abort);
    MemoryStream again(TextLike(3000, 1));
    MemoryStream blocks;
    z.BlockSize = static_cast<TBlockSize>(99);
    // The sized total must equal the bytes of a real headerless compression of the same data.
    EXPECT_EQ(z.CompressStream(again, 0, blocks, false), total);
    EXPECT_EQ(BlockSizeBytes(static_cast<TBlockSize>(99), 3000), 1024);
    // `Block8192` means 8,388,608-byte chunks, even for a 3,000-byte source, while `BlockAll`
    // takes the whole source.
    EXPECT_EQ(BlockSizeBytes(Block8192, 3000), 8388608);
    EXPECT_EQ(BlockSizeBytes(BlockAll, 3000), 3000);
}

TEST(ProcessStreamDecompression, WritesTheDecodedPayload) {
    TMJFlzwr1 z;
    Bytes plain = TextLike(4000, 9);
    Bytes packed = EncodeRaw(plain);
    TrickleStream out;
    // The decoded bytes go to the destination stream, and the decoded size, 4,000 here, is
    // returned.
    EXPECT_EQ(z.ProcessStreamDecompression(packed.data(), int64_t(packed.size()), &out), 4000);
    EXPECT_EQ(out.Data(), plain);
    // A null destination still reports the decoded size.
    EXPECT_EQ(z.ProcessStreamDecompression(packed.data(), int64_t(packed.size()), nullptr), 4000);
}

}  // namespace
}  // namespace revanto
