// kvtool settings dump FILE / settings create FILE: an encrypted settings file (such as the database list) shown
// as INI text, and made from INI text.

#include <cstdlib>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "env/default_secrets.h"
#include "env/enc_ini.h"
#include "platform/settings_store.h"
#include "tools/kvtool.h"

namespace revanto::kvtool {

namespace {

constexpr const char* kUsage = "usage: kvtool settings dump FILE | kvtool settings create FILE";

// KV_SETTINGS_PASSWORD when it is set, even to nothing; otherwise the database list's password: the setting
// DatabaseListPassword of this machine, or its default.
std::string SettingsPassword() {
    const char* fromEnvironment = std::getenv("KV_SETTINGS_PASSWORD");
    if (fromEnvironment != nullptr) {
        return fromEnvironment;
    }
    return ReadImplementationSetting(*OpenSettingsStore(), "DatabaseListPassword", kDefaultDatabaseListPassword);
}

int Dump(const std::string& file, Io& io) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        throw std::runtime_error("no such file: " + file);
    }
    TMJFEncIni ini;
    if (!ini.Open(file, SettingsPassword(), false)) {
        throw std::runtime_error("cannot read " + file + ": wrong password or damaged file");
    }
    for (const TMJFEncIniSection& section : ini.Sections()) {
        io.out << "[" << section.Name << "]\n";
        for (const TMJFEncIniData& pair : section.Pairs) {
            io.out << pair.Key << "=" << pair.Value << "\n";
        }
    }
    return 0;
}

// Reads "[name]" and "key=value" lines (the key ends at the first "="); blank lines are skipped. The whole input
// is checked before the file is touched.
std::vector<TMJFEncIniSection> ParseIni(std::istream& in) {
    std::vector<TMJFEncIniSection> sections;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            sections.push_back(TMJFEncIniSection{line.substr(1, line.size() - 2), {}});
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            throw std::runtime_error("line " + std::to_string(number) + ": expected [section] or key=value");
        }
        if (sections.empty()) {
            throw std::runtime_error("line " + std::to_string(number) + ": key=value before the first [section]");
        }
        sections.back().Pairs.push_back(TMJFEncIniData{line.substr(0, equals), line.substr(equals + 1)});
    }
    return sections;
}

int Create(const std::string& file, Io& io) {
    const std::vector<TMJFEncIniSection> sections = ParseIni(io.in);
    TMJFEncIni ini;
    ini.Create(file, SettingsPassword());
    for (const TMJFEncIniSection& section : sections) {
        const int index = ini.AddSection(section.Name);
        for (const TMJFEncIniData& pair : section.Pairs) {
            ini.AddPair(index, pair.Key, pair.Value);
        }
    }
    ini.Close();
    return 0;
}

}  // namespace

int SettingsCommand(const Args& args, Io& io) {
    if (args.size() != 2) {
        throw UsageError(kUsage);
    }
    if (args[0] == "dump") {
        return Dump(args[1], io);
    }
    if (args[0] == "create") {
        return Create(args[1], io);
    }
    throw UsageError(kUsage);
}

}  // namespace revanto::kvtool
