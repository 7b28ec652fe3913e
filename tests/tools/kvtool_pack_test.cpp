#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "install/lzrw1.h"
#include "platform/stream.h"
#include "tools/kvtool.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result Kvtool(const kvtool::Args& args) {
    std::istringstream in;
    std::ostringstream out, err;
    kvtool::Io io{in, out, err};
    int status = kvtool::Main(args, io);
    return {status, out.str(), err.str()};
}

void ExpectOneLineFailure(const Result& r, const std::string& part) {
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
}

class KvtoolFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "revanto_kvtool_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Put(const std::string& name, const Bytes& data) {
        WriteFileBytes(dir_ / name, data.data(), data.size());
        return (dir_ / name).string();
    }
    std::string P(const std::string& name) const { return (dir_ / name).string(); }

    static Bytes Mixed(size_t n, uint32_t seed) {
        std::mt19937 rng(seed);
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) {
            b[i] = (i / 1000) % 2 ? uint8_t(rng()) : uint8_t("INSERT INTO kv_opcje;\r\n"[i % 23]);
        }
        return b;
    }

    fs::path dir_;
};

TEST_F(KvtoolFiles, PackThenUnpackGivesTheSameFiles) {
    const Bytes library = Mixed(300000, 1);
    const Bytes list = {'F', 'I', 'L', 'E', 'S', '\r', '\n'};
    const Bytes polish = {'z', 'a', 0xC5, 0xBC};
    std::string a = Put("lib.bin", library);
    std::string b = Put("files.txt", list);
    std::string c = Put("empty", {});
    std::string d = Put("pl", polish);
    Result packed = Kvtool({"pack", P("package.kvp"), "uaktualnienie.bpl=" + a, "FILES=" + b, "$$$0=" + c,
                            "Łódź.txt=" + d, "sub\\x.dll=" + b});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_LT(fs::file_size(P("package.kvp")), library.size());

    fs::create_directories(dir_ / "out" / "sub");
    Result unpacked = Kvtool({"unpack", P("package.kvp"), P("out")});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(ReadFileBytes(dir_ / "out" / "uaktualnienie.bpl"), library);
    EXPECT_EQ(ReadFileBytes(dir_ / "out" / "FILES"), list);
    EXPECT_EQ(ReadFileBytes(dir_ / "out" / "$$$0"), Bytes{});
    EXPECT_EQ(ReadFileBytes(dir_ / "out" / "Łódź.txt"), polish);
    EXPECT_EQ(ReadFileBytes(dir_ / "out" / "sub" / "x.dll"), list);
}

TEST_F(KvtoolFiles, PackRefusesBadArgumentsAndNames) {
    std::string a = Put("a", {'a'});
    ExpectOneLineFailure(Kvtool({"pack", P("p")}), "usage");
    ExpectOneLineFailure(Kvtool({"pack", P("p"), a}), "NAME=PATH");
    ExpectOneLineFailure(Kvtool({"pack", P("p"), "..\\evil=" + a}), "outside the package folder");
    ExpectOneLineFailure(Kvtool({"pack", P("p"), "日本=" + a}), "Windows-1250");
    ExpectOneLineFailure(Kvtool({"pack", P("p"), "x=" + P("missing")}), "missing");
}

TEST_F(KvtoolFiles, ContainerRoundTripForEveryBlockSize) {
    const Bytes plain = Mixed(600000, 2);
    std::string in = Put("in", plain);
    for (std::string size : {"", "64K", "128k", "256K", "512K", "1M", "2M", "4M", "8M", "all"}) {
        SCOPED_TRACE(size);
        kvtool::Args args = {"container", "compress"};
        if (!size.empty()) {
            args.insert(args.end(), {"--block-size", size});
        }
        args.insert(args.end(), {in, P("c")});
        Result c = Kvtool(args);
        ASSERT_EQ(c.status, 0) << c.err;
        Result d = Kvtool({"container", "decompress", P("c"), P("back")});
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(ReadFileBytes(P("back")), plain);
        if (size == "64K") {
            // The same bytes as the library writes with that block size.
            TMJFlzwr1 z;
            z.BlockSize = Block64;
            MemoryStream src(plain);
            MemoryStream expected;
            z.CompressStream(src, 0, expected);
            EXPECT_EQ(ReadFileBytes(P("c")), expected.Data());
        }
    }
}

TEST_F(KvtoolFiles, BadBlockSizeAndBadUse) {
    std::string in = Put("in", {'x'});
    ExpectOneLineFailure(Kvtool({"container", "compress", "--block-size", "3K", in, P("c")}), "block size");
    EXPECT_FALSE(fs::exists(P("c")));
    ExpectOneLineFailure(Kvtool({"container", "compress", "--block-size"}), "--block-size");
    ExpectOneLineFailure(Kvtool({"container", "squash", in, P("c")}), "usage");
    ExpectOneLineFailure(Kvtool({"container", "decompress", in}), "usage");
}

TEST_F(KvtoolFiles, DamagedInputsFailWithOneLine) {
    std::string a = Put("a", Mixed(5000, 3));
    ASSERT_EQ(Kvtool({"pack", P("p"), "a=" + a}).status, 0);
    Bytes package = ReadFileBytes(P("p"));

    Bytes cut(package.begin(), package.end() - 10);
    std::string cutPath = Put("cut", cut);
    fs::create_directory(dir_ / "out");
    ExpectOneLineFailure(Kvtool({"unpack", cutPath, P("out")}), "runs past the end");
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));

    Bytes badMagic = package;
    badMagic[0] = '#';
    ExpectOneLineFailure(Kvtool({"unpack", Put("magic", badMagic), P("out")}), "Invalid Compression Header detected");
    ExpectOneLineFailure(Kvtool({"container", "decompress", cutPath, P("plain")}), "runs past the end");
    EXPECT_FALSE(fs::exists(P("plain")));  // no half-written output
    ExpectOneLineFailure(Kvtool({"unpack", P("p"), P("nowhere")}), "does not exist");
}

TEST_F(KvtoolFiles, TheProgramExitsWithStatusOne) {
    std::string in = Put("in", {'x'});
    std::string command = std::string(KVTOOL_PATH) + " container compress --block-size 3K '" + in + "' '" + P("c") +
                          "' 2>'" + P("err") + "'";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    Bytes err = ReadFileBytes(P("err"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    command = std::string(KVTOOL_PATH) + " container compress '" + in + "' '" + P("c") + "'";
    status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace revanto
