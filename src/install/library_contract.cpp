#include "install/library_contract.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "env/bridge.h"
#include "env/installation.h"
#include "env/statements.h"
#include "install/package_entries.h"
#include "install/package_folders.h"
#include "platform/codepage.h"
#include "platform/confined_files.h"
#include "platform/database.h"
#include "platform/log_sink.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace revanto {

namespace fs = std::filesystem;

namespace {

// A service failure whose log line the service has already written; the service entry only passes it on.
class ELoggedServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const char* ServiceName(int32_t code) {
    switch (code) {
        case KV_SERVICE_GET_VERSION:
            return "GetVersion";
        case KV_SERVICE_SET_VERSION:
            return "SetVersion";
        case KV_SERVICE_COPY_FILES:
            return "CopyFiles";
        case KV_SERVICE_WRITE_LOG:
            return "WriteLog";
        case KV_SERVICE_INSTALL_FILES:
            return "InstallFiles";
        case KV_SERVICE_OPEN_QUERY:
            return "OpenQuery";
        case KV_SERVICE_FREE_OBJECT:
            return "FreeObject";
        case KV_SERVICE_EXECUTE_QUERY:
            return "ExecuteQuery";
        case KV_SERVICE_EXECUTE_QUERY_FILE:
            return "ExecuteQuery_A";
        case KV_SERVICE_ASK_USER:
            return "AskUser";
        case KV_SERVICE_EXECUTE_SCRIPT:
            return "ExecuteScript";
        default:
            return "Service";
    }
}

std::string_view TextArgument(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// Libraries written for Windows name folders with backslashes; here either slash separates.
std::string WithPlatformSeparators(std::string_view text) {
    std::string result(text);
#ifndef _WIN32
    std::replace(result.begin(), result.end(), '\\', '/');
#endif
    return result;
}

// A file a library names: relative to the package folder (the current directory while it runs), matched as Windows
// matches names, since packages are made there; an absolute name as it stands. Nothing when it cannot be opened.
std::optional<UniqueFd> OpenLibraryFile(std::string_view name) {
    if (name.empty()) {
        return std::nullopt;
    }
    const fs::path path = WithPlatformSeparators(name);
    try {
        if (path.is_absolute()) {
            return OpenFileBeneath(Folder::Open(path.parent_path()), path.filename());
        }
        return OpenFileBeneath(Folder::Open("."), path, NameMatching::Windows);
    } catch (const ConfinedFileError&) {
        return std::nullopt;
    }
}

// A library's SQL file: UTF-8 when it starts with a byte-order mark (dropped), else Windows-1250, the code page
// such files are written in on Windows.
std::string ReadSqlFile(const UniqueFd& file, std::string_view name) {
    const std::vector<uint8_t> bytes = ReadAllBytes(file.Get(), std::string(name));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::string(text.substr(3));
    }
    return Cp1250ToUtf8(text);
}

bool IsGoSeparator(std::string_view bare) {
    return bare.size() == 2 && (bare[0] | 0x20) == 'g' && (bare[1] | 0x20) == 'o';
}

// Throws EPackageEntryError when `relative` could lead outside its folder (absolute, a drive, a ".." part).
void CheckInside(const std::string& relative) {
    PackageEntryPath(relative);
}

}  // namespace

// ----- The open query handed to a library ---------------------------------------------------------------------

struct LibraryHost::OpenQuery {
    KvQuery api{};
    std::unique_ptr<Query> query;
    std::string text;   // the last value given out by text()
    std::string error;  // the message of the last failed call

    OpenQuery() {
        api.struct_size = sizeof(KvQuery);
        api.context = this;
        api.next = &Next;
        api.column_index = &ColumnIndex;
        api.is_null = &IsNull;
        api.text = &Text;
        api.integer = &Integer;
        api.last_error = &LastError;
    }

    static OpenQuery& Of(KvQuery* query) { return *static_cast<OpenQuery*>(query->context); }

