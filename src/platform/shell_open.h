#pragma once
// Starting other programs the way the updater does: detached, without waiting for them or looking at what they do.
// Two separate ways, so that a file is never executed by mistake:
//   StartProgram   a program the updater means to start (Korvena, runrevanto, the wait application), by its full
//                  path, never looked up in PATH;
//   OpenDocument   a document (a release-history PDF) handed to the desktop's opener, xdg-open; the document itself
//                  is never executed, whatever its permission bits say.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace revanto {

// Extra environment variables for a started program, NAME and value; each replaces a variable of that name that
// the program would otherwise inherit.
using EnvironmentAdditions = std::vector<std::pair<std::string, std::string>>;

// Starts the program `program` (an absolute path; anything else is refused) with `arguments` in a new session,
// detached: standard input, output and error are /dev/null, the working folder and the environment are inherited
// (with `environment` added), and the process is not a child of ours (nothing to reap). Returns true when the
// program was started (its exec succeeded), false otherwise.
bool StartProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments = {},
                  const EnvironmentAdditions& environment = {});

// The desktop's opener: the first of /usr/local/bin/xdg-open, /usr/bin/xdg-open, /bin/xdg-open that exists (the
// environment's PATH is not consulted); /usr/bin/xdg-open when none does.
std::filesystem::path DesktopOpener();

// The shell's "open" verb for a document: `document` (a regular file, not a symbolic link) is given as the one
// argument to `opener` (DesktopOpener() by default), started detached. The document is never executed itself.
// Returns whether the opener was started; false also for a document that is not a regular file.
bool OpenDocument(const std::filesystem::path& document, const std::filesystem::path& opener = DesktopOpener());

}  // namespace revanto
