/*
 * Builds a pre-flight report of an update without changing the installation, its databases or the
 * package table. MakeUpdatePlan runs one PlanMaker, which lists the items, looks for the updater's
 * own update, then takes each chosen package from the package table or, if allowed, from a
 * download held in memory. It checks the package's CRC and signature, unpacks it into a
 * ScratchFolder and matches its FILES lines against the installation folder. Then it reads each
 * database and asks each applicable library for action 1 inside a transaction that is rolled back.
 * Last, it totals the unpack space against the free space of InstallDir/TEMP.
 */
#include "app/update_plan.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "catalogue/web_service.h"
#include "env/crc32.h"
#include "env/database_access.h"
#include "env/statements.h"
#include "install/database_update.h"
#include "install/library_contract.h"
#include "install/package_entries.h"
#include "install/package_folders.h"
#include "install/package_signature.h"
#include "install/program_update.h"
#include "install/unpack.h"
#include "platform/confined_files.h"
#include "platform/database.h"
#include "platform/delete_tree.h"
#include "platform/log_sink.h"
#include "platform/proxy_config.h"
#include "platform/stream.h"

namespace revanto {

namespace fs = std::filesystem;

// Refused falls through to the final return, and so does any value outside the enumeration.
const char* PlanFileActionText(PlanFile::Action action) {
    switch (action) {
        case PlanFile::Action::Replace:
            return "replaces";
        case PlanFile::Action::New:
            return "new";
        case PlanFile::Action::Skipped:
            return "skipped (.noupdate)";
        case PlanFile::Action::Refused:
            break;
    }
    return "refused";
}

// NotAsked falls through to the final return, and so does any value outside the enumeration.
const char* PlanAnswerText(PlanModuleCheck::Answer answer) {
    switch (answer) {
        case PlanModuleCheck::Answer::Needed:
            return "needs its update";
        case PlanModuleCheck::Answer::NotNeeded:
            return "up to date";
        case PlanModuleCheck::Answer::Failed:
            return "failed";
        case PlanModuleCheck::Answer::NotAsked:
            break;
    }
    return "not asked";
}

namespace {

std::string VersionText(const TkvVersionNumber& v) {
    return std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Release) + "." +
           std::to_string(v.Build);
}

// The report's own scratch folder: made new and private by mkdtemp in the system's temporary folder (sticky, so no
// other user can move it away), held open, and removed with everything in it at the end.
class ScratchFolder {
public:
    // mkdtemp replaces the trailing XXXXXX in place and makes the folder with mode 0700; on
    // failure nothing was made, so nothing needs removing.
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "kvplan_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a scratch folder in " + fs::temp_directory_path().string());
        }
        folders_.Path = pattern;
        folders_.Root = Folder::OpenNoFollow(folders_.Path);
    }
    // The package folders and the root handle are let go before DeleteTree removes the path and
    // everything below it.
    ~ScratchFolder() {
        folders_.Packages.clear();
        folders_.Root = Folder();
        DeleteTree(folders_.Path);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    PackageFolders& Folders() { return folders_; }
    // A new package folder for the item at `index`.
    const Folder& PackageFolder(size_t index) {
        // The folder is named after the item's index, for example "3" for item 3; an earlier
        // folder for the same index is replaced in the map.
        Folder folder = OpenFolderBeneath(folders_.Root, std::to_string(index), 0700);
        return folders_.Packages.insert_or_assign(index, std::move(folder)).first->second;
    }

private:
    PackageFolders folders_;
};

class PlanMaker {
public:
    // keys_ is read before scratch_ is built (member order), so a PackageKeys that cannot be read
    // throws before any scratch folder exists.
    explicit PlanMaker(PlanContext& context)
        : ctx_(context), modules_(context.Installation.Modules), keys_(ReadPackageKeys(context.Settings)) {}

