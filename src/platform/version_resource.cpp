#include "platform/version_resource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/codepage.h"
#include "platform/coding.h"
#include "platform/stream.h"

namespace revanto {

namespace {

// The 16-bit lengths of the format bound the whole block.
constexpr size_t kMaxBlockSize = 0xFFFF;
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr size_t kFixedInfoSize = 52;
constexpr size_t kNodeHeaderSize = 6;

size_t Align4(size_t n) {
    return (n + 3) & ~size_t(3);
}

char16_t AsciiLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char16_t x, char16_t y) { return AsciiLower(x) == AsciiLower(y); });
}

// ---------------------------------------------------------------------------------------------------------------
// Random access to the bytes of a file image, in memory or on disk, with every read checked against the size.

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t Size() const = 0;

    // Copies `count` bytes at `offset`; false when they are not all there or cannot be read.
    bool ReadAt(uint64_t offset, void* buffer, size_t count) {
        if (offset > Size() || count > Size() - offset) {
            return false;
        }
        return count == 0 || Fetch(offset, buffer, count);
    }
    // The same into a vector sized to `count` (only after the range was found inside the image).
    bool ReadAt(uint64_t offset, size_t count, std::vector<uint8_t>& out) {
        if (offset > Size() || count > Size() - offset) {
            return false;
        }
        out.resize(count);
        return ReadAt(offset, out.data(), count);
    }

private:
    virtual bool Fetch(uint64_t offset, void* buffer, size_t count) = 0;
};

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }

private:
    bool Fetch(uint64_t offset, void* buffer, size_t count) override {
        std::memcpy(buffer, bytes_.data() + offset, count);
        return true;
    }
    std::span<const uint8_t> bytes_;
};

class FileSource : public ByteSource {
public:
    FileSource(FileStream& file, uint64_t size) : file_(file), size_(size) {}
    uint64_t Size() const override { return size_; }

private:
    bool Fetch(uint64_t offset, void* buffer, size_t count) override {
        try {
            file_.SetPosition(int64_t(offset));
            file_.ReadBuffer(buffer, int64_t(count));
            return true;
        } catch (const StreamError&) {
            return false;  // the file shrank under us, or the disk failed
        }
    }
    FileStream& file_;
    uint64_t size_;
};

// ---------------------------------------------------------------------------------------------------------------
// PE files: DOS header -> PE header -> optional header's resource directory entry -> section table; then the
// resource tree of three levels (type, name, language) down to a data entry whose RVA and size give the block.

struct PeSection {
    uint32_t virtualAddress;
    uint32_t virtualSize;
    uint32_t rawSize;
    uint32_t rawPointer;
};

class PeImage {
public:
    explicit PeImage(ByteSource& source) : source_(source) {}

