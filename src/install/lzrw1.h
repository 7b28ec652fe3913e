#pragma once
// The update package container: a 17-byte header ("@MJFLZWR1", version 1.0) followed by blocks, each either stored
// or compressed with LZRW1 (Ross Williams, 1991). The maker writes these bytes, so the compressor must produce
// exactly the published LZRW1 output and the reader must accept every container the maker's tools write.

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace revanto {

// Every error of the container: header checks, damaged data, no memory.
class EMJFCompressionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first nine bytes are not "@MJFLZWR1".
class EInvalidMJFCompressionHeader : public EMJFCompressionError {
public:
    EInvalidMJFCompressionHeader() : EMJFCompressionError("Invalid Compression Header detected") {}
};

// The major version is not 1.
class EInvalidMJFCompressionMajorVersion : public EMJFCompressionError {
public:
    EInvalidMJFCompressionMajorVersion() : EMJFCompressionError("Invalid Compression MajorVersion detected") {}
};

// The minor version is not 0.
class EInvalidMJFCompressionMinorVersion : public EMJFCompressionError {
public:
    EInvalidMJFCompressionMinorVersion() : EMJFCompressionError("Invalid Compression MinorVersion detected") {}
};

// Damaged container or LZRW1 buffer: cut short, a length past the end, a copy before the start of the output, an
// output larger than its buffer. The message names what is wrong.
class EMJFCompressionDataError : public EMJFCompressionError {
public:
    using EMJFCompressionError::EMJFCompressionError;
};

// Chunk size of the writer: Block64..Block8192 stand for 64 KiB x 2^k; BlockAll for the whole input as one chunk.
enum TBlockSize : int {
    Block64 = 0,
    Block128,
    Block256,
    Block512,
    Block1024,
    Block2048,
    Block4096,
    Block8192,
    BlockAll,
};

// The bytes of one chunk for `size` when the input is `count` bytes long; any value outside the enumeration
// stands for 1,024 bytes.
int64_t BlockSizeBytes(TBlockSize size, int64_t count);

using TMJFCompressionMethod = int32_t;

// Progress of a stream operation in percent (0..100). Setting `abort` ends the operation after the current block.
using TMJFProgressEvent = std::function<void(void* sender, int percent, void* userData, bool& abort)>;

inline constexpr int64_t kMJFHeaderSize = 17;
inline constexpr int64_t kMJFBlockHeadSize = 5;

class TMJFCompressionAlgorithmBase {
public:
    virtual ~TMJFCompressionAlgorithmBase() = default;

    TBlockSize BlockSize = BlockAll;
    TMJFProgressEvent OnProgress;  // none set by the updater
    void* UserData = nullptr;
    TMJFCompressionMethod CompressionMethod = 0;

    // Raw buffers. `output` empty means "allocate": it is sized to the result. A given (non-empty) `output` is
    // written in place and keeps its size; `outputLength` receives the bytes used.
    // raw_compress: 0 = done, -1 = no memory, -2 = the given buffer is smaller than MinCompressionBufferSize.
    virtual int raw_compress(const uint8_t* input, int64_t inputLength, int64_t& outputLength,
                             std::vector<uint8_t>& output) = 0;
    // raw_decompress: 0 = done, -1 = no memory. Throws EMJFCompressionDataError on a damaged buffer, also when the
    // output would not fit a given buffer.
    virtual int raw_decompress(const uint8_t* input, int64_t inputLength, int64_t& outputLength,
                               std::vector<uint8_t>& output) = 0;
    // One block of the container: the head (kind, length) and payload written to `dest`; with no `dest` only
    // sized. Returns the bytes of the block (5 + payload), 0 when compression failed for want of memory.
    virtual int64_t ProcessStreamCompression(const uint8_t* input, int64_t length, Stream* dest) = 0;
    // Decodes one compressed payload and writes its output to `dest`. Returns the bytes written, 0 for want of
    // memory. Throws EMJFCompressionDataError on a damaged payload.
    virtual int64_t ProcessStreamDecompression(const uint8_t* payload, int64_t length, Stream* dest) = 0;
    // Writes the container of `count` bytes of `source` (0 = the whole source from position 0) to `dest`, with the
    // 17-byte header when `header` is set. Returns the bytes written. Throws StreamError when the source is short.
    virtual int64_t CompressStream(Stream& source, int64_t count, Stream& dest, bool header = true,
                                   void* sender = nullptr) = 0;
    // Reads a container of `count` bytes from `source` (0 = seek to 0 and take the whole source) and writes its
    // plain data to `dest`. Returns the bytes written. Throws the three header exceptions (checked in that order),
    // EMJFCompressionDataError on damaged data, StreamError when the source cannot be read.
    virtual int64_t DecompressStream(Stream& source, int64_t count, Stream& dest, bool header = true,
                                     void* sender = nullptr) = 0;
    virtual int64_t MinCompressionBufferSize(int64_t inputLength) = 0;
    virtual void SetDefaultCompression() = 0;
    virtual void SetMinCompression() = 0;
    virtual void SetMaxCompression() = 0;
    virtual void StoreCurrentCompressionLevel() = 0;
    virtual void RestoreCompressionLevel() = 0;
    // As the raw operations, with `outputLength` set to 0 first when no buffer is given.
    virtual int CompressBytes(const uint8_t* input, int64_t inputLength, int64_t& outputLength,
                              std::vector<uint8_t>& output) = 0;
    virtual int DecompressBytes(const uint8_t* input, int64_t inputLength, int64_t& outputLength,
                                std::vector<uint8_t>& output) = 0;
};

class TMJFlzwr1 : public TMJFCompressionAlgorithmBase {
public:
    int raw_compress(const uint8_t* input, int64_t inputLength, int64_t& outputLength,
                     std::vector<uint8_t>& output) override;
    int raw_decompress(const uint8_t* input, int64_t inputLength, int64_t& outputLength,
                       std::vector<uint8_t>& output) override;
    int64_t ProcessStreamCompression(const uint8_t* input, int64_t length, Stream* dest) override;
    int64_t ProcessStreamDecompression(const uint8_t* payload, int64_t length, Stream* dest) override;
    int64_t CompressStream(Stream& source, int64_t count, Stream& dest, bool header = true,
                           void* sender = nullptr) override;
    int64_t DecompressStream(Stream& source, int64_t count, Stream& dest, bool header = true,
                             void* sender = nullptr) override;
    // n + 255: the compressor may run up to 34 bytes past n before it notices and falls back to the verbatim form.
    int64_t MinCompressionBufferSize(int64_t inputLength) override { return inputLength + 255; }
    // LZRW1 has a single level.
    void SetDefaultCompression() override {}
    void SetMinCompression() override {}
    void SetMaxCompression() override {}
    void StoreCurrentCompressionLevel() override {}
    void RestoreCompressionLevel() override {}
    int CompressBytes(const uint8_t* input, int64_t inputLength, int64_t& outputLength,
                      std::vector<uint8_t>& output) override;
    int DecompressBytes(const uint8_t* input, int64_t inputLength, int64_t& outputLength,
                        std::vector<uint8_t>& output) override;

    // The container held in memory (header included): decodes straight from the bytes, without copying payloads.
    // Same results and errors as DecompressStream with the header flag set.
    int64_t DecompressContainer(std::span<const uint8_t> container, Stream& dest, void* sender = nullptr);

    // Where the blocks of a container come from (a stream, or bytes in memory); defined in lzrw1.cpp.
    class BlockSource;

private:
    // Decodes the blocks in the next `count` bytes of `source`; `count` is left at the bytes not consumed (above 0
    // only when the progress callback aborted).
    int64_t DecompressBlocks(BlockSource& source, int64_t& count, Stream& dest, void* sender);

    bool compressionFailed_ = false;
};

// A block handler of ProcessStream: one chunk in, the bytes it produced out.
using TBlockHandler = int64_t (TMJFCompressionAlgorithmBase::*)(const uint8_t* data, int64_t length, Stream* dest);

// Reads `count` bytes of `source` in chunks of `blockSize`, hands each chunk to `handler` on `object` and returns
// the sum of the handler's results. After each chunk reports 100 - (bytes left x 100 / count) percent; the callback
// may set `abort`, which ends the loop. A count of 0 returns 0 at once. Throws StreamError when the source is short.
int64_t ProcessStream(Stream& source, int64_t count, Stream* dest, TBlockSize blockSize, TBlockHandler handler,
                      TMJFCompressionAlgorithmBase& object, const TMJFProgressEvent& progress, void* userData,
                      void* sender, bool& abort);

// The LZRW1 primitives under the raw operations.
// Compresses `length` bytes into `output`, which must hold length + 255 bytes; returns the bytes used (at most
// length + 4). Bytes 1 to 3 of the output are left as they are.
int64_t Lzrw1Compress(const uint8_t* input, int64_t length, uint8_t* output);
// Walks a buffer without writing anything and returns the exact size of its output. Throws EMJFCompressionDataError
// when the buffer is damaged: shorter than its flag, a control word or item cut at the end, a copy that reaches
// before the start of the output.
int64_t Lzrw1DecodedSize(const uint8_t* input, int64_t length);
// Decodes a buffer that Lzrw1DecodedSize accepted into `output`, which holds at least that many bytes.
void Lzrw1Decode(const uint8_t* input, int64_t length, uint8_t* output);

}  // namespace revanto