    // The order matters: AskModules inside ReadDatabases reads plan_.SelfUpdate and the packages,
    // and FigureSpace adds up the packages, so both must come after FindSelfUpdate and the package
    // loop. plan_ is moved out, and the scratch folder is removed when the maker is destroyed.
    UpdatePlan Make() {
        plan_.PackagesVerified = !keys_.empty();
        const ServiceSettings service = ReadServiceSettings(ctx_.Settings);
        plan_.ServiceProxy = DescribeProxy(ChooseProxy(service.Endpoint + kSoapPath, service.Proxy));
        plan_.DownloadProxy =
            DescribeProxy(ChooseProxy("https://" + ctx_.Request.Server + ctx_.Request.Action, service.Proxy));
        ListItems();
        FindSelfUpdate();
        for (size_t k = 0; k < modules_.size(); ++k) {
            if (modules_[k]->UpdateCap) {
                plan_.Packages.push_back(LookIntoPackage(k));
            }
        }
        ReadDatabases();
        FigureSpace();
        return std::move(plan_);
    }

private:
    void ListItems() {
        for (size_t k = 0; k < modules_.size(); ++k) {
            const TModul& item = *modules_[k];
            PlanItem line{item.DisplayLine(), item.Sygnatura, item.FileVersionString(), "", ""};
            if (item.UpdateCap) {
                line.VersionAfter = VersionText(item.UpdateCap->Version);
            } else if (k < ctx_.Reasons.size()) {
                line.Reason = ctx_.Reasons[k];
            }
            plan_.Items.push_back(std::move(line));
        }
    }

    void FindSelfUpdate() {
        TkvFileVersionInfo own;
        own.GetInfo("");
        for (const auto& item : modules_) {
            // Only items that have an update count; once any of them carries the updater's own
            // Sygnatura, the flag stays true.
            plan_.SelfUpdate = plan_.SelfUpdate || (item->UpdateCap && item->Sygnatura == own.Sygnatura);
        }
    }

    // The package's bytes as a run would take them: the row of the package table, else (when asked) the download
    // server's answer held in memory. Empty when there is neither; `package.Problem` then says why.
    std::vector<uint8_t> PackageBytes(const TModul& item, PlanPackage& package) {
        // The query lives in its own block, so it is gone before any download starts.
        Connection& connection = *ctx_.Installation.DefaultConnection;
        std::vector<uint8_t> bytes;
        {
            BlobRowQuery query(connection, StatementSql(Statement::SelectUpdatePackage, connection.Kind()));
            try {
                FindPackage(query, item);
                if (!query.Value().empty()) {
                    // Copied, so no read lock of the package table stays while the libraries are asked.
                    bytes.assign(query.Value().begin(), query.Value().end());
                    package.InTable = true;
                }
            } catch (const EKvException&) {
                // No row of this version: not downloaded yet.
            }
        }
        if (!package.InTable) {
            if (!ctx_.DownloadMissing) {
                package.Problem = "not downloaded yet (--download fetches it into memory)";
                return {};
            }
            bytes = Download(item, package);
            if (bytes.empty()) {
                return {};
            }
        }
        // A catalogue CRC of 0 skips the check. Any other value must equal the CRC-32 of the whole
        // byte range, whether those bytes came from the table or from the download.
        if (const uint32_t crc = item.UpdateCap->CRC;
            crc != 0 && TMJFCRC32::RunningCRC(0, bytes.data(), bytes.size()) != crc) {
            package.Problem = "wrong CRC-32";
            return {};
        }
        return bytes;
    }

    std::vector<uint8_t> Download(const TModul& item, PlanPackage& package) {
        const TUpdateCap& cap = *item.UpdateCap;
        HttpsOptions options = ctx_.Request.Https;
        // The catalogue size limits how much the answer may hold, and only an answer of exactly
        // that size is accepted. For example, 0 bytes received for a 1048576-byte package gives
        // "download failed: 0 of 1048576 bytes".
        options.MaxBodySize = cap.Size;
        MemoryStream answer;
        const bool got = PostRequest(answer, ctx_.Request.Server, {}, BuildRequestBody(item, ctx_.Request),
                                     ctx_.Request.Action, {}, options);
        if (!got || answer.Size() != cap.Size) {
            package.Problem =
                "download failed: " + std::to_string(answer.Size()) + " of " + std::to_string(cap.Size) + " bytes";
            return {};
        }
        package.Downloaded = true;
        return answer.TakeData();
    }

