#include "env/enc_ini.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstring>

#include "env/ciphers.h"
#include "env/crc32.h"
#include "platform/codepage.h"
#include "platform/coding.h"
#include "platform/stream.h"

namespace revanto {

namespace {

// One field under its counter; see the layout in the header.

uint32_t GetRjUInt(Stream& stream, TMJFRijndael& rj, uint32_t counter) {
    uint8_t b[4];
    rj.DecryptFromStream(stream, b, sizeof b, counter);
    return DecodeFixed32(b);
}

int32_t GetRjInt(Stream& stream, TMJFRijndael& rj, uint32_t counter) {
    return static_cast<int32_t>(GetRjUInt(stream, rj, counter));
}

// Returns the Windows-1250 bytes, cut at the first zero byte. A length that is negative or runs past the end of
// the stream can only come from a forged file; it fails the read instead of allocating for it.
std::string GetRjString(Stream& stream, TMJFRijndael& rj, uint32_t counter) {
    const int32_t length = GetRjInt(stream, rj, counter);
    if (length < 0 || length > stream.Remaining()) {
        throw StreamError("Settings file text field runs past the end");
    }
    std::string bytes(static_cast<size_t>(length), '\0');
    rj.DecryptFromStream(stream, bytes.data(), bytes.size(), counter);
    bytes.resize(bytes.find('\0') == std::string::npos ? bytes.size() : bytes.find('\0'));
    return bytes;
}

void SetRjUInt(Stream& stream, TMJFRijndael& rj, uint32_t counter, uint32_t value) {
    uint8_t b[4];
    EncodeFixed32(b, value);
    rj.EncryptToStream(b, sizeof b, stream, counter);
}

void SetRjInt(Stream& stream, TMJFRijndael& rj, uint32_t counter, int32_t value) {
    SetRjUInt(stream, rj, counter, static_cast<uint32_t>(value));
}

void SetRjString(Stream& stream, TMJFRijndael& rj, uint32_t counter, std::string_view bytes) {
    SetRjInt(stream, rj, counter, static_cast<int32_t>(bytes.size()));
    rj.EncryptToStream(bytes.data(), bytes.size(), stream, counter);
}

// Writes the document at the stream's position; `password` is in Windows-1250.
void WriteDocument(Stream& stream, std::string_view password, const std::vector<TMJFEncIniSection>& sections) {
    const int64_t start = stream.Position();
    TMJFRijndael rj(password);
    // The fields are gathered in memory and written in one piece; the bytes are the same as field by field.
    MemoryStream body;
    uint32_t c = 0;
    SetRjUInt(body, rj, c++, 0);  // checksum placeholder, filled in below
    SetRjUInt(body, rj, c++, StringCheckSum(password));
    SetRjInt(body, rj, c++, static_cast<int32_t>(sections.size()));
    for (const TMJFEncIniSection& section : sections) {
        SetRjString(body, rj, c++, Utf8ToCp1250(section.Name));
        SetRjInt(body, rj, c++, static_cast<int32_t>(section.Pairs.size()));
        for (const TMJFEncIniData& pair : section.Pairs) {
            SetRjString(body, rj, c++, Utf8ToCp1250(pair.Key));
            SetRjString(body, rj, c++, Utf8ToCp1250(pair.Value));
        }
    }
    stream.WriteBuffer(body.Data().data(), body.Size());
    const int64_t end = stream.Position();
    // The checksum covers everything after its own field up to the end of the stream, including old bytes that
    // a shorter document left behind.
    stream.SetPosition(start + 4);
    const uint32_t checksum = StreamCheckSum(stream, false, false);
    stream.SetPosition(start);
    SetRjUInt(stream, rj, 0, checksum);
    stream.SetPosition(end);
}

// Closes a descriptor on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

[[noreturn]] void FailReplace(const std::filesystem::path& file, const char* step, int error) {
    throw StreamError("Cannot write file \"" + file.string() + "\" (" + step + "). " + std::strerror(error));
}

// A temporary name beside the target that nobody has: "." + name + "." + six random letters.
std::string TemporaryName(const std::string& name) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Without the random source the name is less varied, never less safe: the file is created with O_EXCL.
        for (size_t i = 0; i < sizeof random; ++i) {
            random[i] = static_cast<unsigned char>(::getpid() >> (i * 4));
        }
    }
    std::string text = "." + name + ".";
    for (unsigned char r : random) {
        text += kLetters[r % 36];
    }
    return text;
}

