// tavrion-admin: puts versions of the main program and their files into the
// update database, and lists what is published.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Admin.h"
#include "Console.h"
#include "Error.h"
#include "ReleaseCrypto.h"
#include "ReleaseKeys.h"
#include "ReleaseSigning.h"
#include "Restream.h"
#include "Status.h"
#include "VersionManifest.h"
#include "Settings.h"
#include "system.h"

namespace {

using namespace tavrion;

// Printed verbatim for --help.
constexpr const char* kUsage = R"(usage: tavrion-admin [options] COMMAND [arguments]

commands:
  init [--encoding NAME]        create the database with the schema, or add what
                                is missing of it to an existing database, and
                                record the encoding of its text: NAME, or cp949
                                for a database without text yet (see README)
  publish --set 1|2 (--version TEXT | --version-from FILE) [--notes FILE]
          [--force] [--sign KEYFILE] FILE...
                                publish a version with these files, downloaded in
                                this order under their file names; set 1 holds
                                updates, set 2 first installations (an update
                                must include Quellix.exe); --sign signs it with
                                the private key in KEYFILE (Linux only)
  list                          what is published, per set, signed or not, and
                                which versions have no manifest (see manifest)
  keygen KEYFILE                make a signing key (KEYFILE, readable by you only)
                                and print its public key for the launchers'
                                tavrion.ini (Linux only)
  sign --set 1|2 --key-file KEYFILE
                                sign the version the set offers now, its files
                                read back from the database (Linux only)
  verify --set 1|2 [--key KEY]  check the version the set offers now: its
                                signature against KEY (or [launcher] release_keys
                                of the settings file) and every file against it
  restream --set 1|2            rewrite the files of the version the set offers
                                now that other tools stored as segmented blobs as
                                stream blobs (same bytes, one transaction), which
                                launchers read over several attachments at once,
                                and writes the version's pieces and manifest again
  manifest --set 1|2            write the pieces and the release manifest of the
                                version the set offers now, for a version published
                                by an older tavrion-admin or another program (its
                                files read back, their bytes unchanged, one
                                transaction; pieces and manifest it had replaced)
  create-launcher-user NAME [--reset-password]
                                create the launchers' account (password read from
                                standard input); launchers connect with it and
                                role = TAVRION_LAUNCHER. An account of that name
                                on the server is refused unless --reset-password
                                gives it the new password
  status [--since TIME] [--csv]
                                what the launchers reported of their last start:
                                desktops per version of each set, those whose
                                last start failed and why, and those not seen
                                since TIME (2026-12-01, "2026-12-01 08:00", 7d,
                                12h); --csv: one line per desktop

options (they override the settings file):
  --ini FILE                    settings file (default: tavrion.ini in the current folder)
  --server HOST                 "" opens the database file with the embedded engine
  --port N
  --database PATH               the database path on the server
  --user NAME
  --role NAME
  --encoding NAME               init: the encoding to record for the database's
                                text (UTF-8, cp949, ...); other commands: the
                                encoding of a database that records none
  --wire-crypt Disabled|Enabled|Required

The password comes from the settings file ([database] password) or from the
ISC_PASSWORD environment variable, never from the command line.
)";

// A mistake in the command line: reported with a hint to the usage.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Filled by Parse alone. Options keep their last value; the bare flags are booleans.
struct CommandLine {
  std::string command;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> options;  // "--name" -> value
  bool force = false;
  bool resetPassword = false;
  bool csv = false;
  bool help = false;
};