    // Only a Valid signature marks the package trusted and returns early. The other outcomes
    // become a Problem only when PackageKeys is set, so without keys an unsigned package is still
    // unpacked, as a run would do.
    void CheckSignature(std::span<const uint8_t> bytes, PlanPackage& package) {
        const SignatureCheck check = VerifyPackageSignature(bytes, keys_);
        switch (check.Status) {
            case SignatureStatus::Valid:
                package.Trusted = true;
                package.Signature = "signed by trusted key " + PublicKeyText(check.Key);
                return;
            case SignatureStatus::Unsigned:
                package.Signature = "unsigned";
                break;
            case SignatureStatus::UnknownKey:
                package.Signature = "signed by key " + PublicKeyText(check.Key) + ", not in PackageKeys";
                break;
            case SignatureStatus::Malformed:
            case SignatureStatus::BadSignature:
                package.Signature = "refused: " + check.Reason;
                break;
        }
        if (!keys_.empty()) {
            package.Problem = "signature refused: a run would not unpack it";
        }
    }

    PlanPackage LookIntoPackage(size_t index) {
        const TModul& item = *modules_[index];
        PlanPackage package;
        package.Item = index;
        package.Sygnatura = item.Sygnatura;
        package.ProductName = item.ProductName;
        package.Size = item.UpdateCap->Size;
        // Any exception from fetching, unpacking or reading the FILES list ends up as the
        // package's Problem, so one bad package never stops the report.
        try {
            const std::vector<uint8_t> bytes = PackageBytes(item, package);
            // Counted whenever the table has no row, even when the download then fails, because a
            // run would still have to store that many bytes.
            if (!package.InTable) {
                plan_.PackageTableBytes += package.Size;
            }
            if (bytes.empty()) {
                return package;
            }
            // The signature is checked before anything is unpacked, so a refused package is never
            // written to the scratch folder.
            CheckSignature(bytes, package);
            if (!package.Problem.empty()) {
                return package;
            }
            const Folder& folder = scratch_.PackageFolder(index);
            for (const PackageEntry& entry : UnpackPackage(std::span<const uint8_t>(bytes), folder)) {
                package.UnpackedBytes += entry.size;
                ++package.EntryCount;
            }
            package.Unpacked = true;
            ReadFiles(folder, package);
        } catch (const std::exception& e) {
            package.Problem = e.what();
        }
        return package;
    }

    // What the program update would do with each FILES line: the same line rules, the same name matching, the same
    // ".noupdate" files; nothing is created or opened for writing.
    void ReadFiles(const Folder& folder, PlanPackage& package) {
        std::vector<std::string> lines;
        try {
            // If the FILES list is missing or cannot be read, Files stays empty and only
            // FilesProblem is set; the package still counts as unpacked.
            const UniqueFd list = OpenFileBeneath(folder, kFilesListName, NameMatching::Windows);
            const std::vector<uint8_t> bytes = ReadAllBytes(list.Get(), kFilesListName);
            lines = ReadFilesListLines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } catch (const std::exception& e) {
            package.FilesProblem = std::string("no FILES list: ") + e.what();
            return;
        }
        // If the installation folder cannot be opened, the exception leaves ReadFiles and becomes
        // the package's Problem in LookIntoPackage.
        const Folder install = Folder::Open(ctx_.Installation.InstallDir);
        for (const std::string& line : lines) {
            // Each line starts as refused with an empty Target; only a line that FilesListTarget
            // accepts gets a target and an action.
            PlanFile file{line, "", PlanFile::Action::Refused};
            const std::optional<fs::path> target = FilesListTarget(line);
            if (target) {
                file.Target = target->generic_string();
                file.What = TargetAction(install, *target);
            }
            package.Files.push_back(std::move(file));
        }
    }

