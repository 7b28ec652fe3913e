/*
 * A sample update library: what a module's update does to the databases and to the installation.
 *
 *  action 1  asks whether the database needs this update: it does while the module's version in kv_wersje is
 *            below the version this update brings
 *  action 2  runs the package's SQL script "schemat.sql" and records the new version
 *  action 3  installs the package's files (its list "FILES" with the data files "$$$0", "$$$1"...)
 *
 * Copy it, change the version and the script, and build it with revanto_update_library() in CMake.
 */
#include <stdio.h>

#include <revanto/update_library.h>

/* The version of the module's database structure after this update; the build may set it. */
#ifndef SAMPLE_TARGET_VERSION
#define SAMPLE_TARGET_VERSION 121
#endif

/* The script that brings a database from the previous version to SAMPLE_TARGET_VERSION. It lies in the package
   folder, which is the current directory while _DoAction runs. */
static const char* const kScript = "schemat.sql";

static int32_t CheckDatabase(const KvService* service) {
    int32_t version = KvGetVersion(service);
    if (version < 0) {
        /* The version could not be read: the updater has logged why. */
        return 0;
    }
    return version < SAMPLE_TARGET_VERSION ? KV_RESULT_NEEDED : KV_RESULT_NOT_NEEDED;
}

static int32_t UpdateDatabase(const KvService* service) {
    char line[160];
    /* Everything runs inside the updater's transaction: when we fail, nothing of it stays in the database. */
    if (KvExecuteScript(service, kScript) != 1) {
        return 0;
    }
    if (KvSetVersion(service, SAMPLE_TARGET_VERSION) != 1) {
        KvWriteLog(service, "Nie zapisano wersji modułu");
        return 0;
    }
    snprintf(line, sizeof line, "Struktura bazy w wersji %d", SAMPLE_TARGET_VERSION);
    KvWriteLog(service, line);
    return KV_RESULT_DONE;
}

static int32_t InstallFiles(const KvService* service) {
    return KvInstallFiles(service) == 1 ? KV_RESULT_DONE : 0;
}

KV_EXPORT int32_t _DoAction(int32_t action, const char* folder, const KvSynchronize* synchronize,
                            const KvService* service) {
    (void)folder;
    (void)synchronize;
    /* Only the updater's own package is called without services; this library is not one. */
    if (service == NULL) {
        return 0;
    }
    switch (action) {
        case KV_ACTION_CHECK_DATABASE:
            return CheckDatabase(service);
        case KV_ACTION_UPDATE_DATABASE:
            return UpdateDatabase(service);
        case KV_ACTION_INSTALL_FILES:
            return InstallFiles(service);
        default:
            return 0;
    }
}
