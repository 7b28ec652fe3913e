#pragma once
// Starting other programs the way the updater does: detached, without waiting for them or looking at what they do.

#include <filesystem>
#include <string>
#include <vector>

namespace revanto {

// Starts `program` with `arguments` in a new session, detached: standard input, output and error are /dev/null, the
// working folder is inherited, and the process is not a child of ours (nothing to reap). A program name without a
// "/" is looked up in PATH. Returns true when the program was started (its exec succeeded), false otherwise.
bool StartDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments = {});

// The shell's "open" verb without parameters: an executable file is started detached; any other file goes to
// xdg-open. Returns whether the start succeeded.
bool ShellOpen(const std::filesystem::path& file);

}  // namespace revanto