// Options may come before or after the command. The first word not starting with "--" is the
// command and later ones are its arguments. After "--", every word counts as a command or
// argument.
CommandLine Parse(const std::vector<std::string>& argv) {
  // Only these names take a value. The four flags are matched exactly, so "--force=1" is refused
  // as an unknown option.
  static const char* const withValue[] = {"--ini",      "--server",  "--port",       "--database",
                                          "--user",     "--role",    "--encoding",   "--wire-crypt",
                                          "--set",      "--version", "--version-from", "--notes",
                                          "--sign",     "--key-file", "--key",     "--since"};
  CommandLine line;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || !arg.starts_with("--")) {
      if (line.command.empty()) line.command = arg;
      else line.arguments.push_back(arg);
      continue;
    }
    if (arg == "--help") {
      line.help = true;
      continue;
    }
    if (arg == "--force") {
      line.force = true;
      continue;
    }
    if (arg == "--csv") {
      line.csv = true;
      continue;
    }
    if (arg == "--reset-password") {
      line.resetPassword = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // "--name=value" is split at the first '='; "--since=7d" becomes name "--since", value "7d".
    if (const auto equals = arg.find('='); equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    // Checked before the unknown-option test, so this gets its own message instead of "unknown
    // option --password".
    if (name == "--password")
      throw UsageError(
          "the password is not taken from the command line, where other users can see it; put it in the settings "
          "file or in ISC_PASSWORD");
    if (std::find(std::begin(withValue), std::end(withValue), name) == std::end(withValue))
      throw UsageError("unknown option " + name);
    // Without '=', the next word is consumed as the value even if it starts with "--", so "--since
    // --csv" sets since to "--csv".
    if (!value) {
      if (i + 1 >= argv.size()) throw UsageError(name + " needs a value");
      value = argv[++i];
    }
    // A repeated option keeps its last value.
    line.options[name] = *value;
  }
  return line;
}

// Returns a pointer into `line`, valid while `line` lives; null when the option was not given.
const std::string* Option(const CommandLine& line, const std::string& name) {
  const auto found = line.options.find(name);
  return found == line.options.end() ? nullptr : &found->second;
}

updatedb::DatabaseSettings ConnectionSettings(const CommandLine& line) {
  const std::string* ini = Option(line, "--ini");
  // Without --ini, a missing tavrion.ini leaves everything to the options.
  std::error_code ignored;
  updatedb::DatabaseSettings db;
  // An explicit --ini is always loaded. The default file is read only when present, and the
  // database path may be absent there because --database can supply it.
  if (ini || std::filesystem::exists("tavrion.ini", ignored))
    db = updatedb::LoadSettings(ini ? admin::PathFromText(*ini) : "tavrion.ini", updatedb::DatabasePath::Optional)
             .database;
  // Each given option overrides the settings file's value.
  if (auto v = Option(line, "--server")) db.server = *v;
  if (auto v = Option(line, "--database")) db.path = *v;
  if (auto v = Option(line, "--user")) db.user = *v;
  if (auto v = Option(line, "--role")) db.role = *v;
  // --encoding feeds both Init, which records it, and every other command's reading of an
  // unrecorded database.
  if (auto v = Option(line, "--encoding")) db.encoding = *v;
  if (auto v = Option(line, "--wire-crypt")) {
    if (*v != "Disabled" && *v != "Enabled" && *v != "Required")
      throw UsageError("--wire-crypt is Disabled, Enabled or Required");
    db.wireCrypt = *v;
  }
  if (auto v = Option(line, "--port")) {
    // The whole text must be a base-10 number from 1 to 65535, so "", "80x" and "0" are all
    // refused.
    char* end = nullptr;
    const long port = std::strtol(v->c_str(), &end, 10);
    if (v->empty() || *end || port < 1 || port > 65535) throw UsageError("--port needs a port number");
    db.port = static_cast<int>(port);
  }
  // Checked after the overrides, so --database alone is enough.
  if (db.path.empty())
    throw UsageError("no database path: set [database] path in the settings file, or pass --database");
  return db;
}

// One decimal place, so 1572864 bytes gives "1.5 MiB".
std::string Mebibytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// Read in binary so the text reaches the database byte for byte.
std::string ReadNotes(const std::string& path) {
  std::ifstream in(admin::PathFromText(path), std::ios::binary);
  if (!in) throw updatedb::Error("Cannot read the release notes " + path + ".");
  std::ostringstream text;
  text << in.rdbuf();
  std::string notes = text.str();
  // These three leading bytes are dropped when present, so the notes begin with their text.
  if (notes.starts_with("\xEF\xBB\xBF")) notes.erase(0, 3);
  return notes;
}

// A bar on the terminal for files of a mebibyte or more.
class ProgressBar {
 public:
  // `names` is indexed by the file number that Publish's progress callback passes.
  explicit ProgressBar(const std::vector<std::string>& names) : names_(names) {}