    // Runs one call for the library: no exception leaves it; a failure gives `failed` and keeps the message.
    template <typename R, typename F>
    static R Guarded(KvQuery* api, R failed, F&& call) noexcept {
        if (api == nullptr) {
            return failed;
        }
        OpenQuery& self = Of(api);
        try {
            self.error.clear();
            return call(self);
        } catch (const std::exception& e) {
            self.error = e.what();
        } catch (...) {
            self.error = "Nieznany błąd";
        }
        return failed;
    }

    static int32_t Next(KvQuery* api) noexcept {
        return Guarded(api, int32_t(-1), [](OpenQuery& q) { return q.query->Next() ? int32_t(1) : int32_t(0); });
    }
    static int32_t ColumnIndex(KvQuery* api, const char* name) noexcept {
        return Guarded(api, int32_t(-1), [name](OpenQuery& q) {
            if (name == nullptr) {
                throw std::invalid_argument("Brak nazwy kolumny");
            }
            return int32_t(q.query->ColumnIndex(name));
        });
    }
    static int32_t IsNull(KvQuery* api, int32_t column) noexcept {
        return Guarded(api, int32_t(-1), [column](OpenQuery& q) { return q.query->IsNull(column) ? 1 : 0; });
    }
    static const char* Text(KvQuery* api, int32_t column) noexcept {
        return Guarded(api, static_cast<const char*>(nullptr), [column](OpenQuery& q) {
            q.text = q.query->Text(column);
            return q.text.c_str();
        });
    }
    static int64_t Integer(KvQuery* api, int32_t column) noexcept {
        return Guarded(api, int64_t(0), [column](OpenQuery& q) { return q.query->Int(column); });
    }
    static const char* LastError(KvQuery* api) noexcept { return api != nullptr ? Of(api).error.c_str() : ""; }
};

// ----- LibraryHost ----------------------------------------------------------------------------------------------

LibraryHost::LibraryHost(Bridge& bridge, LogSink& log, bool waitApp)
    : bridge_(bridge),
      log_(log),
      waitApp_(waitApp),
      serviceReference_{&ServiceEntry, &LastErrorEntry, this},
      synchronizeReference_{&SynchronizeEntry, this} {
    RunOnMainThread = [&bridge](const std::function<void()>& call) { bridge.RunOnMainThread(call); };
}

LibraryHost::~LibraryHost() {
    FreeOpenQueries();
}

void LibraryHost::FreeOpenQueries() {
    openQueries_.clear();
}

intptr_t LibraryHost::Service(int32_t code, const char* text, const void* object, int32_t value) {
    if (FilesReadOnly && (code == KV_SERVICE_COPY_FILES || code == KV_SERVICE_INSTALL_FILES)) {
        log_.WriteLog(std::string("Pominięto usługę ") + ServiceName(code) + ": raport bez zmian w plikach");
        return 0;
    }
    switch (code) {
        case KV_SERVICE_GET_VERSION:
            return GetVersion();
        case KV_SERVICE_SET_VERSION:
            // The version comes in the place of the text reference.
            return SetVersion(static_cast<int32_t>(reinterpret_cast<intptr_t>(text)));
        case KV_SERVICE_COPY_FILES:
            return CopyFiles(TextArgument(text), static_cast<const KvStringList*>(object));
        case KV_SERVICE_WRITE_LOG:
            log_.WriteLog(TextArgument(text));
            return 0;
        case KV_SERVICE_INSTALL_FILES:
            return InstallFiles ? InstallFiles(*this) : 0;
        case KV_SERVICE_OPEN_QUERY:
            return OpenQueryService(TextArgument(text));
        case KV_SERVICE_FREE_OBJECT:
            // The object comes in the place of the text reference.
            return FreeObject(text);
        case KV_SERVICE_EXECUTE_QUERY:
            return ExecuteQuery(TextArgument(text));
        case KV_SERVICE_EXECUTE_QUERY_FILE:
            return ExecuteQueryFile(TextArgument(text));
        case KV_SERVICE_ASK_USER:
            return AskUser(TextArgument(text), static_cast<const char*>(object), value);
        case KV_SERVICE_EXECUTE_SCRIPT:
            return ExecuteScript(TextArgument(text));
        default:
            return 0;
    }
}

