#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace revanto {

namespace fs = std::filesystem;

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return fd_; }
    // Closes now; false when the system reports an error (for a written file: the data may not be on disk).
    bool Close() {
        if (fd_ < 0) {
            return true;
        }
        const bool ok = ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }

private:
    int fd_;
};

[[noreturn]] void Fail(const char* what, const fs::path& path, int error = errno) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void CopyBytes(int from, int to, const fs::path& source, const fs::path& temporary) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("read", source);
        }
        if (got == 0) {
            return;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Fail("write", temporary);
            }
            done += put;
        }
    }
}

// The temporary file beside the target, removed again unless Keep was called.
class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path& target)
        : name_((target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string()),
          fd_(::mkostemp(name_.data(), O_CLOEXEC)) {
        if (fd_.Get() < 0) {
            Fail("mkostemp", target);
        }
        path_ = name_;
    }
    ~TemporaryFile() {
        fd_.Close();
        if (!kept_) {
            ::unlink(path_.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    Descriptor& File() { return fd_; }
    const fs::path& Path() const { return path_; }
    void Keep() { kept_ = true; }

private:
    std::string name_;  // the pattern, then the name mkostemp made of it
    Descriptor fd_;
    fs::path path_;
    bool kept_ = false;
};

}  // namespace

void ReplaceFileAtomically(const fs::path& source, const fs::path& target) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sourceInfo {};
    if (in.Get() < 0 || ::fstat(in.Get(), &sourceInfo) != 0) {
        Fail("open", source);
    }
    if (!S_ISREG(sourceInfo.st_mode)) {
        Fail("open", source, EINVAL);
    }
    struct stat targetInfo {};
    const bool targetExists = ::lstat(target.c_str(), &targetInfo) == 0 && S_ISREG(targetInfo.st_mode);
    const mode_t mode = (targetExists ? targetInfo.st_mode : sourceInfo.st_mode) & 07777;

    TemporaryFile temporary(target);
    CopyBytes(in.Get(), temporary.File().Get(), source, temporary.Path());
    if (::fchmod(temporary.File().Get(), mode) != 0) {
        Fail("fchmod", temporary.Path());
    }
    // The bytes must be on the disk before the rename makes them the target, else a crash could leave it empty.
    if (::fsync(temporary.File().Get()) != 0) {
        Fail("fsync", temporary.Path());
    }
    if (!temporary.File().Close()) {
        Fail("close", temporary.Path());
    }
    if (::rename(temporary.Path().c_str(), target.c_str()) != 0) {
        Fail("rename", target);
    }
    temporary.Keep();
    // The rename itself lasts only once the folder's entry is on the disk; the file is in place either way, so a
    // folder that cannot be flushed is not an error.
    Descriptor folder(
        ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() >= 0) {
        ::fsync(folder.Get());
    }
}

}  // namespace revanto
