/*
 * Runs the administration tasks on an update database: building or upgrading its schema and
 * recording its text encoding, publishing a version's files, listing what is published, and
 * creating the launchers' server account. InitDatabase opens the database, or creates it when the
 * file cannot be opened. It counts which schema objects exist and runs all of the schema script or
 * only the statement groups still missing, then records the encoding. Publish checks every input
 * before it opens one snapshot transaction. In that transaction it inserts the version row,
 * streams each file into a blob while hashing it, writes pieces for larger files, stores the
 * manifest and commits once. ListVersions and the account functions each use their own attachment
 * and transaction.
 */
#include "Admin.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <ibase.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <system_error>
#include <unordered_map>
#include <chrono>
#include <optional>

#include "Error.h"
#include "system.h"
#include "FileName.h"
#include "Firebird.h"
#include "ReleaseSigning.h"
#include "UpdateDatabase.h"
#include "VersionManifest.h"
#include "TextCodec.h"
#include "TextEncoding.h"

namespace tavrion::admin {

using updatedb::Error;
namespace fb = updatedb::fb;

namespace {

// Each byte is cast to unsigned char before toupper, because passing a negative char (any UTF-8
// byte above 0x7F) to it is undefined.
std::string Upper(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return result;
}

// Only space, tab, CR and LF are stripped. Input that is all blanks gives an empty string, so "
// ab \n" becomes "ab" and "\t\n" becomes "".
std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Characters (code points) of valid UTF-8 text.
std::size_t CharacterCount(std::string_view utf8) {
  // Counts the bytes that are not continuation bytes (10xxxxxx). For example "é1" is three bytes
  // but two characters, so the length limits below are in code points, not bytes.
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Turns an errno value into the text of its message for the read errors below.
std::string SystemReason(int error) { return std::generic_category().message(error); }

// A source file opened for streaming.
class SourceFile {
 public:
  // Binary mode, so the bytes read are exactly the file's bytes, with no newline translation. A
  // stream that cannot be opened throws an Error naming the path.
  explicit SourceFile(const std::filesystem::path& path) : path_(path), in_(path, std::ios::binary) {
    if (!in_) throw Error("Cannot read " + PathText(path) + ": " + SystemReason(errno) + ".");
  }

  // Fills `buffer` as far as the file goes; 0 at its end.
  std::size_t Read(std::span<std::byte> buffer) {
    // A short read at end of file sets only eof and fail, so only bad() is an error. The last
    // partial chunk returns its gcount, and the next call returns 0, which ends the callers' while
    // loops.
    in_.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    if (in_.bad()) throw Error("Cannot read " + PathText(path_) + ": " + SystemReason(errno) + ".");
    return static_cast<std::size_t>(in_.gcount());
  }

 private:
  // Kept only to name the file in error messages.
  std::filesystem::path path_;
  std::ifstream in_;
};

// The names SchemaObjectsPresent looks up. Each one that matches a kLaterObjects prefix counts
// toward that group, and the rest count as the first schema.
const char* const kSchemaTables[] = {"NEW_VERSION_MANAGER", "NEW_UPDATE_FILE", "NEW_UPDATE_SIGNATURE",
                                     "NEW_TEXT_ENCODING", "NEW_UPDATE_PIECE", "NEW_UPDATE_MANIFEST",
                                     "NEW_LAUNCHER_REPORT_DESKTOP", "NEW_LAUNCHER_REPORT_FAILURE"};
const char* const kSchemaProcedures[] = {"NEW_VERSION_MANAGER_SEL", "NEW_UPDATE_FILE_SEL", "NEW_UPDATE_FILE_SELBYID",
                                         "NEW_UPDATE_SIGNATURE_SEL", "NEW_UPDATE_FILE_BLOB_SEL",
                                         "NEW_UPDATE_FILE_PACK_SEL", "NEW_TEXT_ENCODING_SEL",
                                         "NEW_UPDATE_PIECE_SEL", "NEW_UPDATE_MANIFEST_SEL", "NEW_LAUNCHER_REPORT",
                                         "NEW_UPDATE_PIN_SEL", "NEW_UPDATE_STRETCH_SEL"};

// Objects that came after the first schema: their names, and every statement
// of the schema that names them, carry the prefix, so that `init` can add
// them alone to a database that holds the rest.
struct LaterObjects {
  // Matched with starts_with against catalogue names, and as a substring of upper-cased statements
  // in ApplySchema.
  std::string_view prefix;
  // How many names in kSchemaTables and kSchemaProcedures start with the prefix. InitDatabase
  // treats any other count above zero as a partly present schema.
  int count;
  // Reported to the caller through InitResult::added when the group is added.
  const char* description;
};
// Order matters: a name is counted in the first group whose prefix it starts with. For example
// NEW_LAUNCHER_REPORT_DESKTOP falls into the NEW_LAUNCHER_REPORT group of three.
constexpr LaterObjects kLaterObjects[] = {
    {"NEW_UPDATE_SIGNATURE", 2, "the release signatures' table and procedure"},
    {"NEW_UPDATE_FILE_BLOB_SEL", 1, "the procedure that lists each file's stored copy"},
    {"NEW_UPDATE_FILE_PACK_SEL", 1, "the procedure that packs small files together"},
    {"NEW_TEXT_ENCODING", 2, "the text encoding's table and procedure"},
    {"NEW_UPDATE_PIECE", 2, "the larger files' pieces, read as rows"},
    {"NEW_UPDATE_MANIFEST", 2, "the release manifests, for fetching only what changed"},
    {"NEW_LAUNCHER_REPORT", 3, "the launchers' reports: two tables and a procedure"},
    {"NEW_UPDATE_PIN_SEL", 1, "the procedure that pins a download in one call"},
    {"NEW_UPDATE_STRETCH_SEL", 1, "the procedure that reads what changed in one call"},
};
// The five listed names that match no prefix: the version manager and update file tables, and the
// three procedures NEW_VERSION_MANAGER_SEL, NEW_UPDATE_FILE_SEL and NEW_UPDATE_FILE_SELBYID.
constexpr int kBaseObjects = 5;

struct SchemaPresence {
  int base = 0;                                                 // objects of the first schema
  std::array<int, std::size(kLaterObjects)> later{};            // per entry of kLaterObjects
};

// Which of the schema's tables and procedures the database holds.
SchemaPresence SchemaObjectsPresent(fb::Attachment& db) {
  // Only catalogue reads, so a read-only committed transaction is enough.
  fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadOnlyCommitted);
  SchemaPresence present;
  // The query yields a row only when the object exists. An existing name is counted once, into its
  // first matching later group, or otherwise into base.
  auto count = [&](const char* sql, std::string_view name) {
    fb::Statement statement = db.Prepare(tx, sql);
    statement.Input().SetBytes(0, name);
    fb::ResultSet rows = statement.Open(tx);
    if (!rows.Fetch()) return;
    for (std::size_t i = 0; i < std::size(kLaterObjects); ++i)
      if (name.starts_with(kLaterObjects[i].prefix)) {
        ++present.later[i];
        return;
      }
    ++present.base;
  };
  for (const char* table : kSchemaTables)
    count("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = CAST(? AS VARCHAR(63))", table);
  for (const char* procedure : kSchemaProcedures)
    count("SELECT 1 FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME = CAST(? AS VARCHAR(63))", procedure);
  return present;
}

// The whole schema (`missing` empty), or only the statements of the later
// objects listed in `missing`.
void ApplySchema(fb::Attachment& db, const std::vector<std::string_view>& missing) {
  // Every chosen statement runs in one transaction that is committed only after the last one
  // succeeds, so a failing statement leaves nothing committed.
  fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
  for (const std::string& statement : SplitScript(SchemaScript())) {
    // The prefixes are upper case, so the statement is upper-cased to match regardless of how the
    // script writes names. A statement runs if it names a missing prefix anywhere, which also
    // catches grants and other statements that refer to the object.
    const std::string upper = Upper(statement);
    if (missing.empty() ||
        std::any_of(missing.begin(), missing.end(), [&](std::string_view p) { return upper.find(p) != std::string::npos; }))
      db.Execute(tx, statement);
  }
  tx.Commit();
}

// Throws when some text already in the database is not valid in `encoding`:
// recording it would show that text garbled.
void RequireTextIn(fb::Attachment& db, fb::Transaction& tx, const std::string& encoding) {
  // Each stored value is decoded and encoded again. The result must equal the original bytes,
  // otherwise the text was not written in `encoding`.
  const updatedb::TextCodec codec(encoding);
  const struct {
    const char* sql;
    const char* what;
  } columns[] = {
      {"SELECT ID, CURRENT_VERSION FROM NEW_VERSION_MANAGER", "version text"},
      {"SELECT ID, UPDATE_MESSAGE FROM NEW_VERSION_MANAGER", "release notes"},
      {"SELECT VERSION_ID, FILE_NAME FROM NEW_UPDATE_FILE", "file name"},
  };
  for (const auto& column : columns) {
    fb::Statement statement = db.Prepare(tx, column.sql);
    fb::ResultSet rows = statement.Open(tx);
    while (rows.Fetch()) {
      // Column 1 is the text; column 0 (ID or VERSION_ID) only names the record in the message.
      const std::string bytes = rows.Row().GetBytes(1);
      const std::string text = codec.Decode(bytes);
      bool same = false;
      try {
        same = codec.Encode(text) == bytes;
      } catch (const Error&) {
        // U+FFFD in place of bytes the encoding does not have.
      }
      // A failed round trip stops at the first bad value, so a database with many mismatched rows
      // reports only one.
      if (!same)
        throw Error("The text already in the database is not " + encoding + ": the " + column.what +
                    " of version record " + std::to_string(rows.Row().GetInteger(0)) + " reads \"" +
                    text.substr(0, 80) + "\" in it. Record the encoding that text was published in.");
    }
  }
}

// FIRST 1 stops at the first row, so this answers whether any version exists without reading them
// all.
bool HoldsVersions(fb::Attachment& db, fb::Transaction& tx) {
  fb::Statement statement = db.Prepare(tx, "SELECT FIRST 1 1 FROM NEW_VERSION_MANAGER");
  fb::ResultSet rows = statement.Open(tx);
  return rows.Fetch();
}

// Records the encoding where the database records none yet: `asked`, or
// kDefaultTextEncoding where it holds no text (a new schema, or one applied
// with isql). A database with text is given only an encoding asked for, and
// only one all its text is valid in. A different one already recorded is
// refused. Returns what the database records after.
std::optional<std::string> RecordEncoding(fb::Attachment& db, const std::optional<std::string>& asked,
                                          bool& recordedNow) {
  // A recorded encoding wins. Asking for the same name in another case is accepted, since both
  // sides are upper-cased. For example, recorded WIN1251 with win1251 asked returns WIN1251 and
  // leaves recordedNow false.
  fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
  if (const auto recorded = updatedb::ReadRecordedEncoding(db, tx)) {
    if (asked && Upper(*asked) != Upper(*recorded))
      throw Error("The database records its text as " + *recorded + " already, and the text in it is stored so; "
                  "it cannot become " + *asked + " (publish into a new database for that).");
    return recorded;
  }
  const bool holdsText = HoldsVersions(db, tx);
  // Nothing asked and text already present: no encoding can be guessed for that text, so nothing
  // is written and the result is empty.
  if (!asked && holdsText) return std::nullopt;
  const std::string encoding = asked.value_or(std::string(kDefaultTextEncoding));
  // Only existing text is checked. An empty database takes any encoding asked for, or the default.
  if (holdsText) RequireTextIn(db, tx, encoding);
  fb::Statement insert = db.Prepare(tx, "INSERT INTO NEW_TEXT_ENCODING (ID, ENCODING) VALUES (1, ?)");
  insert.Input().SetBytes(0, encoding);
  insert.Execute(tx);
  tx.Commit();
  // Set only after the commit, so a caller never sees true for an insert that was not committed.
  recordedNow = true;
  return encoding;
}

// An attachment refused because the file cannot be opened (the usual reason:
// it does not exist). Over TCP the server's reason arrives as text in its own
// language, so whether creating it is right is left to the create call.
bool CannotOpenFile(const fb::CallError& error) { return error.Has(isc_io_error); }

// Both names are reduced by sys::FileNameKey before comparing, the same key Publish uses to find
// names that clash on Windows.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return sys::FileNameKey(a) == sys::FileNameKey(b);
}

// What launchers compare: dotted decimal numbers, as a file version reads.
bool IsDottedDecimal(std::string_view version) {
  if (version.empty() || version.front() == '.' || version.back() == '.') return false;
  for (std::size_t i = 0; i < version.size(); ++i) {
    const char c = version[i];
    if (c == '.' ? version[i - 1] == '.' : !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A source file's size and modification time, to tell whether it changed while it was read.
struct SourceStamp {
  std::uint64_t size = 0;
  std::filesystem::file_time_type modified;
  bool operator==(const SourceStamp&) const = default;
};

// Taken once before publishing. Publish compares it with a second stamp after streaming to detect
// a rewrite during the read.
SourceStamp StampOf(const std::filesystem::path& file) {
  std::error_code error;
  SourceStamp stamp{std::filesystem::file_size(file, error), std::filesystem::last_write_time(file, error)};
  if (error) throw Error("Cannot read " + PathText(file) + ": " + error.message() + ".");
  return stamp;
}

// A temporary copy of what was streamed, removed with the object: the main
// program's version is read from the bytes the database now holds.
class StreamedCopy {
 public:
  // Created exclusively under a random name: a shared temporary folder may
  // hold anything, a link planted under a guessable name included.
  StreamedCopy() {
    // Up to three attempts, each under a fresh name built from two random 32-bit values. CreateNew
    // refuses an existing name, and the third refusal throws.
    std::random_device random;
    for (int attempt = 1; !file_; ++attempt) {
      char name[48];
      std::snprintf(name, sizeof name, "tavrion-admin-%08x%08x.exe", static_cast<unsigned>(random()),
                    static_cast<unsigned>(random()));
      path_ = std::filesystem::temp_directory_path() / name;
      try {
        file_.emplace(sys::OutputFile::CreateNew(path_));
      } catch (const sys::SystemError& error) {
        if (attempt == 3) throw Error("Cannot make a temporary copy of the main program: " + std::string(error.what()));
      }
    }
  }
  // The file is closed before it is removed, so the removal does not meet an open handle. A
  // removal failure is ignored because a destructor must not throw.
  ~StreamedCopy() {
    file_.reset();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  StreamedCopy(const StreamedCopy&) = delete;
  StreamedCopy& operator=(const StreamedCopy&) = delete;

  // System errors are rethrown as Error, the type Publish's callers handle.
  void Write(std::span<const std::byte> bytes) {
    try {
      file_->Write(bytes);
    } catch (const sys::SystemError& error) {
      throw Error(error.what());
    }
  }
  // Must follow the last Write. The returned path is handed to options.fileVersion, which reads
  // the closed copy.
  const std::filesystem::path& Finish() {
    try {
      file_->Close();
    } catch (const sys::SystemError& error) {
      throw Error(error.what());
    }
    return path_;
  }

 private:
  std::filesystem::path path_;
  std::optional<sys::OutputFile> file_;
};

std::string ChangedWhilePublished(const std::filesystem::path& source) {
  return PathText(source) +
         " changed while it was being published; nothing was published. Publish again once it is no longer being "
         "written.";
}

std::string MainProgramMismatch(const std::string& source, const std::string& found, const std::string& version) {
  return std::string(kMainProgramName) + " (" + source + ") " +
         (found.empty() ? "has no version resource" : "has version " + found) + ", not " + version +
         "; launchers would offer this update again after every download (use --version-from it, or --force).";
}

void Check(bool ok, const std::string& problem) {
  if (!ok) throw Error(problem);
}

// The code point of the UTF-8 sequence at `at` and its length; nothing for an invalid one.
std::optional<std::pair<char32_t, std::size_t>> CodePointAt(std::string_view utf8, std::size_t at) {
  const auto lead = static_cast<unsigned char>(utf8[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > utf8.size()) return std::nullopt;
  char32_t point = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (static_cast<unsigned char>(utf8[at + i]) & 0x3F);
  return std::pair{point, length};
}

// `text` in the database's encoding. Text it cannot hold is refused, naming
// `what` and the first character that does not fit (and its line, in text of several lines).
std::string EncodeText(const updatedb::TextCodec& codec, const std::string& encoding, const std::string& text,
                       const std::string& what) {
  // The whole text is tried first. Only on failure is each character encoded alone to name the
  // first one that does not fit. If the scan finds none, or meets invalid UTF-8, the codec's own
  // error for the whole text is reported.
  try {
    return codec.Encode(text);
  } catch (const Error& whole) {
    for (std::size_t at = 0; at < text.size();) {
      const auto point = CodePointAt(text, at);
      if (!point) break;
      const std::string character = text.substr(at, point->second);
      try {
        codec.Encode(character);
      } catch (const Error&) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(point->first));
        // The line number is the count of newlines before the character, plus one. It is shown
        // only when the text has several lines.
        const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
        const bool lines = text.find('\n') != std::string::npos;
        throw Error("Cannot publish " + what + ": it holds \"" + character + "\" (" + code + ")" +
                    (lines ? " on line " + std::to_string(line) : "") + ", which the database's text encoding " +
                    encoding + " cannot represent.");
      }
      at += point->second;
    }
    throw Error("Cannot publish " + what + ": " + whole.what());
  }
}

}  // namespace

std::string PathText(const std::filesystem::path& path) {
  // The path's UTF-8 form copied byte for byte, so messages and stored text do not depend on the
  // platform's narrow encoding. PathFromText is the inverse.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path PathFromText(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// ---- Schema

std::vector<std::string> SplitScript(std::string_view script) {
  // The script is scanned token by token: a line comment, a block comment, a quoted literal or
  // identifier, the current terminator, a blank, or any other single character. Because comments
  // and quotes are consumed whole before the terminator is tested, a terminator inside them never
  // ends a statement.
  std::vector<std::string> statements;
  std::string terminator = ";";
  std::string current;
  bool hasCode = false;

  // Ends the statement gathered so far. For example, "SET TERM ^ ;" ends at ";" as "SET TERM ^",
  // and substr(8) trimmed makes "^" the terminator. Later "SET TERM ; ^" ends at "^" and restores
  // ";". Text made only of comments is dropped.
  auto finish = [&] {
    const std::string text = Trim(current);
    current.clear();
    const bool code = hasCode;
    hasCode = false;
    if (!code || text.empty()) return;
    const std::string upper = Upper(text);
    if (upper.starts_with("SET TERM")) {
      terminator = Trim(std::string_view(text).substr(8));
      if (terminator.empty()) throw Error("SET TERM without a terminator in the schema script.");
      return;
    }
    // isql's own settings, not SQL.
    for (const char* command : {"SET AUTODDL", "SET SQL DIALECT", "SET NAMES", "SET BAIL", "SET ECHO", "SET LIST"})
      if (upper.starts_with(command)) return;
    statements.push_back(text);
  };

  std::size_t i = 0;
  while (i < script.size()) {
    const std::string_view rest = script.substr(i);
    std::size_t length = 1;
    bool code = true;
    if (rest.starts_with("--")) {
      // A line comment runs up to its newline but not over it. Without a newline, find gives npos
      // and min limits the comment to the rest of the script.
      length = std::min(rest.find('\n'), rest.size());
      code = false;
    } else if (rest.starts_with("/*")) {
      const std::size_t end = rest.find("*/", 2);
      // An unclosed block comment, like an unclosed quote below, takes the rest of the script.
      length = end == std::string_view::npos ? rest.size() : end + 2;
      code = false;
    } else if (rest[0] == '\'' || rest[0] == '"') {
      // A literal or quoted identifier; a doubled quote stands for itself.
      length = 1;
      while (length < rest.size()) {
        if (rest[length] == rest[0]) {
          if (length + 1 < rest.size() && rest[length + 1] == rest[0]) {
            length += 2;
            continue;
          }
          ++length;
          break;
        }
        ++length;
      }
    } else if (rest.starts_with(terminator)) {
      finish();
      i += terminator.size();
      continue;
    } else if (std::isspace(static_cast<unsigned char>(rest[0]))) {
      code = false;
    }
    // Comments and blanks before a statement are left out of it.
    if (code || hasCode) current.append(rest.substr(0, length));
    hasCode = hasCode || code;
    i += length;
  }
  // Text after the last terminator still becomes a statement.
  finish();
  return statements;
}

InitResult InitDatabase(const updatedb::DatabaseSettings& settings, const std::optional<std::string>& encoding) {
  // The name asked for is normalised by RecordableEncodingName before anything is opened, so it is
  // checked before any change is made.
  const std::optional<std::string> asked =
      encoding ? std::optional<std::string>(updatedb::RecordableEncodingName(*encoding)) : std::nullopt;
  std::optional<fb::Attachment> db;
  bool created = false;
  try {
    db.emplace(fb::Attachment::Open(settings));
  } catch (const fb::CallError& openError) {
    // Only a file that cannot be opened leads to creating the database. Any other refusal, such as
    // a wrong password, is rethrown as it came.
    if (!CannotOpenFile(openError)) throw;
    try {
      db.emplace(fb::Attachment::Create(settings));
    } catch (const Error& createError) {
      // Both messages are kept, so the user sees why the open failed as well as why the create
      // failed.
      throw Error(std::string(openError.what()) + "\n" + createError.what());
    }
    created = true;
  }
  InitResult result;
  bool whole = created;
  std::vector<std::string_view> prefixes;
  if (!created) {
    const SchemaPresence present = SchemaObjectsPresent(*db);
    const bool none = present.base == 0 && std::all_of(present.later.begin(), present.later.end(),
                                                        [](int count) { return count == 0; });
    whole = none;
    for (std::size_t group = 0; group < std::size(kLaterObjects) && !none; ++group) {
      const LaterObjects& later = kLaterObjects[group];
      // Each group needs all five base objects and either none or all of its own. For example,
      // base 5 with only NEW_UPDATE_STRETCH_SEL missing adds that one group and gives Upgraded,
      // while base 4 throws.
      if (present.base != kBaseObjects || (present.later[group] != 0 && present.later[group] != later.count))
        throw Error("The database holds only part of the update schema; apply sql/schema.sql by hand or use a new database.");
      if (present.later[group] == 0) {
        prefixes.push_back(later.prefix);
        result.added.push_back(later.description);
      }
    }
  }
  try {
    if (whole || !prefixes.empty()) ApplySchema(*db, whole ? std::vector<std::string_view>{} : prefixes);
    result.encoding = RecordEncoding(*db, asked, result.encodingRecorded);
  } catch (...) {
    // Only a database created by this call is dropped, so a failure leaves no half-built file. A
    // database that existed before is left as it is.
    if (created) {
      try {
        db->Drop();
      } catch (const Error&) {
        // The first failure is the one to report.
      }
    }
    throw;
  }
  // The first matching case wins: Created, then Applied for an existing but empty database, then
  // Upgraded, else AlreadyPresent.
  result.outcome = created ? InitOutcome::Created
                   : whole ? InitOutcome::Applied
                   : !prefixes.empty() ? InitOutcome::Upgraded
                                       : InitOutcome::AlreadyPresent;
  return result;
}

// ---- Publishing

std::string FileNameProblem(std::string_view name) {
  // What every launcher would refuse first, then what Windows cannot hold.
  if (const auto why = updatedb::WhyFileNameRefused(name)) return "\"" + std::string(name) + "\": " + *why;
  // The c != 0 test is needed because strchr also finds the terminating NUL, which would otherwise
  // report a NUL byte as a forbidden character.
  for (unsigned char c : name)
    if (std::strchr("<>\"|?*", c) && c != 0)
      return "\"" + std::string(name) + "\" contains '" + static_cast<char>(c) + "', which Windows does not allow";
  if (name.back() == ' ' || name.back() == '.')
    return "\"" + std::string(name) + "\" ends with a space or dot, which Windows drops";
  return {};
}

std::int32_t Publish(const updatedb::DatabaseSettings& settings, const PublishRequest& request,
                     const PublishOptions& options) {
  // Valid UTF-8 first; what the database's encoding can hold is checked once it is known.
  const updatedb::TextCodec utf8("UTF-8");
  // Encoding to UTF-8 with a UTF-8 codec throws on malformed input, which rejects invalid text
  // before the database's encoding is known.
  auto requireUtf8 = [&](const std::string& text, const std::string& what) {
    try {
      utf8.Encode(text);
    } catch (const Error& e) {
      throw Error(what + ": " + e.what());
    }
  };

  // Everything is checked before anything is written.
  Check(request.versionSet == 1 || request.versionSet == 2,
        "Unknown version set " + std::to_string(request.versionSet) + " (1 updates, 2 first installations).");
  Check(!Trim(request.version).empty(), "The version text is empty.");
  requireUtf8(request.version, "The version text");
  Check(CharacterCount(request.version) <= kMaxVersionChars,
        "The version text \"" + request.version + "\" is longer than " + std::to_string(kMaxVersionChars) +
            " characters.");
  Check(options.force || IsDottedDecimal(request.version),
        "The version text \"" + request.version +
            "\" is not dotted decimal numbers (such as 1.0.8.0); launchers compare it with the program's file "
            "version and would offer it again after every download (--force publishes it all the same).");
  requireUtf8(request.notes, "The release notes");
  Check(CharacterCount(request.notes) <= kMaxNotesChars,
        "The release notes have " + std::to_string(CharacterCount(request.notes)) + " characters; at most " +
            std::to_string(kMaxNotesChars) + " are allowed.");

  std::vector<SourceStamp> stamps;
  // Keyed by sys::FileNameKey, so names that Windows treats as the same file collide even when
  // their case differs.
  std::unordered_map<std::string, std::string> nameOfKey;  // versions have thousands of files
  for (std::size_t i = 0; i < request.files.size(); ++i) {
    const FileToPublish& file = request.files[i];
    if (options.checkNames) {
      if (const std::string problem = FileNameProblem(file.name); !problem.empty())
        throw Error("Cannot publish " + (file.name.empty() ? PathText(file.source) : file.name) + ": " + problem + ".");
      Check(CharacterCount(file.name) <= kMaxFileNameChars,
            "The file name " + file.name + " is longer than " + std::to_string(kMaxFileNameChars) + " characters.");
      // Windows opens one file for both: the second would silently replace the first.
      const auto [earlier, fresh] = nameOfKey.emplace(sys::FileNameKey(file.name), file.name);
      Check(fresh, earlier->second == file.name
                       ? "The file name " + file.name + " is given twice."
                       : "The file names " + earlier->second + " and " + file.name +
                             " name the same file on Windows, which does not tell them apart by case.");
    }
    requireUtf8(file.name, "The file name " + file.name);
    if (file.content) {
      // In-memory content has no file to restat, so only its size is recorded, and the stamp is
      // used only for that size.
      stamps.push_back(SourceStamp{file.content->size(), {}});
      continue;
    }
    std::error_code error;
    const auto status = std::filesystem::status(file.source, error);
    if (error || !std::filesystem::exists(status))
      throw Error("Cannot read " + PathText(file.source) + ": " + (error ? error.message() : "no such file") + ".");
    Check(std::filesystem::is_regular_file(status), "Cannot publish " + PathText(file.source) + ": not a regular file.");
    // Opened only to fail before anything is written. It is closed at the end of the iteration and
    // opened again to stream.
    SourceFile readable(file.source);
    stamps.push_back(StampOf(file.source));

    // Checked here to fail early, and again on the bytes actually stored.
    if (!options.force && SameNameIgnoringCase(file.name, kMainProgramName)) {
      if (!options.fileVersion) throw Error("Cannot check the version of " + PathText(file.source) + ".");
      const std::string found = options.fileVersion(file.source);
      Check(found == request.version, MainProgramMismatch(PathText(file.source), found, request.version));
    }
  }

  // An update without the main program never changes the version launchers compare.
  Check(options.force || request.versionSet != 1 ||
            std::any_of(request.files.begin(), request.files.end(),
                        [](const FileToPublish& file) { return SameNameIgnoringCase(file.name, kMainProgramName); }),
        "Version " + request.version + " of set 1 (updates) does not include " + std::string(kMainProgramName) +
            ": launchers offer an update while its version text is newer than the installed " +
            std::string(kMainProgramName) + "'s file version, which a download without it leaves as it is, so "
            "every start would offer this update again. Publish it with " + std::string(kMainProgramName) +
            " of that version, or in set 2 (--force publishes it all the same).");

  // Everything from here on is in one snapshot transaction committed at the very end, so a failure
  // at any file leaves no version row.
  fb::Attachment db = fb::Attachment::Open(settings);
  fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
  const std::optional<std::string> recorded = updatedb::ReadRecordedEncoding(db, tx);
  // The name used in messages: the recorded encoding, else the settings' encoding, else the
  // library default.
  const std::string encoding =
      recorded.value_or(settings.encoding.empty() ? updatedb::DefaultEncoding() : settings.encoding);
  const updatedb::TextCodec codec = updatedb::CodecForDatabaseText(recorded, settings);
  // All text is encoded before the first insert, so a character the encoding lacks stops the
  // publish with nothing written. names[i] matches request.files[i].
  const std::string version = EncodeText(codec, encoding, request.version, "the version text \"" + request.version + "\"");
  const std::string notes = EncodeText(codec, encoding, request.notes, "the release notes");
  std::vector<std::string> names;
  for (const FileToPublish& file : request.files)
    names.push_back(EncodeText(codec, encoding, file.name, "the file name \"" + file.name + "\""));
  // Warns only when no encoding is recorded and some text has a byte of 0x80 or above.
  if (!recorded && options.warning) {
    const auto plain = [](const std::string& text) {
      return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (!plain(request.version) || !plain(request.notes) ||
        !std::all_of(request.files.begin(), request.files.end(), [&](const FileToPublish& f) { return plain(f.name); }))
      options.warning("The database records no encoding for its text: this text is written in " + encoding +
                      ", which launchers read only with encoding = " + encoding +
                      " in their tavrion.ini (without it Windows reads its ANSI code page); "
                      "`tavrion-admin init --encoding NAME` records the encoding of the database's text.");
  }

  fb::Statement insertVersion = db.Prepare(
      tx, "INSERT INTO NEW_VERSION_MANAGER (VERSION_SET, CURRENT_VERSION, UPDATE_MESSAGE) VALUES (?, ?, ?) RETURNING ID");
  insertVersion.Input().SetInteger(0, request.versionSet);
  insertVersion.Input().SetBytes(1, version);
  insertVersion.Input().SetBytes(2, notes);
  // RETURNING ID gives the new version's key, which every file row of this publish refers to.
  const auto versionId = static_cast<std::int32_t>(insertVersion.Execute(tx).GetInteger(0));

  // A file's pieces are written only once its row is final, and the
  // manifest once all rows are (the schema's triggers drop them on changes).
  const ManifestTables tables = FindManifestTables(db, tx);
  if ((!tables.pieces || !tables.manifests) && options.warning)
    options.warning("The database has no tables for the files' pieces and the release manifests: launchers download "
                    "this version whole. `tavrion-admin init` adds them; `tavrion-admin manifest --set N` then "
                    "writes them for a version published without them.");
  std::optional<PieceWriter> pieces;
  if (tables.pieces) pieces.emplace(db, tx);
  fb::Statement insertFile = db.Prepare(
      tx, "INSERT INTO NEW_UPDATE_FILE (VERSION_ID, DOWNLOAD_ORDER, FILE_NAME, UPDATE_FILE) VALUES (?, ?, ?, ?) "
          "RETURNING ID");
  // One buffer of fb::kMaxSegment bytes is reused for every read of every file and both passes.
  std::vector<std::byte> buffer(fb::kMaxSegment);
  std::vector<release::ManifestFile> manifestFiles;
  for (std::size_t i = 0; i < request.files.size(); ++i) {
    const FileToPublish& file = request.files[i];
    // Stream blobs: a launcher reads a large one in parts, from several offsets at once.
    fb::BlobWriter blob = db.CreateBlob(tx, fb::BlobKind::Stream);
    // The manifest is of the bytes as they go into the database.
    FileDigest digest;
    auto store = [&](std::span<const std::byte> bytes) {
      blob.Write(bytes);
      digest.Update(bytes);
    };
    const std::uint64_t size = stamps[i].size;
    // Progress counts the bytes written to the database: a larger file's twice, blob and pieces.
    const bool piece = pieces && size > updatedb::kPackedFileLength;
    const std::uint64_t total = piece ? 2 * size : size;
    if (options.progress) options.progress(i, 0, total);
    if (file.content) {
      store(std::as_bytes(std::span(file.content->data(), file.content->size())));
    } else {
      // The temporary copy is made only for the main program when not forced. Its version is read
      // from the bytes actually stored, not from the source, which may have changed since the
      // early check.
      const bool checkVersion = !options.force && SameNameIgnoringCase(file.name, kMainProgramName);
      std::optional<StreamedCopy> streamed;
      if (checkVersion) streamed.emplace();
      SourceFile source(file.source);
      while (const std::size_t got = source.Read(buffer)) {
        const std::span<const std::byte> bytes(buffer.data(), got);
        store(bytes);
        if (streamed) streamed->Write(bytes);
        if (options.progress) options.progress(i, blob.BytesWritten(), total);
      }
      // A file rewritten while it was read would be stored as a mixture, or as another build.
      Check(blob.BytesWritten() == size && StampOf(file.source) == stamps[i],
            ChangedWhilePublished(file.source));
      if (streamed) {
        const std::string found = options.fileVersion(streamed->Finish());
        Check(found == request.version, MainProgramMismatch(PathText(file.source), found, request.version));
      }
    }
    // Hashes the bytes as they went into the blob. The second pass compares against this entry's
    // sha256.
    manifestFiles.push_back(digest.Finish(file.name));
    insertFile.Input().SetInteger(0, versionId);
    // DOWNLOAD_ORDER is 1-based and follows the order of request.files.
    insertFile.Input().SetInteger(1, static_cast<std::int64_t>(i) + 1);
    insertFile.Input().SetBytes(2, names[i]);
    // The blob is finished before its row is inserted, because the row stores the blob's id.
    insertFile.Input().SetBlobId(3, blob.Finish());
    const auto fileId = static_cast<std::int32_t>(insertFile.Execute(tx).GetInteger(0));
    if (piece) {
      // The pieces need the row, the row needs the finished blob: the bytes
      // pass a second time, and must be those stored.
      pieces->Begin(fileId);
      if (file.content) {
        pieces->Write(std::as_bytes(std::span(file.content->data(), file.content->size())));
      } else {
        // The file is read again for the pieces and hashed again. A different size or SHA-256 from
        // the first pass means the pieces would not match the stored blob.
        sys::Sha256 again;
        std::uint64_t read = 0;
        SourceFile source(file.source);
        while (const std::size_t got = source.Read(buffer)) {
          const std::span<const std::byte> bytes(buffer.data(), got);
          pieces->Write(bytes);
          again.Update(bytes);
          read += got;
          if (options.progress) options.progress(i, size + read, total);
        }
        Check(read == size && again.Finish() == manifestFiles.back().sha256, ChangedWhilePublished(file.source));
      }
      pieces->Finish();
    }
    if (options.progress) options.progress(i, total, total);
  }
  // Stored after all file rows, since the schema drops manifests when rows change. It is signed
  // with options.signingKey, and the commit follows.
  StoreManifest(db, tx, versionId, ManifestFor(request.versionSet, request.version, std::move(manifestFiles),
                                               options.signingKey),
                options.signingKey);
  tx.Commit();
  return versionId;
}

// ---- Listing

std::vector<PublishedVersion> ListVersions(const updatedb::DatabaseSettings& settings) {
  fb::Attachment db = fb::Attachment::Open(settings);
  // A read-only committed transaction, with text decoded by the codec for the recorded encoding or
  // the settings.
  fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadOnlyCommitted);
  const updatedb::TextCodec codec = updatedb::CodecForDatabaseText(updatedb::ReadRecordedEncoding(db, tx), settings);

  std::vector<PublishedVersion> versions;
  {
    fb::Statement statement = db.Prepare(
        tx,
        "SELECT ID, VERSION_SET, CURRENT_VERSION, UPDATE_MESSAGE, UPDATE_DATE, PUBLISHED FROM NEW_VERSION_MANAGER "
        "ORDER BY VERSION_SET, ID DESC");
    fb::ResultSet rows = statement.Open(tx);
    std::set<int> setsWithCurrent;
    while (rows.Fetch()) {
      const fb::Message& row = rows.Row();
      PublishedVersion v;
      v.id = static_cast<std::int32_t>(row.GetInteger(0));
      v.versionSet = static_cast<int>(row.GetInteger(1));
      v.version = codec.Decode(row.GetBytes(2));
      v.notes = codec.Decode(row.GetBytes(3));
      v.date = row.GetDate(4);
      v.published = row.GetInteger(5) != 0;
      // Rows come by set, newest ID first, so the first published row met in each set is its
      // current one. For example, in set 1 with IDs 7 (unpublished), 5 and 3, ID 5 is current.
      v.current = v.published && setsWithCurrent.insert(v.versionSet).second;
      versions.push_back(std::move(v));
    }
  }
  const std::set<std::int32_t> signedIds = SignedVersionIds(db, tx);
  const std::set<std::int32_t> manifestIds = ManifestVersionIds(db, tx);
  for (PublishedVersion& v : versions) {
    v.isSigned = signedIds.contains(v.id);
    v.hasManifest = manifestIds.contains(v.id);
  }
  fb::Statement statement = db.Prepare(
      tx, "SELECT ID, VERSION_ID, FILE_NAME, OCTET_LENGTH(UPDATE_FILE) FROM NEW_UPDATE_FILE "
          "ORDER BY VERSION_ID, DOWNLOAD_ORDER, ID");
  fb::ResultSet rows = statement.Open(tx);
  while (rows.Fetch()) {
    const fb::Message& row = rows.Row();
    const auto versionId = static_cast<std::int32_t>(row.GetInteger(1));
    // A linear search per file row. A row whose version is not in the list is skipped.
    const auto owner = std::find_if(versions.begin(), versions.end(),
                                    [&](const PublishedVersion& v) { return v.id == versionId; });
    if (owner == versions.end()) continue;
    owner->files.push_back(PublishedFileInfo{static_cast<std::int32_t>(row.GetInteger(0)),
                                             codec.Decode(row.GetBytes(2)),
                                             static_cast<std::uint64_t>(row.GetInteger(3))});
  }
  return versions;
}

// ---- The launchers' account

namespace {

// The account's name as the server keeps it (upper case); throws for a name that cannot be one.
std::string AccountName(const std::string& user) {
  // A letter followed by letters, digits, _ or $, at most 31 bytes. For example "launcher_1"
  // becomes LAUNCHER_1, and "1abc" or "a-b" are refused.
  const bool identifier =
      !user.empty() && user.size() <= 31 && std::isalpha(static_cast<unsigned char>(user[0])) &&
      std::all_of(user.begin(), user.end(),
                  [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '$'; });
  Check(identifier, "\"" + user + "\" is not a user name (a letter, then letters, digits, _ or $; at most 31).");
  const std::string name = Upper(user);
  Check(name != "SYSDBA", "The launchers' account must not be SYSDBA.");
  return name;
}

bool AccountExists(fb::Attachment& db, fb::Transaction& tx, const std::string& name) {
  // Only accounts of the Srp plugin are looked for, the plugin CreateLauncherUser creates them
  // with.
  fb::Statement statement =
      db.Prepare(tx, "SELECT 1 FROM SEC$USERS WHERE SEC$USER_NAME = CAST(? AS VARCHAR(63)) AND SEC$PLUGIN = 'Srp'");
  statement.Input().SetBytes(0, name);
  fb::ResultSet rows = statement.Open(tx);
  return rows.Fetch();
}

}  // namespace

std::string ExistingAccountRefusal(const updatedb::DatabaseSettings& settings, const std::string& user) {
  // An empty server setting means the database is local, so the account lives in this computer's
  // security database.
  const std::string server = settings.server.empty() ? std::string("this computer's security database")
                                                     : "the server " + settings.server;
  return "The account " + Upper(user) + " exists on " + server +
         " already (Firebird accounts belong to the whole server, not to one database), and every desktop that "
         "uses it has its password; it was left unchanged. To give it a new password, run create-launcher-user " +
         user + " --reset-password.";
}

bool LauncherUserExists(const updatedb::DatabaseSettings& settings, const std::string& user) {
  const std::string name = AccountName(user);
  fb::Attachment db = fb::Attachment::Open(settings);
  fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadOnlyCommitted);
  return AccountExists(db, tx, name);
}

LauncherUserChange CreateLauncherUser(const updatedb::DatabaseSettings& settings, const std::string& user,
                                      const std::string& password, bool resetPassword) {
  const std::string name = AccountName(user);
  // An empty password is refused, as are NUL and newline, which the SQL text below cannot carry.
  Check(!password.empty(), "The launchers' account needs a password.");
  Check(password.find('\0') == std::string::npos && password.find('\n') == std::string::npos,
        "The password contains a character that cannot be used.");

  // The password is placed in a quoted SQL literal, so each single quote is doubled: it's becomes
  // it''s.
  std::string literal;
  for (char c : password) {
    literal += c;
    if (c == '\'') literal += '\'';
  }
  try {
    fb::Attachment db = fb::Attachment::Open(settings);
    fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
    const bool exists = AccountExists(db, tx, name);
    // An existing account is changed only with resetPassword. Otherwise the refusal explains that
    // other desktops already use its password.
    if (exists && !resetPassword) throw Error(ExistingAccountRefusal(settings, user));
    // CREATE USER, not CREATE OR ALTER: an account made meanwhile is refused by the server too.
    db.Execute(tx, std::string(exists ? "ALTER USER " : "CREATE USER ") + name + " PASSWORD '" + literal +
                       "' USING PLUGIN Srp");
    // The account gets kLauncherRole in the same transaction, so it is never left created without
    // the role.
    db.Execute(tx, "GRANT " + std::string(kLauncherRole) + " TO USER " + name);
    tx.Commit();
    return exists ? LauncherUserChange::PasswordReset : LauncherUserChange::Created;
  } catch (const Error& e) {
    // The password must not reach any message, whatever the server echoes.
    std::string message = e.what();
    // Every occurrence of the password in the error text is replaced with ***, searching again
    // from the start after each replacement.
    for (std::size_t at; (at = message.find(password)) != std::string::npos;) message.replace(at, password.size(), "***");
    throw Error(message);
  }
}

}  // namespace tavrion::admin
