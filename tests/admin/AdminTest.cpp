// tavrion-admin as its users run it: a real process against a real database,
// embedded and over TCP, read back through the launcher's layer and isql-fb.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "Admin.h"
#include "ChildProcess.h"
#include "ScratchFolder.h"
#include "Error.h"
#include "Firebird.h"
#include "TestDatabase.h"
#include "TextCodec.h"
#include "UpdateDatabase.h"
#include "system.h"

namespace tavrion {
namespace {

namespace fb = updatedb::fb;
using test::ChildResult;
using test::RunChild;
using test::TestDatabase;

// Build-time path to a program fixture with a version resource; the first test asserts
// GetFileVersionText returns non-empty text for it.
const std::filesystem::path kVersionedProgram = TAVRION_VERSIONED_PE_FIXTURE;

// A given seed always yields the same bytes, so a failing comparison can be repeated; each 32-bit
// draw is cut to its low byte.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

using test::ScratchFolder;

// Supplies the suffix INSTANTIATE_TEST_SUITE_P appends to each test name, e.g. .../Embedded or
// .../Server.
std::string Where(TestDatabase::Where where) { return where == TestDatabase::Where::Embedded ? "Embedded" : "Server"; }

// isql-fb's output for `sql` against the database of `settings` (SYSDBA).
std::string Isql(const updatedb::DatabaseSettings& settings, const std::string& sql) {
  // User and password travel in ISC_USER and ISC_PASSWORD rather than the argument list; with no
  // password set, only the user is passed.
  std::map<std::string, std::string> environment{{"ISC_USER", "SYSDBA"}};
  if (settings.password) environment["ISC_PASSWORD"] = *settings.password;
  const ChildResult isql = RunChild({"/usr/bin/isql-fb", "-q", fb::ConnectionString(settings)}, environment, sql);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value; any text on stderr also fails.
  EXPECT_EQ(isql.exitCode, 0) << isql.err;
  EXPECT_EQ(isql.err, "");
  return isql.out;
}

// Parameterised by TestDatabase::Where, so every TEST_P below runs once per database kind; the
// constructor writes tavrion.ini into a scratch folder that tavrion-admin reads through --ini.
class AdminTest : public testing::TestWithParam<TestDatabase::Where> {
 protected:
  // Encoding defaults to UTF-8; AdminCp949Test passes cp949 to store text in that code page.
  explicit AdminTest(const std::string& encoding = "UTF-8") : testDb_(GetParam(), encoding) {
    testDb_.WriteIni(files_.path());
    ini_ = (files_.path() / "tavrion.ini").string();
  }

  // Runs tavrion-admin with the test database's settings file; its output
  // must never carry the password.
  ChildResult Admin(std::vector<std::string> arguments, const std::string& ini = "") {
    // Program path and --ini go in front of the caller's arguments; an empty `ini` selects the
    // tavrion.ini the constructor wrote.
    arguments.insert(arguments.begin(), {TAVRION_ADMIN_PATH, "--ini", ini.empty() ? ini_ : ini});
    ChildResult result = RunChild(arguments);
    // Skipped for an empty password, since finding an empty string matches at position 0 and would
    // fail every run.
    if (const auto& password = testDb_.Settings().password; password && !password->empty()) {
      EXPECT_EQ(result.out.find(*password), std::string::npos) << "the password is in the output";
      EXPECT_EQ(result.err.find(*password), std::string::npos) << "the password is in the error";
    }
    return result;
  }