    std::optional<std::vector<uint8_t>> VersionBlock() {
        if (!ReadHeaders()) {
            return std::nullopt;
        }
        // Type RT_VERSION among the root's entries leads to the directory of its names, the first name or id to
        // the directory of its languages, and the first language to the data entry. The walk has exactly three
        // levels, so a directory that points back at an ancestor cannot make it go round.
        const std::optional<uint32_t> names = FindEntry(0, 16);
        const std::optional<uint32_t> languages = IsDirectory(names) ? FindEntry(*names) : std::nullopt;
        const std::optional<uint32_t> dataEntry = IsDirectory(languages) ? FindEntry(*languages) : std::nullopt;
        if (!dataEntry || IsDirectory(dataEntry)) {
            return std::nullopt;
        }
        uint8_t entry[16];
        if (!ReadRva(uint64_t(resourceRva_) + *dataEntry, entry, sizeof entry)) {
            return std::nullopt;
        }
        const uint32_t dataRva = DecodeFixed32(entry);
        const uint32_t dataSize = DecodeFixed32(entry + 4);
        // The whole resource must be in the file, as the loader would map it; only its start is read.
        std::optional<uint64_t> offset = RvaToOffset(dataRva, dataSize);
        if (dataSize == 0 || !offset) {
            return std::nullopt;
        }
        std::vector<uint8_t> block;
        if (!source_.ReadAt(*offset, std::min<size_t>(dataSize, kMaxBlockSize), block)) {
            return std::nullopt;
        }
        return block;
    }

private:
    bool ReadHeaders() {
        uint8_t dos[64];
        if (!source_.ReadAt(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') {
            return false;
        }
        const uint64_t peOffset = DecodeFixed32(dos + 0x3C);
        uint8_t pe[24];  // signature and COFF file header
        if (!source_.ReadAt(peOffset, pe, sizeof pe) || std::memcmp(pe, "PE\0\0", 4) != 0) {
            return false;
        }
        const uint16_t sectionCount = DecodeFixed16(pe + 6);
        const uint16_t optionalSize = DecodeFixed16(pe + 20);
        std::vector<uint8_t> optional;
        if (!source_.ReadAt(peOffset + sizeof pe, optionalSize, optional) || optionalSize < 2) {
            return false;
        }
        size_t countAt = 0;
        size_t directoriesAt = 0;
        switch (DecodeFixed16(optional.data())) {
            case 0x10B:
                countAt = 92, directoriesAt = 96;
                break;  // PE32
            case 0x20B:
                countAt = 108, directoriesAt = 112;
                break;  // PE32+
            default:
                return false;
        }
        const size_t resourceAt = directoriesAt + 2 * 8;
        if (optionalSize < countAt + 4 || DecodeFixed32(optional.data() + countAt) <= 2 ||
            optionalSize < resourceAt + 8) {
            return false;
        }
        resourceRva_ = DecodeFixed32(optional.data() + resourceAt);
        if (resourceRva_ == 0 || DecodeFixed32(optional.data() + resourceAt + 4) == 0) {
            return false;
        }
        std::vector<uint8_t> table;
        if (!source_.ReadAt(peOffset + sizeof pe + optionalSize, size_t(sectionCount) * 40, table)) {
            return false;
        }
        sections_.reserve(sectionCount);
        for (size_t i = 0; i < sectionCount; ++i) {
            const uint8_t* s = table.data() + i * 40;
            sections_.push_back(
                {DecodeFixed32(s + 12), DecodeFixed32(s + 8), DecodeFixed32(s + 16), DecodeFixed32(s + 20)});
        }
        return true;
    }

    // The file offset of `length` bytes at `rva`, when a section holds all of them in its raw data. A section
    // whose raw data runs past the end of the file makes the file damaged, as it does for the loader.
    std::optional<uint64_t> RvaToOffset(uint64_t rva, uint64_t length) const {
        for (const PeSection& s : sections_) {
            const uint64_t extent = std::max(s.virtualSize, s.rawSize);
            if (rva >= s.virtualAddress && rva - s.virtualAddress < extent) {
                const uint64_t inSection = rva - s.virtualAddress;
                if (inSection + length > s.rawSize || uint64_t(s.rawPointer) + s.rawSize > source_.Size()) {
                    return std::nullopt;
                }
                return uint64_t(s.rawPointer) + inSection;
            }
        }
        return std::nullopt;
    }

    bool ReadRva(uint64_t rva, void* buffer, size_t count) {
        std::optional<uint64_t> offset = RvaToOffset(rva, count);
        return offset && source_.ReadAt(*offset, buffer, count);
    }

    static bool IsDirectory(std::optional<uint32_t> target) { return target && (*target & 0x80000000u) != 0; }

    // The target of the first entry of the directory at `directory` (an offset from the resource root, top bit
    // ignored), or of its first entry with the id `id` (named entries have the top bit set and never match).
    // Nothing when there is none, or the directory cannot be read, or the reading budget is spent.
    std::optional<uint32_t> FindEntry(uint32_t directory, std::optional<uint32_t> id = std::nullopt) {
        const uint64_t rva = uint64_t(resourceRva_) + (directory & 0x7FFFFFFFu);
        uint8_t header[16];
        if (!ReadRva(rva, header, sizeof header)) {
            return std::nullopt;
        }
        const size_t count = size_t(DecodeFixed16(header + 12)) + DecodeFixed16(header + 14);
        if (count > entryBudget_) {
            return std::nullopt;
        }
        entryBudget_ -= count;
        // Checked against the section before anything is allocated for it.
        const std::optional<uint64_t> at = RvaToOffset(rva + sizeof header, count * 8);
        std::vector<uint8_t> entries;
        if (!at || !source_.ReadAt(*at, count * 8, entries)) {
            return std::nullopt;
        }
        for (size_t i = 0; i < count; ++i) {
            if (!id || DecodeFixed32(entries.data() + i * 8) == *id) {
                return DecodeFixed32(entries.data() + i * 8 + 4);
            }
        }
        return std::nullopt;
    }

    ByteSource& source_;
    std::vector<PeSection> sections_;
    uint32_t resourceRva_ = 0;
    // Directory entries that may still be read: far above any real file, small enough to bound the work.
    size_t entryBudget_ = 1 << 18;
};

// ---------------------------------------------------------------------------------------------------------------
// ELF files: the section header table, the section names in the section-name string table, and ".kvversion".

class ElfImage {
public:
    explicit ElfImage(ByteSource& source) : source_(source) {}

