/*
 * Revanto update library SDK: the C interface of an update library ("uaktualnienie.bpl").
 *
 * Every update package carries one update library. The updater loads it, calls its single export `_DoAction` with
 * an action code and hands it two references: one through which the library runs a function of its own on the
 * updater's main thread, and one to the updater's services (version records of kv_wersje, SQL text and script
 * files on the database being updated, copying files into the installation, the update log, questions to the user).
 *
 * A library is a shared object built against this header (C99 or later, or C++) and named "uaktualnienie.bpl".
 * Its version information (FileVersion, "Wersja bazy", "Wersja lacznika", ProductName, CompanyName, Sygnatura)
 * must match the catalogue entry of its package; the CMake function revanto_update_library() builds and stamps it.
 *
 * Rules a library writer must keep:
 *  - `_DoAction` runs on the updater's worker thread. Anything that touches windows goes through the synchronise
 *    reference; the services that show something (AskUser) already do so.
 *  - Texts are UTF-8, NUL-terminated. Texts the updater hands back stay valid as long as the call notes below say.
 *  - Relative file names are relative to the current directory, which is the package folder during `_DoAction`.
 *    Names of the package's files and of the installed files (FILES lines, CopyFiles) are matched as Windows
 *    matches them: letter case (the Polish letters too) and trailing blanks and dots do not count.
 *  - The package's text files (FILES, the SQL files of KV_SERVICE_EXECUTE_QUERY_FILE and KV_SERVICE_EXECUTE_SCRIPT)
 *    are read as Windows-1250, the code page they are written in on Windows, unless they begin with a UTF-8
 *    byte-order mark.
 *  - Do not let a C++ exception leave `_DoAction`. The updater catches it and counts the call as failed, but an
 *    exception crossing a C interface is undefined behaviour in the languages; return a failure code instead.
 *  - Give back every query from KV_SERVICE_OPEN_QUERY with KV_SERVICE_FREE_OBJECT. Queries left open are destroyed
 *    when the library is unloaded.
 *  - Services never throw into the library. A service that fails with an error returns KV_SERVICE_ERROR (-1) and
 *    its message can be read with the service reference's last_error (the updater has already written it to the
 *    update log). Services that only report "not done" (CopyFiles, InstallFiles, SetVersion) return 0.
 */
#ifndef REVANTO_UPDATE_LIBRARY_H
#define REVANTO_UPDATE_LIBRARY_H

#include <stddef.h>
#include <stdint.h>

/* Version of this interface: major changes break libraries built against an older header, minor ones do not. */
#define KV_SDK_VERSION_MAJOR 1
#define KV_SDK_VERSION_MINOR 0
#define KV_SDK_VERSION ((KV_SDK_VERSION_MAJOR << 16) | KV_SDK_VERSION_MINOR)

/* Exporting `_DoAction` from the shared object. */
#if defined(_WIN32)
#define KV_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define KV_EXPORT __attribute__((visibility("default")))
#else
#define KV_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ----- Actions and their results ------------------------------------------------------------------------------ */

enum KvAction {
    /* Database structure update: does the database of the update connection need this module's update?
       Answer KV_RESULT_NOT_NEEDED or KV_RESULT_NEEDED. */
    KV_ACTION_CHECK_DATABASE = 1,
    /* Database structure update, inside a transaction: update the structure of that database.
       Answer KV_RESULT_DONE. The updater asks KV_ACTION_CHECK_DATABASE again afterwards and repeats this action
       while the answer is KV_RESULT_NEEDED, all in the same transaction. */
    KV_ACTION_UPDATE_DATABASE = 2,
    /* Program and module update: install this module's files (usually KV_SERVICE_INSTALL_FILES).
       Answer KV_RESULT_DONE. No database is connected during this action. */
    KV_ACTION_INSTALL_FILES = 3
};

enum KvResult {
    KV_RESULT_DONE = 12,       /* actions 2 and 3: done */
    KV_RESULT_NOT_NEEDED = 13, /* action 1: this database does not need the update */
    KV_RESULT_NEEDED = 14      /* action 1: this database needs the update */
    /* Any other result counts as a failure of the call. */
};

/* ----- Services ----------------------------------------------------------------------------------------------- */

/* Service codes, with the arguments each one reads (text, object, value) and its result.
   Unused arguments should be NULL or 0. */
