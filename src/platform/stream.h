#pragma once
// Byte streams with a position, as the stored formats are read and written: files, memory, borrowed buffers.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace revanto {

// A stream operation that failed: a read or write that could not be completed, a file that cannot be opened.
class StreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class SeekOrigin { Begin, Current, End };

class Stream {
public:
    virtual ~Stream() = default;

    // Reads up to `count` bytes; returns how many were read (0 at the end). Throws StreamError on an I/O failure.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Writes `count` bytes at the position, growing the stream as needed; throws StreamError when it cannot.
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // Moves the position and returns it. A position before 0 throws StreamError.
    virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
    virtual int64_t Size() = 0;

    int64_t Position() { return Seek(0, SeekOrigin::Current); }
    void SetPosition(int64_t position) { Seek(position, SeekOrigin::Begin); }
    // Bytes from the position to the end.
    int64_t Remaining() { return Size() - Position(); }

    // Reads exactly `count` bytes or throws StreamError("Stream read error").
    void ReadBuffer(void* buffer, int64_t count);
    // Writes exactly `count` bytes or throws StreamError("Stream write error").
    void WriteBuffer(const void* buffer, int64_t count);
    // Copies `count` bytes from `source` at its position; a count of 0 copies the whole source from its start.
    // Returns the bytes copied; throws StreamError when the source ends early.
    int64_t CopyFrom(Stream& source, int64_t count);
};

// A growable stream in memory.
class MemoryStream : public Stream {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<uint8_t> data) : data_(std::move(data)) {}

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(data_.size()); }

    const std::vector<uint8_t>& Data() const { return data_; }
    // Hands the bytes over without a copy and leaves the stream empty.
    std::vector<uint8_t> TakeData();
    void Clear();
    void SetSize(int64_t size);
    void Reserve(int64_t capacity) { data_.reserve(static_cast<size_t>(capacity)); }

private:
    std::vector<uint8_t> data_;
    int64_t position_ = 0;
};

// A read-only stream over bytes that somebody else owns and keeps alive.
class ViewStream : public Stream {
public:
    ViewStream(const void* data, int64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;  // always throws
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t Size() override { return size_; }

private:
    const uint8_t* data_;
    int64_t size_;
    int64_t position_ = 0;
};

// A file on disk. Opened with full sharing: other processes may read and write it at the same time.
class FileStream : public Stream {
public:
    enum class Mode {
        Read,       // existing file, read only
        ReadWrite,  // existing file, read and write, not truncated
        Create,     // created or truncated, read and write
        Append,     // created when missing, never truncated, positioned at the end
    };
    // Throws StreamError with the path and the system's reason when the file cannot be opened.
    FileStream(const std::filesystem::path& path, Mode mode);
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t Size() override;
    // Flushes the file's data to the disk.
    void Sync();

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// Whole-file helpers.
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const void* data, size_t size);

}  // namespace revanto
