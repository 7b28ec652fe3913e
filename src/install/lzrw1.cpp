#include "install/lzrw1.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace revanto {

namespace {

constexpr char kMagic[9] = {'@', 'M', 'J', 'F', 'L', 'Z', 'W', 'R', '1'};
constexpr uint16_t kMajorVersion = 1;
constexpr uint16_t kMinorVersion = 0;
constexpr uint32_t kHeaderWord = 5;

constexpr uint8_t kFlagCompress = 0;
constexpr uint8_t kFlagCopy = 1;
constexpr int64_t kFlagBytes = 4;
constexpr int64_t kItemMax = 16;  // the most input bytes one item stands for
constexpr int64_t kMaxOffset = 4095;

constexpr uint8_t kBlockStored = 0;
constexpr uint8_t kBlockCompressed = 1;

uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t ReadU16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void Copy8(uint8_t* to, const uint8_t* from) {
    uint64_t v;
    std::memcpy(&v, from, sizeof v);
    std::memcpy(to, &v, sizeof v);
}

void Copy16(uint8_t* to, const uint8_t* from) {
    uint8_t v[16];
    std::memcpy(v, from, sizeof v);
    std::memcpy(to, v, sizeof v);
}

uint32_t Hash(const uint8_t* p) {
    // The multiplication may exceed 32 bits in the original's signed int; bits 4..15 of the product, which are all
    // that is kept, come out the same in unsigned arithmetic.
    // ((a << 4) ^ b) << 4 ^ c, written as a tree of independent shifts.
    return ((40543u * ((uint32_t(p[0]) << 8) ^ (uint32_t(p[1]) << 4) ^ p[2])) >> 4) & 0xFFF;
}

// The hashes of the positions from..to-1 of `src` (each with at least 16 bytes after it) into `out`. Only bits 4..15
// of the product are kept, so 16-bit arithmetic gives them exactly, eight positions at a time.
void HashBlock(const uint8_t* src, int64_t from, int64_t to, uint16_t* out) {
    int64_t at = from;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i factor = _mm_set1_epi16(static_cast<int16_t>(40543));
    for (; at + 8 <= to; at += 8, out += 8) {
        // Eight positions need the ten bytes from `at` (at most at + 9, within the 16 after the last one).
        const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + at)), zero);
        const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + at + 1)), zero);
        const __m128i c = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + at + 2)), zero);
        const __m128i x = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi16(a, 8), _mm_slli_epi16(b, 4)), c);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_srli_epi16(_mm_mullo_epi16(x, factor), 4));
    }
#endif
    for (; at < to; ++at) {
        *out++ = static_cast<uint16_t>(Hash(src + at));
    }
}

// How far the output of one buffer may grow before it is known: 16 bytes for each 2-byte item, or the verbatim
// bytes.
int64_t OutputBound(const uint8_t* payload, int64_t length) {
    return length >= kFlagBytes && payload[0] == kFlagCopy ? length - kFlagBytes : 8 * length;
}

// The pieces in which a growing output is zero-filled and decoded into: small enough to stay in the cache.
constexpr size_t kDecodePiece = size_t(256) << 10;