enum KvServiceCode {
    /* The version of the library's module (its Sygnatura) in kv_wersje; 0 when there is no row, or more than
       one. */
    KV_SERVICE_GET_VERSION = 20,
    /* Stores a version for the module: text = the version as an integer cast to a pointer (see KvSetVersion).
       1 = stored, 0 = not. */
    KV_SERVICE_SET_VERSION = 30,
    /* Copies files from the package folder into the installation: text = target folder relative to the
       installation folder (a subfolder ends with a separator: the name is appended without one), object = a
       const KvStringList* of file names. Names and target must stay inside the installation folder.
       1 = all copied (also for an empty list), 0 = not; a missing folder is created. */
    KV_SERVICE_COPY_FILES = 60,
    /* Appends text to the update log (HTML tags are stripped). Result 0. */
    KV_SERVICE_WRITE_LOG = 70,
    /* Installs the package's file list "FILES" with its data files "$$$0", "$$$1"... 1 = done, 0 = not. */
    KV_SERVICE_INSTALL_FILES = 80,
    /* Runs text as SQL on the update connection and returns the open query (a KvQuery*, cast to intptr_t).
       The library owns it until it gives it back with KV_SERVICE_FREE_OBJECT. */
    KV_SERVICE_OPEN_QUERY = 90,
    /* Destroys a query from KV_SERVICE_OPEN_QUERY: text = the KvQuery* cast to const char*. NULL is allowed.
       Result 1; KV_SERVICE_ERROR for a pointer that is not an open query of this updater. */
    KV_SERVICE_FREE_OBJECT = 100,
    /* Runs text as SQL on the update connection, without rows. Result 1. */
    KV_SERVICE_EXECUTE_QUERY = 110,
    /* Runs the content of the file named by text as SQL. Result 1. */
    KV_SERVICE_EXECUTE_QUERY_FILE = 120,
    /* Asks the user: text = message, object = caption (const char*), value = Windows message-box flags
       (for example 0x2024: Yes/No, question mark, task-modal). The button pressed (1 OK, 2 Cancel, 6 Yes, 7 No);
       0 when the updater runs for the wait application and no one can answer. */
    KV_SERVICE_ASK_USER = 130,
    /* Runs the SQL script file named by text: batches separated by lines that hold only GO, each sent to the
       server as it stands; stops at the first batch that fails. Result 1. */
    KV_SERVICE_EXECUTE_SCRIPT = 140
    /* Any other code does nothing and returns 0. */
};

/* The result of a service that failed with an error; the message is in the service's last_error. */
#define KV_SERVICE_ERROR ((intptr_t)-1)

/* A list of file names for KV_SERVICE_COPY_FILES. */
typedef struct KvStringList {
    int32_t count;
    const char* const* items;
} KvStringList;

/* The service reference: a function bound to the updater's context. Call it as
   service->call(service->context, code, text, object, value), or through the helpers below. */
typedef struct KvService {
    /* Runs a service on the calling thread (the worker that runs `_DoAction`). */
    intptr_t (*call)(void* context, int32_t code, const char* text, const void* object, int32_t value);
    /* The message of the last service call that returned KV_SERVICE_ERROR; "" after a call that succeeded.
       Valid until the next service call. */
    const char* (*last_error)(void* context);
    void* context;
} KvService;

/* ----- The open query of KV_SERVICE_OPEN_QUERY ----------------------------------------------------------------- */

/* Rows of an open query, read forward once. The query starts before its first row: call next to reach it.
   Column indexes count from 0. The functions never throw; on an error they return -1, NULL or 0 and
   last_error says why. */
typedef struct KvQuery KvQuery;
struct KvQuery {
    uint32_t struct_size; /* sizeof(KvQuery) as the updater filled it; members may be added at the end */
    void* context;        /* the updater's own; do not touch */
    /* Moves to the next row: 1 = on a row, 0 = no more rows, -1 = error. */
    int32_t (*next)(KvQuery* query);
    /* The index of the column named `name` (as the server names it), -1 when there is none. */
    int32_t (*column_index)(KvQuery* query, const char* name);
    /* 1 when the value of the current row is NULL, 0 when not, -1 on an error (no current row, bad index). */
    int32_t (*is_null)(KvQuery* query, int32_t column);
    /* The value as UTF-8 text ("" for NULL); valid until the next call on this query. NULL on an error. */
    const char* (*text)(KvQuery* query, int32_t column);
    /* The value as an integer (0 for NULL); 0 with last_error set when it is not an integer. */
    int64_t (*integer)(KvQuery* query, int32_t column);
    /* The message of the last call on this query that failed; "" when the last call succeeded. */
    const char* (*last_error)(KvQuery* query);
};

/* ----- The synchronise reference ------------------------------------------------------------------------------ */

typedef void (*KvMainThreadProc)(void* data);

/* Runs proc(data) on the updater's main thread and returns when it has finished. proc must not throw. */
typedef struct KvSynchronize {
    void (*call)(void* context, KvMainThreadProc proc, void* data);
    void* context;
} KvSynchronize;

