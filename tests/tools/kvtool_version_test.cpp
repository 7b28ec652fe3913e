#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fixtures/kvtool_run.h"
#include "fixtures/pe_writer.h"
#include "platform/version_resource.h"

namespace revanto {
namespace {

using testing::ExpectOneLineFailure;
using testing::RunKvtool;

class KvtoolVersion : public testing::ScratchFolder {
protected:
    std::string Module(const std::string& name, uint32_t flags) {
        VersionBlockContent c;
        c.fixed.fileFlags = flags;
        c.strings = {{"CompanyName", "Belmora"},        {"ProductName", "Korvena – moduł Kadry"},
                     {"FileVersion", "3.1.0.27"},       {"Wersja bazy", "120"},
                     {"Wersja lacznika", "0"},          {"Wersja łącznika", "7"},
                     {"Sygnatura", "Belmora_Kadry%L1%"}};
        testing::WriteBytes(Path(name), testing::MakePe(WriteVersionBlock(c)).bytes);
        return Path(name);
    }
};

TEST_F(KvtoolVersion, PrintsEveryValueOfAPeFile) {
    auto r = RunKvtool({"version", Module("Kadry.bpl", 0)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "FileVersion=3.1.0.27\n"
              "WersjaBazy=120\n"
              "WersjaLacznika=7\n"
              "ProductName=Korvena – moduł Kadry\n"
              "CompanyName=Belmora\n"
              "Sygnatura=Belmora_Kadry%L1%\n"
              "Flags=\n"
              "Display=3.1.0.27\n");
}

TEST_F(KvtoolVersion, FlagsInTheirOrder) {
    struct Case {
        uint32_t flags;
        const char* line;
        const char* display;
    };
    const Case cases[] = {
        {kVsFfDebug | kVsFfPrivateBuild, "Flags=Debug,Private\n", "Display=3.1.0.27 [Debug] [Private]\n"},
        {kVsFfPrerelease, "Flags=Beta\n", "Display=3.1.0.27 [Beta]\n"},
        {0x3F, "Flags=Debug,Beta,Special,Private\n", "Display=3.1.0.27 [Debug] [Beta] [Special] [Private]\n"},
    };
    for (const Case& c : cases) {
        auto r = RunKvtool({"version", Module("m.exe", c.flags)});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.display), std::string::npos) << r.out;
    }
}

TEST_F(KvtoolVersion, FileWithoutVersionInformationFails) {
    testing::WriteBytes(Path("plain.exe"), testing::MakePe({}, {.withVersion = false}).bytes);
    ExpectOneLineFailure(RunKvtool({"version", Path("plain.exe")}), "plain.exe");
    ExpectOneLineFailure(RunKvtool({"version", Path("missing.exe")}), "missing.exe");
    ExpectOneLineFailure(RunKvtool({"version"}), "usage");
    EXPECT_EQ(RunKvtool({"version", Path("plain.exe")}).out, "");
}

TEST_F(KvtoolVersion, TheProgramItselfOnTheCommandLine) {
    // A real run of the executable: an ELF file stamped with the section reads the same.
    VersionBlockContent c;
    c.strings = {{"FileVersion", "1.0.0.5"}, {"Sygnatura", "Belmora_Test"}};
    testing::WriteBytes(Path("lib.bpl"), testing::MakeElf(WriteVersionBlock(c)).bytes);
    const std::string command = std::string(KVTOOL_PATH) + " version '" + Path("lib.bpl") + "' > '" + Path("out") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream out(Path("out"));
    std::string text((std::istreambuf_iterator<char>(out)), {});
    EXPECT_EQ(text,
              "FileVersion=1.0.0.5\nWersjaBazy=0\nWersjaLacznika=0\nProductName=\nCompanyName=\n"
              "Sygnatura=Belmora_Test\nFlags=\nDisplay=1.0.0.5\n");
}

TEST(KvtoolVersionHelp, IsListed) {
    EXPECT_NE(RunKvtool({"--help"}).out.find("  version FILE"), std::string::npos);
}

}  // namespace
}  // namespace revanto