Connection& LibraryHost::RequireConnection() {
    if (UpdateConnection == nullptr) {
        throw DatabaseError("Brak połączenia z bazą danych");
    }
    return *UpdateConnection;
}

intptr_t LibraryHost::GetVersion() {
    if (CurrentModul == nullptr) {
        return 0;
    }
    Query query = PrepareStatement(RequireConnection(), Statement::GetVersion);
    query.BindText("sygn", CurrentModul->Sygnatura);
    query.Execute();
    // A signature recorded twice has no version we could trust.
    int rows = 0;
    int64_t version = 0;
    while (rows < 2 && query.Next()) {
        if (++rows == 1) {
            version = query.Int(0);
        }
    }
    return rows == 1 ? static_cast<intptr_t>(version) : 0;
}

intptr_t LibraryHost::SetVersion(int32_t version) {
    if (CurrentModul == nullptr) {
        return 0;
    }
    Connection& connection = RequireConnection();
    Query update = PrepareStatement(connection, Statement::SetVersionUpdate);
    update.BindInt("wersja", version);
    update.BindText("sygn", CurrentModul->Sygnatura);
    update.Execute();
    if (update.RowsAffected() == 1) {
        return 1;
    }
    Query insert = PrepareStatement(connection, Statement::SetVersionInsert);
    insert.BindText("sygn", CurrentModul->Sygnatura);
    insert.BindInt("wersja", version);
    insert.Execute();
    return insert.RowsAffected() == 1 ? 1 : 0;
}

intptr_t LibraryHost::CopyFiles(std::string_view text, const KvStringList* names) {
    std::vector<std::string> list;
    if (names != nullptr && names->items != nullptr) {
        for (int32_t i = 0; i < names->count; ++i) {
            list.emplace_back(TextArgument(names->items[i]));
        }
    }
    // Nothing is written anywhere unless the target folder and every name stay inside the installation folder.
    auto refuse = [&](const std::string& what) {
        log_.WriteLog("Odrzucono ścieżkę spoza folderu instalacji: \"" + ShownName(what) + "\"");
        return intptr_t(0);
    };
    try {
        if (!text.empty()) {
            CheckInside(std::string(text) + "/x");
        }
    } catch (const EPackageEntryError&) {
        return refuse(std::string(text));
    }
    for (const std::string& name : list) {
        try {
            CheckInside(name);
            CheckInside(std::string(text) + name);
        } catch (const EPackageEntryError&) {
            return refuse(std::string(text) + name);
        }
    }

    // The name is appended to the folder without a separator: a folder given as "sub\" ends with its own. Every
    // folder and file is reached from the installation folder's descriptor without following a link, so a folder
    // link inside InstallDir cannot lead a copy outside it.
    const fs::path folderPart = WithPlatformSeparators(text);
    const std::string target = (InstallDir / folderPart).string();
    Folder install;
    Folder source;
    try {
        install = Folder::Open(InstallDir);
        source = Folder::Open(".");
        OpenFolderBeneath(install, folderPart, 0755, NameMatching::Windows);
    } catch (const ConfinedFileError& e) {
        if (LeadsOutside(e)) {
            return refuse(std::string(text));
        }
        log_.WriteLog("Nie można utworzyć folderu: " + ShownName(target));
        return 0;
    }
    for (const std::string& name : list) {
        const std::string destination = target + WithPlatformSeparators(name);
        const fs::path relative = WithPlatformSeparators(std::string(text) + name);
        try {
            // Names are matched as Windows matches them: the file that is there is replaced, whatever its case.
            const Folder parent =
                OpenFolderBeneath(install, relative.parent_path(), std::nullopt, NameMatching::Windows);
            const std::string targetName = FolderNames(parent).Resolve(relative.filename().string());
            const UniqueFd file = OpenFileBeneath(source, WithPlatformSeparators(name), NameMatching::Windows);
            ReplaceFileAt(parent, targetName, file.Get(), {.NewFileMode = 0644, .Durable = true});
        } catch (const ConfinedFileError& e) {
            if (LeadsOutside(e)) {
                return refuse(std::string(text) + name);
            }
            log_.WriteLog("BŁĄD PODCZAS: CopyFile " + ShownName(name) + " -> " + ShownName(destination));
            log_.WriteLog(std::string("! ") + e.what());
            return 0;
        }
        log_.WriteLog("CopyFile " + ShownName(name) + " -> " + ShownName(destination));
    }
    return 1;
}

