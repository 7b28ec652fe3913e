-- Korvena's tables that the updater reads and writes, for the embedded SQLite database of tests and the demo
-- installation. Korvena owns them; the updater itself creates only kv_updatecaps_v2.
-- A statement ends at a line ending with ";".

-- Lock rows: one row per lock name; a second row with the same sygn is refused, which is how a lock held
-- elsewhere is recognised. The fourth column (kind of lock) is filled by position.
CREATE TABLE IF NOT EXISTS kv_locks (
    uid TEXT NOT NULL,
    data DATETIME NOT NULL,
    sygn TEXT NOT NULL,
    rodzaj INTEGER NOT NULL,
    CONSTRAINT UQ_kv_locks_sygn UNIQUE (sygn)
);

-- Version records of product signatures. Not unique: a signature may appear twice, and readers count on that.
CREATE TABLE IF NOT EXISTS kv_wersje (
    sygn TEXT NOT NULL,
    wersja INTEGER NOT NULL
);

-- Options; the row '{A64E-FEBA-BC2C-53F6}' with wartosc1 = 'Nie' withholds the administrator's consent to
-- structure updates.
CREATE TABLE IF NOT EXISTS kv_opcje (
    kvuniqueid TEXT NOT NULL PRIMARY KEY,
    wartosc1 TEXT
);

-- Logins of the product's users.
CREATE TABLE IF NOT EXISTS kv_userloginlog (
    id INTEGER PRIMARY KEY,
    uid TEXT NOT NULL,
    zalogowano DATETIME NOT NULL
);

-- Open sessions; lastupdate is refreshed by a running Korvena, so a session younger than 120 seconds is alive.
CREATE TABLE IF NOT EXISTS kv_session (
    id INTEGER PRIMARY KEY,
    logid INTEGER NOT NULL REFERENCES kv_userloginlog (id),
    lastupdate DATETIME NOT NULL
);

-- Downloaded update packages, one row per product signature. Column order matters: rows are inserted by position.
CREATE TABLE IF NOT EXISTS kv_updates (
    sygnatura TEXT NOT NULL PRIMARY KEY,
    major INTEGER NOT NULL,
    minor INTEGER NOT NULL,
    release INTEGER NOT NULL,
    build INTEGER NOT NULL,
    wersja_bazy INTEGER NOT NULL,
    wersja_lacznika INTEGER NOT NULL,
    _update BLOB,
    complete INTEGER
);
