// kvtool stamp on real shared objects: the sample update library as CMake built it, with and without a version
// section, read back by kvtool version and still loadable afterwards.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/kvtool_run.h"
#include "platform/version_resource.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using testing::ExpectOneLineFailure;
using testing::RunKvtool;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, because
// the stream iterator starts at its end.
std::vector<uint8_t> Bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class KvtoolStamp : public testing::ScratchFolder {
protected:
    // A copy of the built sample library; `withSection` false removes its version section first.
    std::string Library(bool withSection) {
        // The copy overwrites any earlier one, so each call starts again from the library as it
        // was built, even within one test's loop.
        const std::string copy = Path("uaktualnienie.bpl");
        fs::copy_file(SAMPLE_LIBRARY_PATH, copy, fs::copy_options::overwrite_existing);
        if (!withSection) {
            // EXPECT rather than ASSERT is used here because an ASSERT cannot be used in a
            // function that returns a value; a failed removal is reported and the test goes on.
            const std::string command = "objcopy --remove-section .kvversion '" + copy + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
            EXPECT_FALSE(ReadVersionBlock(copy).has_value());
        }
        return copy;
    }

    // The library still loads and still exports its action.
    static void ExpectLoadable(const std::string& library) {
        // RTLD_NOW resolves every symbol at load time, so a library that the stamp damaged fails
        // here rather than at a later call.
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        EXPECT_NE(::dlsym(handle, "_DoAction"), nullptr);
        ::dlclose(handle);
    }
};

TEST_F(KvtoolStamp, WritesTheVersionInformationThatKvtoolVersionReadsBack) {
    // false stamps a library with no version section, so kvtool adds one; true stamps over the
    // existing section, so kvtool replaces it.
    for (const bool withSection : {false, true}) {
        const std::string library = Library(withSection);
        const auto stamp =
            RunKvtool({"stamp", library, "FileVersion=3.1.0.27", "WersjaBazy=120", "WersjaLacznika=7",
                       "ProductName=Korvena – moduł Kadry", "CompanyName=Belmora", "Sygnatura=Belmora_Kadry%L1%"});
        ASSERT_EQ(stamp.status, 0) << stamp.err;
        EXPECT_EQ(stamp.out, library + ": 3.1.0.27\n");
        const auto version = RunKvtool({"version", library});
        // kvtool version prints every key in a fixed order: Flags is printed empty when none was
        // stamped, and Display matches FileVersion.
        EXPECT_EQ(version.out,
                  "FileVersion=3.1.0.27\n"
                  "WersjaBazy=120\n"
                  "WersjaLacznika=7\n"
                  "ProductName=Korvena – moduł Kadry\n"
                  "CompanyName=Belmora\n"
                  "Sygnatura=Belmora_Kadry%L1%\n"
                  "Flags=\n"
                  "Display=3.1.0.27\n")
            << (withSection ? "replacing a section" : "adding a section");
        ExpectLoadable(library);
    }
}

TEST_F(KvtoolStamp, TheBlockCarriesTheNamesTheTranslationAndTheFlags) {
    const std::string library = Library(true);
    ASSERT_EQ(RunKvtool({"stamp", library, "FileVersion=2.5.17.69", "WersjaBazy=121", "WersjaLacznika=3",
                         "Sygnatura=S%L1%", "Flags=Debug,Private"})
                  .status,
              0);
    const auto bytes = ReadVersionBlock(library);
    ASSERT_TRUE(bytes);
    const auto block = VersionBlock::Parse(*bytes);
    ASSERT_TRUE(block);
    // The block carries exactly one translation, the same one used for the string lookups below.
    EXPECT_EQ(block->Translations(), (std::vector<VersionTranslation>{{0x0415, 1250}}));
    const VersionTranslation polish{0x0415, 1250};
    // The stamp keys WersjaBazy and WersjaLacznika are read back under the names with a space, as
    // this and the next line show.
    EXPECT_EQ(block->StringValue(polish, std::string_view("Wersja bazy")), "121");
    EXPECT_EQ(block->StringValue(polish, std::string_view("Wersja lacznika")), "3");
    EXPECT_EQ(block->StringValue(polish, std::string_view("FileVersion")), "2.5.17.69");
    EXPECT_FALSE(block->StringValue(polish, std::string_view("ProductName")));  // not given, not written
    ASSERT_TRUE(block->Fixed());
    EXPECT_EQ(block->Fixed()->fileVersionMs, 0x00020005u);
    EXPECT_EQ(block->Fixed()->fileVersionLs, 0x00110045u);
    EXPECT_EQ(block->Fixed()->fileFlags, kVsFfDebug | kVsFfPrivateBuild);
    EXPECT_NE(RunKvtool({"version", library}).out.find("Flags=Debug,Private\n"), std::string::npos);
}

TEST_F(KvtoolStamp, RefusesBadArgumentsAndLeavesTheLibraryAsItWas) {
    const std::string library = Library(true);
    // The snapshot taken here lets the check after the loop catch any failing case that still
    // wrote to the library.
    const std::vector<uint8_t> before = Bytes(library);
    struct Case {
        kvtool::Args args;
        const char* part;
    };
    // Each case pairs the arguments with text that must appear in the single error line. A stamp
    // without FileVersion counts as a usage error, and 70000 is larger than 65535, the most a
    // 16-bit part can hold.
    const Case cases[] = {
        {{"stamp"}, "usage"},
        {{"stamp", library, "WersjaBazy=1"}, "usage"},
        {{"stamp", library, "FileVersion=1.2.x"}, "FileVersion"},
        {{"stamp", library, "FileVersion=1.2.3.4.5"}, "FileVersion"},
        {{"stamp", library, "FileVersion=1.70000"}, "FileVersion"},
        {{"stamp", library, "FileVersion=1.0", "WersjaBazy=abc"}, "WersjaBazy"},
        {{"stamp", library, "FileVersion=1.0", "Flags=Debug,Gamma"}, "Gamma"},
        {{"stamp", library, "FileVersion=1.0", "Wersja=1"}, "Wersja"},
        {{"stamp", library, "FileVersion"}, "KEY=VALUE"},
        {{"stamp", "--objcopy", Path("no-such-objcopy"), library, "FileVersion=1.0"}, "no-such-objcopy"},
    };
    for (const Case& c : cases) {
        ExpectOneLineFailure(RunKvtool(c.args), c.part);
    }
    EXPECT_EQ(Bytes(library), before);
    // The library copy is the only entry the scratch folder may hold, so no run may leave a
    // temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no scratch files left
}

TEST_F(KvtoolStamp, OnlyElfFilesAreStamped) {
    std::ofstream(Path("tekst.bpl")) << "nie jest biblioteką";
    // A file that exists but is not ELF is refused with that reason, while a missing file gives an
    // error that names the file.
    ExpectOneLineFailure(RunKvtool({"stamp", Path("tekst.bpl"), "FileVersion=1.0"}), "not an ELF file");
    ExpectOneLineFailure(RunKvtool({"stamp", Path("brak.bpl"), "FileVersion=1.0"}), "brak.bpl");
}

TEST(KvtoolStampHelp, IsListed) {
    // The help text lists the stamp usage line indented by two spaces.
    EXPECT_NE(RunKvtool({"--help"}).out.find("  stamp [--objcopy PROGRAM] LIBRARY"), std::string::npos);
}

}  // namespace
}  // namespace revanto