intptr_t LibraryHost::OpenQueryService(std::string_view sql) {
    auto entry = std::make_unique<OpenQuery>();
    try {
        entry->query = std::make_unique<Query>(RequireConnection(), sql);
        entry->query->Execute();
        // Read whole before the library sees a row: the library runs statements between rows, which a half-read
        // result on SQL Server would refuse ("connection is busy").
        entry->query->HoldAllRows();
    } catch (const std::exception& e) {
        log_.WriteLog("OpenQuery Exception: " + std::string(e.what()) + " SQL: " + std::string(sql));
        throw ELoggedServiceError(e.what());
    }
    openQueries_.push_back(std::move(entry));
    return reinterpret_cast<intptr_t>(&openQueries_.back()->api);
}

intptr_t LibraryHost::FreeObject(const void* object) {
    if (object == nullptr) {
        return 1;
    }
    // Only a query of ours is destroyed: anything else would be freeing memory we never gave out.
    const auto found =
        std::find_if(openQueries_.begin(), openQueries_.end(), [object](const auto& q) { return &q->api == object; });
    if (found == openQueries_.end()) {
        throw std::invalid_argument("Nieznany obiekt");
    }
    openQueries_.erase(found);
    return 1;
}

intptr_t LibraryHost::ExecuteQuery(std::string_view sql) {
    try {
        Query query(RequireConnection(), sql);
        query.Execute();
    } catch (const std::exception& e) {
        log_.WriteLog("ExecuteQuery Exception: " + std::string(e.what()) + " SQL: " + std::string(sql));
        throw ELoggedServiceError(e.what());
    }
    return 1;
}

intptr_t LibraryHost::ExecuteQueryFile(std::string_view fileName) {
    const std::optional<UniqueFd> file = OpenLibraryFile(fileName);
    if (!file) {
        throw std::runtime_error("Brak pliku: " + std::string(fileName));
    }
    std::string sql;
    try {
        sql = ReadSqlFile(*file, fileName);
        Connection& connection = RequireConnection();
        if (connection.Kind() == DatabaseKind::Sqlite) {
            connection.ExecuteBatch(sql);  // several statements in one file, as SQL Server takes them
        } else {
            Query query(connection, sql);
            query.Execute();
        }
    } catch (const std::exception& e) {
        log_.WriteLog("File: \"" + std::string(fileName) + "\" ExecuteQuery_A Exception: " + e.what() + " SQL: " + sql);
        throw ELoggedServiceError(e.what());
    }
    return 1;
}

intptr_t LibraryHost::AskUser(std::string_view text, const char* caption, int32_t flags) {
    // No one sits at the screen while the wait application waits for the installation.
    if (waitApp_) {
        return 0;
    }
    return bridge_.ShowMessageBox(std::string(text), caption != nullptr ? caption : "", flags);
}

intptr_t LibraryHost::ExecuteScript(std::string_view fileName) {
    const std::optional<UniqueFd> file = OpenLibraryFile(fileName);
    if (!file) {
        throw std::runtime_error("Brak pliku: " + std::string(fileName));
    }
    try {
        Connection& connection = RequireConnection();
        for (const std::string& batch : SplitScriptAtGo(ReadSqlFile(*file, fileName))) {
            connection.ExecuteBatch(batch);
        }
    } catch (const std::exception& e) {
        log_.WriteLog("File: \"" + std::string(fileName) + "\" ExecuteScript Exception: " + e.what());
        throw ELoggedServiceError(e.what());
    }
    return 1;
}