    std::optional<std::vector<uint8_t>> VersionBlock() {
        uint8_t header[64];
        if (!source_.ReadAt(0, header, 16) || std::memcmp(header,
                                                          "\x7F"
                                                          "ELF",
                                                          4) != 0) {
            return std::nullopt;
        }
        if ((header[4] != 1 && header[4] != 2) || (header[5] != 1 && header[5] != 2)) {
            return std::nullopt;
        }
        wide_ = header[4] == 2;
        bigEndian_ = header[5] == 2;
        if (!source_.ReadAt(0, header, wide_ ? 64 : 52)) {
            return std::nullopt;
        }
        const uint64_t tableOffset = wide_ ? U64(header + 0x28) : U32(header + 0x20);
        const uint16_t entrySize = U16(header + (wide_ ? 0x3A : 0x2E));
        uint64_t count = U16(header + (wide_ ? 0x3C : 0x30));
        uint32_t namesIndex = U16(header + (wide_ ? 0x3E : 0x32));
        if (tableOffset == 0 || entrySize < (wide_ ? 64 : 40)) {
            return std::nullopt;
        }
        entrySize_ = entrySize;
        // More sections than the header's fields hold: the real numbers are in section 0.
        if (count == 0 || namesIndex == 0xFFFF) {
            std::optional<Section> zero = ReadSection(tableOffset, 0);
            if (!zero) {
                return std::nullopt;
            }
            if (count == 0) {
                count = zero->size;
            }
            if (namesIndex == 0xFFFF) {
                namesIndex = zero->link;
            }
        }
        if (count == 0 || count > kMaxSections || namesIndex >= count) {
            return std::nullopt;
        }
        if (!source_.ReadAt(tableOffset, size_t(count) * entrySize_, table_)) {
            return std::nullopt;
        }
        const Section names = SectionAt(namesIndex);
        std::vector<uint8_t> nameBytes;
        if (names.type == kNoBits || names.size > kMaxNamesSize ||
            !source_.ReadAt(names.offset, names.size, nameBytes)) {
            return std::nullopt;
        }
        const std::string_view wanted(kVersionSectionName, std::strlen(kVersionSectionName) + 1);  // with its NUL
        for (uint64_t i = 1; i < count; ++i) {
            const Section s = SectionAt(i);
            if (s.name >= nameBytes.size() || nameBytes.size() - s.name < wanted.size() ||
                std::memcmp(nameBytes.data() + s.name, wanted.data(), wanted.size()) != 0) {
                continue;
            }
            // Present in the file in full, stored plainly.
            std::vector<uint8_t> block;
            if (s.type == kNoBits || (s.flags & kCompressed) != 0 || s.size == 0 || s.offset > source_.Size() ||
                s.size > source_.Size() - s.offset ||
                !source_.ReadAt(s.offset, size_t(std::min<uint64_t>(s.size, kMaxBlockSize)), block)) {
                return std::nullopt;
            }
            return block;
        }
        return std::nullopt;
    }

private:
    struct Section {
        uint32_t name = 0;
        uint32_t type = 0;
        uint64_t flags = 0;
        uint64_t offset = 0;
        uint64_t size = 0;
        uint32_t link = 0;
    };
    static constexpr uint32_t kNoBits = 8;          // SHT_NOBITS
    static constexpr uint64_t kCompressed = 0x800;  // SHF_COMPRESSED
    static constexpr uint64_t kMaxSections = 1 << 20;
    static constexpr uint64_t kMaxNamesSize = 16 << 20;

