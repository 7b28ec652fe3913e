#pragma once
// The working folders of one installation run, held open by their descriptors from unpacking until the last update
// library is loaded: nothing is looked up again by path in between, so a folder renamed away and replaced by
// another user's cannot put their files under the updater.

#include <cstddef>
#include <filesystem>
#include <map>

#include "platform/confined_files.h"

namespace revanto {

struct PackageFolders {
    // InstallDir/TEMP/kvupdateapp_<time><letters>: for messages and the clean-up at the end of the run.
    std::filesystem::path Path;
    // The unpack folder itself (mode 0700, this user's).
    Folder Root;
    // The package folder of each item with an update, by the item's index in Modules.
    std::map<size_t, Folder> Packages;

    // The package folder of the item at `index`; null when none was unpacked for it.
    const Folder* Package(size_t index) const {
        const auto found = Packages.find(index);
        return found == Packages.end() ? nullptr : &found->second;
    }
};

}  // namespace revanto