/* ----- The export ---------------------------------------------------------------------------------------------- */

/* What the library exports, with C linkage, under the name `_DoAction`:
 *
 *   KV_EXPORT int32_t _DoAction(int32_t action, const char* folder, const KvSynchronize* synchronize,
 *                               const KvService* service);
 *
 *   action       KV_ACTION_CHECK_DATABASE, KV_ACTION_UPDATE_DATABASE or KV_ACTION_INSTALL_FILES
 *   folder       the installation folder of the product (UTF-8), valid during the call
 *   synchronize  the synchronise reference, valid during the call
 *   service      the service reference, valid during the call; NULL in the updater's own call form
 *
 * The updater's own call form: when the package is the updater's own (a new updater), the library is called with
 * KV_ACTION_INSTALL_FILES, the folder, the synchronise reference and service == NULL. Such a library prepares the
 * new updater executable itself; every other library may simply fail when service is NULL.
 *
 * Returns the action's result (KvResult); anything else is a failure.
 */
typedef int32_t (*KvDoActionProc)(int32_t action, const char* folder, const KvSynchronize* synchronize,
                                  const KvService* service);

/* The declaration the library's definition is checked against. */
KV_EXPORT int32_t _DoAction(int32_t action, const char* folder, const KvSynchronize* synchronize,
                            const KvService* service);

/* The name under which the updater looks the export up. */
#define KV_DO_ACTION_NAME "_DoAction"

/* ----- Helpers: one call per service -------------------------------------------------------------------------- */

static inline intptr_t KvCallService(const KvService* s, int32_t code, const char* text, const void* object,
                                     int32_t value) {
    return s->call(s->context, code, text, object, value);
}

static inline const char* KvLastError(const KvService* s) {
    return s->last_error(s->context);
}

static inline int32_t KvGetVersion(const KvService* s) {
    return (int32_t)KvCallService(s, KV_SERVICE_GET_VERSION, NULL, NULL, 0);
}

static inline int32_t KvSetVersion(const KvService* s, int32_t version) {
    return (int32_t)KvCallService(s, KV_SERVICE_SET_VERSION, (const char*)(intptr_t)version, NULL, 0);
}

static inline int32_t KvCopyFiles(const KvService* s, const char* targetFolder, const char* const* names,
                                  int32_t count) {
    KvStringList list;
    list.count = count;
    list.items = names;
    return (int32_t)KvCallService(s, KV_SERVICE_COPY_FILES, targetFolder, &list, 0);
}

static inline void KvWriteLog(const KvService* s, const char* line) {
    KvCallService(s, KV_SERVICE_WRITE_LOG, line, NULL, 0);
}

static inline int32_t KvInstallFiles(const KvService* s) {
    return (int32_t)KvCallService(s, KV_SERVICE_INSTALL_FILES, NULL, NULL, 0);
}

/* NULL when the query could not be opened (KvLastError says why). */
static inline KvQuery* KvOpenQuery(const KvService* s, const char* sql) {
    intptr_t result = KvCallService(s, KV_SERVICE_OPEN_QUERY, sql, NULL, 0);
    return result == KV_SERVICE_ERROR ? NULL : (KvQuery*)result;
}

static inline void KvFreeQuery(const KvService* s, KvQuery* query) {
    KvCallService(s, KV_SERVICE_FREE_OBJECT, (const char*)query, NULL, 0);
}

/* 1 when done, KV_SERVICE_ERROR when not. */
static inline int32_t KvExecuteQuery(const KvService* s, const char* sql) {
    return (int32_t)KvCallService(s, KV_SERVICE_EXECUTE_QUERY, sql, NULL, 0);
}

static inline int32_t KvExecuteQueryFile(const KvService* s, const char* fileName) {
    return (int32_t)KvCallService(s, KV_SERVICE_EXECUTE_QUERY_FILE, fileName, NULL, 0);
}

static inline int32_t KvAskUser(const KvService* s, const char* message, const char* caption, int32_t flags) {
    return (int32_t)KvCallService(s, KV_SERVICE_ASK_USER, message, caption, flags);
}

static inline int32_t KvExecuteScript(const KvService* s, const char* fileName) {
    return (int32_t)KvCallService(s, KV_SERVICE_EXECUTE_SCRIPT, fileName, NULL, 0);
}

static inline void KvRunOnMainThread(const KvSynchronize* synchronize, KvMainThreadProc proc, void* data) {
    synchronize->call(synchronize->context, proc, data);
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* REVANTO_UPDATE_LIBRARY_H */
