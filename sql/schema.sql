/*
  Tavrion update database: the published versions of the main program, their
  files, their signed release manifests, and the procedures the launcher calls.

  Apply with `tavrion-admin init` (one transaction), or with isql-fb:
    isql-fb -user SYSDBA -i sql/schema.sql host/3050:/path/to/tavrion.fdb

  Text columns are CHARACTER SET NONE: they hold the bytes of the text in the
  encoding NEW_TEXT_ENCODING records (tavrion-admin init sets it once), and,
  with no connection character set, arrive at the launcher unconverted. A
  database that records none is read in tavrion.ini's [database] encoding, or
  the desktop's ANSI code page. Their byte lengths leave room for the
  character limits in UTF-8 (up to 3 bytes per Korean character): version
  text 20 characters = 60 bytes, file name 1024 = 3072, release notes
  10240 = 30720. tavrion-admin enforces the character limits.
*/

CREATE SEQUENCE GEN_NEW_VERSION_MANAGER_ID;
CREATE SEQUENCE GEN_NEW_UPDATE_FILE_ID;

/* One published version of the main program in a version set:
   1 = updates of an installed main program, 2 = first installations. */
CREATE TABLE NEW_VERSION_MANAGER (
  ID              INTEGER NOT NULL,
  VERSION_SET     SMALLINT NOT NULL,
  CURRENT_VERSION VARCHAR(60) CHARACTER SET NONE NOT NULL,
  UPDATE_MESSAGE  VARCHAR(30720) CHARACTER SET NONE,
  UPDATE_DATE     DATE DEFAULT CURRENT_DATE NOT NULL,
  PUBLISHED_AT    TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
  /* FALSE withdraws a version: launchers then see the newest one before it. */
  PUBLISHED       BOOLEAN DEFAULT TRUE NOT NULL,
  CONSTRAINT PK_NEW_VERSION_MANAGER PRIMARY KEY (ID),
  CONSTRAINT CK_NEW_VERSION_MANAGER_SET CHECK (VERSION_SET IN (1, 2))
);

CREATE DESCENDING INDEX IX_NEW_VERSION_MANAGER_NEWEST ON NEW_VERSION_MANAGER (VERSION_SET, ID);

/* The signed release manifest of a version (tavrion-admin publish --sign, or
   sign): the manifest's bytes as signed, and the signature (r and s, 64 bytes).
   Objects named NEW_UPDATE_SIGNATURE... came later: `tavrion-admin init` adds
   them alone to a database that holds the rest. */
CREATE TABLE NEW_UPDATE_SIGNATURE (
  VERSION_ID INTEGER NOT NULL,
  MANIFEST   BLOB SUB_TYPE BINARY NOT NULL,
  SIGNATURE  VARCHAR(64) CHARACTER SET OCTETS NOT NULL,
  SIGNED_AT  TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
  CONSTRAINT PK_NEW_UPDATE_SIGNATURE PRIMARY KEY (VERSION_ID),
  CONSTRAINT FK_NEW_UPDATE_SIGNATURE_VERSION FOREIGN KEY (VERSION_ID)
    REFERENCES NEW_VERSION_MANAGER (ID) ON DELETE CASCADE
);

/* The encoding of every text column's bytes, as a code page name both
   Windows and iconv know ("cp949", "UTF-8"): one row, written once by
   tavrion-admin init. Objects named NEW_TEXT_ENCODING... came later:
   `tavrion-admin init` adds them alone to a database that holds the rest,
   and records an encoding there only when asked. */
CREATE TABLE NEW_TEXT_ENCODING (
  ID       SMALLINT DEFAULT 1 NOT NULL,
  ENCODING VARCHAR(31) CHARACTER SET ASCII NOT NULL,
  CONSTRAINT PK_NEW_TEXT_ENCODING PRIMARY KEY (ID),
  CONSTRAINT CK_NEW_TEXT_ENCODING_ONE_ROW CHECK (ID = 1)
);

/* The files of a version, downloaded in DOWNLOAD_ORDER. */
CREATE TABLE NEW_UPDATE_FILE (
  ID             INTEGER NOT NULL,
  VERSION_ID     INTEGER NOT NULL,
  DOWNLOAD_ORDER INTEGER NOT NULL,
  FILE_NAME      VARCHAR(3072) CHARACTER SET NONE NOT NULL,
  UPDATE_FILE    BLOB SUB_TYPE BINARY,
  CONSTRAINT PK_NEW_UPDATE_FILE PRIMARY KEY (ID),
  CONSTRAINT FK_NEW_UPDATE_FILE_VERSION FOREIGN KEY (VERSION_ID)
    REFERENCES NEW_VERSION_MANAGER (ID) ON DELETE CASCADE,
  CONSTRAINT UQ_NEW_UPDATE_FILE_ORDER UNIQUE (VERSION_ID, DOWNLOAD_ORDER)
);

SET TERM ^ ;

