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
#include <string>
#include <string_view>
#include <vector>

#include "platform/reg_file.h"
#include "platform/settings_hive.h"

namespace revanto {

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
// The store over two hives, read from two files.

// What becomes of a settings file that exists but cannot be read or parsed.
enum class UnreadableSettings {
    Throw,         // the store is not made: its constructor throws the file's SettingsError
    FailEachRead,  // the store is made, and every read of that root (KeyExists and SubkeyNames too) throws the
                   // file's SettingsError, so that the first stage that needs the root reports it; the other root
                   // reads as usual. A broken file never reads as an empty root.
};

class FileSettingsStore : public SettingsStore {
public:
    FileSettingsStore(SettingsHive localMachine, SettingsHive currentUser);
    // Loads both files (LoadSettingsFile). A file that exists and cannot be read or parsed is handled as
    // `unreadable` says.
    FileSettingsStore(const std::filesystem::path& localMachineFile, const std::filesystem::path& currentUserFile,
                      UnreadableSettings unreadable = UnreadableSettings::Throw);

    bool KeyExists(SettingsRoot root, std::string_view key) const override;
    std::vector<std::string> SubkeyNames(SettingsRoot root, std::string_view key) const override;
    bool ValueExists(SettingsRoot root, std::string_view key, std::string_view name) const override;
    std::string ReadString(SettingsRoot root, std::string_view key, std::string_view name) const override;
    uint32_t ReadDword(SettingsRoot root, std::string_view key, std::string_view name) const override;

    // The root's hive. Throws SettingsError when its file could not be read (UnreadableSettings::FailEachRead).
    const SettingsHive& Hive(SettingsRoot root) const;
    // The file a root was read from; empty when the store was built from hives.
    const std::filesystem::path& FilePath(SettingsRoot root) const;

private:
    SettingsHive localMachine_;
    SettingsHive currentUser_;
    std::filesystem::path localMachineFile_;
    std::filesystem::path currentUserFile_;
    // Why a root's file could not be read ("<file>:<line>: <what is wrong>"); empty when it was.
    std::string localMachineProblem_;
    std::string currentUserProblem_;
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

// A FileSettingsStore over the files that the environment names, an unreadable file handled as `unreadable` says.
// Throws SettingsError as the constructor does. An updater run opens its store with FailEachRead: a broken file is
// then an error of the run's first stage, reported and logged there, instead of the process ending before it has
// a log or a screen.
std::unique_ptr<SettingsStore> OpenSettingsStore(const EnvironmentLookup& environment,
                                                 UnreadableSettings unreadable = UnreadableSettings::Throw);
// The same with the process environment.
std::unique_ptr<SettingsStore> OpenSettingsStore(UnreadableSettings unreadable = UnreadableSettings::Throw);

// ---------------------------------------------------------------------------------------------------------------
// Settings of the updater's implementation (service address, secrets, ...): string values under HKEY_LOCAL_MACHINE.

inline constexpr std::string_view kImplementationSettingsKey = "\\SOFTWARE\\Belmora\\Korvena\\KvUpdate";

// The setting's text when the value exists, even when it is empty (an empty password is a valid password);
// `defaultValue` when the key or the value is absent. Throws SettingsError when the value is not a string.
std::string ReadImplementationSetting(const SettingsStore& store, std::string_view name, std::string_view defaultValue);

}  // namespace revanto
