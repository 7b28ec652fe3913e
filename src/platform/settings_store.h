#pragma once
// The machine's and the user's settings, kept as the registry keeps them: keys under two roots, each key with ordered
// subkeys and typed values. On Linux each root is a file in the registry export format
// ("Windows Registry Editor Version 5.00"); a Windows registry implementation can stand behind the same interface.
//
// Names: key paths are separated by backslashes and may start with one ("\SOFTWARE\Belmora\Korvena" and
// "SOFTWARE\Belmora\Korvena" name the same key); empty pieces are ignored. Key paths and value names are compared
// without regard to letter case, as the registry compares them (ASCII, Latin-1 and Latin Extended-A letters, which
// include the Polish ones, Greek and Cyrillic). The empty value name is the key's default value ("@" in the file).
// All texts are UTF-8.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace revanto {

enum class SettingsRoot { LocalMachine, CurrentUser };

// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
std::string_view SettingsRootName(SettingsRoot root);

// A registry read error: a value that is absent where one was required or is of another type than asked for,
// a settings file that cannot be read or parsed (the message then names the file and the line).
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Read access to the settings. Reads never change anything, so one store may be read from several threads at once.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    // True when the key exists. The root itself (an empty path) always exists.
    virtual bool KeyExists(SettingsRoot root, std::string_view key) const = 0;
    // Names of the key's direct subkeys as they are spelled, in the order the store lists them (file order);
    // empty when the key does not exist.
    virtual std::vector<std::string> SubkeyNames(SettingsRoot root, std::string_view key) const = 0;
    // True when the key exists and holds a value of that name, of any type.
    virtual bool ValueExists(SettingsRoot root, std::string_view key, std::string_view name) const = 0;
    // The text of a string (REG_SZ) or expandable string (REG_EXPAND_SZ, returned unexpanded) value.
    // Throws SettingsError when the value is absent or of another type.
    virtual std::string ReadString(SettingsRoot root, std::string_view key, std::string_view name) const = 0;
    // A DWORD (REG_DWORD) value. Throws SettingsError when the value is absent or of another type.
    virtual uint32_t ReadDword(SettingsRoot root, std::string_view key, std::string_view name) const = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Typed values and one root's keys in memory: what a settings file holds, read or about to be written.

enum class SettingsValueType {
    String,        // REG_SZ
    ExpandString,  // REG_EXPAND_SZ
    Dword,         // REG_DWORD
    Other,         // any other registry type (binary, multi-string, QWORD...), kept as raw bytes
};

struct SettingsValue {
    SettingsValueType type = SettingsValueType::String;
    std::string text;            // String, ExpandString
    uint32_t dword = 0;          // Dword
    uint32_t registryType = 1;   // the registry's type number (1 REG_SZ, 2 REG_EXPAND_SZ, 3 REG_BINARY, 4 REG_DWORD...)
    std::vector<uint8_t> bytes;  // Other: the data as the registry stores it

    static SettingsValue String(std::string text);
    static SettingsValue ExpandString(std::string text);
    static SettingsValue Dword(uint32_t value);
    // Raw data of any registry type; type 3 is REG_BINARY. Types 1, 2 and 4 are better built with the functions above.
    static SettingsValue Raw(uint32_t registryType, std::vector<uint8_t> bytes);

    bool operator==(const SettingsValue&) const = default;
};

// The keys and values of one root. Keys keep the spelling of their first mention and the order in which they were
// created; values keep the order in which they were first set.
class SettingsHive {
public:
    SettingsHive();
    ~SettingsHive();
    SettingsHive(SettingsHive&&) noexcept;
    SettingsHive& operator=(SettingsHive&&) noexcept;
    SettingsHive(const SettingsHive&) = delete;
    SettingsHive& operator=(const SettingsHive&) = delete;

    bool KeyExists(std::string_view key) const;
    // Empty when the key does not exist.
    std::vector<std::string> SubkeyNames(std::string_view key) const;
    std::vector<std::string> ValueNames(std::string_view key) const;
    // The value, or nullptr when the key or the value does not exist. Valid until the hive is changed.
    const SettingsValue* FindValue(std::string_view key, std::string_view name) const;

    // Creates the key with every missing parent; an existing key is left as it is.
    void CreateKey(std::string_view key);
    // Sets a value, creating the key and its parents; a value of the same name (in any letter case) is replaced.
    void SetValue(std::string_view key, std::string_view name, SettingsValue value);
    void SetString(std::string_view key, std::string_view name, std::string text);
    void SetExpandString(std::string_view key, std::string_view name, std::string text);
    void SetDword(std::string_view key, std::string_view name, uint32_t value);
    // Remove a key with its whole subtree, or one value; false when there was nothing to remove.
    // The root itself cannot be removed (false).
    bool DeleteKey(std::string_view key);
    bool DeleteValue(std::string_view key, std::string_view name);

private:
    struct Key;
    Key* FindKey(std::string_view key) const;
    Key& MakeKey(std::string_view key);

    std::unique_ptr<Key> root_;

    friend std::string FormatSettingsFile(const SettingsHive& hive, SettingsRoot root);
};

