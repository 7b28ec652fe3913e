-- Korvena's tables that the updater reads and writes, for SQL Server (reference; Korvena creates them in its own
-- databases). The updater itself creates only kv_updatecaps_v2. Batches are separated by lines holding only GO.

-- Lock rows: one row per lock name; a second row with the same sygn is refused, which is how a lock held
-- elsewhere is recognised. The fourth column (kind of lock) is filled by position.
CREATE TABLE [dbo].[kv_locks] (
    [uid] nvarchar(50) NOT NULL,
    [data] datetime NOT NULL,
    [sygn] nvarchar(255) NOT NULL,
    [rodzaj] int NOT NULL,
    CONSTRAINT [UQ_kv_locks_sygn] UNIQUE ([sygn])
)
GO

-- Version records of product signatures. Not unique: a signature may appear twice, and readers count on that.
CREATE TABLE [dbo].[kv_wersje] (
    [sygn] nvarchar(255) NOT NULL,
    [wersja] int NOT NULL
)
GO

-- Options; the row '{A64E-FEBA-BC2C-53F6}' with wartosc1 = 'Nie' withholds the administrator's consent to
-- structure updates.
CREATE TABLE [dbo].[kv_opcje] (
    [kvuniqueid] varchar(50) NOT NULL,
    [wartosc1] nvarchar(255) NULL,
    CONSTRAINT [PK_kv_opcje] PRIMARY KEY CLUSTERED ([kvuniqueid])
)
GO

-- Logins of the product's users.
CREATE TABLE [dbo].[kv_userloginlog] (
    [id] int IDENTITY(1,1) NOT NULL,
    [uid] nvarchar(50) NOT NULL,
    [zalogowano] datetime NOT NULL,
    CONSTRAINT [PK_kv_userloginlog] PRIMARY KEY CLUSTERED ([id])
)
GO

-- Open sessions; lastupdate is refreshed by a running Korvena, so a session younger than 120 seconds is alive.
CREATE TABLE [dbo].[kv_session] (
    [id] int IDENTITY(1,1) NOT NULL,
    [logid] int NOT NULL,
    [lastupdate] datetime NOT NULL,
    CONSTRAINT [PK_kv_session] PRIMARY KEY CLUSTERED ([id]),
    CONSTRAINT [FK_kv_session_logid] FOREIGN KEY ([logid]) REFERENCES [dbo].[kv_userloginlog] ([id])
)
GO

-- Downloaded update packages, one row per product signature. Column order matters: rows are inserted by position.
CREATE TABLE [dbo].[kv_updates] (
    [sygnatura] nvarchar(255) NOT NULL,
    [major] int NOT NULL,
    [minor] int NOT NULL,
    [release] int NOT NULL,
    [build] int NOT NULL,
    [wersja_bazy] int NOT NULL,
    [wersja_lacznika] int NOT NULL,
    [_update] varbinary(max) NULL,
    [complete] int NULL,
    CONSTRAINT [PK_kv_updates] PRIMARY KEY CLUSTERED ([sygnatura])
)
GO
