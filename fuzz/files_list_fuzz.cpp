// Feeds outside bytes to the reader of a package's FILES list. Lines never hold a line break and never outnumber
// the bytes; every path taken from a line must name a file inside the installation folder: relative, without a
// ".." step, with a file name at its end.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/program_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace revanto;
    namespace fs = std::filesystem;
    const std::vector<std::string> lines =
        ReadFilesListLines(std::string_view(reinterpret_cast<const char*>(data), size));
    if (lines.size() > size) {
        std::abort();
    }
    const fs::path installDir = "/opt/Belmora/Korvena";
    for (const std::string& line : lines) {
        if (line.find_first_of("\r\n") != std::string::npos) {
            std::abort();
        }
        const std::optional<fs::path> target = FilesListTarget(line);
        if (!target) {
            continue;
        }
        if (target->is_absolute() || target->has_root_path() || !target->has_filename()) {
            std::abort();
        }
        for (const fs::path& part : *target) {
            if (part == "..") {
                std::abort();
            }
        }
        const fs::path inside = (installDir / *target).lexically_normal().lexically_relative(installDir);
        if (inside.empty() || *inside.begin() == ".." || inside == ".") {
            std::abort();
        }
    }
    return 0;
}