    uint16_t U16(const uint8_t* p) const { return bigEndian_ ? DecodeBigEndian16(p) : DecodeFixed16(p); }
    uint32_t U32(const uint8_t* p) const { return bigEndian_ ? DecodeBigEndian32(p) : DecodeFixed32(p); }
    uint64_t U64(const uint8_t* p) const { return bigEndian_ ? DecodeBigEndian64(p) : DecodeFixed64(p); }

    Section Decode(const uint8_t* p) const {
        if (wide_) {
            return {U32(p), U32(p + 4), U64(p + 8), U64(p + 24), U64(p + 32), U32(p + 40)};
        }
        return {U32(p), U32(p + 4), U32(p + 8), U32(p + 16), U32(p + 20), U32(p + 24)};
    }
    std::optional<Section> ReadSection(uint64_t tableOffset, uint64_t index) {
        uint8_t raw[64];
        if (!source_.ReadAt(tableOffset + index * entrySize_, raw, wide_ ? 64 : 40)) {
            return std::nullopt;
        }
        return Decode(raw);
    }
    Section SectionAt(uint64_t index) const { return Decode(table_.data() + index * entrySize_); }

    ByteSource& source_;
    bool wide_ = false;
    bool bigEndian_ = false;
    size_t entrySize_ = 0;
    std::vector<uint8_t> table_;
};

std::optional<std::vector<uint8_t>> FindIn(ByteSource& source) {
    uint8_t magic[4];
    if (!source.ReadAt(0, magic, sizeof magic)) {
        return std::nullopt;
    }
    if (magic[0] == 'M' && magic[1] == 'Z') {
        return PeImage(source).VersionBlock();
    }
    if (std::memcmp(magic,
                    "\x7F"
                    "ELF",
                    4) == 0) {
        return ElfImage(source).VersionBlock();
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// The block: nodes of wLength, wValueLength, wType, a NUL-terminated UTF-16 key, padding to four bytes, the value,
// padding, and child nodes, each starting on a four-byte boundary.

struct Node {
    size_t end = 0;  // start + wLength
    uint16_t valueLength = 0;
    std::u16string key;
    size_t valueStart = 0;  // <= end
};

std::u16string ReadUtf16(std::span<const uint8_t> bytes, size_t from, size_t to) {
    std::u16string text;
    for (size_t i = from; i + 1 < to; i += 2) {
        text += char16_t(DecodeFixed16(bytes.data() + i));
    }
    return text;
}

// The node at `start`, which must end within `limit`. Nothing when its length or key is unsound.
std::optional<Node> ReadNode(std::span<const uint8_t> bytes, size_t start, size_t limit) {
    if (limit < start || limit - start < kNodeHeaderSize) {
        return std::nullopt;
    }
    const uint8_t* p = bytes.data() + start;
    Node node;
    const size_t length = DecodeFixed16(p);
    if (length < kNodeHeaderSize || length > limit - start) {
        return std::nullopt;
    }
    node.end = start + length;
    node.valueLength = DecodeFixed16(p + 2);
    size_t i = start + kNodeHeaderSize;
    for (; i + 1 < node.end; i += 2) {
        const char16_t c = char16_t(DecodeFixed16(bytes.data() + i));
        if (c == 0) {
            break;
        }
        node.key += c;
    }
    if (i + 1 >= node.end) {
        return std::nullopt;  // the key has no NUL inside the node
    }
    node.valueStart = std::min(Align4(i + 2), node.end);
    return node;
}

// Calls visit(node) for each child between `from` and `parentEnd`. A zero length where a child would start, or
// fewer bytes than a node's header, is the parent's trailing padding and ends the list; any other unsound child
// makes the whole block unsound.
template <typename Visit>
bool ForEachChild(std::span<const uint8_t> bytes, size_t from, size_t parentEnd, Visit&& visit) {
    for (size_t at = Align4(from); at < parentEnd;) {
        if (parentEnd - at < kNodeHeaderSize || DecodeFixed16(bytes.data() + at) == 0) {
            return true;
        }
        std::optional<Node> child = ReadNode(bytes, at, parentEnd);
        if (!child || !visit(*child)) {
            return false;
        }
        at = Align4(child->end);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

std::string VersionTranslation::TableKey() const {
    char key[9];
    std::snprintf(key, sizeof key, "%04x%04x", unsigned(language), unsigned(codePage));
    return key;
}

std::optional<VersionBlock> VersionBlock::Parse(std::span<const uint8_t> bytes) {
    bytes = bytes.first(std::min(bytes.size(), kMaxBlockSize));
    std::optional<Node> root = ReadNode(bytes, 0, bytes.size());
    if (!root || !EqualsIgnoreAsciiCase(root->key, u"VS_VERSION_INFO")) {
        return std::nullopt;
    }
    VersionBlock block;
    const size_t valueEnd = std::min<size_t>(root->valueStart + root->valueLength, root->end);
    if (valueEnd - root->valueStart >= kFixedInfoSize &&
        DecodeFixed32(bytes.data() + root->valueStart) == kFixedSignature) {
        const uint8_t* f = bytes.data() + root->valueStart;
        block.fixed_ =
            FixedFileInfo{DecodeFixed32(f + 4),  DecodeFixed32(f + 8),  DecodeFixed32(f + 12), DecodeFixed32(f + 16),
                          DecodeFixed32(f + 20), DecodeFixed32(f + 24), DecodeFixed32(f + 28), DecodeFixed32(f + 32),
                          DecodeFixed32(f + 36), DecodeFixed32(f + 40), DecodeFixed32(f + 44), DecodeFixed32(f + 48)};
    }

    const bool sound = ForEachChild(bytes, valueEnd, root->end, [&](const Node& info) {
        if (EqualsIgnoreAsciiCase(info.key, u"StringFileInfo")) {
            return ForEachChild(bytes, info.valueStart, info.end, [&](const Node& table) {
                StringTable t{table.key, {}};
                const bool ok = ForEachChild(bytes, table.valueStart, table.end, [&](const Node& s) {
                    // The value runs to the node's end and stops at its NUL. Its declared length is not trusted:
                    // some resource compilers count bytes there instead of characters.
                    std::u16string value = ReadUtf16(bytes, s.valueStart, s.end);
                    value.resize(std::min(value.size(), value.find(u'\0')));
                    t.strings.push_back({s.key, std::move(value)});
                    return true;
                });
                block.tables_.push_back(std::move(t));
                return ok;
            });
        }
        if (EqualsIgnoreAsciiCase(info.key, u"VarFileInfo")) {
            return ForEachChild(bytes, info.valueStart, info.end, [&](const Node& var) {
                if (EqualsIgnoreAsciiCase(var.key, u"Translation")) {
                    const size_t end = std::min<size_t>(var.valueStart + var.valueLength, var.end);
                    for (size_t at = var.valueStart; at + 4 <= end; at += 4) {
                        block.translations_.push_back(
                            {DecodeFixed16(bytes.data() + at), DecodeFixed16(bytes.data() + at + 2)});
                    }
                }
                return true;
            });
        }
        return true;
    });
    if (!sound) {
        return std::nullopt;
    }
    return block;
}

std::optional<VersionTranslation> VersionBlock::FirstTranslation() const {
    if (translations_.empty()) {
        return std::nullopt;
    }
    return translations_.front();
}

std::optional<std::string> VersionBlock::StringValue(VersionTranslation translation, std::u16string_view name) const {
    const std::string wanted = translation.TableKey();
    const std::u16string wantedKey(wanted.begin(), wanted.end());
    for (const StringTable& table : tables_) {
        if (!EqualsIgnoreAsciiCase(table.key, wantedKey)) {
            continue;
        }
        for (const StringEntry& s : table.strings) {
            if (s.name == name) {
                return Utf16ToUtf8(s.value);
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> VersionBlock::StringValue(VersionTranslation translation, std::string_view name) const {
    return StringValue(translation, std::u16string_view(Utf8ToUtf16(name)));
}

std::optional<std::vector<uint8_t>> FindVersionBlock(std::span<const uint8_t> image) {
    MemorySource source(image);
    return FindIn(source);
}

std::optional<std::vector<uint8_t>> FindPeVersionBlock(std::span<const uint8_t> image) {
    MemorySource source(image);
    return PeImage(source).VersionBlock();
}

std::optional<std::vector<uint8_t>> FindElfVersionBlock(std::span<const uint8_t> image) {
    MemorySource source(image);
    return ElfImage(source).VersionBlock();
}

std::optional<std::vector<uint8_t>> ReadVersionBlock(const std::filesystem::path& file) {
    // Only regular files: opening a FIFO or a device under a program's name would block or read forever.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return std::nullopt;
    }
    try {
        FileStream stream(file, FileStream::Mode::Read);
        const int64_t size = stream.Size();
        if (size < 0 || uint64_t(size) > kMaxVersionFileSize) {
            return std::nullopt;
        }
        FileSource source(stream, uint64_t(size));
        return FindIn(source);
    } catch (const StreamError&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

class BlockWriter {
public:
    // Starts a node at the next four-byte boundary; returns its start for End.
    size_t Begin(std::u16string_view key, uint16_t valueLength, uint16_t type) {
        Pad();
        const size_t start = out_.size();
        Put16(0);
        Put16(valueLength);
        Put16(type);
        PutText(key);
        Pad();
        return start;
    }
    void End(size_t start) {
        const size_t length = out_.size() - start;
        if (length > kMaxBlockSize) {
            throw std::length_error("version information too long");
        }
        EncodeFixed16(out_.data() + start, static_cast<uint16_t>(length));
    }
    void Put16(uint16_t v) { PutFixed16(out_, v); }
    void Put32(uint32_t v) { PutFixed32(out_, v); }
    // The text and its NUL.
    void PutText(std::u16string_view text) {
        for (char16_t c : text) {
            Put16(c);
        }
        Put16(0);
    }
    void Pad() {
        while (out_.size() % 4 != 0) {
            out_.push_back(0);
        }
    }
    std::vector<uint8_t> Take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
};

uint16_t CheckedLength(size_t n) {
    if (n > kMaxBlockSize) {
        throw std::length_error("version information too long");
    }
    return uint16_t(n);
}

}  // namespace

std::vector<uint8_t> WriteVersionBlock(const VersionBlockContent& content) {
    BlockWriter w;
    const size_t root = w.Begin(u"VS_VERSION_INFO", kFixedInfoSize, 0);
    const FixedFileInfo& f = content.fixed;
    for (uint32_t v :
         {kFixedSignature, f.structVersion, f.fileVersionMs, f.fileVersionLs, f.productVersionMs, f.productVersionLs,
          f.fileFlagsMask, f.fileFlags, f.fileOs, f.fileType, f.fileSubtype, f.fileDateMs, f.fileDateLs}) {
        w.Put32(v);
    }

    const size_t info = w.Begin(u"StringFileInfo", 0, 1);
    const std::string key = content.translation.TableKey();
    const size_t table = w.Begin(std::u16string(key.begin(), key.end()), 0, 1);
    for (const auto& [name, value] : content.strings) {
        if (name.empty()) {
            throw std::invalid_argument("version information: a string value without a name");
        }
        const std::u16string text = Utf8ToUtf16(value);
        const size_t s = w.Begin(Utf8ToUtf16(name), CheckedLength(text.size() + 1), 1);
        w.PutText(text);
        w.End(s);
    }
    w.End(table);
    w.End(info);

    const size_t vars = w.Begin(u"VarFileInfo", 0, 1);
    const size_t translation = w.Begin(u"Translation", 4, 0);
    w.Put16(content.translation.language);
    w.Put16(content.translation.codePage);
    w.End(translation);
    w.End(vars);

    w.End(root);
    return w.Take();
}

std::array<uint32_t, 2> PackBinaryVersion(uint16_t major, uint16_t minor, uint16_t release, uint16_t build) {
    return {uint32_t(major) << 16 | minor, uint32_t(release) << 16 | build};
}

}  // namespace revanto
