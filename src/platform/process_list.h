#pragma once
// The running processes, as far as the updater needs to know them: the names of their programs.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace revanto {

// For each running process that can be seen, the names its program goes by: the command name the kernel keeps
// (/proc/PID/comm, at most 15 bytes) and the file name of its executable (/proc/PID/exe), each when it can be read.
// A program started through a loader (a Windows program under an emulation layer) shows its own name in the
// first, a native one in both. An executable replaced while it runs still counts under its name. Nothing when the
// process list cannot be read at all. `procRoot` stands for /proc (tests point it elsewhere).
std::optional<std::vector<std::string>> RunningProcessNames(const std::filesystem::path& procRoot = "/proc");

// What the stages use to see the running processes; RunningProcessNames unless a test gives another.
using ProcessSnapshot = std::function<std::optional<std::vector<std::string>>()>;

}  // namespace revanto
