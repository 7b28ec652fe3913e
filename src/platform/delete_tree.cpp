#include "platform/delete_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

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
