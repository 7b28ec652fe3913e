// Feeds outside bytes to the package reader: the container (header, blocks, LZRW1 buffers), read whole and a piece
// at a time, and, when it decodes, the entry sequence of its plain data. Also decodes the input as a bare LZRW1
// buffer all at once, into a buffer of its exact size and in pieces through a small window, and checks that the
// input survives the compressor and decoder unchanged.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "install/lzrw1.h"
#include "install/package_entries.h"
#include "platform/stream.h"

namespace {

using namespace revanto;

// The outcome of one decoding: the plain data or the kind of error.
struct Outcome {
    std::vector<uint8_t> plain;
    std::string error;
};

template <typename F>
Outcome Decode(F&& run) {
    Outcome o;
    try {
        MemoryStream out;
        run(out);
        o.plain = out.TakeData();
    } catch (const EInvalidMJFCompressionHeader&) {
        o.error = "header";
    } catch (const EInvalidMJFCompressionMajorVersion&) {
        o.error = "major";
    } catch (const EInvalidMJFCompressionMinorVersion&) {
        o.error = "minor";
    } catch (const EMJFCompressionDataError&) {
        o.error = "data";
    }
    return o;
}

// Not a MemoryStream, so the container is read through the stream path.
class PlainView : public Stream {
public:
    PlainView(const uint8_t* data, size_t size) : view_(data, int64_t(size)) {}
    int64_t Read(void* buffer, int64_t count) override { return view_.Read(buffer, count); }
    int64_t Write(const void* buffer, int64_t count) override { return view_.Write(buffer, count); }
    int64_t Seek(int64_t offset, SeekOrigin origin) override { return view_.Seek(offset, origin); }
    int64_t Size() override { return view_.Size(); }

private:
    ViewStream view_;
};

void ReadEntries(const std::vector<uint8_t>& plain) {
    try {
        for (const PackageEntry& e : ReadPackageEntries(plain)) {
            if (e.offset < 0 || e.size < 0 || e.offset + e.size > int64_t(plain.size())) {
                std::abort();
            }
            try {
                PackageEntryPath(e.name);
            } catch (const EPackageEntryError&) {
            }
        }
    } catch (const EPackageEntryError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMJFlzwr1 z;

    // The container, from memory and through a stream: both paths must agree to the byte and in the error.
    Outcome memory = Decode([&](Stream& out) { z.DecompressContainer({data, size}, out); });
    Outcome stream = Decode([&](Stream& out) {
        PlainView source(data, size);
        z.DecompressStream(source, 0, out);
    });
    Outcome pieces = Decode([&](Stream& out) {
        TMJFContainerReader reader({data, size});
        for (auto piece = reader.Next(); !piece.empty(); piece = reader.Next()) {
            out.WriteBuffer(piece.data(), int64_t(piece.size()));
        }
    });
    if (memory.error != stream.error || memory.plain != stream.plain || memory.error != pieces.error ||
        memory.plain != pieces.plain) {
        std::abort();
    }
    if (memory.error.empty()) {
        ReadEntries(memory.plain);
    }

    // The whole input as a bare LZRW1 buffer, its flag byte cut to 0 or 1 so that both forms are reached without
    // the fuzzer having to find them.
    if (size >= 1) {
        std::vector<uint8_t> buffer(data, data + size);
        buffer[0] &= 1;
        std::vector<uint8_t> out;
        bool damaged = false;
        try {
            int64_t length = 0;
            if (z.raw_decompress(buffer.data(), int64_t(buffer.size()), length, out) != 0 ||
                length != int64_t(out.size()) || length > 8 * int64_t(buffer.size()) ||
                length != Lzrw1DecodedSize(buffer.data(), int64_t(buffer.size()))) {
                std::abort();
            }
        } catch (const EMJFCompressionDataError&) {
            damaged = true;
        }
        // Into a buffer of exactly the output's size: the same bytes; one byte less: an error. (An empty buffer asks
        // for one to be made.)
        if (!damaged) {
            std::vector<uint8_t> exact(out.size() + 1, 0xA5);
            exact.resize(out.size());
            int64_t length = 0;
            if (!exact.empty() && (z.raw_decompress(buffer.data(), int64_t(buffer.size()), length, exact) != 0 ||
                                   exact != out)) {
                std::abort();
            }
            if (out.size() > 1) {
                std::vector<uint8_t> shorter(out.size() - 1);
                try {
                    z.raw_decompress(buffer.data(), int64_t(buffer.size()), length, shorter);
                    std::abort();
                } catch (const EMJFCompressionDataError&) {
                }
            }
        }
        // A piece at a time through the smallest window: the same bytes, or an error where the whole decoding failed.
        std::vector<uint8_t> joined;
        bool piecesDamaged = false;
        try {
            Lzrw1Decoder decoder(buffer.data(), int64_t(buffer.size()));
            std::vector<uint8_t> window(size_t(Lzrw1Decoder::kHistory + Lzrw1Decoder::kGroupOutput));
            int64_t at = 0;
            while (!decoder.Done()) {
                const int64_t keep = std::min<int64_t>(at, Lzrw1Decoder::kHistory);
                std::memmove(window.data(), window.data() + at - keep, size_t(keep));
                at = decoder.Decode(window.data(), keep, int64_t(window.size()), false);
                if (at <= keep) {
                    std::abort();  // no progress
                }
                joined.insert(joined.end(), window.begin() + keep, window.begin() + at);
            }
        } catch (const EMJFCompressionDataError&) {
            piecesDamaged = true;
        }
        if (piecesDamaged != damaged || (!damaged && joined != out)) {
            std::abort();
        }
    }

    // Whatever the input, it must come back unchanged through the compressor.
    std::vector<uint8_t> packed;
    int64_t packedLength = 0;
    std::vector<uint8_t> back;
    int64_t backLength = 0;
    if (z.raw_compress(data, int64_t(size), packedLength, packed) != 0 || packedLength > int64_t(size) + 4 ||
        z.raw_decompress(packed.data(), packedLength, backLength, back) != 0 || backLength != int64_t(size) ||
        (size > 0 && std::memcmp(back.data(), data, size) != 0)) {
        std::abort();
    }
    return 0;
}