// Decodes the rest of a buffer onto the end of `data` (which ends at `at`) and returns the new end; `data` is cut to
// it. The bound of the output is reserved first: address space that costs no memory until a page is written, so
// that the output is never moved as it grows (when the system refuses that much, it grows as vectors do).
size_t DecodeGrowing(Lzrw1Decoder& decoder, std::vector<uint8_t>& data, size_t at, int64_t bound) {
    try {
        if (bound >= 0 && static_cast<uint64_t>(bound) < data.max_size() - at - kDecodePiece) {
            data.reserve(at + static_cast<size_t>(bound) + kDecodePiece);
        }
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    while (!decoder.Done()) {
        if (data.size() < at + kDecodePiece) {
            data.resize(at + kDecodePiece);
        }
        at = static_cast<size_t>(decoder.Decode(data.data(), static_cast<int64_t>(at),
                                                static_cast<int64_t>(data.size()), false));
    }
    data.resize(at);
    return at;
}

// The next piece of a buffer's output, decoded into `window` (which is `at` bytes full and holds the output so far,
// or at least the bytes that copies reach back into); empty once the buffer is all decoded.
std::span<const uint8_t> NextPiece(Lzrw1Decoder& decoder, std::vector<uint8_t>& window, int64_t& at) {
    if (decoder.Done()) {
        return {};
    }
    if (window.empty()) {
        window.resize(Lzrw1Decoder::kHistory + kDecodePiece);
    }
    const int64_t keep = std::min<int64_t>(at, Lzrw1Decoder::kHistory);
    std::memmove(window.data(), window.data() + at - keep, static_cast<size_t>(keep));
    at = decoder.Decode(window.data(), keep, static_cast<int64_t>(window.size()), false);
    return {window.data() + keep, static_cast<size_t>(at - keep)};
}

// Writes the decoded bytes of one payload to `dest`. When `dest` is an in-memory stream positioned at its end, the
// payload is decoded straight into its storage: packages run to hundreds of megabytes and a second copy of the
// output would double the peak memory. Throws EMJFCompressionDataError, std::bad_alloc.
int64_t DecodeInto(const uint8_t* payload, int64_t length, Stream& dest) {
    Lzrw1Decoder decoder(payload, length);
    auto* memory = dynamic_cast<MemoryStream*>(&dest);
    if (memory != nullptr && memory->Position() == memory->Size()) {
        std::vector<uint8_t> data = memory->TakeData();
        const size_t start = data.size();
        size_t end = start;
        try {
            end = DecodeGrowing(decoder, data, start, OutputBound(payload, length));
        } catch (...) {
            data.resize(start);  // a damaged payload adds nothing; shrinking never throws
            *memory = MemoryStream(std::move(data));
            memory->Seek(0, SeekOrigin::End);
            throw;
        }
        *memory = MemoryStream(std::move(data));
        memory->Seek(0, SeekOrigin::End);
        return static_cast<int64_t>(end - start);
    }
    std::vector<uint8_t> window;
    int64_t at = 0;
    int64_t written = 0;
    for (auto piece = NextPiece(decoder, window, at); !piece.empty(); piece = NextPiece(decoder, window, at)) {
        dest.WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
        written += static_cast<int64_t>(piece.size());
    }
    return written;
}

}  // namespace

int64_t BlockSizeBytes(TBlockSize size, int64_t count) {
    if (size == BlockAll) {
        return count;
    }
    if (size >= Block64 && size <= Block8192) {
        return int64_t(65536) << static_cast<int>(size);
    }
    return 1024;
}

// ---- LZRW1 ----