CREATE TRIGGER NEW_VERSION_MANAGER_BI FOR NEW_VERSION_MANAGER
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_NEW_VERSION_MANAGER_ID;
END^

CREATE TRIGGER NEW_UPDATE_FILE_BI FOR NEW_UPDATE_FILE
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_NEW_UPDATE_FILE_ID;
END^

/* The newest published version of the set V_ID (1 updates, 2 first
   installations); no row when none is published. */
CREATE PROCEDURE NEW_VERSION_MANAGER_SEL (V_ID INTEGER)
RETURNS (
  ID              INTEGER,
  UPDATE_DATE     DATE,
  CURRENT_VERSION VARCHAR(60) CHARACTER SET NONE,
  UPDATE_MESSAGE  VARCHAR(30720) CHARACTER SET NONE)
AS
BEGIN
  FOR SELECT FIRST 1 V.ID, V.UPDATE_DATE, V.CURRENT_VERSION, V.UPDATE_MESSAGE
      FROM NEW_VERSION_MANAGER V
      WHERE V.VERSION_SET = :V_ID AND V.PUBLISHED
      ORDER BY V.VERSION_SET DESC, V.ID DESC
      INTO :ID, :UPDATE_DATE, :CURRENT_VERSION, :UPDATE_MESSAGE
  DO
    SUSPEND;
END^

/* The files of the version record V_ID, in download order. */
CREATE PROCEDURE NEW_UPDATE_FILE_SEL (V_ID INTEGER)
RETURNS (
  ID         INTEGER,
  VERSION_ID INTEGER,
  FILE_NAME  VARCHAR(3072) CHARACTER SET NONE)
AS
BEGIN
  FOR SELECT F.ID, F.VERSION_ID, F.FILE_NAME
      FROM NEW_UPDATE_FILE F
      JOIN NEW_VERSION_MANAGER V ON V.ID = F.VERSION_ID
      WHERE F.VERSION_ID = :V_ID AND V.PUBLISHED
      ORDER BY F.DOWNLOAD_ORDER, F.ID
      INTO :ID, :VERSION_ID, :FILE_NAME
  DO
    SUSPEND;
END^

/* One file with its content; no row when there is no such file. */
CREATE PROCEDURE NEW_UPDATE_FILE_SELBYID (ID INTEGER)
RETURNS (
  FILE_NAME   VARCHAR(3072) CHARACTER SET NONE,
  UPDATE_FILE BLOB SUB_TYPE BINARY)
AS
BEGIN
  FOR SELECT F.FILE_NAME, F.UPDATE_FILE
      FROM NEW_UPDATE_FILE F
      JOIN NEW_VERSION_MANAGER V ON V.ID = F.VERSION_ID
      WHERE F.ID = :ID AND V.PUBLISHED
      INTO :FILE_NAME, :UPDATE_FILE
  DO
    SUSPEND;
END^

/* The stored copy (the blob) of each file of the version record V_ID: a
   launcher checks that every file and every part of a file it downloads
   comes from these copies, so that a version changed during a download is
   never installed half old, half new. Came later: `tavrion-admin init` adds
   it alone to a database that holds the rest. */
CREATE PROCEDURE NEW_UPDATE_FILE_BLOB_SEL (V_ID INTEGER)
RETURNS (
  ID          INTEGER,
  UPDATE_FILE BLOB SUB_TYPE BINARY)
AS
BEGIN
  FOR SELECT F.ID, F.UPDATE_FILE
      FROM NEW_UPDATE_FILE F
      JOIN NEW_VERSION_MANAGER V ON V.ID = F.VERSION_ID
      WHERE F.VERSION_ID = :V_ID AND V.PUBLISHED
      INTO :ID, :UPDATE_FILE
  DO
    SUSPEND;
END^

/* Bytes [FROM_OFFSET, FROM_OFFSET + LENGTH) of file ID as rows of up to
   32,000 bytes, each row naming the stored copy they come from. The client
   library fetches rows in batches ahead of their use, so one round trip
   carries many pieces where reading the blob carries one segment: across a
   network that is the difference between the link's speed and a fraction of
   it. Meant for stream blobs, which the server reads from any offset
   (tavrion-admin stores every file so); a segmented one is read from its
   start for every piece. No row when there is no such file. Came later:
   `tavrion-admin init` adds it alone to a database that holds the rest. */
CREATE PROCEDURE NEW_UPDATE_FILE_PIECE_SEL (ID INTEGER, FROM_OFFSET BIGINT, LENGTH BIGINT)
RETURNS (
  UPDATE_FILE BLOB SUB_TYPE BINARY,
  PIECE       VARCHAR(32000) CHARACTER SET OCTETS)
AS
  DECLARE POS BIGINT;
  DECLARE STOP_AT BIGINT;
  DECLARE CONTENT BLOB SUB_TYPE BINARY;
