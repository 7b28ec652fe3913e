#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace revanto {

namespace {

std::optional<std::string> NonEmptyVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

std::filesystem::path UserRuntimeDir() {
    if (auto dir = NonEmptyVariable("KVUPDATE_RUNTIME_DIR")) {
        return *dir;
    }
    if (auto dir = NonEmptyVariable("XDG_RUNTIME_DIR"); dir && std::filesystem::path(*dir).is_absolute()) {
        return *dir;
    }
    return "/tmp/kvupdate-" + std::to_string(::getuid());
}

SingleInstanceGuard::SingleInstanceGuard(const std::filesystem::path& runtimeDir) {
    // Private to the user, like the runtime folder it stands in for; an existing folder is left as it is.
    if (::mkdir(runtimeDir.c_str(), 0700) != 0 && errno != EEXIST) {
        return;
    }
    const std::filesystem::path file = runtimeDir / kLockFileName;
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        return;  // no guard, the run goes on
    }
    int result;
    do {
        result = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        anotherIsRunning_ = errno == EWOULDBLOCK;
        ::close(fd_);
        fd_ = -1;
    }
}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (fd_ >= 0) {
        ::close(fd_);  // releases the lock
    }
}

}  // namespace revanto
