/*
 * Serves the SettingsStore reads from two in-memory hives, one per root, usually loaded from files
 * whose paths come from environment variables. The path constructor loads each file through
 * LoadRoot. With FailEachRead, a load failure is kept as text, and Hive throws it again as a new
 * SettingsError on every read of that root, while the other root reads normally. ReadString and
 * ReadDword check presence and type and build messages that name the full key path.
 * ReadImplementationSetting puts a default in front of a string read.
 */
#include "platform/settings_store.h"

#include <cstdlib>
#include <utility>

namespace revanto {

namespace {

std::string JoinKeyPath(SettingsRoot root, std::string_view key) {
    // The key is re-joined from its pieces so messages show one normalized form: key \SOFTWARE\\X
    // under the machine root gives HKEY_LOCAL_MACHINE\SOFTWARE\X, and an empty key gives just the
    // root name.
    std::string out(SettingsRootName(root));
    for (std::string_view piece : SplitKeyPath(key)) {
        out += '\\';
        out += piece;
    }
    return out;
}

std::string DescribeValue(SettingsRoot root, std::string_view key, std::string_view name) {
    // The empty name is the key's default value, so it is described as "default value" rather than
    // as an empty quoted name.
    std::string out = name.empty() ? std::string("default value") : "value \"" + std::string(name) + "\"";
    return out + " of " + JoinKeyPath(root, key);
}

std::string DescribeType(const SettingsValue& value) {
    switch (value.type) {
        case SettingsValueType::String:
            return "a string";
        case SettingsValueType::ExpandString:
            return "an expandable string";
        case SettingsValueType::Dword:
            return "a DWORD";
        case SettingsValueType::Other:
            break;
    }
    // Other, and any value outside the enum, falls through to the type number, for example "of
    // registry type 3".
    return "of registry type " + std::to_string(value.registryType);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The store over two files

FileSettingsStore::FileSettingsStore(SettingsHive localMachine, SettingsHive currentUser)
    : localMachine_(std::move(localMachine)), currentUser_(std::move(currentUser)) {}

namespace {

// Loads a root's file; an unreadable one throws, or leaves its reason in `problem` (and an empty hive nobody reads).
SettingsHive LoadRoot(const std::filesystem::path& file, SettingsRoot root, UnreadableSettings unreadable,
                      std::string& problem) {
    try {
        // Only SettingsError is caught here; other exception types pass through whatever
        // `unreadable` says.
        return LoadSettingsFile(file, root);
    } catch (const SettingsError& e) {
        if (unreadable == UnreadableSettings::Throw) {
            throw;
        }
        // Only the message is kept. Hive later throws a fresh SettingsError with this same text.
        problem = e.what();
        return SettingsHive();
    }
}

}  // namespace

FileSettingsStore::FileSettingsStore(const std::filesystem::path& localMachineFile,
                                     const std::filesystem::path& currentUserFile, UnreadableSettings unreadable)
    : localMachineFile_(localMachineFile), currentUserFile_(currentUserFile) {
    // The machine file is loaded first, so with Throw a broken machine file stops construction
    // before the user file is read.
    localMachine_ = LoadRoot(localMachineFile, SettingsRoot::LocalMachine, unreadable, localMachineProblem_);
    currentUser_ = LoadRoot(currentUserFile, SettingsRoot::CurrentUser, unreadable, currentUserProblem_);
}

const SettingsHive& FileSettingsStore::Hive(SettingsRoot root) const {
    const bool machine = root == SettingsRoot::LocalMachine;
    const std::string& problem = machine ? localMachineProblem_ : currentUserProblem_;
    // A non-empty problem marks the root as unreadable; every read method goes through here, so
    // each one reports the file's error.
    if (!problem.empty()) {
        throw SettingsError(problem);
    }
    return machine ? localMachine_ : currentUser_;
}

const std::filesystem::path& FileSettingsStore::FilePath(SettingsRoot root) const {
    return root == SettingsRoot::LocalMachine ? localMachineFile_ : currentUserFile_;
}

bool FileSettingsStore::KeyExists(SettingsRoot root, std::string_view key) const {
    return Hive(root).KeyExists(key);
}

std::vector<std::string> FileSettingsStore::SubkeyNames(SettingsRoot root, std::string_view key) const {
    return Hive(root).SubkeyNames(key);
}

bool FileSettingsStore::ValueExists(SettingsRoot root, std::string_view key, std::string_view name) const {
    return Hive(root).FindValue(key, name) != nullptr;
}

std::string FileSettingsStore::ReadString(SettingsRoot root, std::string_view key, std::string_view name) const {
    const SettingsValue* value = Hive(root).FindValue(key, name);
    if (value == nullptr) {
        throw SettingsError("There is no " + DescribeValue(root, key, name));
    }
    // An expandable string is accepted too and returned unexpanded.
    if (value->type != SettingsValueType::String && value->type != SettingsValueType::ExpandString) {
        throw SettingsError("The " + DescribeValue(root, key, name) + " is " + DescribeType(*value) + ", not a string");
    }
    return value->text;
}

uint32_t FileSettingsStore::ReadDword(SettingsRoot root, std::string_view key, std::string_view name) const {
    const SettingsValue* value = Hive(root).FindValue(key, name);
    if (value == nullptr) {
        throw SettingsError("There is no " + DescribeValue(root, key, name));
    }
    // Only type Dword passes; a value of type Other is rejected even when its registryType is 4.
    if (value->type != SettingsValueType::Dword) {
        throw SettingsError("The " + DescribeValue(root, key, name) + " is " + DescribeType(*value) + ", not a DWORD");
    }
    return value->dword;
}

// ---------------------------------------------------------------------------------------------------------------
// Where the files are

EnvironmentLookup ProcessEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a NUL-terminated name, hence the copy into std::string; the result is
        // copied into the optional before returning.
        const char* value = std::getenv(std::string(name).c_str());
        return value == nullptr ? std::nullopt : std::optional<std::string>(value);
    };
}

SettingsFilePaths ResolveSettingsFilePaths(const EnvironmentLookup& environment) {
    // An unset variable and one set to the empty text both become empty here, so both fall back to
    // the defaults below.
    auto variable = [&](std::string_view name) -> std::string {
        std::optional<std::string> value = environment(name);
        return value ? *value : std::string();
    };
    SettingsFilePaths paths;
    std::string hklm = variable("KVUPDATE_HKLM");
    paths.localMachine = hklm.empty() ? std::filesystem::path("/etc/korvena/hklm.reg") : std::filesystem::path(hklm);

    std::string hkcu = variable("KVUPDATE_HKCU");
    // An explicit KVUPDATE_HKCU wins; XDG_CONFIG_HOME and HOME are then not consulted.
    if (!hkcu.empty()) {
        paths.currentUser = hkcu;
        return paths;
    }
    // A relative XDG_CONFIG_HOME is invalid and is to be ignored.
    std::filesystem::path configHome = variable("XDG_CONFIG_HOME");
    // For example, XDG_CONFIG_HOME=cfg is relative and ignored, and with HOME=/home/u the file
    // becomes /home/u/.config/korvena/hkcu.reg.
    if (configHome.empty() || !configHome.is_absolute()) {
        std::string home = variable("HOME");
        configHome = home.empty() ? std::filesystem::path() : std::filesystem::path(home) / ".config";
    }
    // With neither variable usable, currentUser stays empty, which the loader treats as an empty
    // root.
    if (!configHome.empty()) {
        paths.currentUser = configHome / "korvena" / "hkcu.reg";
    }
    return paths;
}

std::unique_ptr<SettingsStore> OpenSettingsStore(const EnvironmentLookup& environment,
                                                 UnreadableSettings unreadable) {
    SettingsFilePaths paths = ResolveSettingsFilePaths(environment);
    return std::make_unique<FileSettingsStore>(paths.localMachine, paths.currentUser, unreadable);
}

std::unique_ptr<SettingsStore> OpenSettingsStore(UnreadableSettings unreadable) {
    return OpenSettingsStore(ProcessEnvironment(), unreadable);
}

std::string ReadImplementationSetting(const SettingsStore& store, std::string_view name,
                                      std::string_view defaultValue) {
    // ValueExists throws for a broken machine file under FailEachRead, so the default never hides
    // it. A missing key or value gives the default, and an existing value that is not a string
    // throws from ReadString.
    if (!store.ValueExists(SettingsRoot::LocalMachine, kImplementationSettingsKey, name)) {
        return std::string(defaultValue);
    }
    return store.ReadString(SettingsRoot::LocalMachine, kImplementationSettingsKey, name);
}

}  // namespace revanto