    // Exceptions other than ConfinedFileError are not caught here and reach the catch of
    // LookIntoPackage.
    static PlanFile::Action TargetAction(const Folder& install, const fs::path& target) {
        Folder parent;
        try {
            parent = OpenFolderBeneath(install, target.parent_path(), std::nullopt, NameMatching::Windows);
        } catch (const ConfinedFileError& e) {
            // A folder not there yet is made by the run; a link on the way refuses the line.
            return LeadsOutside(e) ? PlanFile::Action::Refused : PlanFile::Action::New;
        }
        const FolderNames names(parent);
        const std::string name = target.filename().string();
        // The kNoUpdateSuffix marker is checked first, so it wins over an existing file. For
        // example, "bin/a.so" is Skipped when bin holds "a.so" together with its marker, Replace
        // when only "a.so" is there, and New otherwise.
        if (ExistsAt(parent, names.Resolve(name + kNoUpdateSuffix))) {
            return PlanFile::Action::Skipped;
        }
        return ExistsAt(parent, names.Resolve(name)) ? PlanFile::Action::Replace : PlanFile::Action::New;
    }

    void ReadDatabases() {
        const EncIniDatabaseList list(*ctx_.Installation.DatabaseList);
        const DatabaseEnvironment environment = ctx_.Installation.Environment(ctx_.Settings);
        // Each database gets its own connection, which is closed at the end of its iteration. The
        // entry is pushed even when connecting or reading failed.
        for (int j = 0; j < list.SectionCount(); ++j) {
            PlanDatabase db;
            db.Name = list.SectionName(j);
            if (db.Name == "%") {
                continue;
            }
            try {
                Connection connection(ConnectionRecipe(list, j, environment));
                // The description is taken before Open, so a database that cannot be connected
                // still shows what was tried.
                db.Description = DescribeDatabase(connection.Settings());
                connection.Open();
                db.Connected = true;
                ReadDatabase(connection, db);
                AskModules(connection, db);
            } catch (const std::exception& e) {
                db.Problem = e.what();
            }
            plan_.Databases.push_back(std::move(db));
        }
    }

    static void ReadDatabase(Connection& connection, PlanDatabase& db) {
        {
            Query query = PrepareStatement(connection, Statement::SelectVersions);
            query.Execute();
            while (query.Next()) {
                db.Versions.push_back({query.Text(0), query.Int(1)});
            }
        }
        {
            Query query = PrepareStatement(connection, Statement::SelectConsent);
            query.Execute();
            int rows = 0;
            while (query.Next()) {
                ++rows;
            }
            // Exactly one row means withheld, so zero rows or two and more rows leave consent
            // given.
            db.ConsentWithheld = rows == 1;  // as the structure update reads it
        }
        {
            Query query = PrepareStatement(connection, Statement::CountActiveSessions);
            query.Execute();
            // Without a row the count is 0; it keeps its -1 only when an earlier query threw.
            db.LoggedOn = query.Next() ? query.Int(0) : 0;
        }
        {
            Query query = PrepareStatement(connection, Statement::CountLock);
            query.BindText("sygn", LockRowName(kDatabaseUpdateLock));
            query.Execute();
            db.UpdateLockHeld = query.Next() && query.Int(0) > 0;
        }
    }

    // Action 1 of each module that applies to the database, inside a transaction that is always rolled back: what a
    // library does while it answers (it should only read) never stays in the database.
    void AskModules(Connection& connection, PlanDatabase& db) {
        // Only modules that have an update and apply to this database get an entry. The reasons
        // for not asking are tried in order: self-update first, then withheld consent, then a
        // package that was not unpacked.
        for (size_t k = 0; k < modules_.size(); ++k) {
            TModul& item = *modules_[k];
            if (!item.UpdateCap || !AppliesToDatabase(&item, db.Name)) {
                continue;
            }
            PlanModuleCheck check{item.Sygnatura, item.ProductName, PlanModuleCheck::Answer::NotAsked, ""};
            const PlanPackage* package = PackageOf(k);
            if (plan_.SelfUpdate) {
                check.Detail = "the updater updates itself first; no database is touched in that run";
            } else if (db.ConsentWithheld) {
                check.Detail = "the administrator's consent is withheld";
            } else if (package == nullptr || !package->Unpacked) {
                check.Detail = "package not looked into";
            } else {
                Ask(connection, item, k, check);
            }
            db.Modules.push_back(std::move(check));
        }
    }