BEGIN
  FOR SELECT F.UPDATE_FILE
      FROM NEW_UPDATE_FILE F
      JOIN NEW_VERSION_MANAGER V ON V.ID = F.VERSION_ID
      WHERE F.ID = :ID AND V.PUBLISHED
      INTO :CONTENT
  DO
  BEGIN
    UPDATE_FILE = CONTENT;
    POS = FROM_OFFSET + 1;
    STOP_AT = MINVALUE(FROM_OFFSET + LENGTH, COALESCE(OCTET_LENGTH(CONTENT), 0));
    IF (POS > STOP_AT) THEN
      SUSPEND;  /* the copy alone: nothing to read there */
    WHILE (POS <= STOP_AT) DO
    BEGIN
      PIECE = SUBSTRING(CONTENT FROM POS FOR MINVALUE(32000, STOP_AT - POS + 1));
      SUSPEND;
      POS = POS + 32000;
    END
  END
END^

/* The signed release manifest of the version record V_ID and its signature;
   no row when the version is not signed. */
CREATE PROCEDURE NEW_UPDATE_SIGNATURE_SEL (V_ID INTEGER)
RETURNS (
  MANIFEST  BLOB SUB_TYPE BINARY,
  SIGNATURE VARCHAR(64) CHARACTER SET OCTETS)
AS
BEGIN
  FOR SELECT S.MANIFEST, S.SIGNATURE
      FROM NEW_UPDATE_SIGNATURE S
      JOIN NEW_VERSION_MANAGER V ON V.ID = S.VERSION_ID
      WHERE S.VERSION_ID = :V_ID AND V.PUBLISHED
      INTO :MANIFEST, :SIGNATURE
  DO
    SUSPEND;
END^

/* The encoding of the database's text; no row when it records none. The
   launcher asks only when it has text to show (an offer), never on the way
   to starting an up-to-date main program. */
CREATE PROCEDURE NEW_TEXT_ENCODING_SEL
RETURNS (ENCODING VARCHAR(31) CHARACTER SET ASCII)
AS
BEGIN
  FOR SELECT E.ENCODING FROM NEW_TEXT_ENCODING E WHERE E.ID = 1 INTO :ENCODING
  DO
    SUSPEND;
END^

SET TERM ; ^

/* Least privilege: the launchers' account connects with this role and may
   execute the launcher's procedures and nothing else; the procedures read the
   tables with grants of their own. */
CREATE ROLE TAVRION_LAUNCHER;

GRANT SELECT ON NEW_VERSION_MANAGER TO PROCEDURE NEW_VERSION_MANAGER_SEL;
GRANT SELECT ON NEW_VERSION_MANAGER TO PROCEDURE NEW_UPDATE_FILE_SEL;
GRANT SELECT ON NEW_UPDATE_FILE TO PROCEDURE NEW_UPDATE_FILE_SEL;
GRANT SELECT ON NEW_VERSION_MANAGER TO PROCEDURE NEW_UPDATE_FILE_SELBYID;
GRANT SELECT ON NEW_UPDATE_FILE TO PROCEDURE NEW_UPDATE_FILE_SELBYID;

GRANT EXECUTE ON PROCEDURE NEW_VERSION_MANAGER_SEL TO ROLE TAVRION_LAUNCHER;
GRANT EXECUTE ON PROCEDURE NEW_UPDATE_FILE_SEL TO ROLE TAVRION_LAUNCHER;
GRANT EXECUTE ON PROCEDURE NEW_UPDATE_FILE_SELBYID TO ROLE TAVRION_LAUNCHER;

GRANT SELECT ON NEW_UPDATE_SIGNATURE TO PROCEDURE NEW_UPDATE_SIGNATURE_SEL;
GRANT SELECT ON NEW_VERSION_MANAGER TO PROCEDURE NEW_UPDATE_SIGNATURE_SEL;
GRANT EXECUTE ON PROCEDURE NEW_UPDATE_SIGNATURE_SEL TO ROLE TAVRION_LAUNCHER;

GRANT SELECT ON NEW_UPDATE_FILE TO PROCEDURE NEW_UPDATE_FILE_BLOB_SEL;
GRANT SELECT ON NEW_VERSION_MANAGER TO PROCEDURE NEW_UPDATE_FILE_BLOB_SEL;
GRANT EXECUTE ON PROCEDURE NEW_UPDATE_FILE_BLOB_SEL TO ROLE TAVRION_LAUNCHER;

GRANT SELECT ON NEW_UPDATE_FILE TO PROCEDURE NEW_UPDATE_FILE_PIECE_SEL;
GRANT SELECT ON NEW_VERSION_MANAGER TO PROCEDURE NEW_UPDATE_FILE_PIECE_SEL;
GRANT EXECUTE ON PROCEDURE NEW_UPDATE_FILE_PIECE_SEL TO ROLE TAVRION_LAUNCHER;

GRANT SELECT ON NEW_TEXT_ENCODING TO PROCEDURE NEW_TEXT_ENCODING_SEL;
GRANT EXECUTE ON PROCEDURE NEW_TEXT_ENCODING_SEL TO ROLE TAVRION_LAUNCHER;
