/*
 * Implements kvtool container. Compress streams IN through the compressor into OUT with a chosen
 * block size. Decompress reads the whole container into memory and only then writes OUT.
 * ContainerCommand chooses the subcommand from args[0] and hands both helpers the full list, so
 * their indices count the subcommand.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "install/lzrw1.h"
#include "platform/stream.h"
#include "tools/kvtool.h"

namespace revanto::kvtool {

namespace {

constexpr const char* kContainerUsage =
    "usage: kvtool container compress [--block-size SIZE] IN OUT, or kvtool container decompress IN OUT";

// "64K" .. "8M" and "all", in any letter case.
TBlockSize ParseBlockSize(std::string text) {
    // Upper-cased so "1m" or "All" match the table. The error message then shows the upper-cased
    // text.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    static const struct {
        const char* name;
        TBlockSize size;
    } kSizes[] = {{"64K", Block64},  {"128K", Block128}, {"256K", Block256}, {"512K", Block512}, {"1M", Block1024},
                  {"2M", Block2048}, {"4M", Block4096},  {"8M", Block8192},  {"ALL", BlockAll}};
    for (const auto& s : kSizes) {
        if (text == s.name) {
            return s.size;
        }
    }
    throw UsageError("unknown block size \"" + text + "\" (one of 64K 128K 256K 512K 1M 2M 4M 8M all)");
}

int Compress(const Args& args) {
    TMJFlzwr1 compressor;
    std::vector<std::string> files;
    // Starts at 1 to skip the subcommand. --block-size may come in either form anywhere among the
    // file names, and a later one overrides an earlier one.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--block-size") {
            if (i + 1 == args.size()) {
                throw UsageError("--block-size needs a value");
            }
            compressor.BlockSize = ParseBlockSize(args[++i]);
        } else if (args[i].rfind("--block-size=", 0) == 0) {
            // 13 is the length of "--block-size=", so "--block-size=2M" passes "2M".
            compressor.BlockSize = ParseBlockSize(args[i].substr(13));
        } else {
            files.push_back(args[i]);
        }
    }
    // Exactly two non-option arguments: "compress --block-size 1M a b" leaves files {a, b}.
    if (files.size() != 2) {
        throw UsageError(kContainerUsage);
    }
    FileStream in(files[0], FileStream::Mode::Read);
    FileStream out(files[1], FileStream::Mode::Create);
    compressor.CompressStream(in, 0, out);
    return 0;
}

int Decompress(const Args& args) {
    // args[0] is "decompress", so the three are the subcommand, IN and OUT.
    if (args.size() != 3) {
        throw UsageError(kContainerUsage);
    }
    TMJFlzwr1 decompressor;
    MemoryStream plain;
    {
        FileStream in(args[1], FileStream::Mode::Read);
        decompressor.DecompressStream(in, 0, plain);
    }
    // Written only once the whole container has been read: a damaged container leaves no half-written file.
    WriteFileBytes(args[2], plain.Data().data(), plain.Data().size());
    return 0;
}

}  // namespace

int ContainerCommand(const Args& args, Io&) {
    if (!args.empty() && args[0] == "compress") {
        return Compress(args);
    }
    if (!args.empty() && args[0] == "decompress") {
        return Decompress(args);
    }
    throw UsageError(kContainerUsage);
}

}  // namespace revanto::kvtool
