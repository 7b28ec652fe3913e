-- The structure change of the sample module: a table of its own with an index.
-- Batches end at lines that hold only GO; each one is sent to the server as it stands.
-- (SQLite takes one statement per batch.)
CREATE TABLE kv_przyklad_kontrahenci (
    id INTEGER NOT NULL PRIMARY KEY,
    nazwa VARCHAR(100) NOT NULL,
    nip VARCHAR(20)
)
GO
CREATE INDEX ix_kv_przyklad_kontrahenci_nazwa ON kv_przyklad_kontrahenci (nazwa)
GO
