#pragma once
// Replacing installed files so that a crash or a power cut never leaves a half-written one: whoever looks at the
// target sees either the old file or the whole new one.

#include <filesystem>

namespace revanto {

// Copies `source` over `target` with ReplaceFileAt (confined_files.h): the bytes go to a new temporary file in the
// target's folder (".<name>.XXXXXX"), are flushed to the disk, and the file is renamed over the target; the folder
// is flushed after the rename. A
// target that exists keeps its permission bits (a replaced program stays runnable); a new one gets the source's.
// A target that is a symbolic link is replaced by the file, never written through. The folder must exist.
// Throws std::filesystem::filesystem_error naming the failing step; the temporary file is then removed and the
// target is left as it was.
void ReplaceFileAtomically(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace revanto