  // What the launcher's layer reads: set 1's version and every file with content.
  struct Published {
    std::optional<updatedb::VersionRecord> version;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
  };
  // A set with no version returns no files. Contents are rebuilt by appending each segment
  // ReadFileContent hands over, and entries keep ListFiles' order, which the tests compare with
  // the command-line order.
  Published ReadBack(int versionSet = 1) {
    updatedb::UpdateDatabase db(testDb_.Settings());
    Published published;
    published.version = db.LookupVersion(versionSet);
    if (!published.version) return published;
    // Turns stored text back from the database's encoding, so the cp949 test can compare with
    // UTF-8 literals.
    db.DecodeText(*published.version);
    for (const auto& entry : db.ListFiles(published.version->id)) {
      std::string content;
      db.ReadFileContent(entry.id, [&](std::span<const std::byte> segment) {
        content.append(reinterpret_cast<const char*>(segment.data()), segment.size());
      });
      published.files.emplace_back(entry.fileName, std::move(content));
    }
    return published;
  }

  // Counts file rows of every version, not one set's, so it shows a refused or failed publish left
  // no stray rows.
  std::int64_t FileRows() {
    fb::Attachment db = fb::Attachment::Open(testDb_.Settings());
    fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadOnlyCommitted);
    fb::Statement count = db.Prepare(tx, "SELECT COUNT(*) FROM NEW_UPDATE_FILE");
    fb::ResultSet rows = count.Open(tx);
    rows.Fetch();
    return rows.Row().GetInteger(0);
  }

  ScratchFolder files_;
  TestDatabase testDb_;
  std::string ini_;
};

TEST_P(AdminTest, PublishedVersionReadsBackExactlyThroughTheProcedures) {
  // The fixture's own version text; the publish below reads it from the copy with --version-from
  // and must report the same.
  const std::string programVersion = sys::GetFileVersionText(kVersionedProgram);
  ASSERT_FALSE(programVersion.empty());
  std::filesystem::copy_file(kVersionedProgram, files_.path() / "Quellix.exe");
  const std::string notes = "새 버전입니다.\n- 빠른 시작\n";
  // The notes file starts with a UTF-8 byte order mark, which the stored message must not contain.
  files_.Write("notes.txt", "\xEF\xBB\xBF" + notes);

  // 5 MiB plus one byte is 5242881, the length the isql query checks; the s655xx files sit one
  // byte either side of 65536, beside an empty and a one-byte file.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Quellix.exe", ""},  // filled below
      {"지도.dat", RandomBytes(5 * 1024 * 1024 + 1, 1)},
      {"empty.txt", ""},
      {"one.bin", "x"},
      {"s65535.bin", RandomBytes(65535, 2)},
      {"s65536.bin", RandomBytes(65536, 3)},
      {"s65537.bin", RandomBytes(65537, 4)},
  };
  {
    std::ifstream in(files_.path() / "Quellix.exe", std::ios::binary);
    // Quellix.exe's expected content is read from the copy, so the comparison is byte for byte.
    expected[0].second.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> arguments = {"publish", "--set", "1", "--version-from",
                                        (files_.path() / "Quellix.exe").string(), "--notes",
                                        (files_.path() / "notes.txt").string()};
  // Index 0 is Quellix.exe, already copied, so only the others are written; arguments follow the
  // order of `expected`, which the read-back checks.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) files_.Write(expected[i].first, expected[i].second);
    arguments.push_back((files_.path() / expected[i].first).string());
  }

  const ChildResult publish = Admin(arguments);
  ASSERT_EQ(publish.exitCode, 0) << publish.err;
  EXPECT_NE(publish.out.find("Published version " + programVersion + " in set 1"), std::string::npos) << publish.out;
  // The captured output is not a terminal, so any "[#" means a bar was drawn where none belongs.
  EXPECT_EQ(publish.out.find("[#"), std::string::npos) << "no progress bar when the output is not a terminal";

  const Published back = ReadBack();
  ASSERT_TRUE(back.version.has_value());
  EXPECT_EQ(back.version->currentVersion, programVersion);
  EXPECT_EQ(back.version->updateMessage, notes) << "notes without the byte order mark";
  ASSERT_EQ(back.files.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(back.files[i].first, expected[i].first);
    EXPECT_TRUE(back.files[i].second == expected[i].second) << expected[i].first << " differs";
  }
  // Publishing to set 1 must leave set 2 without a version.
  EXPECT_FALSE(ReadBack(2).version.has_value());