namespace {

// The LZRW1 compressor, item for item the published one. Positions are kept as unsigned numbers of type U, 32 bits
// wide whenever the input allows it, so that the table of 4,096 positions stays in the first-level cache; an empty
// slot holds the position 4,096 before the input, always too far back to be used.
template <typename U>
int64_t CompressWith(const uint8_t* src, int64_t n, uint8_t* dst) {
    constexpr U kEmpty = static_cast<U>(0) - 4096;
    U table[4096];
    std::fill(std::begin(table), std::end(table), kEmpty);
    // Positions instead of pointers: the limits n - 16 and n - 256 lie before the input for short inputs.
    const int64_t max1 = n - kItemMax;
    const int64_t max16 = n - 16 * kItemMax;

    int64_t pos = 0;
    uint8_t* out = dst + kFlagBytes;
    uint8_t* const outLimit = dst + n;  // past it, the output is no smaller than the input
    dst[0] = kFlagCompress;
    uint8_t* control = out;
    out += 2;
    uint32_t bits = 0;  // the control word being filled from its top bit down
    int count = 0;      // the items in it
    // The hashes of the positions ahead, computed a block at a time: off the chain of steps that wait on each other
    // (an item's position is known only when the one before has been matched), and eight at a time.
    constexpr int64_t kHashesAhead = 4096;
    uint16_t hashes[kHashesAhead];
    int64_t hashesFrom = 0;
    int64_t hashesTo = 0;

    for (;;) {
        // Checked once per pass, as the original does: a pass of 16 items may run up to 34 bytes past n, which is
        // why the output buffer has 255 bytes to spare.
        if (out > outLimit) {
            std::memcpy(dst + kFlagBytes, src, static_cast<size_t>(n));
            dst[0] = kFlagCopy;
            return n + kFlagBytes;
        }
        // 16 items per pass, or one within 256 bytes of the end, where the last 16 bytes are literals.
        int pass = 16;
        if (pos > max16) {
            if (pos > max1) {
                if (pos == n) {
                    break;
                }
                *out++ = src[pos++];
                bits >>= 1;
                pass = 0;
                ++count;
            } else {
                pass = 1;
            }
        }
        for (int item = 0; item < pass; ++item) {
            // An item at a position with at least 16 bytes after it: a copy of the longest run (3 to 16 bytes) that
            // agrees with the bytes at the position last seen with the same hash, when that lies within 4,095
            // bytes; else a literal.
            if (pos >= hashesTo) {
                hashesFrom = pos;
                hashesTo = std::min(pos + kHashesAhead, max1 + 1);
                HashBlock(src, hashesFrom, hashesTo, hashes);
            }
            const uint32_t index = hashes[pos - hashesFrom];
            const U stored = table[index];
            table[index] = static_cast<U>(pos);
            // The bytes first, the distance after: on data that rarely repeats, bytes that differ are what almost
            // always happens (a well-predicted branch), while whether the slot's position lies within 4,095 bytes is
            // a toss-up. Every stored position lies in the input; an empty slot is read at the position itself (and
            // refused for its distance).
            const uint8_t* candidate = src + (stored == kEmpty ? static_cast<U>(pos) : stored);
            // Eight bytes at a time, little-endian: the lowest differing byte ends the run.
            const uint64_t differ = Load64(candidate) ^ Load64(src + pos);
            const U offset = static_cast<U>(pos) - stored;
            if ((differ & 0xFFFFFF) == 0) {
                if (offset - 1 < static_cast<U>(kMaxOffset)) {
                    // The run's length without a branch on it (runs of every length come mixed): the equal low bits
                    // of the first eight bytes, and of the next eight when all of those agree (64 for equal words).
                    const int low = std::countr_zero(differ);
                    const int high = std::countr_zero(Load64(candidate + 8) ^ Load64(src + pos + 8));
                    const int64_t length = (low + (high & -(low >> 6))) >> 3;
                    out[0] = uint8_t(((offset & 0xF00) >> 4) + (length - 1));
                    out[1] = uint8_t(offset & 0xFF);
                    out += 2;
                    pos += length;
                    bits = (bits >> 1) | 0x8000;
                    continue;
                }
            }
            *out++ = src[pos++];
            bits >>= 1;
        }
        count += pass;
        if (count == 16) {
            control[0] = uint8_t(bits);
            control[1] = uint8_t(bits >> 8);
            control = out;
            out += 2;
            bits = 0;
            count = 0;
        }
    }
    // The last group's bits go to the bottom of its word; a word with no item after it is dropped.
    bits >>= 16 - count;
    control[0] = uint8_t(bits);
    control[1] = uint8_t(bits >> 8);
    if (control + 2 == out) {
        out -= 2;
    }
    return out - dst;
}

}  // namespace

int64_t Lzrw1Compress(const uint8_t* src, int64_t n, uint8_t* dst) {
    // 32-bit positions while the empty mark (4,096 before the input) cannot be mistaken for a position.
    if (n <= INT32_MAX) {
        return CompressWith<uint32_t>(src, n, dst);
    }
    return CompressWith<uint64_t>(src, n, dst);
}

