#pragma once
// One root of the settings in memory, kept as the registry keeps it: keys with ordered subkeys and typed values;
// what a settings file holds, read or about to be written.
//
// Names: key paths are separated by backslashes and may start with one ("\SOFTWARE\Belmora\Korvena" and
// "SOFTWARE\Belmora\Korvena" name the same key); empty pieces are ignored. Key paths and value names are compared
// without regard to letter case, as the registry compares them (ASCII, Latin-1 and Latin Extended-A letters, which
// include the Polish ones, Greek and Cyrillic). The empty value name is the key's default value ("@" in the file).
// All texts are UTF-8.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

// The non-empty pieces of a key path, in order.
std::vector<std::string_view> SplitKeyPath(std::string_view path);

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

    // Visits every key, parents before children and children in creation order, with its path below the root (empty
    // for the root itself, "A\\B" below it, as spelled) and its values in order.
    using KeyVisitor =
        std::function<void(const std::string& path, const std::vector<std::pair<std::string, SettingsValue>>& values)>;
    void VisitKeys(const KeyVisitor& visit) const;

private:
    struct Key;
    Key* FindKey(std::string_view key) const;
    Key& MakeKey(std::string_view key);

    std::unique_ptr<Key> root_;
};

}  // namespace revanto
