// kvtool make-ca: a throw-away certificate authority and a server certificate for the local update server.

#include <ostream>
#include <string>

#include "tools/kvtool.h"
#include "tools/test_ca.h"

namespace revanto::kvtool {

int MakeCaCommand(const Args& args, Io& io) {
    std::string folder;
    int days = 30;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--days") {
            if (i + 1 >= args.size()) {
                throw UsageError("make-ca: --days needs a number");
            }
            try {
                days = std::stoi(args[++i]);
            } catch (const std::exception&) {
                throw UsageError("make-ca: --days needs a number");
            }
            if (days <= 0) {
                throw UsageError("make-ca: --days needs a positive number");
            }
        } else if (folder.empty()) {
            folder = args[i];
        } else {
            throw UsageError("usage: kvtool make-ca [--days N] DIR");
        }
    }
    if (folder.empty()) {
        throw UsageError("usage: kvtool make-ca [--days N] DIR");
    }
    WriteTestCertificates(MakeTestCertificates(days), folder);
    io.out << folder << "/ca.pem\n" << folder << "/server.pem\n" << folder << "/server.key\n";
    return 0;
}

}  // namespace revanto::kvtool