  void Show(std::size_t file, std::uint64_t done, std::uint64_t total) {
    // Files under 1 MiB, 1048576 bytes, draw nothing; this also keeps a zero `total` out of the
    // divisions below.
    if (total < (1u << 20)) return;
    const int width = 30;
    // Integer division rounds down. For 5 MiB of 20 MiB, 30 * 5 / 20 gives 7 marks and 25 percent.
    const int filled = static_cast<int>(width * done / total);
    const int percent = static_cast<int>(100 * done / total);
    // Redraws only when the file or the whole percent changes.
    if (file == file_ && percent == percent_) return;
    file_ = file;
    percent_ = percent;
    std::string name = names_[file];
    // Names longer than 24 bytes keep 21 bytes plus "...". The cut steps back over UTF-8
    // continuation bytes (10xxxxxx) so no character is split.
    if (name.size() > 24) {
      std::size_t cut = 21;  // not inside a character
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
      name = name.substr(0, cut) + "...";
    }
    char line[128];
    std::snprintf(line, sizeof line, " [%s%s] %3d%% %s / %s", std::string(filled, '#').c_str(),
                  std::string(width - filled, '.').c_str(), percent, Mebibytes(done).c_str(), Mebibytes(total).c_str());
    // Through std::cout, which reaches a Windows console as UTF-16 (admin::console::Utf8Console).
    std::cout << '\r' << name << std::string(name.size() < 24 ? 24 - name.size() : 0, ' ') << line
              << (done == total ? "\n" : "") << std::flush;
  }

 private:
  std::vector<std::string> names_;
  // -1 differs from every real file index, so the first call always draws.
  std::size_t file_ = static_cast<std::size_t>(-1);
  int percent_ = -1;
};

