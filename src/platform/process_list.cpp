#include "platform/process_list.h"

#include <fstream>
#include <string_view>
#include <system_error>

namespace revanto {

namespace fs = std::filesystem;

namespace {

bool IsProcessId(const std::string& name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The kernel marks the link of an executable that was removed or replaced since the start.
std::string WithoutDeletedMark(std::string name) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) {
        name.resize(name.size() - kDeleted.size());
    }
    return name;
}

// A process may end while it is looked at; whatever cannot be read is simply left out.
void AddNames(const fs::path& process, std::vector<std::string>& names) {
    std::ifstream comm(process / "comm");
    std::string command;
    if (std::getline(comm, command) && !command.empty()) {
        names.push_back(command);
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink(process / "exe", ec);
    if (!ec && !exe.empty()) {
        names.push_back(WithoutDeletedMark(exe.filename().string()));
    }
}

}  // namespace

std::optional<std::vector<std::string>> RunningProcessNames(const fs::path& procRoot) {
    std::error_code ec;
    fs::directory_iterator entries(procRoot, ec);
    if (ec) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (entries != fs::directory_iterator()) {
        const std::string pid = entries->path().filename().string();
        if (IsProcessId(pid)) {
            AddNames(entries->path(), names);
        }
        entries.increment(ec);
        if (ec) {
            break;
        }
    }
    return names;
}

}  // namespace revanto