  // The same through isql-fb, as an administrator would check it.
  const std::string id = std::to_string(back.version->id);
  // SKIP 1 picks the second file in the procedure's order, 지도.dat, so OCTET_LENGTH should show
  // 5242881.
  const std::string isql = Isql(testDb_.Settings(),
                                "SET LIST ON;\n"
                                "SELECT CURRENT_VERSION, UPDATE_MESSAGE FROM NEW_VERSION_MANAGER_SEL(1);\n"
                                "SELECT FILE_NAME FROM NEW_UPDATE_FILE_SEL(" + id + ");\n"
                                "SELECT FILE_NAME, OCTET_LENGTH(UPDATE_FILE) AS BYTES FROM NEW_UPDATE_FILE_SELBYID("
                                "(SELECT FIRST 1 SKIP 1 ID FROM NEW_UPDATE_FILE_SEL(" + id + ")));\n");
  // Label and the run of spaces isql puts before the value in list mode are matched literally.
  EXPECT_NE(isql.find("CURRENT_VERSION                 " + programVersion), std::string::npos) << isql;
  EXPECT_NE(isql.find("새 버전입니다."), std::string::npos) << isql;
  // Each search starts where the last name was found, so the names must appear in the order given.
  std::size_t at = 0;
  for (const auto& [name, content] : expected) {
    at = isql.find("FILE_NAME                       " + name, at);
    EXPECT_NE(at, std::string::npos) << name << " missing or out of order in\n" << isql;
  }
  EXPECT_NE(isql.find("BYTES                           5242881"), std::string::npos) << isql;
}

TEST_P(AdminTest, InitCreatesADatabaseOrAddsTheSchemaOnce) {
  // `fresh` names a file that does not exist yet; `existing` gets an empty database without the
  // schema, created and then detached.
  updatedb::DatabaseSettings fresh = testDb_.Settings();
  fresh.path = (files_.path() / "fresh.fdb").string();
  updatedb::DatabaseSettings existing = testDb_.Settings();
  existing.path = (files_.path() / "existing.fdb").string();
  fb::Attachment::Create(existing).Detach();

  // Order matters: the second init on fresh must find the schema the first created, and only then
  // is the schema added to existing.
  const std::vector<std::pair<updatedb::DatabaseSettings*, std::string>> steps = {
      {&fresh, "Created "}, {&fresh, "already holds the update schema"}, {&existing, "Added the update schema"}};
  for (const auto& [settings, said] : steps) {
    const ChildResult init = Admin({"init", "--database", settings->path});
    EXPECT_EQ(init.exitCode, 0) << init.err;
    EXPECT_NE(init.out.find(said), std::string::npos) << init.out;
  }

  // The three procedures with their inputs and result columns.
  const std::string shown = Isql(fresh,
                                 "SHOW PROCEDURE NEW_VERSION_MANAGER_SEL;\n"
                                 "SHOW PROCEDURE NEW_UPDATE_FILE_SEL;\n"
                                 "SHOW PROCEDURE NEW_UPDATE_FILE_SELBYID;\n");
  // Keeps only parameter lines and joins their words with single spaces, so isql's column padding
  // does not affect the comparison.
  std::string parameters;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("INPUT") == std::string::npos && line.find("OUTPUT") == std::string::npos) continue;
    std::istringstream words(line);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    parameters += joined + "\n";
  }
  EXPECT_EQ(parameters,
            "V_ID INPUT INTEGER\n"
            "ID OUTPUT INTEGER\n"
            "UPDATE_DATE OUTPUT DATE\n"
            "CURRENT_VERSION OUTPUT VARCHAR(60)\n"
            "UPDATE_MESSAGE OUTPUT VARCHAR(30720)\n"
            "V_ID INPUT INTEGER\n"
            "ID OUTPUT INTEGER\n"
            "VERSION_ID OUTPUT INTEGER\n"
            "FILE_NAME OUTPUT VARCHAR(3072)\n"
            "ID INPUT INTEGER\n"
            "FILE_NAME OUTPUT VARCHAR(3072)\n"
            "UPDATE_FILE OUTPUT BLOB\n");

  // Both extra databases are dropped so they do not outlive the test.
  for (auto* settings : {&fresh, &existing}) fb::Attachment::Open(*settings).Drop();
}