// Replaces `file` as a whole with `bytes`: written to a new file beside it (O_CREAT|O_EXCL|O_NOFOLLOW, created
// 0600), flushed, given the mode and owner of the file it replaces (0600 and ours for a new file, whatever the
// umask), and renamed over it; the folder is flushed after the rename. So a crash leaves the old file or the new
// one, never half of one, the secrets in it are never readable by others while the file is written, and a
// symbolic link at the name is replaced, never written through.
void ReplaceFile(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const std::string name = file.filename().string();
    Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) {
        FailReplace(file, "folder", errno);
    }

    mode_t mode = 0600;
    bool keepOwner = false;
    struct stat old {};
    if (::fstatat(dir.fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
        keepOwner = old.st_uid != ::geteuid() || old.st_gid != ::getegid();
    }

    std::string temporary;
    Descriptor out;
    for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
        temporary = TemporaryName(name);
        out.fd = ::openat(dir.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out.fd < 0 && errno != EEXIST) {
            FailReplace(file, "create", errno);
        }
    }
    if (out.fd < 0) {
        FailReplace(file, "create", EEXIST);
    }
    auto fail = [&](const char* step, int error) {
        ::unlinkat(dir.fd, temporary.c_str(), 0);
        FailReplace(file, step, error);
    };
    if (keepOwner && ::fchown(out.fd, old.st_uid, old.st_gid) != 0) {
        // The file cannot keep its owner and group (only root may give them away): it becomes ours, and what
        // its mode granted the group and the others is not handed to ours instead.
        mode &= 0700;
    }
    if (::fchmod(out.fd, mode) != 0) {
        fail("mode", errno);
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write", errno);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(out.fd) != 0) {
        fail("sync", errno);
    }
    const int closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0) {
        fail("close", errno);
    }
    if (::renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) != 0) {
        fail("rename", errno);
    }
    ::fsync(dir.fd);
}

}  // namespace

TMJFEncIni::TMJFEncIni() = default;

TMJFEncIni::~TMJFEncIni() {
    if (stream_ != nullptr) {
        try {
            Close();
        } catch (...) {
            // A destructor cannot report; callers who care call Close themselves.
        }
    }
}

bool TMJFEncIni::Open(const std::filesystem::path& file, std::string_view password, bool writable) {
    try {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) {
            return false;
        }
        if (stream_ != nullptr) {
            Close();
        }
        auto stream =
            std::make_unique<FileStream>(file, writable ? FileStream::Mode::ReadWrite : FileStream::Mode::Read);
        if (!OpenOn(*stream, Utf8ToCp1250(password), writable)) {
            return false;
        }
        ownedStream_ = std::move(stream);
        fileName_ = file;
        return true;
    } catch (const std::exception&) {
        Reset();
        return false;
    }
}

bool TMJFEncIni::Open(Stream& stream, std::string_view password, bool writable) {
    try {
        if (stream_ != nullptr) {
            Close();
        }
        return OpenOn(stream, Utf8ToCp1250(password), writable);
    } catch (const std::exception&) {
        Reset();
        return false;
    }
}

bool TMJFEncIni::OpenOn(Stream& stream, std::string_view passwordCp1250, bool writable) {
    writable_ = writable;
    startPosition_ = stream.Position();
    stream_ = &stream;
    try {
        TMJFRijndael rj(passwordCp1250);
        uint32_t c = 0;
        const uint32_t checksum = GetRjUInt(stream, rj, c++);
        if (checksum != StreamCheckSum(stream, false, true)) {
            Reset();
            return false;
        }
        if (GetRjUInt(stream, rj, c++) != StringCheckSum(passwordCp1250)) {
            Reset();
            return false;
        }
        // A negative count reads as no sections, as a counted loop would.
        const int32_t sectionCount = GetRjInt(stream, rj, c++);
        std::vector<TMJFEncIniSection> sections;
        for (int32_t s = 0; s < sectionCount; ++s) {
            TMJFEncIniSection section;
            section.Name = Cp1250ToUtf8(GetRjString(stream, rj, c++));
            const int32_t keyCount = GetRjInt(stream, rj, c++);
            for (int32_t k = 0; k < keyCount; ++k) {
                TMJFEncIniData pair;
                pair.Key = Cp1250ToUtf8(GetRjString(stream, rj, c++));
                pair.Value = Cp1250ToUtf8(GetRjString(stream, rj, c++));
                section.Pairs.push_back(std::move(pair));
            }
            sections.push_back(std::move(section));
        }
        sections_ = std::move(sections);
        currentPassword_ = std::string(passwordCp1250);
        modified_ = false;
        return true;
    } catch (const std::exception&) {
        Reset();
        return false;
    }
}

