#pragma once
// TMJFEncIni: the encrypted settings file (the database list dbconfig.dat is one). An INI-like document, named
// sections each holding an ordered list of key/value pairs, stored as binary fields each encrypted on its own with
// TMJFRijndael under a field counter, and guarded by a CRC-32 of the whole file.
//
// Layout (32-bit little-endian integers; counter c starts at 0 and grows by one per field):
//   checksum (c0): CRC-32 of every byte from offset 4 to the end of the stream
//   password check (c1): CRC-32 of the password's bytes
//   section count S (c2), then per section: name (text), key count K (integer), K times key (text), value (text)
// A text field is its length and then its bytes, both encrypted from the start of the keystream of the field's
// one counter. Texts are stored in Windows-1250 without terminator.
//
// Texts and passwords given to and returned by this class are UTF-8; they are converted to Windows-1250 here,
// once, on their way to and from the file.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace revanto {

class Stream;

// Raised by the operations that address a pair by section name and pair index when the section is missing.
class EMJFEncIniNoSection : public std::runtime_error {
public:
    EMJFEncIniNoSection() : std::runtime_error("Section Not Found In File") {}
};

// Raised by GetKeyValue when the section or the key is missing.
class EMJFEncIniNoKey : public std::runtime_error {
public:
    EMJFEncIniNoKey() : std::runtime_error("Key Not Found In Section") {}
};

// Raised by the index-based operations for an index outside the list.
class EMJFEncIniOutOfBounds : public std::runtime_error {
public:
    EMJFEncIniOutOfBounds() : std::runtime_error("Out Of Bounds Exception") {}
};

struct TMJFEncIniData {
    std::string Key;
    std::string Value;
};

struct TMJFEncIniSection {
    std::string Name;
    std::vector<TMJFEncIniData> Pairs;
};

class TMJFEncIni {
public:
    TMJFEncIni();
    // Writes a changed, writable document back and closes; errors are swallowed here (call Close to see them).
    ~TMJFEncIni();
    TMJFEncIni(const TMJFEncIni&) = delete;
    TMJFEncIni& operator=(const TMJFEncIni&) = delete;

    // Opens an existing file for reading, or for reading and writing when `writable`, sharing it with other
    // programs. Closes what was open first. False for every failure (missing file, read error, damaged file,
    // other password); never throws.
    bool Open(const std::filesystem::path& file, std::string_view password, bool writable);
    // The same on a caller's stream from its current position; the stream must outlive the object or Close.
    bool Open(Stream& stream, std::string_view password, bool writable);

    // Starts a new, empty, writable document for `file`, written there at Flush or Close (which replace a file of
    // that name). Nothing touches the file before then.
    void Create(const std::filesystem::path& file, std::string_view password);
    // The same at the position of a caller's stream.
    void Create(Stream& stream, std::string_view password);

    bool IsOpen() const { return stream_ != nullptr; }
    bool Writable() const { return writable_; }
    // True when the document was edited since it was read or last written back.
    bool Modified() const { return modified_; }

    int SectionCount() const { return static_cast<int>(sections_.size()); }
    const std::vector<TMJFEncIniSection>& Sections() const { return sections_; }
    // Throws EMJFEncIniOutOfBounds unless 0 <= index < SectionCount().
    const std::string& GetSectionName(int index) const;
    // Index of the first section whose name equals `section` without regard to letter case (Polish letters
    // included), or -1.
    int SectionIndex(std::string_view section) const;
    // -1 when the section is missing; otherwise the index of the first pair whose key equals `key` exactly
    // (letter case counts), or -1.
    int SectionKeyIndex(std::string_view section, std::string_view key) const;
    // The value of that pair; throws EMJFEncIniNoKey when SectionKeyIndex gives -1.
    const std::string& GetKeyValue(std::string_view section, std::string_view key) const;
    // Number of pairs of a section; throws EMJFEncIniOutOfBounds for a bad section index.
    int PairCount(int section) const;
    // A pair by indices; throws EMJFEncIniOutOfBounds for a bad index.
    const TMJFEncIniData& GetPair(int section, int pair) const;
    // A pair by section name and index; throws EMJFEncIniNoSection when the section is missing and
    // EMJFEncIniOutOfBounds for a bad pair index.
    const TMJFEncIniData& GetPair(std::string_view section, int pair) const;

    // Editing, for tools that make new files. Each marks the document changed. AddSection returns the new index;
    // AddPair throws EMJFEncIniOutOfBounds for a bad section index.
    int AddSection(std::string name);
    void AddPair(int section, std::string key, std::string value);

    // Writes the document at the stream's position under `password`; the stream is not truncated and the
    // checksum covers whatever lies after the document. Does nothing unless the object is writable.
    // Throws StreamError when the stream fails.
    void Write(Stream& stream, std::string_view password);
    // Writes the document back when it is writable and has changed since it was read, so an unchanged file is
    // never rewritten. On a caller's stream it is written at the document's start. A file that the object opened
    // or created itself (it holds passwords) is replaced as a whole instead: the document goes to a new file
    // beside it (O_EXCL, O_NOFOLLOW), which gets the mode, owner and group of the file it replaces (0600 and this
    // user's when there was none, whatever the umask), is flushed to the disk and renamed over the name; a
    // symbolic link at the name is replaced, never written through. Throws StreamError when writing fails (the
    // file is then as it was).
    void Flush();
    // Flush, then forgets the document and releases the stream (closing the file when the object opened it).
    // The object is closed afterwards even when Flush throws.
    void Close();

private:
    bool OpenOn(Stream& stream, std::string_view passwordCp1250, bool writable);
    void Reset();

    bool writable_ = false;
    bool modified_ = false;
    std::filesystem::path fileName_;
    std::string currentPassword_;  // Windows-1250 bytes
    std::vector<TMJFEncIniSection> sections_;
    std::unique_ptr<Stream> ownedStream_;  // set when the object opened the file itself
    Stream* stream_ = nullptr;
    int64_t startPosition_ = 0;
};

}  // namespace revanto
