#pragma once
// Removing the working folders a run leaves behind, without ever following a symbolic link out of them.

#include <filesystem>

namespace revanto {

// Removes what matches `mask`, a folder followed by a file pattern ("*" and "?" as Windows reads them; "*.*" is
// every name), with everything inside the folders among it. Entries whose names are only dots are skipped.
// Everything is reached from open folder descriptors and folders are opened with O_NOFOLLOW: a symbolic link is
// removed as a link and never followed, and a link swapped in for a folder between the check and the descent is
// refused, so nothing outside the matched entries is touched. Stops at the first entry that cannot be removed and
// returns false; returns true when everything matching is gone (also when nothing matched or the folder does not
// exist).
bool DeleteTree(const std::filesystem::path& mask);

}  // namespace revanto
