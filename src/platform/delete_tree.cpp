#include "platform/delete_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace revanto {

namespace {

// Windows wildcard matching: "*" any run of characters, "?" any one character; "*.*" matches every name, also
// names without a dot.
bool MatchesPattern(std::string_view pattern, std::string_view name) {
    if (pattern == "*.*" || pattern == "*") {
        return true;
    }
    size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// The names in the folder open at `dirFd` that match the pattern, read in full before anything is removed.
bool ListMatching(int dirFd, std::string_view pattern, std::vector<std::string>& names) {
    const int listFd = ::dup(dirFd);
    if (listFd < 0) {
        return false;
    }
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    ::rewinddir(dir);
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.find_first_not_of('.') == std::string_view::npos) {
            continue;  // ".", ".." and any other name of dots only
        }
        if (MatchesPattern(pattern, name)) {
            names.emplace_back(name);
        }
    }
    return true;
}

// Everything is addressed relative to open folder descriptors and folders are opened with O_NOFOLLOW, so a link
// swapped in for a folder between the check and the descent is refused instead of followed.
bool DeleteMatching(int dirFd, std::string_view pattern) {
    std::vector<std::string> names;
    if (!ListMatching(dirFd, pattern, names)) {
        return false;
    }
    for (const std::string& name : names) {
        struct stat info {};
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        if (S_ISDIR(info.st_mode)) {
            const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                return false;
            }
            UniqueFd subFd(sub);
            if (!DeleteMatching(sub, "*.*")) {
                return false;
            }
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
                return false;
            }
        } else if (::unlinkat(dirFd, name.c_str(), 0) != 0) {  // files and links alike: the link itself goes
            return false;
        }
    }
    return true;
}

// The identity of this boot of this machine; empty when it cannot be read.
std::string BootIdentity() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// The boot identity a claim file inside the folder open at `folderFd` names; empty when there is none.
std::string ClaimedBoot(int folderFd) {
    const int fd = ::openat(folderFd, kClaimFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    UniqueFd file(fd);
    char text[64];
    const ssize_t got = ::read(fd, text, sizeof text);
    if (got <= 0) {
        return {};
    }
    std::string id(text, static_cast<size_t>(got));
    return id.substr(0, id.find('\n'));
}

}  // namespace

bool ClaimWorkingFolder(int folderFd) {
    if (::flock(folderFd, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    const std::string boot = BootIdentity();
    if (boot.empty()) {
        return false;
    }
    const int fd = ::openat(folderFd, kClaimFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    UniqueFd file(fd);
    const std::string text = boot + "\n";
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int DeleteAbandonedFolders(const std::filesystem::path& mask, std::chrono::seconds maxAge) {
    std::filesystem::path folder = mask.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return 0;
    }
    UniqueFd closer(dirFd);
    std::vector<std::string> names;
    if (!ListMatching(dirFd, mask.filename().string(), names)) {
        return 0;
    }
    const std::string boot = BootIdentity();
    const time_t now = ::time(nullptr);
    int removed = 0;
    for (const std::string& name : names) {
        const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            continue;  // not a folder (or a link): not a working folder
        }
        UniqueFd subFd(sub);
        // Held from here on, so that no run claims the folder while it is being removed.
        if (::flock(sub, LOCK_EX | LOCK_NB) != 0) {
            continue;  // a live run works in it
        }
        struct stat info {};
        if (::fstat(sub, &info) != 0) {
            continue;
        }
        const bool diedHere = !boot.empty() && ClaimedBoot(sub) == boot;
        const bool old = now - info.st_mtime > static_cast<time_t>(maxAge.count());
        if (!diedHere && !old) {
            continue;
        }
        if (DeleteMatching(sub, "*.*") && ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) {
            ++removed;
        }
    }
    return removed;
}

bool DeleteTree(const std::filesystem::path& mask) {
    std::filesystem::path folder = mask.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return true;  // no folder, nothing matches
    }
    UniqueFd closer(dirFd);
    return DeleteMatching(dirFd, mask.filename().string());
}

}  // namespace revanto