int64_t Lzrw1DecodedSize(const uint8_t* in, int64_t n) {
    if (n < kFlagBytes) {
        throw EMJFCompressionDataError("Compressed block of " + std::to_string(n) +
                                       " bytes is shorter than its 4-byte flag");
    }
    if (in[0] == kFlagCopy) {
        return n - kFlagBytes;
    }
    int64_t i = kFlagBytes;
    int64_t out = 0;
    uint32_t control = 0;
    int bits = 0;
    while (i != n) {
        if (bits == 0) {
            if (n - i < 2) {
                throw EMJFCompressionDataError("Compressed block ends inside a control word at byte " +
                                               std::to_string(i));
            }
            control = ReadU16(in + i);
            i += 2;
            bits = 16;
            if (i == n) {
                throw EMJFCompressionDataError("Compressed block ends after a control word with no item");
            }
        }
        if (control & 1) {
            if (n - i < 2) {
                throw EMJFCompressionDataError("Compressed block ends inside a copy item at byte " + std::to_string(i));
            }
            const int64_t offset = int64_t(in[i] & 0xF0) << 4 | in[i + 1];
            const int64_t count = (in[i] & 0x0F) + 1;
            if (offset == 0 || offset > out) {
                throw EMJFCompressionDataError("Compressed block has a copy item at byte " + std::to_string(i) +
                                               " with offset " + std::to_string(offset) + " at output position " +
                                               std::to_string(out) + ", outside the output");
            }
            i += 2;
            out += count;
        } else {
            ++i;
            ++out;
        }
        control >>= 1;
        --bits;
    }
    return out;
}

namespace {

// A group decoded without a check of its own lengths needs 50 bytes of input (its control word, up to 16 items of
// two bytes, and the 16 bytes that a wide copy of literals may read past its last item) and 288 bytes of room (256 of
// output and what the wide copies write beyond it).
constexpr int64_t kFastInput = 2 + 2 * 16 + 16;
constexpr int64_t kFastRoom = Lzrw1Decoder::kGroupOutput + 32;

[[noreturn]] void ThrowControlWordCut(int64_t at) {
    throw EMJFCompressionDataError("Compressed block ends inside a control word at byte " + std::to_string(at));
}

[[noreturn]] void ThrowNoItem() {
    throw EMJFCompressionDataError("Compressed block ends after a control word with no item");
}

[[noreturn]] void ThrowCopyItemCut(int64_t at) {
    throw EMJFCompressionDataError("Compressed block ends inside a copy item at byte " + std::to_string(at));
}

[[noreturn]] void ThrowBadCopy(int64_t at, size_t offset, int64_t position) {
    throw EMJFCompressionDataError("Compressed block has a copy item at byte " + std::to_string(at) + " with offset " +
                                   std::to_string(offset) + " at output position " + std::to_string(position) +
                                   ", outside the output");
}

[[noreturn]] void ThrowOverflow(int64_t capacity) {
    throw EMJFCompressionDataError("Compressed block decodes to more than its output buffer of " +
                                   std::to_string(capacity) + " bytes");
}

// A copy with an offset below 8: the distance between the bytes read and the bytes written doubles with each
// 8-byte step until the steps no longer overlap (every distance is a multiple of the offset, so the bytes repeat as
// a byte-by-byte copy repeats them). Writes up to 8 bytes past the copy.
void CopyShortOffset(uint8_t* to, const uint8_t* from, int64_t count) {
    if (to - from == 1) {
        std::memset(to, *from, 16);
        return;
    }
    while (to - from < 8) {
        Copy8(to, from);
        count -= to - from;
        to += to - from;
    }
    for (; count > 0; count -= 8, to += 8, from += 8) {
        Copy8(to, from);
    }
}

}  // namespace

Lzrw1Decoder::Lzrw1Decoder(const uint8_t* input, int64_t length) {
    if (length < kFlagBytes) {
        throw EMJFCompressionDataError("Compressed block of " + std::to_string(length) +
                                       " bytes is shorter than its 4-byte flag");
    }
    begin_ = input;
    at_ = input + kFlagBytes;
    end_ = input + length;
    verbatim_ = input[0] == kFlagCopy;
}