intptr_t LibraryHost::ServiceEntry(void* context, int32_t code, const char* text, const void* object,
                                   int32_t value) noexcept {
    LibraryHost& host = *static_cast<LibraryHost*>(context);
    // An exception must not unwind through the library's frames: it is turned into KV_SERVICE_ERROR here, and
    // every failure with a message leaves its line in the log.
    try {
        host.lastServiceError_.clear();
        try {
            return host.Service(code, text, object, value);
        } catch (const ELoggedServiceError& e) {
            host.lastServiceError_ = e.what();
        } catch (const std::exception& e) {
            host.lastServiceError_ = e.what();
            host.log_.WriteLog(std::string(ServiceName(code)) + " Exception: " + e.what());
        } catch (...) {
            host.lastServiceError_ = "Nieznany błąd";
            host.log_.WriteLog(std::string(ServiceName(code)) + " Exception: " + host.lastServiceError_);
        }
    } catch (...) {
        // Even the report failed (out of memory): the failure code alone must do.
    }
    return KV_SERVICE_ERROR;
}

const char* LibraryHost::LastErrorEntry(void* context) noexcept {
    return static_cast<LibraryHost*>(context)->lastServiceError_.c_str();
}

void LibraryHost::SynchronizeEntry(void* context, KvMainThreadProc proc, void* data) noexcept {
    if (proc == nullptr) {
        return;
    }
    LibraryHost& host = *static_cast<LibraryHost*>(context);
    try {
        if (host.RunOnMainThread) {
            host.RunOnMainThread([proc, data] { proc(data); });
        } else {
            proc(data);
        }
    } catch (const std::exception& e) {
        try {
            host.log_.WriteLog(std::string("Synchronize Exception: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

// ----- Loading and calling ------------------------------------------------------------------------------------

namespace {

// The package folder of the item at `index`: the one unpacking holds open, else opened by its path. Nothing when
// it cannot be had.
std::optional<Folder> OpenPackageFolder(const LibraryHost& host, int index) {
    if (host.Packages != nullptr) {
        const Folder* held = host.Packages->Package(static_cast<size_t>(index));
        return held != nullptr ? std::optional<Folder>(held->Duplicate()) : std::nullopt;
    }
    try {
        return Folder::OpenNoFollow(host.UnpackFolder / std::to_string(index));
    } catch (const ConfinedFileError&) {
        return std::nullopt;
    }
}

// The name by which the loader opens the library through its descriptor. The loader hands back a library it still
// holds under the same name instead of opening the file, so a name that is taken (a library of an earlier package
// that could not be unloaded) is avoided by moving the descriptor to another number.
std::string LoaderName(UniqueFd& library) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::string name = "/proc/self/fd/" + std::to_string(library.Get());
        void* held = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (held == nullptr) {
            return name;
        }
        ::dlclose(held);
        UniqueFd moved(::fcntl(library.Get(), F_DUPFD_CLOEXEC, library.Get() + 1));
        if (!moved) {
            break;
        }
        library = std::move(moved);
    }
    return {};
}

}  // namespace

LoadedUpdateLibrary::LoadedUpdateLibrary(LibraryHost& host, TModul& modul, int index) : host_(host), modul_(modul) {
    const fs::path shown = host.UnpackFolder / std::to_string(index);
    std::optional<Folder> folder = OpenPackageFolder(host, index);
    previousDirectory_.Reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fchdir(folder->Fd()) != 0) {
        throw EKvException("Nie można przejść do folderu: \"" + shown.string() + "\"");
    }
    host.CurrentModul = &modul;
    std::string reason;
    try {
        library_ = OpenFileBeneath(*folder, kUpdateLibraryFileName, NameMatching::Windows);
        const std::string name = LoaderName(library_);
        if (name.empty()) {
            reason = "brak wolnego deskryptora dla programu ładującego";
        } else {
            handle_ = host.GetBridge().LoadPackageSync(name, &reason);
            // The loader names the file by its descriptor; the administrator knows it by its path.
            for (size_t at = reason.find(name); at != std::string::npos; at = reason.find(name, at + 1)) {
                reason.replace(at, name.size(), (shown / kUpdateLibraryFileName).string());
            }
        }
    } catch (const std::exception& e) {
        handle_ = nullptr;
        reason = e.what();
    }
    if (handle_ == nullptr) {
        host.CurrentModul = nullptr;
        library_.Reset();
        if (previousDirectory_) {
            (void)::fchdir(previousDirectory_.Get());
        }
        const std::string message = "Nie można załadować biblioteki uaktualnienia \"" + modul.ProductName + "\"!";
        host.Log().WriteLog("! " + message + " " + reason);
        throw EKvException(message + "<br>" + reason);
    }
}

LoadedUpdateLibrary::~LoadedUpdateLibrary() {
    // Queries first: they belong to the library's work and to a connection that may be closed after us.
    host_.FreeOpenQueries();
    try {
        host_.GetBridge().UnloadPackageSync(handle_);
    } catch (...) {
        // A bridge that can no longer serve calls (the window is gone) leaves the library loaded; nothing to do.
    }
    host_.CurrentModul = nullptr;
    if (previousDirectory_) {
        (void)::fchdir(previousDirectory_.Get());
    }
}

int32_t LoadedUpdateLibrary::Call(int32_t action, bool ownPackageForm) {
    void* symbol = ::dlsym(handle_, KV_DO_ACTION_NAME);
    if (symbol == nullptr) {
        throw ELibraryCallFailed("Biblioteka uaktualnienia \"" + modul_.ProductName + "\" nie zawiera metody akcji!");
    }
    KvDoActionProc doAction = nullptr;
    static_assert(sizeof(doAction) == sizeof(symbol));
    std::memcpy(&doAction, &symbol, sizeof(doAction));

    const std::string folder = host_.InstallDir.string();
    const KvService* service = ownPackageForm ? nullptr : host_.ServiceReference();
    // An exception leaving a function with C linkage is undefined behaviour, but a C++ library may still throw
    // one; GCC unwinds it, and it must stop here: the stages count it as a failed call. Its message is copied out
    // before the library (which may own the exception's code) is unloaded.
    std::string failure;
    try {
        return doAction(action, folder.c_str(), host_.SynchronizeReference(), service);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Nieznany wyjątek w bibliotece uaktualnienia \"" + modul_.ProductName + "\"";
    }
    throw ELibraryCallFailed(failure);
}

int32_t CallUpdateLibrary(LibraryHost& host, TModul& modul, int index, int32_t action, bool ownPackageForm) {
    LoadedUpdateLibrary library(host, modul, index);
    return library.Call(action, ownPackageForm);
}

// ----- Scripts and files ----------------------------------------------------------------------------------------

std::vector<std::string> SplitScriptAtGo(std::string_view script) {
    std::vector<std::string> batches;
    std::string current;
    bool hasStatement = false;
    auto finish = [&] {
        if (hasStatement) {
            batches.push_back(std::move(current));
        }
        current.clear();
        hasStatement = false;
    };
    size_t start = 0;
    while (start < script.size()) {
        size_t end = script.find('\n', start);
        end = end == std::string_view::npos ? script.size() : end + 1;
        const std::string_view line = script.substr(start, end - start);
        start = end;
        const std::string_view bare = Trim(line.substr(0, line.find('\n')));
        if (IsGoSeparator(bare)) {
            finish();
            continue;
        }
        current.append(line);
        if (!bare.empty() && !bare.starts_with("--")) {
            hasStatement = true;
        }
    }
    finish();
    return batches;
}

}  // namespace revanto
