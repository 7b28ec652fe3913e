/*
 * Implements the byte streams. The base class builds exact reads, exact writes and copying on top
 * of the four virtual calls. MemoryStream owns a growable vector and ViewStream reads a borrowed
 * buffer; both keep their own position and resolve seeks through ResolveSeek. FileStream wraps a
 * POSIX descriptor and leaves position and size to the kernel through lseek and fstat. Failures
 * surface as StreamError with short fixed texts; only the failure to open a file names the path
 * and the system's reason.
 */
#include "platform/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace revanto {

namespace {

// A target past the end is allowed; only a negative one throws. Example with size 10 and position
// 4: Seek(-6, Current) gives -2 and throws, while Seek(5, End) gives 15.
int64_t ResolveSeek(int64_t offset, SeekOrigin origin, int64_t position, int64_t size) {
    int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? position : size;
    int64_t target = base + offset;
    if (target < 0) {
        throw StreamError("Stream seek error");
    }
    return target;
}

}  // namespace

void Stream::ReadBuffer(void* buffer, int64_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        // Read may return fewer bytes than asked, so the loop keeps going; a return of 0 means the
        // stream ended before count bytes were read.
        int64_t got = Read(out, count);
        if (got <= 0) {
            throw StreamError("Stream read error");
        }
        out += got;
        count -= got;
    }
}

void Stream::WriteBuffer(const void* buffer, int64_t count) {
    // A count of 0 or less writes nothing and never calls Write. Otherwise one Write must take all
    // count bytes, as MemoryStream's and FileStream's do.
    if (count > 0 && Write(buffer, count) != count) {
        throw StreamError("Stream write error");
    }
}

int64_t Stream::CopyFrom(Stream& source, int64_t count) {
    // Rewinds the source, so a whole copy does not depend on where the source was left; an empty
    // source copies nothing and returns 0.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    // Chunks of at most 65536 bytes. Example: 150000 bytes are copied as 65536, 65536 and 18928.
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(count, 1 << 16)));
    int64_t left = count;
    while (left > 0) {
        int64_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
        source.ReadBuffer(chunk.data(), n);
        WriteBuffer(chunk.data(), n);
        left -= n;
    }
    return count;
}

// MemoryStream

int64_t MemoryStream::Read(void* buffer, int64_t count) {
    int64_t size = Size();
    // A position past the end, left there by a Seek, reads as the end of the stream.
    if (count <= 0 || position_ >= size) {
        return 0;
    }
    int64_t n = std::min(count, size - position_);
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t MemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) {
        return 0;
    }
    int64_t end = position_ + count;
    // Writing past the end grows the vector, and resize fills the gap with zeros. Example: with
    // size 4 and position 10, writing 2 bytes gives size 12, with bytes 4 to 9 zero.
    if (end > Size()) {
        data_.resize(static_cast<size_t>(end));
    }
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ = end;
    return count;
}

int64_t MemoryStream::Seek(int64_t offset, SeekOrigin origin) {
    position_ = ResolveSeek(offset, origin, position_, Size());
    return position_;
}

std::vector<uint8_t> MemoryStream::TakeData() {
    std::vector<uint8_t> out = std::move(data_);
    // A moved-from vector is only valid, not necessarily empty, so clear makes the empty state
    // certain.
    data_.clear();
    position_ = 0;
    return out;
}

void MemoryStream::Clear() {
    data_.clear();
    position_ = 0;
}

void MemoryStream::SetSize(int64_t size) {
    // A negative size becomes 0, and the position is pulled back onto the new end: position 8
    // followed by SetSize(5) leaves position 5.
    data_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
    position_ = std::min(position_, Size());
}

// ViewStream

int64_t ViewStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || position_ >= size_) {
        return 0;
    }
    int64_t n = std::min(count, size_ - position_);
    std::memcpy(buffer, data_ + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

// Every call throws, even one for zero bytes; an empty WriteBuffer succeeds only because
// WriteBuffer skips the call.
int64_t ViewStream::Write(const void*, int64_t) { throw StreamError("Stream write error"); }

int64_t ViewStream::Seek(int64_t offset, SeekOrigin origin) {
    position_ = ResolveSeek(offset, origin, position_, size_);
    return position_;
}

// FileStream

FileStream::FileStream(const std::filesystem::path& path, Mode mode) : path_(path) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::Read: flags |= O_RDONLY; break;
        case Mode::ReadWrite: flags |= O_RDWR; break;
        case Mode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
        case Mode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    }
    // A created file gets 0666 narrowed by the process umask.
    fd_ = ::open(path.c_str(), flags, 0666);
    if (fd_ < 0) {
        throw StreamError("Cannot open file \"" + path.string() + "\". " + std::strerror(errno));
    }
    struct stat st {};
    // Opening a folder read-only succeeds on POSIX, so it is caught here; the modes that write
    // already fail in open with EISDIR.
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw StreamError("Cannot open file \"" + path.string() + "\". " + std::strerror(EISDIR));
    }
}

FileStream::~FileStream() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int64_t FileStream::Read(void* buffer, int64_t count) {
    if (count <= 0) {
        return 0;
    }
    for (;;) {
        // One read call, repeated only when a signal interrupts it; a short count, or 0 at the
        // end, is returned as it is.
        ssize_t n = ::read(fd_, buffer, static_cast<size_t>(count));
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            throw StreamError("Stream read error");
        }
    }
}

int64_t FileStream::Write(const void* buffer, int64_t count) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        // write may take fewer bytes than asked, so the rest is written from where it stopped.
        ssize_t n = ::write(fd_, in + done, static_cast<size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw StreamError("Stream write error");
        }
        done += n;
    }
    return done;
}

int64_t FileStream::Seek(int64_t offset, SeekOrigin origin) {
    int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
    // In Append mode, O_APPEND sends every write to the end, whatever position this call sets.
    off_t result = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (result < 0) {
        throw StreamError("Stream seek error");
    }
    return result;
}

int64_t FileStream::Size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        throw StreamError("Stream read error");
    }
    return st.st_size;
}

void FileStream::Sync() { ::fsync(fd_); }

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    FileStream file(path, FileStream::Mode::Read);
    // The buffer is sized from the file's size at open; a file that shrinks before the read makes
    // ReadBuffer throw, and an empty file reads nothing.
    std::vector<uint8_t> data(static_cast<size_t>(file.Size()));
    file.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
    return data;
}

void WriteFileBytes(const std::filesystem::path& path, const void* data, size_t size) {
    // Create truncates an existing file; the descriptor is closed when file leaves the scope.
    FileStream file(path, FileStream::Mode::Create);
    file.WriteBuffer(data, static_cast<int64_t>(size));
}

}  // namespace revanto