int64_t Lzrw1Decoder::Decode(uint8_t* out, int64_t at, int64_t capacity, bool exact) {
    uint8_t* o = out + at;
    uint8_t* const limit = out + capacity;
    if (verbatim_) {
        int64_t n = end_ - at_;
        if (n > capacity - at) {
            if (exact) {
                ThrowOverflow(capacity);
            }
            n = capacity - at;
        }
        std::memcpy(o, at_, static_cast<size_t>(n));
        at_ += n;
        produced_ += n;
        return at + n;
    }
    // The earliest byte a copy may reach: the start of this buffer's output, or as far back as the caller keeps it.
    const uint8_t* const floor = o - std::min(produced_, at);
    const uint8_t* p = at_;
    const uint8_t* const end = end_;
    const auto position = [&](const uint8_t* where) { return produced_ + (where - (out + at)); };
    while (p != end) {
        if (end - p >= kFastInput && limit - o >= kFastRoom) {
            // A whole group of 16 items (the stream goes on after it), with room to spare: literals in runs and
            // copies 16 bytes wide; only the offsets need a check.
            uint32_t control = uint32_t(p[0]) | uint32_t(p[1]) << 8 | 0x10000;  // bit 16 marks the group's end
            p += 2;
            for (;;) {
                const int literals = std::countr_zero(control);
                Copy16(o, p);
                o += literals;
                p += literals;
                control >>= literals;
                if (control == 1) {
                    break;
                }
                const size_t offset = size_t(p[0] & 0xF0) << 4 | p[1];
                const int64_t count = (p[0] & 0x0F) + 1;
                if (offset - 1 >= size_t(o - floor)) {
                    ThrowBadCopy(p - begin_, offset, position(o));
                }
                const uint8_t* from = o - offset;
                if (offset >= 16) {
                    Copy16(o, from);
                } else if (offset >= 8) {
                    Copy8(o, from);
                    Copy8(o + 8, from + 8);  // reads only bytes the first half has written
                } else {
                    CopyShortOffset(o, from, count);
                }
                o += count;
                p += 2;
                control >>= 1;
                if (control == 1) {
                    break;
                }
            }
            continue;
        }
        if (!exact && limit - o < kGroupOutput) {
            break;  // the caller makes room
        }
        // Near the end of the input or of the output: one group, every length checked.
        if (end - p < 2) {
            ThrowControlWordCut(p - begin_);
        }
        uint32_t control = uint32_t(p[0]) | uint32_t(p[1]) << 8;
        p += 2;
        if (p == end) {
            ThrowNoItem();
        }
        for (int bit = 0; bit < 16 && p != end; ++bit, control >>= 1) {
            if ((control & 1) == 0) {
                if (o == limit) {
                    ThrowOverflow(capacity);
                }
                *o++ = *p++;
                continue;
            }
            if (end - p < 2) {
                ThrowCopyItemCut(p - begin_);
            }
            const size_t offset = size_t(p[0] & 0xF0) << 4 | p[1];
            const int64_t count = (p[0] & 0x0F) + 1;
            if (offset - 1 >= size_t(o - floor)) {
                ThrowBadCopy(p - begin_, offset, position(o));
            }
            if (limit - o < count) {
                ThrowOverflow(capacity);
            }
            // One byte at a time: an offset shorter than the count repeats the bytes just written.
            const uint8_t* from = o - offset;
            for (int64_t k = 0; k < count; ++k) {
                o[k] = from[k];
            }
            o += count;
            p += 2;
        }
    }
    produced_ += o - (out + at);
    at_ = p;
    return o - out;
}

// ---- block sources ----

// Where the blocks of a container come from: a stream, read as needed, or bytes already in memory.
class TMJFlzwr1::BlockSource {
public:
    virtual ~BlockSource() = default;
    // The next `n` bytes, valid until the next call. Throws EMJFCompressionDataError naming `what` when short.
    virtual const uint8_t* Take(int64_t n, const char* what) = 0;
    // Copies the next `n` bytes to `dest`.
    virtual void CopyTo(Stream& dest, int64_t n) = 0;

protected:
    [[noreturn]] static void Short(const char* what) {
        throw EMJFCompressionDataError(std::string("Container ends inside ") + what);
    }
};

namespace {

class StreamBlockSource : public TMJFlzwr1::BlockSource {
public:
    explicit StreamBlockSource(Stream& source) : source_(source) {}