void TMJFEncIni::Create(const std::filesystem::path& file, std::string_view password) {
    if (stream_ != nullptr) {
        Close();
    }
    // Nothing is written to the file before Flush, which replaces it as a whole; the document waits in memory.
    auto stream = std::make_unique<MemoryStream>();
    Create(*stream, password);
    ownedStream_ = std::move(stream);
    fileName_ = file;
}

void TMJFEncIni::Create(Stream& stream, std::string_view password) {
    if (stream_ != nullptr) {
        Close();
    }
    writable_ = true;
    modified_ = true;  // a new document is written at the first Flush even when left empty
    startPosition_ = stream.Position();
    stream_ = &stream;
    currentPassword_ = Utf8ToCp1250(password);
}

const std::string& TMJFEncIni::GetSectionName(int index) const {
    if (index < 0 || index >= SectionCount()) {
        throw EMJFEncIniOutOfBounds();
    }
    return sections_[static_cast<size_t>(index)].Name;
}

int TMJFEncIni::SectionIndex(std::string_view section) const {
    const QString wanted = QString::fromUtf8(section.data(), static_cast<qsizetype>(section.size()));
    for (size_t i = 0; i < sections_.size(); ++i) {
        if (QString::compare(QString::fromStdString(sections_[i].Name), wanted, Qt::CaseInsensitive) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int TMJFEncIni::SectionKeyIndex(std::string_view section, std::string_view key) const {
    const int s = SectionIndex(section);
    if (s < 0) {
        return -1;
    }
    const auto& pairs = sections_[static_cast<size_t>(s)].Pairs;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].Key == key) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const std::string& TMJFEncIni::GetKeyValue(std::string_view section, std::string_view key) const {
    const int k = SectionKeyIndex(section, key);
    if (k < 0) {
        throw EMJFEncIniNoKey();
    }
    return sections_[static_cast<size_t>(SectionIndex(section))].Pairs[static_cast<size_t>(k)].Value;
}

int TMJFEncIni::PairCount(int section) const {
    if (section < 0 || section >= SectionCount()) {
        throw EMJFEncIniOutOfBounds();
    }
    return static_cast<int>(sections_[static_cast<size_t>(section)].Pairs.size());
}

const TMJFEncIniData& TMJFEncIni::GetPair(int section, int pair) const {
    if (pair < 0 || pair >= PairCount(section)) {
        throw EMJFEncIniOutOfBounds();
    }
    return sections_[static_cast<size_t>(section)].Pairs[static_cast<size_t>(pair)];
}

const TMJFEncIniData& TMJFEncIni::GetPair(std::string_view section, int pair) const {
    const int s = SectionIndex(section);
    if (s < 0) {
        throw EMJFEncIniNoSection();
    }
    return GetPair(s, pair);
}

int TMJFEncIni::AddSection(std::string name) {
    sections_.push_back(TMJFEncIniSection{std::move(name), {}});
    modified_ = true;
    return SectionCount() - 1;
}

void TMJFEncIni::AddPair(int section, std::string key, std::string value) {
    if (section < 0 || section >= SectionCount()) {
        throw EMJFEncIniOutOfBounds();
    }
    sections_[static_cast<size_t>(section)].Pairs.push_back(TMJFEncIniData{std::move(key), std::move(value)});
    modified_ = true;
}

void TMJFEncIni::Write(Stream& stream, std::string_view password) {
    if (!writable_) {
        return;
    }
    WriteDocument(stream, Utf8ToCp1250(password), sections_);
}

void TMJFEncIni::Flush() {
    // Writing back an unchanged document would only risk it: another program may have changed the file since we
    // read it, and a crash halfway through a needless rewrite would damage it.
    if (stream_ == nullptr || !writable_ || !modified_) {
        return;
    }
    if (!fileName_.empty()) {
        // A file the object opened or created itself: replaced as a whole, keeping its mode (0600 when new).
        MemoryStream document;
        WriteDocument(document, currentPassword_, sections_);
        ReplaceFile(fileName_, document.Data());
        modified_ = false;
        return;
    }
    stream_->SetPosition(startPosition_);
    WriteDocument(*stream_, currentPassword_, sections_);
    modified_ = false;
}

void TMJFEncIni::Close() {
    try {
        Flush();
    } catch (...) {
        Reset();
        throw;
    }
    Reset();
}

void TMJFEncIni::Reset() {
    stream_ = nullptr;
    ownedStream_.reset();
    fileName_.clear();
    currentPassword_.clear();
    sections_.clear();
    startPosition_ = 0;
    writable_ = false;
    modified_ = false;
}

}  // namespace revanto
