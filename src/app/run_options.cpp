/*
 * Builds the run options of one start from its parameters: the command-line parameters and the
 * restart argument string taken from the environment are joined by StartParameters and then read
 * by ParseRunOptions. TakeRestartArguments must run first, before other threads exist, because it
 * edits the environment.
 */
#include "app/run_options.h"

#include "catalogue/catalogue.h"

#include <cstdlib>

namespace revanto {

TCommandLine ParseRunOptions(const std::vector<std::string>& parameters) {
    static constexpr std::string_view kFolderPrefix = "folder=";
    TCommandLine result;
    TRunOptions& o = result.Options;
    // Parameters are applied in order, so for a flag set in two places the later parameter
    // decides; a later "folder=" replaces an earlier one.
    for (const std::string& p : parameters) {
        if (p == "silent=true") {
            result.StartHidden = true;
        } else if (p.starts_with(kFolderPrefix)) {
            o.Folder = p.substr(kFolderPrefix.size());
        } else if (p == "force=true") {
            o.Force = true;
        } else if (p == "internet=off") {
            o.InternetOff = true;
        } else if (p == "dbupdate=false") {
            o.DbUpdate = false;
        } else if (p == "waitapp=true") {
            // "waitapp=true" also sets three other options and hides the window; a later "folder="
            // can still change Folder, but nothing sets the other flags back.
            o.WaitApp = true;
            o.Force = true;
            o.InternetOff = true;
            o.DbUpdate = false;
            result.StartHidden = true;
        }
    }
    return result;
}

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
    std::vector<std::string> result;
    std::string current;
    bool quoted = false;
    for (char c : commandLine) {
        // A quote only toggles grouping and is never copied, so an unmatched quote makes the rest
        // of the text one group.
        if (c == '"') {
            quoted = !quoted;
        } else if (static_cast<unsigned char>(c) <= ' ' && !quoted) {
            if (!current.empty()) {
                result.push_back(std::move(current));
                current.clear();
            }
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        result.push_back(std::move(current));
    }
    return result;
}

std::optional<std::string> TakeRestartArguments() {
    const char* value = std::getenv(kRestartArgumentsVariable);
    if (value == nullptr) {
        return std::nullopt;
    }
    // The value is copied before unsetenv, since the pointer getenv returned need not stay valid
    // afterwards.
    std::string arguments = value;
    ::unsetenv(kRestartArgumentsVariable);
    return arguments;
}

std::vector<std::string> StartParameters(const std::vector<std::string>& commandLine,
                                         const std::optional<std::string>& restartArguments) {
    std::vector<std::string> parameters = commandLine;
    // Restart parameters come after the command-line ones, so in ParseRunOptions they win where
    // both set the same option.
    if (restartArguments) {
        for (std::string& p : SplitCommandLine(*restartArguments)) {
            parameters.push_back(std::move(p));
        }
    }
    return parameters;
}

CatalogueOptions CatalogueOptionsOf(const TRunOptions& options) {
    return CatalogueOptions{.InternetOff = options.InternetOff, .Force = options.Force, .Folder = options.Folder};
}

}  // namespace revanto
