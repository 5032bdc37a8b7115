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

// sql/schema.sql, built in.
std::string_view SchemaScript();

// Splits an isql script into its statements, following SET TERM; comments and
// string literals are respected, isql's own SET commands are dropped.
std::vector<std::string> SplitScript(std::string_view script);

enum class InitOutcome {
  Created,         // a new database with the schema
  Applied,         // the schema added to an existing database that had none of it
  PartsAdded,      // objects of later releases added to a database that had the rest (`added` says which)
  AlreadyPresent,  // the database already holds the schema; nothing changed
};

// Creates the database with the schema, or applies the schema to an existing
// one, in one transaction (a database created here is dropped again if that
// fails). Throws updatedb::Error.
InitOutcome InitDatabase(const updatedb::DatabaseSettings& settings, std::vector<std::string>* added = nullptr);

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

// Called while a file is stored: its index in the request, bytes done, bytes in all.
using PublishProgress = std::function<void(std::size_t file, std::uint64_t done, std::uint64_t total)>;

struct PublishOptions {
  // Reads a program file's version text the way the launcher does
  // (tavrion::sys::GetFileVersionText). Needed to check the main program.
  std::function<std::string(const std::filesystem::path&)> fileVersion;
  // Publish although the main program's version resource differs from the version text.
  bool force = false;
  // Refuse names the launcher would refuse (folder parts, device names, ...)
  // and duplicates. Off only for tests that need such rows.
  bool checkNames = true;
  PublishProgress progress;
  // Signs the version: its release manifest (hashes of the bytes as stored)
  // and signature are written in the same transaction.
  const sys::SigningKey* signingKey = nullptr;
};

// Checks the request (set, lengths, names, sources, the main program's
// version), then stores the version record and its files in one transaction
// and returns the version record's ID. Nothing is written when anything fails.
// Throws updatedb::Error with a one-line message.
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
  std::vector<PublishedFileInfo> files;  // in download order
};

// Every version record, per set (1 first), newest first.
std::vector<PublishedVersion> ListVersions(const updatedb::DatabaseSettings& settings);

// Creates (or gives a new password to) a server account for the launchers and
// grants it the launchers' role, with which it must connect. Throws updatedb::Error.
void CreateLauncherUser(const updatedb::DatabaseSettings& settings, const std::string& user,
                        const std::string& password);

}  // namespace tavrion::admin
