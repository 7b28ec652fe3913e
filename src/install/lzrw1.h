#pragma once
// The update package container: a 17-byte header ("@MJFLZWR1", version 1.0) followed by blocks, each either stored
// or compressed with LZRW1 (Ross Williams, 1991). The maker writes these bytes, so the compressor must produce
// exactly the published LZRW1 output and the reader must accept every container the maker's tools write.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
// length + 4). Bytes 1 to 3 of the output are left as they are. The output is the published LZRW1 output, byte for
// byte.
int64_t Lzrw1Compress(const uint8_t* input, int64_t length, uint8_t* output);
// Walks a buffer without writing anything and returns the exact size of its output. Throws EMJFCompressionDataError
// when the buffer is damaged: shorter than its flag, a control word or item cut at the end, a copy that reaches
// before the start of the output.
int64_t Lzrw1DecodedSize(const uint8_t* input, int64_t length);

// Decodes one LZRW1 buffer in a single pass, all at once into a buffer of known size or a piece at a time into a
// window of the caller's, so that a buffer of any size decodes in bounded memory. Every damage is an
// EMJFCompressionDataError (shorter than its flag, a control word or item cut at the end, a copy that reaches before
// the start of the output or past the end of a given buffer): the decoder never reads or writes out of bounds and
// every call makes progress or ends.
//
//   Lzrw1Decoder decoder(payload, length);
//   while (!decoder.Done()) {
//       at = decoder.Decode(window, at, capacity, false);   // whole groups while one fits
//       ...use window[start, at), keep its last Lzrw1Decoder::kHistory bytes at the front...
//   }
class Lzrw1Decoder {
public:
    // The most output one group of 16 items makes, and the bytes a copy item can reach back.
    static constexpr int64_t kGroupOutput = 256;
    static constexpr int64_t kHistory = 4095;

    // Throws EMJFCompressionDataError when the buffer is shorter than its 4-byte flag.
    Lzrw1Decoder(const uint8_t* input, int64_t length);

    // True once the whole buffer has been decoded.
    bool Done() const { return at_ == end_; }
    // The bytes decoded so far.
    int64_t Produced() const { return produced_; }

    // Decodes into out[at, capacity) and returns the new end of the output in `out`. The bytes before `at` must be
    // the output so far, at least its last min(Produced(), kHistory) bytes (copies reach back into them; they are
    // never written). With `exact` the whole rest is decoded, and an output that does not fit `capacity` is an
    // error; without, whole groups are decoded while room for one is left (at least kGroupOutput bytes), and the
    // caller calls again with more room. Throws EMJFCompressionDataError.
    int64_t Decode(uint8_t* out, int64_t at, int64_t capacity, bool exact);

private:
    const uint8_t* begin_;  // the buffer, for the positions named in messages
    const uint8_t* at_;     // the next control word (or verbatim byte)
    const uint8_t* end_;
    bool verbatim_;
    int64_t produced_ = 0;
};

// The plain data of a container held in memory, a piece at a time and in bounded memory: stored blocks (and
// verbatim LZRW1 buffers) are handed out where they lie, compressed blocks are decoded into a window of a few
// hundred kilobytes. The container is read with the checks of DecompressContainer and fails with its errors.
class TMJFContainerReader {
public:
    // Checks the header: throws the three header exceptions, or EMJFCompressionDataError for a container shorter
    // than its header. The bytes must outlive the reader.
    explicit TMJFContainerReader(std::span<const uint8_t> container);
    ~TMJFContainerReader();
    TMJFContainerReader(const TMJFContainerReader&) = delete;
    TMJFContainerReader& operator=(const TMJFContainerReader&) = delete;

    // The next piece of the plain data, never empty; an empty span once the container is used up. Valid until the
    // next call. Throws EMJFCompressionDataError on damaged data, EMJFCompressionError when the window cannot be had.
    std::span<const uint8_t> Next();

private:
    std::unique_ptr<TMJFlzwr1::BlockSource> source_;
    int64_t left_ = 0;  // container bytes after the blocks read so far
    std::optional<Lzrw1Decoder> decoder_;  // the compressed block being decoded
    std::vector<uint8_t> window_;
    int64_t windowAt_ = 0;  // end of the output in the window
};

}  // namespace revanto
