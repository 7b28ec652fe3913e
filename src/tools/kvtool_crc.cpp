// kvtool crc FILE...: the CRC-32 of each file, as the catalogue lists it for a package.

#include <cstdio>
#include <ostream>

#include "env/crc32.h"
#include "platform/stream.h"
#include "tools/kvtool.h"

namespace revanto::kvtool {

int CrcCommand(const Args& args, Io& io) {
    if (args.empty()) {
        throw UsageError("usage: kvtool crc FILE...");
    }
    for (const std::string& name : args) {
        FileStream file(name, FileStream::Mode::Read);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", StreamCheckSum(file, true, false));
        io.out << hex << "  " << name << "\n";
    }
    return 0;
}

}  // namespace revanto::kvtool