    const uint8_t* Take(int64_t n, const char* what) override {
        // Checked before allocating: a damaged length must not reserve gigabytes for bytes that are not there.
        if (source_.Remaining() < n) {
            Short(what);
        }
        buffer_.resize(static_cast<size_t>(n));
        ReadFully(buffer_.data(), n, what);
        return buffer_.data();
    }

    void CopyTo(Stream& dest, int64_t n) override {
        if (source_.Remaining() < n) {
            Short("a stored block");
        }
        std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(n, 1 << 16)));
        while (n > 0) {
            const int64_t part = std::min<int64_t>(n, static_cast<int64_t>(chunk.size()));
            ReadFully(chunk.data(), part, "a stored block");
            dest.WriteBuffer(chunk.data(), part);
            n -= part;
        }
    }

private:
    void ReadFully(uint8_t* out, int64_t n, const char* what) {
        while (n > 0) {
            const int64_t got = source_.Read(out, n);
            if (got <= 0) {
                Short(what);
            }
            out += got;
            n -= got;
        }
    }

    Stream& source_;
    std::vector<uint8_t> buffer_;
};

class MemoryBlockSource : public TMJFlzwr1::BlockSource {
public:
    explicit MemoryBlockSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    const uint8_t* Take(int64_t n, const char* what) override {
        if (n > static_cast<int64_t>(bytes_.size() - at_)) {
            Short(what);
        }
        const uint8_t* p = bytes_.data() + at_;
        at_ += static_cast<size_t>(n);
        return p;
    }

    void CopyTo(Stream& dest, int64_t n) override { dest.WriteBuffer(Take(n, "a stored block"), n); }

private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// Reads and checks the 17-byte header; returns the bytes of the container after it.
int64_t ReadHeader(TMJFlzwr1::BlockSource& source, int64_t count) {
    if (count < kMJFHeaderSize) {
        throw EMJFCompressionDataError("Container of " + std::to_string(count) +
                                       " bytes is shorter than its 17-byte header");
    }
    const uint8_t* header = source.Take(kMJFHeaderSize, "the header");
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
        throw EInvalidMJFCompressionHeader();
    }
    if (ReadU16(header + 9) != kMajorVersion) {
        throw EInvalidMJFCompressionMajorVersion();
    }
    if (ReadU16(header + 11) != kMinorVersion) {
        throw EInvalidMJFCompressionMinorVersion();
    }
    // Bytes 13..16 hold the header word, which a reader does not look at.
    return count - kMJFHeaderSize;
}

struct BlockHead {
    uint8_t kind;
    int64_t length;
};

// Reads the head of the next block of the `count` container bytes left; `count` is left at the bytes after the
// block. Throws EMJFCompressionDataError when the head is cut or the block runs past the end of the container.
BlockHead ReadBlockHead(TMJFlzwr1::BlockSource& source, int64_t& count) {
    if (count < kMJFBlockHeadSize) {
        throw EMJFCompressionDataError("Container ends inside a block head (" + std::to_string(count) +
                                       " bytes left)");
    }
    const uint8_t* head = source.Take(kMJFBlockHeadSize, "a block head");
    const BlockHead block{head[0], ReadU32(head + 1)};
    count -= kMJFBlockHeadSize;
    if (block.length > count) {
        throw EMJFCompressionDataError("Block length " + std::to_string(block.length) +
                                       " runs past the end of the container (" + std::to_string(count) +
                                       " bytes left)");
    }
    count -= block.length;
    return block;
}

}  // namespace

// ---- TMJFlzwr1 ----

