#pragma once
// Writers of small program files that carry version information: a PE file (PE32 or PE32+) with one ".rsrc"
// section whose resource directory holds RT_VERSION -> id 1 -> language 0x0415 -> the VS_VERSIONINFO block, and an
// ELF file with the block in its ".kvversion" section. They stand in for Korvena's Windows programs in sample
// installations (kvtool make-pe) and in tests. Each comes with the offsets of its structures, so that tests can
// damage them on purpose.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace revanto {

struct PeOptions {
    bool pe32Plus = false;  // PE32+ (64-bit) instead of PE32
    bool dll = false;       // a library instead of a program
    uint32_t nameId = 1;    // the id of the version resource
    uint16_t language = 0x0415;
    bool otherResources = false;  // a named type, an icon type and a second language around the version resource
    bool withVersion = true;      // false: a resource section without RT_VERSION
    bool withResources = true;    // false: no resource section and an empty resource directory entry
};

// File offsets of the structures of a written PE file (0 when absent).
struct PeLayout {
    size_t peHeader = 0;  // "PE\0\0"
    size_t optionalHeader = 0;
    size_t resourceDirectory = 0;  // the data directory entry of the resources (RVA, size)
    size_t sectionTable = 0;
    size_t resourceSection = 0;  // the resource root directory
    uint32_t resourceRva = 0;
    size_t versionTypeEntry = 0;  // the root's entry for RT_VERSION
    size_t nameEntry = 0;         // the first entry under RT_VERSION
    size_t languageEntry = 0;     // the first entry under that name
    size_t dataEntry = 0;         // the data entry: RVA, size, code page
    size_t versionData = 0;       // the block itself
};

struct PeFile {
    std::vector<uint8_t> bytes;
    PeLayout layout;
};

PeFile MakePe(const std::vector<uint8_t>& versionBlock, const PeOptions& options = {});

struct ElfOptions {
    bool wide = true;  // ELF64 instead of ELF32
    bool bigEndian = false;
    std::string sectionName = ".kvversion";
    bool noBits = false;             // the section has no bytes in the file (SHT_NOBITS)
    bool extendedNumbering = false;  // section count and name-table index kept in section 0
};

struct ElfLayout {
    size_t sectionHeaders = 0;  // the section header table
    size_t entrySize = 0;
    size_t versionIndex = 0;  // index of the version section's header
    size_t versionData = 0;   // the block
    size_t names = 0;         // the section-name string table
};

struct ElfFile {
    std::vector<uint8_t> bytes;
    ElfLayout layout;
};

// An ELF shared object; without a block it has no version section at all.
ElfFile MakeElf(const std::optional<std::vector<uint8_t>>& versionBlock, const ElfOptions& options = {});

// Little-endian patches, for damaging files.
void Put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value);
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);

void WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes);

}  // namespace revanto