    void Ask(Connection& connection, TModul& item, size_t index, PlanModuleCheck& check) {
        // FilesReadOnly makes the library's file services refuse, and the library finds the
        // unpacked package through the scratch folders.
        LibraryHost host(ctx_.Screen, ctx_.Log, false);
        host.InstallDir = ctx_.Installation.InstallDir;
        host.UnpackFolder = scratch_.Folders().Path;
        host.Packages = &scratch_.Folders();
        host.FilesReadOnly = true;
        host.UpdateConnection = &connection;
        // The transaction is begun before the library is loaded. The library is unloaded at the
        // end of the try block, its open queries are freed, and the connection is taken from the
        // host, all before the rollback.
        connection.BeginTransaction();
        try {
            LoadedUpdateLibrary library(host, item, static_cast<int>(index));
            const int32_t result = library.Call(KV_ACTION_CHECK_DATABASE);
            // Any answer other than the two known results counts as a failure and records the
            // number it gave.
            if (result == KV_RESULT_NEEDED) {
                check.What = PlanModuleCheck::Answer::Needed;
            } else if (result == KV_RESULT_NOT_NEEDED) {
                check.What = PlanModuleCheck::Answer::NotNeeded;
            } else {
                check.What = PlanModuleCheck::Answer::Failed;
                check.Detail = "action 1 answered " + std::to_string(result);
            }
        } catch (const std::exception& e) {
            check.What = PlanModuleCheck::Answer::Failed;
            check.Detail = e.what();
        }
        host.FreeOpenQueries();
        host.UpdateConnection = nullptr;
        connection.Rollback();
    }

    // Linear search by item index. nullptr, like a package that was not unpacked, makes AskModules
    // report that the package was not looked into.
    const PlanPackage* PackageOf(size_t index) const {
        for (const PlanPackage& package : plan_.Packages) {
            if (package.Item == index) {
                return &package;
            }
        }
        return nullptr;
    }

    void FigureSpace() {
        const fs::path temp = ctx_.Installation.InstallDir / "TEMP";
        plan_.TempFolder = temp.string();
        struct statvfs fsInfo {};
        // If statvfs fails, for example because TEMP does not exist, TempFree keeps -1.
        if (::statvfs(temp.c_str(), &fsInfo) == 0) {
            // f_bavail is the count of blocks free to an unprivileged user, and f_frsize is their
            // size. For example, 1000 blocks of 4096 bytes give 4096000.
            plan_.TempFree = static_cast<int64_t>(fsInfo.f_bavail) * static_cast<int64_t>(fsInfo.f_frsize);
        }
        // Packages that were not unpacked add nothing to UnpackBytes and are counted in NotCounted
        // instead.
        for (const PlanPackage& package : plan_.Packages) {
            if (package.Unpacked) {
                plan_.UnpackBytes += package.UnpackedBytes;
            } else {
                ++plan_.NotCounted;
            }
        }
    }

    PlanContext& ctx_;
    TModulList& modules_;
    const std::vector<PackagePublicKey> keys_;
    ScratchFolder scratch_;
    UpdatePlan plan_;
};

}  // namespace

// Each call uses a fresh maker and scratch folder, and the scratch folder is removed before the
// plan reaches the caller.
UpdatePlan MakeUpdatePlan(PlanContext& context) {
    PlanMaker maker(context);
    return maker.Make();
}

}  // namespace revanto