int TMJFlzwr1::raw_compress(const uint8_t* input, int64_t inputLength, int64_t& outputLength,
                            std::vector<uint8_t>& output) {
    const int64_t need = MinCompressionBufferSize(inputLength);
    try {
        if (output.empty()) {
            output.assign(static_cast<size_t>(need), 0);
            outputLength = Lzrw1Compress(input, inputLength, output.data());
            output.resize(static_cast<size_t>(outputLength));
            return 0;
        }
        if (static_cast<int64_t>(output.size()) < need) {
            return -2;
        }
        outputLength = Lzrw1Compress(input, inputLength, output.data());
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int TMJFlzwr1::raw_decompress(const uint8_t* input, int64_t inputLength, int64_t& outputLength,
                              std::vector<uint8_t>& output) {
    // One pass: a given buffer is filled as far as the output goes (an output that does not fit is an error); else
    // the output grows into the bound of the format (eight times the input), reserved but not touched.
    Lzrw1Decoder decoder(input, inputLength);
    try {
        if (output.empty()) {
            try {
                outputLength = static_cast<int64_t>(DecodeGrowing(decoder, output, 0, OutputBound(input, inputLength)));
            } catch (...) {
                output.clear();  // nothing of a damaged buffer is handed out
                throw;
            }
        } else {
            outputLength = decoder.Decode(output.data(), 0, static_cast<int64_t>(output.size()), true);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

int64_t TMJFlzwr1::ProcessStreamCompression(const uint8_t* input, int64_t length, Stream* dest) {
    if (length > int64_t(UINT32_MAX)) {
        throw EMJFCompressionError("A block of " + std::to_string(length) +
                                   " bytes is too large for the container; choose a smaller block size");
    }
    std::vector<uint8_t> packed;
    int64_t packedLength = 0;
    if (raw_compress(input, length, packedLength, packed) != 0) {
        compressionFailed_ = true;
        return 0;
    }
    // The verbatim form is never smaller than its chunk, so it never makes a compressed block.
    const bool compressed = packedLength < length;
    const int64_t payload = compressed ? packedLength : length;
    if (dest != nullptr) {
        uint8_t head[kMJFBlockHeadSize];
        head[0] = compressed ? kBlockCompressed : kBlockStored;
        PutU32(head + 1, uint32_t(payload));
        dest->WriteBuffer(head, kMJFBlockHeadSize);
        dest->WriteBuffer(compressed ? packed.data() : input, payload);
    }
    return kMJFBlockHeadSize + payload;
}

int64_t TMJFlzwr1::ProcessStreamDecompression(const uint8_t* payload, int64_t length, Stream* dest) {
    try {
        if (dest == nullptr) {
            return Lzrw1DecodedSize(payload, length);
        }
        return DecodeInto(payload, length, *dest);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int64_t TMJFlzwr1::CompressStream(Stream& source, int64_t count, Stream& dest, bool header, void* sender) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    int64_t written = 0;
    if (header) {
        uint8_t head[kMJFHeaderSize];
        std::memcpy(head, kMagic, sizeof kMagic);
        head[9] = uint8_t(kMajorVersion);
        head[10] = uint8_t(kMajorVersion >> 8);
        head[11] = uint8_t(kMinorVersion);
        head[12] = uint8_t(kMinorVersion >> 8);
        PutU32(head + 13, kHeaderWord);
        dest.WriteBuffer(head, kMJFHeaderSize);
        written = kMJFHeaderSize;
    }
    compressionFailed_ = false;
    bool abort = false;
    written += ProcessStream(source, count, &dest, BlockSize, &TMJFCompressionAlgorithmBase::ProcessStreamCompression,
                             *this, OnProgress, UserData, sender, abort);
    // A block that could not be compressed is missing from the output: never report such a container as written.
    if (compressionFailed_) {
        throw EMJFCompressionError("Not enough memory to compress a block of the container");
    }
    return written;
}

int64_t TMJFlzwr1::DecompressStream(Stream& source, int64_t count, Stream& dest, bool header, void* sender) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    // A container already in memory is decoded where it lies instead of copying each payload out.
    if (auto* memory = dynamic_cast<MemoryStream*>(&source)) {
        const int64_t at = memory->Position();
        const int64_t available = std::max<int64_t>(0, memory->Size() - at);
        MemoryBlockSource blocks(std::span<const uint8_t>(memory->Data().data() + std::min(at, memory->Size()),
                                                          static_cast<size_t>(std::min(count, available))));
        int64_t left = header ? ReadHeader(blocks, count) : count;
        int64_t written = DecompressBlocks(blocks, left, dest, sender);
        memory->Seek(at + count - left, SeekOrigin::Begin);
        return written;
    }
    StreamBlockSource blocks(source);
    int64_t left = header ? ReadHeader(blocks, count) : count;
    return DecompressBlocks(blocks, left, dest, sender);
}

int64_t TMJFlzwr1::DecompressContainer(std::span<const uint8_t> container, Stream& dest, void* sender) {
    MemoryBlockSource blocks(container);
    int64_t left = ReadHeader(blocks, static_cast<int64_t>(container.size()));
    return DecompressBlocks(blocks, left, dest, sender);
}

int64_t TMJFlzwr1::DecompressBlocks(BlockSource& source, int64_t& count, Stream& dest, void* sender) {
    const int64_t total = count;
    int64_t consumed = 0;
    int64_t written = 0;
    bool abort = false;
    while (count > 0 && !abort) {
        const BlockHead head = ReadBlockHead(source, count);
        if (head.kind == kBlockStored) {
            if (head.length > 0) {
                source.CopyTo(dest, head.length);
            }
            written += head.length;
        } else {
            const uint8_t* payload = source.Take(head.length, "a compressed block");
            try {
                written += DecodeInto(payload, head.length, dest);
            } catch (const std::bad_alloc&) {
                throw EMJFCompressionError("Not enough memory to decompress a block of " +
                                           std::to_string(head.length) + " bytes");
            }
        }
        consumed += kMJFBlockHeadSize + head.length;
        if (OnProgress) {
            OnProgress(sender, static_cast<int>(consumed * 100 / total), UserData, abort);
        }
    }
    return written;
}

int TMJFlzwr1::CompressBytes(const uint8_t* input, int64_t inputLength, int64_t& outputLength,
                             std::vector<uint8_t>& output) {
    if (output.empty()) {
        outputLength = 0;
    }
    return raw_compress(input, inputLength, outputLength, output);
}

int TMJFlzwr1::DecompressBytes(const uint8_t* input, int64_t inputLength, int64_t& outputLength,
                               std::vector<uint8_t>& output) {
    if (output.empty()) {
        outputLength = 0;
    }
    return raw_decompress(input, inputLength, outputLength, output);
}

// ---- TMJFContainerReader ----

TMJFContainerReader::TMJFContainerReader(std::span<const uint8_t> container)
    : source_(std::make_unique<MemoryBlockSource>(container)) {
    left_ = ReadHeader(*source_, static_cast<int64_t>(container.size()));
}

TMJFContainerReader::~TMJFContainerReader() = default;

std::span<const uint8_t> TMJFContainerReader::Next() {
    for (;;) {
        if (decoder_) {
            std::span<const uint8_t> piece;
            try {
                piece = NextPiece(*decoder_, window_, windowAt_);
            } catch (const std::bad_alloc&) {
                throw EMJFCompressionError("Not enough memory to decompress a block of the container");
            }
            if (!piece.empty()) {
                return piece;
            }
            decoder_.reset();
        }
        if (left_ <= 0) {
            return {};
        }
        const BlockHead head = ReadBlockHead(*source_, left_);
        const uint8_t* payload = source_->Take(head.length, "a compressed block");
        if (head.kind == kBlockStored) {
            if (head.length > 0) {
                return {payload, static_cast<size_t>(head.length)};
            }
            continue;
        }
        decoder_.emplace(payload, head.length);
        windowAt_ = 0;
    }
}

// ---- ProcessStream ----

int64_t ProcessStream(Stream& source, int64_t count, Stream* dest, TBlockSize blockSize, TBlockHandler handler,
                      TMJFCompressionAlgorithmBase& object, const TMJFProgressEvent& progress, void* userData,
                      void* sender, bool& abort) {
    abort = false;
    if (count <= 0) {
        return 0;
    }
    const int64_t chunk = BlockSizeBytes(blockSize, count);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(chunk, count)));
    int64_t left = count;
    int64_t total = 0;
    while (left > 0 && !abort) {
        const int64_t n = std::min(chunk, left);
        source.ReadBuffer(buffer.data(), n);
        total += (object.*handler)(buffer.data(), n, dest);
        left -= n;
        if (progress) {
            progress(sender, static_cast<int>(100 - left * 100 / count), userData, abort);
        }
    }
    return total;
}

}  // namespace revanto