TEST_P(AdminTest, BadInputGetsOneLineAndWritesNothing) {
  const std::string good = files_.Write("good.txt", "good").string();
  const std::string quellix = files_.Write("Quellix.exe", "not a program").string();
  // A backslash in the name is a folder part on Windows, and nul is a device name there.
  const std::string withFolder = files_.Write("sub\\evil.dll", "x").string();
  const std::string device = files_.Write("nul.txt", "x").string();
  // É/é and Ω/ω differ only by case, so each pair names one file on Windows.
  const std::string accented = files_.Write("É.txt", "upper").string();
  const std::string accentedLower = files_.Write("é.txt", "lower").string();
  const std::string omega = files_.Write("Ω.txt", "upper").string();
  const std::string omegaLower = files_.Write("ω.txt", "lower").string();
  std::string longNotes;
  // 10241 syllables of three UTF-8 bytes each; the expected message counts 10241 characters, not
  // 30723 bytes.
  for (int i = 0; i < 10241; ++i) longNotes += "가";
  const std::string notes = files_.Write("long-notes.txt", longNotes).string();
  std::string koreanVersion;
  // 21 syllables, one over the 20 characters the message names, though 63 bytes long.
  for (int i = 0; i < 21; ++i) koreanVersion += "가";
  // A separate folder lets the real fixture be called Quellix.exe without clashing with the fake
  // one in files_.
  ScratchFolder versioned;
  std::filesystem::copy_file(kVersionedProgram, versioned.path() / "Quellix.exe");
  const std::string program = (versioned.path() / "Quellix.exe").string();

  // Settings that must fail to connect: embedded gets a path that does not exist, server the real
  // path with a wrong password that must never appear in an error.
  const std::string refusingIni = (files_.path() / "refusing.ini").string();
  {
    updatedb::DatabaseSettings s = testDb_.Settings();
    std::ofstream ini(refusingIni);
    ini << "[database]\nserver = " << s.server << "\npath = "
        << (s.server.empty() ? "/nonexistent-folder/updates.fdb" : s.path) << "\npassword = Wr0ng-Secret-4711\n";
  }

  // Each case gives arguments, text the error must contain, and optionally another ini; an empty
  // `ini` means the default.
  const struct {
    std::vector<std::string> arguments;
    std::string said;
    std::string ini = "";
  } cases[] = {
      {{"publish", "--set", "1", "--version", "1.0", good, good + ".missing"}, "good.txt.missing"},
      {{"publish", "--set", "3", "--version", "1.0", good}, "unknown version set 3"},
      {{"publish", "--version", "1.0", good}, "--set"},
      {{"publish", "--set", "1", "--version", "123456789012345678901", good}, "longer than 20 characters"},
      {{"publish", "--set", "1", "--version", koreanVersion, good}, "longer than 20 characters"},
      {{"publish", "--set", "1", "--version", "", good}, "version text is empty"},
      {{"publish", "--set", "1", "--version", "1.0", "--notes", notes, good}, "10241 characters"},
      {{"publish", "--set", "1", "--version", "1.0", "--notes", good + ".missing", good}, "release notes"},
      {{"publish", "--set", "1", "--version", "1.0", withFolder}, "folder part"},
      {{"publish", "--set", "1", "--version", "1.0", device}, "device name"},
      {{"publish", "--set", "1", "--version", "1.0", good, good}, "given twice"},
      {{"publish", "--set", "1", "--version", "1.0", accented, accentedLower}, "same file on Windows"},
      {{"publish", "--set", "1", "--version", "1.0", omega, omegaLower}, "same file on Windows"},
      {{"publish", "--set", "1", "--version", "latest", good}, "not dotted decimal"},
      {{"publish", "--set", "1", "--version", "1.0.8.0 ", good}, "not dotted decimal"},
      {{"publish", "--set", "1", "--version", "1..0", good}, "not dotted decimal"},
      {{"publish", "--set", "1", "--version", "1.0"}, "needs the files"},
      // An update that leaves the main program as it is would be offered on every start.
      {{"publish", "--set", "1", "--version", "1.0.7.0", good, accented}, "does not include Quellix.exe"},
      {{"publish", "--set", "1", "--version", "1.0", quellix}, "has no version resource"},
      {{"publish", "--set", "1", "--version", "9.9.9.9", program}, "has version"},
      {{"publish", "--set", "1", "--version-from", quellix, good}, "has no version resource"},
      {{"publish", "--set", "1", "--version", "1.0", "--password", "x", good}, "not taken from the command line"},
      {{"publish", "--set", "2", "--version", "1.0", good},
       GetParam() == TestDatabase::Where::Server ? "Your user name and password are not defined"
                                                 : "/nonexistent-folder/updates.fdb",
       refusingIni},
      {{"frobnicate"}, "unknown command"},
  };
  // Every refusal must exit non-zero with stdout empty and exactly one stderr line carrying the
  // tool's prefix.
  for (const auto& c : cases) {
    const ChildResult run = Admin(c.arguments, c.ini);
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    ASSERT_FALSE(run.err.empty());
    EXPECT_TRUE(run.err.starts_with("tavrion-admin: ")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Wr0ng-Secret-4711"), std::string::npos) << run.err;
  }
  // No case may have written anything: set 1 has no version and the file table is empty.
  EXPECT_FALSE(ReadBack(1).version.has_value());
  EXPECT_EQ(FileRows(), 0);

  // The mismatch is the publisher's call to override.
  ChildResult forced = Admin({"publish", "--set", "1", "--version", "9.9.9.9", "--force", program});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(ReadBack(1).version->currentVersion, "9.9.9.9");
  forced = Admin({"publish", "--set", "1", "--version", "9.9.9.10", "--force", good});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(ReadBack(1).version->currentVersion, "9.9.9.10");
}

// The main program replaced while a big file listed before it is uploaded:
// what would be stored is not what was checked, so nothing is published.
TEST_P(AdminTest, ASourceChangedDuringThePublishIsRefused) {
  ScratchFolder versioned;
  const auto program = versioned.path() / "Quellix.exe";
  std::filesystem::copy_file(kVersionedProgram, program);
  admin::PublishRequest request;
  request.version = sys::GetFileVersionText(program);
  // big.bin carries its bytes in the request and is listed first; Quellix.exe gives only its path,
  // read from disk.
  request.files = {{"big.bin", {}, RandomBytes(300000, 7)}, {"Quellix.exe", program, {}}};
  admin::PublishOptions options;
  options.fileVersion = [](const std::filesystem::path& file) { return sys::GetFileVersionText(file); };
  bool replaced = false;
  // Called while file 0, big.bin, uploads; the first call appends to the program once, after its
  // version was checked but before it is stored.
  options.progress = [&](std::size_t file, std::uint64_t, std::uint64_t) {
    if (file != 0 || replaced) return;
    replaced = true;
    std::ofstream(program, std::ios::binary | std::ios::app) << "another build";
  };
  try {
    admin::Publish(testDb_.Settings(), request, options);
    ADD_FAILURE() << "published";
  } catch (const updatedb::Error& error) {
    EXPECT_NE(std::string(error.what()).find("changed while it was being published"), std::string::npos)
        << error.what();
  }
  // The refusal must leave neither a version in set 1 nor any file row.
  EXPECT_FALSE(ReadBack(1).version.has_value());
  EXPECT_EQ(FileRows(), 0);
}

// A larger file is read a second time for its pieces, after its row holds
// the blob: a byte changed in between would make pieces of other bytes.
TEST_P(AdminTest, ASourceChangedBeforeItsPiecesAreWrittenIsRefused) {
  const auto big = files_.Write("big.bin", RandomBytes(200000, 8));
  admin::PublishRequest request;
  request.versionSet = 2;
  request.version = "1.0";
  request.files = {{"big.bin", big, {}}};
  admin::PublishOptions options;
  bool changed = false;
  // Progress beyond 200000 bytes means the second read for the pieces has begun; only then is byte
  // 150000 flipped, once.
  options.progress = [&](std::size_t, std::uint64_t done, std::uint64_t) {
    if (done <= 200000 || changed) return;  // still the blob
    changed = true;
    std::fstream file(big, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(150000);
    const char byte = static_cast<char>(file.get());
    file.seekp(150000);
    // XOR with 0x5a always changes the byte, whatever it was.
    file.put(static_cast<char>(byte ^ 0x5a));
  };
  try {
    admin::Publish(testDb_.Settings(), request, options);
    ADD_FAILURE() << "published";
  } catch (const updatedb::Error& error) {
    EXPECT_NE(std::string(error.what()).find("big.bin changed while it was being published"), std::string::npos)
        << error.what();
  }
  // Proves the change really happened, so the refusal has a cause.
  EXPECT_TRUE(changed);
  EXPECT_FALSE(ReadBack(2).version.has_value());
  EXPECT_EQ(FileRows(), 0);
}

TEST_P(AdminTest, AFailureHalfWayLeavesNothingPublished) {
  admin::PublishRequest request;
  request.versionSet = 2;
  request.version = "1.0";
  request.files = {{"first.bin", {}, RandomBytes(200000, 5)}, {"second.bin", {}, std::string("x")}};
  admin::PublishOptions options;
  // Throws once progress reports file 1, after the 200000-byte first file has gone up.
  options.progress = [](std::size_t file, std::uint64_t, std::uint64_t) {
    if (file == 1) throw updatedb::Error("connection lost");
  };
  EXPECT_THROW(admin::Publish(testDb_.Settings(), request, options), updatedb::Error);
  // The exception must propagate and leave neither the version nor the first file's row.
  EXPECT_FALSE(ReadBack(2).version.has_value());
  EXPECT_EQ(FileRows(), 0);
}

TEST_P(AdminTest, ListShowsEachSetNewestFirst) {
  // TestDatabase::Publish writes both versions straight into set 1, the second one later.
  testDb_.Publish(1, "1.0.0.1", "", {{"a.txt", "aaa"}});
  testDb_.Publish(1, "1.0.0.2", "", {{"Quellix.exe", "12345"}, {"b.txt", ""}});
  const ChildResult list = Admin({"list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const std::string& out = list.out;
  const auto newest = out.find("1.0.0.2");
  const auto older = out.find("1.0.0.1");
  ASSERT_NE(newest, std::string::npos) << out;
  EXPECT_LT(newest, older) << out;
  // The "offered now" marker must come before the older version, so it belongs to the newest.
  EXPECT_LT(out.find("offered now"), older) << out;
  // Quellix.exe was stored with the 5 bytes "12345".
  EXPECT_NE(out.find("Quellix.exe  5 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("Set 2 (first installations):\n  nothing published"), std::string::npos) << out;
}

TEST_P(AdminTest, ProgressBarShowsOnATerminal) {
  const std::string big = files_.Write("big.bin", RandomBytes(3 * 1024 * 1024, 6)).string();
  // RunChildOnTerminal gives the child a terminal, so this time the bar must be drawn, reaching
  // its full thirty marks and 100%.
  const ChildResult run = test::RunChildOnTerminal(
      {TAVRION_ADMIN_PATH, "--ini", ini_, "publish", "--set", "2", "--version", "2.0", big});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("[##############################] 100%"), std::string::npos) << run.out;
}

// Embedded and Server instances, named by Where.
INSTANTIATE_TEST_SUITE_P(Where, AdminTest, testing::Values(TestDatabase::Where::Embedded, TestDatabase::Where::Server),
                         [](const auto& info) { return Where(info.param); });

// ---- Text in another code page

class AdminCp949Test : public AdminTest {
 protected:
  // Same fixture, with the database text encoding set to cp949.
  AdminCp949Test() : AdminTest("cp949") {}
};

TEST_P(AdminCp949Test, TextIsStoredInTheConfiguredEncoding) {
  // Korean notes, version text and file name, all representable in cp949, must read back unchanged
  // as UTF-8.
  const std::string notes = "한글 릴리스 노트";
  files_.Write("notes.txt", notes);
  const std::string file = files_.Write("도움말.txt", "help").string();
  const ChildResult publish =
      Admin({"publish", "--set", "1", "--version", "1.0 정식", "--force", "--notes", (files_.path() / "notes.txt").string(), file});
  ASSERT_EQ(publish.exitCode, 0) << publish.err;

  const Published back = ReadBack();
  ASSERT_TRUE(back.version.has_value());
  EXPECT_EQ(back.version->currentVersion, "1.0 정식");
  EXPECT_EQ(back.version->updateMessage, notes);
  ASSERT_EQ(back.files.size(), 1u);
  EXPECT_EQ(back.files[0].first, "도움말.txt");

  // The database holds cp949 bytes: two per Korean syllable.
  const std::string isql = Isql(testDb_.Settings(), "SET LIST ON; SELECT CURRENT_VERSION FROM NEW_VERSION_MANAGER_SEL(1);");
  // isql prints the column's raw bytes, so finding the cp949 encoding of the version proves it is
  // stored in cp949, not UTF-8.
  EXPECT_NE(isql.find(updatedb::TextCodec("cp949").Encode("1.0 정식")), std::string::npos) << isql;

  // Text the database's encoding cannot hold is refused, naming where it is, not mangled.
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string emojiFile = files_.Write("a" + emoji + ".txt", "x").string();
  files_.Write("emoji-notes.txt", "첫 줄\n둘째 " + emoji + "\n");
  const std::string emojiNotes = (files_.path() / "emoji-notes.txt").string();
  const struct {
    std::vector<std::string> arguments;
    std::string said;
  } refused[] = {
      {{"--version", "1.0 " + emoji, "--force", file}, "the version text \"1.0 " + emoji + "\": it holds \"" + emoji + "\" (U+1F600)"},
      {{"--version", "1.0", "--notes", emojiNotes, file}, "the release notes: it holds \"" + emoji + "\" (U+1F600) on line 2"},
      {{"--version", "1.0", file, emojiFile}, "the file name \"a" + emoji + ".txt\": it holds \"" + emoji + "\" (U+1F600)"},
  };
  // Each refusal targets set 2 and must exit with code 1, naming the field, the character and, for
  // notes, its line.
  for (const auto& c : refused) {
    std::vector<std::string> arguments = {"publish", "--set", "2"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ChildResult run = Admin(arguments);
    EXPECT_EQ(run.exitCode, 1) << c.said;
    EXPECT_NE(run.err.find("Cannot publish " + c.said + ", which the database's text encoding cp949 cannot represent."),
              std::string::npos)
        << run.err;
  }
  // None of the refused publishes may have reached set 2.
  EXPECT_FALSE(ReadBack(2).version.has_value());
}

INSTANTIATE_TEST_SUITE_P(Where, AdminCp949Test,
                         testing::Values(TestDatabase::Where::Embedded, TestDatabase::Where::Server),
                         [](const auto& info) { return Where(info.param); });

}  // namespace
}  // namespace tavrion