// `--encoding` is passed only when given; without it InitDatabase decides what to record.
int Init(const CommandLine& line) {
  if (!line.arguments.empty()) throw UsageError("init takes no arguments");
  const auto settings = ConnectionSettings(line);
  const std::string* encoding = Option(line, "--encoding");
  const admin::InitResult result =
      admin::InitDatabase(settings, encoding ? std::optional<std::string>(*encoding) : std::nullopt);
  // One line for what changed in the schema, then what the database's text is in.
  std::string said;
  // Upgraded prints one line per added item and leaves `said` empty; the other outcomes build one
  // sentence that the encoding text continues.
  switch (result.outcome) {
    case admin::InitOutcome::Created: said = "Created " + settings.path + " with the update schema"; break;
    case admin::InitOutcome::Applied: said = "Added the update schema to " + settings.path; break;
    case admin::InitOutcome::Upgraded:
      for (const std::string& what : result.added) std::cout << "Added " << what << " to " << settings.path << ".\n";
      break;
    case admin::InitOutcome::AlreadyPresent: said = settings.path + " already holds the update schema"; break;
  }
  const bool nothingChanged = result.outcome == admin::InitOutcome::AlreadyPresent && !result.encodingRecorded;
  // The separator depends on what follows. "; " precedes the lowercase "its text is recorded as
  // ...", while ". " precedes a sentence that already starts with a capital.
  if (!said.empty()) std::cout << said << (nothingChanged ? "; nothing changed. " : result.encodingRecorded ? "; " : ". ");
  std::string text;
  if (result.encodingRecorded)
    text = "its text is recorded as " + *result.encoding + ".";
  else if (result.encoding)
    text = "Its text is " + *result.encoding + ".";
  else
    text = "It records no encoding for its text: launchers read it in their encoding = setting, or their ANSI code "
           "page (Windows) or UTF-8 (Linux); init --encoding NAME records the one it is in.";
  // Only the recorded-encoding text starts in lowercase, and only the Upgraded case prints it
  // without a leading sentence.
  if (said.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  std::cout << text << "\n";
  return 0;
}

// Only the exact texts "1" and "2" pass, so "01" or " 1" are refused and std::stoi cannot throw.
int VersionSet(const CommandLine& line, const std::string& command) {
  const std::string* set = Option(line, "--set");
  if (!set) throw UsageError(command + " needs --set 1 or --set 2");
  if (*set != "1" && *set != "2")
    throw UsageError("unknown version set " + *set + " (1 updates, 2 first installations)");
  return std::stoi(*set);
}

int Publish(const CommandLine& line) {
  admin::PublishRequest request;
  request.versionSet = VersionSet(line, "publish");

  const std::string* version = Option(line, "--version");
  const std::string* versionFrom = Option(line, "--version-from");
  // True when both or neither are given; exactly one is required.
  if (!version == !versionFrom) throw UsageError("publish needs either --version TEXT or --version-from FILE");
  if (version) {
    request.version = *version;
  } else {
    std::error_code error;
    // Checked first, so a missing file gives this message rather than an empty version text.
    if (!std::filesystem::is_regular_file(admin::PathFromText(*versionFrom), error))
      throw updatedb::Error("Cannot read " + *versionFrom + ": no such file.");
    request.version = sys::GetFileVersionText(admin::PathFromText(*versionFrom));
    // An empty version text means the file has no version resource.
    if (request.version.empty()) throw updatedb::Error(*versionFrom + " has no version resource.");
  }
  // The notes are read before the file list is checked, so an unreadable notes file is reported
  // first.
  if (const std::string* notes = Option(line, "--notes")) request.notes = ReadNotes(*notes);
  if (line.arguments.empty()) throw UsageError("publish needs the files to publish");

  std::vector<std::string> names;
  for (const std::string& argument : line.arguments) {
    const std::filesystem::path source = admin::PathFromText(argument);
    // Each file is published under its last path component; `names` mirrors that order for the
    // progress bar.
    request.files.push_back(admin::FileToPublish{admin::PathText(source.filename()), source, std::nullopt});
    names.push_back(admin::PathText(source.filename()));
  }

  std::optional<sys::SigningKey> signingKey;
  // The key is loaded before connecting, so a bad key file fails before any database work.
  if (const std::string* keyFile = Option(line, "--sign")) signingKey = sys::SigningKey::Load(admin::PathFromText(*keyFile));

  const auto settings = ConnectionSettings(line);
  ProgressBar bar(names);
  admin::PublishOptions options;
  options.fileVersion = [](const std::filesystem::path& file) { return sys::GetFileVersionText(file); };
  options.force = line.force;
  options.warning = [](const std::string& warning) { std::cerr << "tavrion-admin: warning: " << warning << "\n"; };
  if (signingKey) options.signingKey = &*signingKey;
  // Progress is drawn only when stdout is a terminal, so redirected output gets no carriage-return
  // redraws.
  if (admin::console::IsTerminal(stdout))
    options.progress = [&bar](std::size_t file, std::uint64_t done, std::uint64_t total) { bar.Show(file, done, total); };

  // `bar` is captured by reference and outlives this call.
  const std::int32_t id = admin::Publish(settings, request, options);
  std::cout << "Published version " << request.version << " in set " << request.versionSet << " as record " << id
            << " with " << request.files.size() << (request.files.size() == 1 ? " file" : " files")
            << (signingKey ? ", signed.\n" : ".\n");
  return 0;
}

int Keygen(const CommandLine& line) {
  // Exactly one argument is accepted, the key file.
  if (line.arguments.size() != 1) throw UsageError("keygen needs the file to write the private key to");
  const std::filesystem::path file = admin::PathFromText(line.arguments[0]);
  const sys::SigningKey key = sys::SigningKey::Generate();
  key.Save(file);
  const std::vector<std::uint8_t> point = key.PublicPoint();
  std::cout << "Wrote the signing key to " << admin::PathText(file)
            << " (readable by you only; keep it off the database server).\n"
            << "Its public key, fingerprint " << release::KeyFingerprint(point)
            << ", for the launchers' tavrion.ini [launcher]:\n"
            << "release_keys = " << release::PublicKeyText(point) << "\n";
  return 0;
}

int Sign(const CommandLine& line) {
  if (!line.arguments.empty()) throw UsageError("sign takes no files: it signs what is published");
  const int set = VersionSet(line, "sign");
  const std::string* keyFile = Option(line, "--key-file");
  if (!keyFile) throw UsageError("sign needs --key-file KEYFILE");
  // Loaded before connecting, as in Publish.
  const sys::SigningKey key = sys::SigningKey::Load(admin::PathFromText(*keyFile));
  const admin::SignedRelease release = admin::SignPublishedVersion(ConnectionSettings(line), set, key);
  std::cout << "Signed version " << release.version << " in set " << set << " (record " << release.id << ", "
            << release.files << (release.files == 1 ? " file).\n" : " files).\n");
  return 0;
}

// What a manifest written for a published version holds, in one sentence or two.
std::string ManifestReport(const admin::ManifestOutcome& manifest, int set) {
  // Sentence fragment, lowercase, that Restream appends after "; " and Manifest after "): ".
  std::string text = "the release manifest of " + std::to_string(manifest.files) +
                     (manifest.files == 1 ? " file" : " files") + " and " + std::to_string(manifest.pieces) +
                     " pieces of the " + std::to_string(manifest.piecedFiles) +
                     (manifest.piecedFiles == 1 ? " file" : " files") + " larger than 32,000 bytes written";
  if (manifest.keptSignature) text += "; the manifest is the signed text";
  text += ".\n";
  // Launchers then fetch the files whole because the signature does not cover the chunks.
  if (manifest.signatureOutdated)
    text += "The version's signature does not sign this manifest (signed by an older tavrion-admin, or its files "
            "changed since): launchers with release_keys download it whole until `tavrion-admin sign --set " +
            std::to_string(set) + "` signs it anew.\n";
  return text;
}

int Restream(const CommandLine& line) {
  if (!line.arguments.empty()) throw UsageError("restream takes no files: it rewrites what is published");
  const int set = VersionSet(line, "restream");
  const admin::RestreamOutcome outcome = admin::RestreamPublishedVersion(ConnectionSettings(line), set);
  // Without a manifest outcome, the sentence ends with ".". Otherwise the manifest report
  // continues it.
  std::cout << "Version record " << outcome.id << " in set " << set << ": " << outcome.rewritten << " of "
            << outcome.files << (outcome.files == 1 ? " file" : " files")
            << " stored anew as stream blobs, the others already were"
            << (outcome.manifest ? "; " + ManifestReport(*outcome.manifest, set) : ".\n");
  return 0;
}

int Manifest(const CommandLine& line) {
  if (!line.arguments.empty()) throw UsageError("manifest takes no files: it reads what is published");
  const int set = VersionSet(line, "manifest");
  const admin::ManifestOutcome outcome = admin::ManifestPublishedVersion(ConnectionSettings(line), set);
  std::cout << "Version " << outcome.version.version << " in set " << set << " (record " << outcome.version.id
            << "): " << ManifestReport(outcome, set);
  return 0;
}

int Verify(const CommandLine& line) {
  if (!line.arguments.empty()) throw UsageError("verify takes no files: it checks what is published");
  const int set = VersionSet(line, "verify");
  std::vector<std::string> keyTexts;
  // --key replaces the settings file's keys rather than adding to them.
  if (const std::string* key = Option(line, "--key")) {
    keyTexts.push_back(*key);
  } else {
    const std::string* ini = Option(line, "--ini");
    // This loads the settings file without the optional-database-path mode ConnectionSettings
    // uses, and without --ini it reads tavrion.ini whether or not it exists.
    keyTexts = updatedb::LoadSettings(ini ? admin::PathFromText(*ini) : "tavrion.ini").launcher.releaseKeys;
  }
  if (keyTexts.empty()) throw UsageError("verify needs --key KEY or release_keys in the settings file's [launcher]");
  const release::ReleaseKeys keys(keyTexts);
  const admin::ReleaseCheck check = admin::VerifyPublishedVersion(ConnectionSettings(line), set, keys);
  for (const std::string& problem : check.problems) std::cout << problem << "\n";
  // Problems are printed before the verdict, and the exit code 1 lets scripts detect a mismatch.
  if (!check.problems.empty()) {
    std::cout << "Version " << check.release.version << " in set " << set << " does NOT match its signed release.\n";
    return 1;
  }
  std::cout << "Version " << check.release.version << " in set " << set << " (record " << check.release.id
            << "): the signature (key " << check.signer << ") and all " << check.release.files
            << " files check out.\n";
  return 0;
}

int List(const CommandLine& line) {
  if (!line.arguments.empty()) throw UsageError("list takes no arguments");
  const auto versions = admin::ListVersions(ConnectionSettings(line));
  for (int set : {1, 2}) {
    std::cout << "Set " << set << (set == 1 ? " (updates)" : " (first installations)") << ":\n";
    bool any = false;
    for (const admin::PublishedVersion& v : versions) {
      if (v.versionSet != set) continue;
      any = true;
      // A version offered now prints "offered now"; any other published one prints nothing extra;
      // the rest print "withdrawn".
      std::cout << "  #" << v.id << "  " << v.version << "  " << v.date
                << (v.isSigned ? "  signed" : "  unsigned") << (v.hasManifest ? "" : "  no manifest")
                << (v.current ? "  offered now" : v.published ? "" : "  withdrawn") << "\n";
      for (const admin::PublishedFileInfo& f : v.files)
        std::cout << "      " << f.name << "  " << f.size << " bytes\n";
    }
    if (!any) std::cout << "  nothing published\n";
  }
  return 0;
}

int Status(const CommandLine& line) {
  if (!line.arguments.empty()) throw UsageError("status takes no arguments");
  std::optional<std::string> since;
  // The same `since` goes to the query, which sets the missing flags, and to the text output,
  // which prints its table only with it.
  if (auto v = Option(line, "--since")) since = *v;
  const auto desktops = admin::ReadDesktopReports(ConnectionSettings(line), since);
  if (line.csv)
    admin::PrintStatusCsv(desktops, std::cout);
  else
    admin::PrintStatusText(desktops, since, std::cout);
  return 0;
}

int CreateLauncherUser(const CommandLine& line) {
  if (line.arguments.size() != 1) throw UsageError("create-launcher-user needs the account's name");
  const auto settings = ConnectionSettings(line);
  const std::string& user = line.arguments[0];
  // Asked before the password is: an account of that name is refused without one.
  const bool exists = admin::LauncherUserExists(settings, user);
  // The existence check comes before the password prompt, so a refused account name is never asked
  // for a password.
  if (exists && !line.resetPassword) throw updatedb::Error(admin::ExistingAccountRefusal(settings, user));
  std::string password;
  try {
    // The prompt states whether an existing account's password is being replaced.
    password = admin::console::ReadSecretLine(
        exists ? "New password for the existing account " + user + " (desktops that use the old one must be given it): "
               : "Password for the new account " + user + ": ");
  } catch (const std::runtime_error& e) {
    // A failed read is rewrapped as updatedb::Error, so main prints it on one line with exit code
    // 1.
    throw updatedb::Error(std::string("Cannot read the account's password: ") + e.what() + ".");
  }
  // resetPassword is passed on, and the returned change selects which instructions to print.
  const admin::LauncherUserChange change = admin::CreateLauncherUser(settings, user, password, line.resetPassword);
  if (change == admin::LauncherUserChange::PasswordReset)
    std::cout << "Reset the password of the launchers' account " << user << " and granted it role "
              << admin::kLauncherRole << " in " << settings.path
              << ".\nEvery desktop that uses it needs the new password in its tavrion.ini.\n";
  else
    std::cout << "Created the launchers' account " << user << " with role " << admin::kLauncherRole << " in "
              << settings.path << ".\nIn the launchers' tavrion.ini: user = " << user
              << ", role = " << admin::kLauncherRole << ", and its password.\n";
  return 0;
}

// One line for the terminal: the client library's status comes in several.
std::string OneLine(std::string text) {
  // Each '\n' becomes "; ", so "a\nb" prints as "a; b".
  for (std::size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "; ");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Held for the whole run, so all output, including error messages, passes through it.
  const admin::console::Utf8Console console;
  try {
    const CommandLine line = Parse(admin::console::CommandLineArguments(argc, argv));
    // --help wins over any command, even an unknown or missing one.
    if (line.help) {
      std::cout << kUsage;
      return 0;
    }
    if (line.command == "init") return Init(line);
    if (line.command == "publish") return Publish(line);
    if (line.command == "list") return List(line);
    if (line.command == "keygen") return Keygen(line);
    if (line.command == "sign") return Sign(line);
    if (line.command == "verify") return Verify(line);
    if (line.command == "restream") return Restream(line);
    if (line.command == "manifest") return Manifest(line);
    if (line.command == "create-launcher-user") return CreateLauncherUser(line);
    if (line.command == "status") return Status(line);
    // Exit codes: 0 on success, 1 for a verify mismatch or any other error, and 2 for a usage
    // error.
    throw UsageError(line.command.empty() ? "no command given" : "unknown command " + line.command);
  } catch (const UsageError& e) {
    // UsageError derives from std::exception, so its handler must come first to add the usage
    // hint.
    std::cerr << "tavrion-admin: " << e.what() << " (see tavrion-admin --help)\n";
    return 2;
  } catch (const std::exception& e) {
    // Multi-line client-library messages are joined onto one line.
    std::cerr << "tavrion-admin: " << OneLine(e.what()) << "\n";
    return 1;
  }
}
