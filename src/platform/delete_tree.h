#pragma once
// Removing the working folders a run leaves behind, without ever following a symbolic link out of them.

#include <chrono>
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

// A run's claim on its working folder: the folder's lock, held while the run keeps the folder open, and a file
// inside it naming the boot of the machine the run works on.
inline constexpr const char* kClaimFileName = ".kvupdate-claim";

// Claims the working folder open at `folderFd` for this process: locks it for as long as that descriptor stays open
// and writes this machine's boot identity into the new file kClaimFileName in it. False when either fails.
bool ClaimWorkingFolder(int folderFd);

// Removes, among the folders matching `mask` (as DeleteTree reads it), those that no run works in any more, and
// returns how many: a folder whose lock is held is a live run's and stays; of the others, one claimed during this
// boot of this machine was left by a run that died, and one that has not changed for `maxAge` was left long ago
// (by a run of another machine sharing the folder too). Any other stays: another machine may be working in it.
int DeleteAbandonedFolders(const std::filesystem::path& mask, std::chrono::seconds maxAge);

}  // namespace revanto
