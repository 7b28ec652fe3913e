// kvtool update: one updater run on the console (see app/console_run.h for what the console user does).

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "app/console_run.h"
#include "platform/settings_store.h"
#include "platform/single_instance.h"
#include "platform/wait_app_link.h"
#include "tools/kvtool.h"

namespace revanto::kvtool {

namespace {

std::filesystem::path OwnExecutable() {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self;
}

}  // namespace

int UpdateCommand(const Args& args, Io& io) {
    ConsoleUpdateRun run;
    for (const std::string& arg : args) {
        if (arg == "--yes") {
            run.Yes = true;
        } else {
            run.Parameters.push_back(arg);
        }
    }
    const std::filesystem::path self = OwnExecutable();
    // The log lies beside the executable, as the updater's does, unless KVUPDATE_LOG_DIR names another folder.
    const char* logDir = std::getenv("KVUPDATE_LOG_DIR");
    run.LogDir = logDir != nullptr && *logDir != '\0' ? std::filesystem::path(logDir) : self.parent_path();
    run.UpdaterPath = self;
    run.RuntimeDir = UserRuntimeDir();
    run.WaitAppProgram = self.parent_path() / kWaitAppProgramName;
    // A settings file that cannot be read is an error of the pass, reported and logged there.
    const std::unique_ptr<SettingsStore> settings = OpenSettingsStore(UnreadableSettings::FailEachRead);
    run.Settings = settings.get();
    run.Ansi = &io.out == &std::cout && ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
    return RunConsoleUpdate(run, io.in, io.out, io.err);
}

}  // namespace revanto::kvtool
