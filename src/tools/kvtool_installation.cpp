// kvtool installation: what the updater would find on this workstation: the installation folder, the database list
// (never a password), the default database and whether it connects, and the installed items as the wizard lists them.

#include <filesystem>
#include <ostream>
#include <string>

#include "env/default_secrets.h"
#include "env/installation.h"
#include "env/kv_exception.h"
#include "platform/log_sink.h"
#include "platform/settings_store.h"
#include "tools/kvtool.h"

namespace revanto::kvtool {

namespace {

constexpr const char* kDefaultPasswordWarning =
    "warning: dbconfig.dat is encrypted under the built-in default password, the same on every installation; "
    "dump it (kvtool settings dump), set DatabaseListPassword under "
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena\\KvUpdate and create it again (kvtool settings create)";

// Driver, host and database of one section; the keys that are missing are named as such.
std::string DescribeSection(const DatabaseListView& list, int index, const DatabaseEnvironment& environment) {
    try {
        DatabaseSettings settings = ConnectionRecipe(list, index, environment);
        std::string driver = settings.Kind == DatabaseKind::Sqlite ? "sqlite" : "mssql";
        std::string text = "driver " + driver + ", host " + settings.Host + ", database " + list.KeyValue(index, "Dbname");
        if (settings.Kind == DatabaseKind::SqlServer && settings.IntegratedLogin) {
            text += ", integrated login";
        }
        return text;
    } catch (const std::exception& e) {
        return std::string("unusable: ") + e.what();
    }
}

// The name of the first database section whose connection settings describe the same database.
std::string SectionOf(const DatabaseListView& list, const DatabaseSettings& connected,
                      const DatabaseEnvironment& environment) {
    for (int i = 0; i < list.SectionCount(); ++i) {
        try {
            if (list.SectionName(i) != "%" &&
                DescribeDatabase(ConnectionRecipe(list, i, environment)) == DescribeDatabase(connected)) {
                return list.SectionName(i);
            }
        } catch (const std::exception&) {
        }
    }
    return "?";
}

}  // namespace

int InstallationCommand(const Args& args, Io& io) {
    if (!args.empty()) {
        throw UsageError("usage: kvtool installation");
    }
    std::unique_ptr<SettingsStore> settings;
    try {
        settings = OpenSettingsStore();
    } catch (const std::exception&) {
        throw EKvException(std::string(kSettingsNotFoundMessage));
    }
    TInstallation installation;
    // The reasons of failures ("!" lines of the log: a settings problem, a connection the driver refused) are shown
    // where they happen; the log's other lines are not.
    class ProblemLines : public LogSink {
    public:
        explicit ProblemLines(std::ostream& out) : out_(out) {}
        void WriteLog(std::string_view text) override {
            if (text.starts_with("!")) {
                out_ << "  " << text << "\n";
            }
        }

    private:
        std::ostream& out_;
    } log(io.out);
    ReadInstallationSettings(*settings, installation, log);
    io.out << "InstallDir=" << installation.InstallDir.string() << "\n"
           << "DefaultDatabase=" << installation.DefaultDatabase << "\n";
    OpenDatabaseList(*settings, installation);

    EncIniDatabaseList list(*installation.DatabaseList);
    const DatabaseEnvironment environment = installation.Environment(*settings);
    io.out << "Databases:\n";
    for (int i = 0; i < list.SectionCount(); ++i) {
        const std::string name = list.SectionName(i);
        io.out << "  [" << name << "] "
               << (name == "%" ? std::string("not a database") : DescribeSection(list, i, environment)) << "\n";
    }

    try {
        ConnectDefaultDatabase(installation.DefaultConnection, list, installation.DefaultDatabase, environment, log);
        io.out << "Default connection: [" << SectionOf(list, installation.DefaultConnection->Settings(), environment)
               << "] " << DescribeDatabase(installation.DefaultConnection->Settings()) << " (connected)\n";
    } catch (const std::exception& e) {
        io.out << "Default connection: none (" << e.what() << ")\n";
    }
    DisconnectDefaultDatabase(installation.DefaultConnection);

    FindInstalledProducts(*settings, installation, "/proc/self/exe");
    io.out << "Installed:\n";
    for (const auto& item : installation.Modules) {
        io.out << "  " << item->DisplayLine() << "\n";
    }
    CloseDatabaseList(installation);
    // The built-in password of the database list is the same on every installation of the product, so the
    // passwords inside dbconfig.dat are as good as plain text while it is used. Said on standard error after
    // the listing, which stays as it is.
    if (!settings->ValueExists(SettingsRoot::LocalMachine, kImplementationSettingsKey, "DatabaseListPassword") ||
        ReadImplementationSetting(*settings, "DatabaseListPassword", "") == kDefaultDatabaseListPassword) {
        io.err << kDefaultPasswordWarning << "\n";
    }
    return 0;
}

}  // namespace revanto::kvtool
