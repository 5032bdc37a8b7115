// Publishing versions into the update database: the schema, publishing a
// version with its files, listing what is published, and the launchers' account.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ReleaseCrypto.h"
#include "Settings.h"

namespace tavrion::admin {

// Character limits of the published text; the columns hold them in UTF-8.
inline constexpr std::size_t kMaxVersionChars = 20;
inline constexpr std::size_t kMaxFileNameChars = 1024;
inline constexpr std::size_t kMaxNotesChars = 10240;

// The launchers' role: it may execute the three procedures and nothing else.
inline constexpr std::string_view kLauncherRole = "TAVRION_LAUNCHER";

// The file the launcher starts; its version resource must match the version text.
inline constexpr std::string_view kMainProgramName = "Quellix.exe";

// A path as UTF-8 text, for names and messages.
std::string PathText(const std::filesystem::path& path);
// The path named by UTF-8 text (a command-line argument): on Windows not read
// in the ANSI code page, which lacks most characters.
std::filesystem::path PathFromText(std::string_view utf8);

// sql/schema.sql, built in.
std::string_view SchemaScript();

// Splits an isql script into its statements, following SET TERM; comments and
// string literals are respected, isql's own SET commands are dropped.
std::vector<std::string> SplitScript(std::string_view script);

// The encoding `init` records for the text of a new database when no other
// is asked for: the ANSI code page of the Korean Windows desktops the
// launchers run on, which launchers that read no recorded encoding use too.
inline constexpr std::string_view kDefaultTextEncoding = "cp949";

enum class InitOutcome {
  Created,         // a new database with the schema
  Applied,         // the schema added to an existing database that had none of it
  Upgraded,        // objects added after the first schema added to a database that had the rest (see `added`)
  AlreadyPresent,  // the database already holds the schema
};

struct InitResult {
  InitOutcome outcome = InitOutcome::AlreadyPresent;
  std::vector<std::string> added;       // Upgraded: what was added ("the release signatures' table and procedure")
  std::optional<std::string> encoding;  // the encoding the database records for its text now, if any
  bool encodingRecorded = false;        // recorded by this run
};

// Creates the database with the schema, or applies the schema (or what is
// missing of it) to an existing one, in one transaction (a database created
// here is dropped again if that fails), and records the encoding of its text:
// `encoding`, or kDefaultTextEncoding for a database that holds no text yet.
// A database that records an encoding keeps it (asking for another is an
// error); one that holds text but records none is given `encoding` only when
// asked, and only when all its text is valid in it. Throws updatedb::Error.
InitResult InitDatabase(const updatedb::DatabaseSettings& settings,
                        const std::optional<std::string>& encoding = std::nullopt);

// One file of a version, in download order.
struct FileToPublish {
  std::string name;                    // UTF-8, as the launcher will write it
  std::filesystem::path source;        // streamed from disk when `content` is unset
  std::optional<std::string> content;  // the bytes themselves
};

struct PublishRequest {
  int versionSet = 1;    // 1 updates, 2 first installations
  std::string version;   // UTF-8, at most kMaxVersionChars characters
  std::string notes;     // UTF-8, at most kMaxNotesChars characters
  std::vector<FileToPublish> files;
};

// Called while a file is stored: its index in the request, bytes written to
// the database so far and in all (a file larger than 32,000 bytes is written
// twice: as its blob and as its pieces).
using PublishProgress = std::function<void(std::size_t file, std::uint64_t done, std::uint64_t total)>;

struct PublishOptions {
  // Reads a program file's version text the way the launcher does
  // (tavrion::sys::GetFileVersionText). Needed to check the main program.
  std::function<std::string(const std::filesystem::path&)> fileVersion;
  // Publish although the main program's version resource differs from the
  // version text, the version text is not dotted decimal, or an update (set 1)
  // leaves out the main program.
  bool force = false;
  // Refuse names the launcher would refuse (folder parts, device names, ...)
  // and duplicates. Off only for tests that need such rows.
  bool checkNames = true;
  PublishProgress progress;
  // Told what the publisher should know that does not stop the publish (text
  // written to a database that records no encoding).
  std::function<void(const std::string&)> warning;
  // Signs the version: its release manifest (hashes of the bytes as stored,
  // written for every version) carries the key's fingerprint, and its
  // signature of that same text is written in the same transaction.
  const sys::SigningKey* signingKey = nullptr;
};

// Checks the request (set, lengths, names, sources, the main program and its
// version, text the database's encoding cannot hold), then stores the version
// record, its files, each larger file's pieces and the version's release
// manifest in one transaction and returns the version record's ID. Text is written in the encoding the database records, or where it
// records none in the settings' encoding. Nothing is written when anything
// fails. Throws updatedb::Error with a one-line message.
std::int32_t Publish(const updatedb::DatabaseSettings& settings, const PublishRequest& request,
                     const PublishOptions& options);

// Why `name` cannot be a published file name, or "" when it can.
std::string FileNameProblem(std::string_view name);

struct PublishedFileInfo {
  std::int32_t id = 0;
  std::string name;  // UTF-8
  std::uint64_t size = 0;
};

struct PublishedVersion {
  std::int32_t id = 0;
  int versionSet = 0;
  std::string version;  // UTF-8
  std::string notes;    // UTF-8
  std::string date;     // YYYY-MM-DD
  bool published = true;
  bool current = false;  // the one launchers of its set are offered now
  bool isSigned = false;  // carries a signed release manifest
  bool hasManifest = false;  // has its release manifest (NEW_UPDATE_MANIFEST) for launchers
  std::vector<PublishedFileInfo> files;  // in download order
};

// Every version record, per set (1 first), newest first.
std::vector<PublishedVersion> ListVersions(const updatedb::DatabaseSettings& settings);

// Whether the server has an account `user` (Firebird accounts belong to the
// whole server, not to one database). Throws updatedb::Error, also for a name
// that cannot be an account.
bool LauncherUserExists(const updatedb::DatabaseSettings& settings, const std::string& user);

enum class LauncherUserChange { Created, PasswordReset };

// Creates a server account for the launchers and grants it the launchers'
// role in this database, with which it must connect. An account of that name
// that exists already is refused, unless `resetPassword`: then it is given
// the new password (every desktop that uses the old one must be given it).
// Throws updatedb::Error.
LauncherUserChange CreateLauncherUser(const updatedb::DatabaseSettings& settings, const std::string& user,
                                      const std::string& password, bool resetPassword = false);

// "The account NAME exists on the server ...": why create-launcher-user
// refuses it, and how to reset its password instead.
std::string ExistingAccountRefusal(const updatedb::DatabaseSettings& settings, const std::string& user);

}  // namespace tavrion::admin