// ---------------------------------------------------------------------------------------------------------------
// The settings file: the registry export format.
//
// Read: the first line is "Windows Registry Editor Version 5.00"; the text is UTF-8 (a byte order mark is skipped) or
// UTF-16LE with its byte order mark, as regedit writes it; lines end in LF or CR LF. Then, with leading blanks
// ignored on every line: blank lines, comment lines starting with ";", key sections "[ROOT\path]", and value lines
//   "name"="text"          string; inside the quotes \\ stands for \ and \" for " (any other escape is an error)
//   "name"=hex(2):41,00,00,00
//                          expandable string as UTF-16LE bytes; hex(1) the same for a string
//   "name"=dword:0000000a  DWORD, 1 to 8 hexadecimal digits; hex(4) with exactly four bytes is a DWORD too
//   "name"=hex:01,02       binary; hex(n) any other registry type n (hexadecimal), kept as raw bytes
//   @=...                  the key's default value
// Strings end at their first NUL, as the registry hands them out.
// A hex list whose line ends in a backslash continues on the next line (leading blanks skipped).
// A section makes its key and all its parents exist; its values follow it. A section must name the root the file
// stands for (a HKEY_CURRENT_USER section in the machine's file is an error, so the user's file cannot pose as the
// machine's). Deletions are honoured as regedit applies them: "[-ROOT\path]" removes the key and its subtree (the
// value lines after it, up to the next section, are skipped) and "name"=- removes a value. A file that is empty or
// holds only blanks is an empty root. Key paths deeper than 512 levels (the registry's limit) are an error.

// Parses a settings file's bytes for the given root. Throws SettingsError "<fileName>:<line>: <what is wrong>" on a
// syntax error.
SettingsHive ParseSettingsFile(std::span<const uint8_t> bytes, SettingsRoot root, std::string_view fileName);

// Reads and parses a file. A missing file (or an empty path) gives an empty root; a file that exists but cannot be
// read, or does not parse, throws SettingsError.
SettingsHive LoadSettingsFile(const std::filesystem::path& path, SettingsRoot root);

// The file text for a hive: the header line, then one section per key (every key, parents before children, in
// creation order; the root's own section only when it holds values), each with its values. UTF-8 without a byte
// order mark, LF line ends. Strings holding a line break or NUL are written as hex(1) so that they read back intact.
std::string FormatSettingsFile(const SettingsHive& hive, SettingsRoot root);

// Writes FormatSettingsFile's text to the file, creating its folder. Throws SettingsError when it cannot.
void WriteSettingsFile(const std::filesystem::path& path, const SettingsHive& hive, SettingsRoot root);

// ---------------------------------------------------------------------------------------------------------------
// The store over two hives, read from two files.

class FileSettingsStore : public SettingsStore {
public:
    FileSettingsStore(SettingsHive localMachine, SettingsHive currentUser);
    // Loads both files (LoadSettingsFile); throws SettingsError when one exists and cannot be read or parsed.
    FileSettingsStore(const std::filesystem::path& localMachineFile, const std::filesystem::path& currentUserFile);

    bool KeyExists(SettingsRoot root, std::string_view key) const override;
    std::vector<std::string> SubkeyNames(SettingsRoot root, std::string_view key) const override;
    bool ValueExists(SettingsRoot root, std::string_view key, std::string_view name) const override;
    std::string ReadString(SettingsRoot root, std::string_view key, std::string_view name) const override;
    uint32_t ReadDword(SettingsRoot root, std::string_view key, std::string_view name) const override;

    const SettingsHive& Hive(SettingsRoot root) const;
    // The file a root was read from; empty when the store was built from hives.
    const std::filesystem::path& FilePath(SettingsRoot root) const;

private:
    SettingsHive localMachine_;
    SettingsHive currentUser_;
    std::filesystem::path localMachineFile_;
    std::filesystem::path currentUserFile_;
};

// Looks up one environment variable; std::nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
EnvironmentLookup ProcessEnvironment();

struct SettingsFilePaths {
    std::filesystem::path localMachine;
    std::filesystem::path currentUser;  // empty when neither XDG_CONFIG_HOME nor HOME gives a folder
};

// KVUPDATE_HKLM, default "/etc/korvena/hklm.reg"; KVUPDATE_HKCU, default "$XDG_CONFIG_HOME/korvena/hkcu.reg" with
// "$HOME/.config" when XDG_CONFIG_HOME is unset, empty or not absolute. A variable set to the empty text counts as
// unset.
SettingsFilePaths ResolveSettingsFilePaths(const EnvironmentLookup& environment);

// A FileSettingsStore over the files that the environment names. Throws SettingsError as the constructor does.
std::unique_ptr<SettingsStore> OpenSettingsStore(const EnvironmentLookup& environment);
// The same with the process environment.
std::unique_ptr<SettingsStore> OpenSettingsStore();

// ---------------------------------------------------------------------------------------------------------------
// Settings of the updater's implementation (service address, secrets, ...): string values under HKEY_LOCAL_MACHINE.

inline constexpr std::string_view kImplementationSettingsKey = "\\SOFTWARE\\Belmora\\Korvena\\KvUpdate";

// The setting's text when the value exists, even when it is empty (an empty password is a valid password);
// `defaultValue` when the key or the value is absent. Throws SettingsError when the value is not a string.
std::string ReadImplementationSetting(const SettingsStore& store, std::string_view name, std::string_view defaultValue);

}  // namespace revanto
