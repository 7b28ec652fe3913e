#include "install/lzrw1.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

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

uint32_t Hash(const uint8_t* p) {
    // The multiplication may exceed 32 bits in the original's signed int; bits 4..15 of the product, which are all
    // that is kept, come out the same in unsigned arithmetic.
    return ((40543u * ((((uint32_t(p[0]) << 4) ^ p[1]) << 4) ^ p[2])) >> 4) & 0xFFF;
}

// Writes the decoded bytes of one payload to `dest`. When `dest` is an in-memory stream positioned at its end, the
// payload is decoded straight into its storage: packages run to hundreds of megabytes and a second copy of the
// output would double the peak memory. Throws EMJFCompressionDataError, std::bad_alloc.
int64_t DecodeInto(const uint8_t* payload, int64_t length, Stream& dest) {
    const int64_t size = Lzrw1DecodedSize(payload, length);
    if (size == 0) {
        return 0;
    }
    auto* memory = dynamic_cast<MemoryStream*>(&dest);
    if (memory != nullptr && memory->Position() == memory->Size()) {
        const int64_t start = memory->Size();
        std::vector<uint8_t> data = memory->TakeData();
        try {
            data.resize(static_cast<size_t>(start + size));
        } catch (...) {
            *memory = MemoryStream(std::move(data));  // a failed resize leaves the vector as it was
            memory->Seek(0, SeekOrigin::End);
            throw;
        }
        Lzrw1Decode(payload, length, data.data() + start);
        *memory = MemoryStream(std::move(data));
        memory->Seek(0, SeekOrigin::End);
        return size;
    }
    std::vector<uint8_t> out(static_cast<size_t>(size));
    Lzrw1Decode(payload, length, out.data());
    dest.WriteBuffer(out.data(), size);
    return size;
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

int64_t Lzrw1Compress(const uint8_t* src, int64_t n, uint8_t* dst) {
    // Positions instead of pointers: the limits n - 16 and n - 256 lie before the input for short inputs.
    std::array<int64_t, 4096> table;
    table.fill(-1);  // empty: no earlier position has this hash
    const int64_t max1 = n - kItemMax;
    const int64_t max16 = n - 16 * kItemMax;

    int64_t pos = 0;
    int64_t out = kFlagBytes;
    dst[0] = kFlagCompress;
    int64_t controlAt = out;
    out += 2;
    uint32_t control = 0;
    int controlBits = 0;

    auto literal = [&] {
        dst[out++] = src[pos++];
        control >>= 1;
        ++controlBits;
    };
    auto step = [&] {
        const uint32_t index = Hash(src + pos);
        const int64_t candidate = table[index];
        table[index] = pos;
        const int64_t offset = pos - candidate;
        if (candidate < 0 || offset > kMaxOffset || offset == 0 || src[candidate] != src[pos] ||
            src[candidate + 1] != src[pos + 1] || src[candidate + 2] != src[pos + 2]) {
            literal();
            return;
        }
        int64_t length = 3;
        while (length < kItemMax && src[candidate + length] == src[pos + length]) {
            ++length;
        }
        dst[out++] = uint8_t(((offset & 0xF00) >> 4) + (length - 1));
        dst[out++] = uint8_t(offset & 0xFF);
        pos += length;
        control = (control >> 1) | 0x8000;
        ++controlBits;
    };

    for (;;) {
        // Checked once per pass, as the original does: a pass of 16 items may run up to 34 bytes past n, which is
        // why the output buffer has 255 bytes to spare.
        if (out > n) {
            std::memcpy(dst + kFlagBytes, src, static_cast<size_t>(n));
            dst[0] = kFlagCopy;
            return n + kFlagBytes;
        }
        if (pos > max16) {
            // Within 256 bytes of the end: one position per pass, literals only in the last 16.
            if (pos > max1) {
                if (pos == n) {
                    break;
                }
                literal();
            } else {
                step();
            }
        } else {
            for (int i = 0; i < 16; ++i) {
                step();
            }
        }
        if (controlBits == 16) {
            dst[controlAt] = uint8_t(control);
            dst[controlAt + 1] = uint8_t(control >> 8);
            controlAt = out;
            out += 2;
            control = 0;
            controlBits = 0;
        }
    }
    // The last group's bits go to the bottom of its word; a word with no item after it is dropped.
    control >>= 16 - controlBits;
    dst[controlAt] = uint8_t(control);
    dst[controlAt + 1] = uint8_t(control >> 8);
    if (controlAt + 2 == out) {
        out -= 2;
    }
    return out;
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

void Lzrw1Decode(const uint8_t* in, int64_t n, uint8_t* out) {
    if (in[0] == kFlagCopy) {
        std::memcpy(out, in + kFlagBytes, static_cast<size_t>(n - kFlagBytes));
        return;
    }
    const uint8_t* p = in + kFlagBytes;
    const uint8_t* const end = in + n;
    while (p != end) {
        uint32_t control = ReadU16(p);
        p += 2;
        for (int bit = 0; bit < 16 && p != end; ++bit, control >>= 1) {
            if ((control & 1) == 0) {
                *out++ = *p++;
                continue;
            }
            const size_t offset = size_t(p[0] & 0xF0) << 4 | p[1];
            const size_t count = (p[0] & 0x0F) + 1;
            p += 2;
            const uint8_t* from = out - offset;
            if (offset >= count) {
                std::memcpy(out, from, count);
                out += count;
            } else {
                // An offset shorter than the count repeats the bytes just written, one byte at a time.
                for (size_t k = 0; k < count; ++k) {
                    *out++ = *from++;
                }
            }
        }
    }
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
    // The size is found before anything is written, so the buffer is allocated exactly; the format cannot expand
    // beyond eight times its input (16 bytes per 2-byte item), which bounds the size in any case.
    const int64_t size = Lzrw1DecodedSize(input, inputLength);
    try {
        if (output.empty()) {
            output.resize(static_cast<size_t>(size));
        } else if (size > static_cast<int64_t>(output.size())) {
            throw EMJFCompressionDataError("Compressed block decodes to " + std::to_string(size) +
                                           " bytes, more than its output buffer of " + std::to_string(output.size()) +
                                           " bytes");
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (size > 0) {
        Lzrw1Decode(input, inputLength, output.data());
    }
    outputLength = size;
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
        if (count < kMJFBlockHeadSize) {
            throw EMJFCompressionDataError("Container ends inside a block head (" + std::to_string(count) +
                                           " bytes left)");
        }
        const uint8_t* head = source.Take(kMJFBlockHeadSize, "a block head");
        const uint8_t kind = head[0];
        const int64_t length = ReadU32(head + 1);
        count -= kMJFBlockHeadSize;
        if (length > count) {
            throw EMJFCompressionDataError("Block length " + std::to_string(length) +
                                           " runs past the end of the container (" + std::to_string(count) +
                                           " bytes left)");
        }
        count -= length;
        if (kind == kBlockStored) {
            if (length > 0) {
                source.CopyTo(dest, length);
            }
            written += length;
        } else {
            const uint8_t* payload = source.Take(length, "a compressed block");
            try {
                written += DecodeInto(payload, length, dest);
            } catch (const std::bad_alloc&) {
                throw EMJFCompressionError("Not enough memory to decompress a block of " + std::to_string(length) +
                                           " bytes");
            }
        }
        consumed += kMJFBlockHeadSize + length;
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
