#include "UpdateDatabase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <ibase.h>

#include "CallWatchdog.h"
#include "PendingAttachment.h"
#include "Firebird.h"
#include "TextCodec.h"
#include "TextEncoding.h"

namespace tavrion::updatedb {

namespace {

BlobIdentity IdentityOf(const ISC_QUAD& blobId) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(blobId.gds_quad_high)) << 32) | blobId.gds_quad_low;
}

// The connection itself failed (cut, reset, closed): the attachment is gone.
bool ConnectionBroke(const Error& error) {
  const auto* call = dynamic_cast<const fb::CallError*>(&error);
  return call && (call->Has(isc_net_read_err) || call->Has(isc_net_write_err) || call->Has(isc_network_error) ||
                  call->Has(isc_att_shutdown) || call->Has(isc_shutdown) || call->Has(isc_conn_lost));
}

}  // namespace

struct UpdateDatabase::Impl {
  // Runs `call` under the watchdog. A call it had to abort fails with a
  // message saying which server did not answer and for how long; a cut
  // connection names the server. Either leaves the attachment unusable, and
  // the next call attaches again.
  template <class Call>
  auto Watched(Call call) {
    AwaitViewEnd();
    Reattach();
    CallWatchdog::Watch watch(watchdog);
    try {
      if constexpr (std::is_void_v<decltype(call(watch))>) {
        call(watch);
        if (watch.End()) broken = true;
      } else {
        auto result = call(watch);
        if (watch.End()) broken = true;  // answered just as it was aborted
        return result;
      }
    } catch (const Error& error) {
      const bool fired = watch.End();
      if (fired || cancelled || ConnectionBroke(error)) broken = true;
      if (fired) throw Error(fb::DidNotAnswer(settings, watchdog.Limit()));
      if (cancelled) throw;
      if (ConnectionBroke(error))
        throw Error(fb::ConnectionLost(settings, error.what()));
      throw;
    }
  }

  explicit Impl(const DatabaseSettings& settings)
      : settings(settings),
        codec(settings.encoding.empty() ? DefaultEncoding() : settings.encoding),
        watchdog(std::chrono::seconds(settings.stallTimeoutSeconds), [this] { Abort(); }) {
    Attach();
  }

  ~Impl() {
    AwaitViewEnd();
    closing.clear();
    statements.reset();
    transaction.reset();
    std::lock_guard lock(attachmentMutex);
    attachment.reset();
  }

  void Attach() {
    fb::Attachment opened = fb::Attachment::Open(settings);
    {
      std::lock_guard lock(attachmentMutex);
      attachment.emplace(std::move(opened));
    }
    CallWatchdog::Watch watch(watchdog);
    try {
      const auto asked = std::chrono::steady_clock::now();
      transaction.emplace(attachment->StartTransaction(fb::TransactionKind::ReadOnlyCommitted));
      roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
    } catch (const Error&) {
      if (watch.End()) throw Error(fb::DidNotAnswer(settings, watchdog.Limit()));
      throw;
    }
    if (watch.End()) throw Error(fb::DidNotAnswer(settings, watchdog.Limit()));
    statements.emplace();
    broken = false;
    cancelled = false;
  }

  // After a call was aborted or its connection broke: a new attachment, so
  // that a retry works (the old one is closed without a word).
  void Reattach() {
    if (!broken && !cancelled) return;
    statements.reset();
    transaction.reset();
    {
      std::lock_guard lock(attachmentMutex);
      attachment.reset();
    }
    Attach();
  }

  // From any thread: makes the call in progress fail at once.
  void Abort() noexcept {
    std::lock_guard lock(attachmentMutex);
    if (attachment) attachment->AbortCall();
  }

  // Databases from before a procedure do without it: nothing where it is missing.
  std::unique_ptr<fb::Statement> PrepareUnlessMissing(fb::Transaction& in, const char* sql) {
    try {
      return std::make_unique<fb::Statement>(attachment->Prepare(in, sql));
    } catch (const fb::CallError& error) {
      if (error.Has(isc_dsql_procedure_err)) return nullptr;
      throw;
    }
  }

  // Each procedure is prepared on its first call and kept for the connection's life.
  fb::Statement& Prepared(std::optional<fb::Statement>& statement, const char* sql) {
    if (!statement) statement.emplace(attachment->Prepare(*transaction, sql));
    return *statement;
  }

  // NEW_UPDATE_FILE_SELBYID(fileId), its row not yet fetched. The blob's
  // length comes in the same row as its id: asking the open blob for it
  // would cost one more round trip per file.
  fb::ResultSet OpenFileRow(std::int32_t fileId) {
    fb::Statement& statement = Prepared(
        statements->fileContent,
        "SELECT F.*, OCTET_LENGTH(F.UPDATE_FILE) AS UPDATE_FILE_LENGTH FROM NEW_UPDATE_FILE_SELBYID(?) F");
    statement.Input().SetInteger(0, fileId);
    return statement.Open(*transaction);
  }

  struct Statements {
    std::optional<fb::Statement> fileList;
    std::optional<fb::Statement> fileContent;
    std::optional<fb::Statement> releaseSignature;
    std::optional<fb::Statement> pieces;
    std::optional<fb::Statement> stretches;  // in `transaction`, not in a pinned view
  };

  // The codec of the database's text, learnt on the first text that needs it
  // and kept for the object's life (an attachment made again reads the same).
  const TextCodec& DatabaseCodec() {
    if (!databaseCodec)
      databaseCodec.emplace(CodecForDatabaseText(
          Watched([this](CallWatchdog::Watch&) { return ReadRecordedEncoding(*attachment, *transaction); }), settings));
    return *databaseCodec;
  }

  DatabaseSettings settings;
  TextCodec codec;                         // the settings' encoding
  std::optional<TextCodec> databaseCodec;  // see DatabaseCodec
  CallWatchdog watchdog;  // aborts through attachmentMutex, so it may outlive the attachment
  // Replaced on the calling thread only; Abort() reads it from others.
  std::mutex attachmentMutex;
  std::optional<fb::Attachment> attachment;
  std::optional<fb::Transaction> transaction;  // read only, read committed, never committed
  std::optional<Statements> statements;
  bool broken = false;  // the attachment was aborted or lost: attach again before the next call
  std::chrono::microseconds roundTrip{0};  // the transaction's start, measured by Attach: one round trip
  std::atomic<bool> cancelled{false};  // Cancel() from another thread
  std::vector<std::byte> segment = std::vector<std::byte>(fb::kMaxSegment);  // one for every file's blob
  // Other attachments of the pass being closed (CloseBeside), joined before
  // this one ends. Used from the owner's thread only.
  std::vector<std::jthread> closing;
  // Ends a pinned view beside the caller's work (EndViewBeside); every other
  // use of the attachment waits for it first, so the two never meet.
  std::jthread viewEnding;
  void AwaitViewEnd() {
    if (viewEnding.joinable()) viewEnding.join();
  }
  // Ends the view, or where the server does not answer within `deadline`
  // drops the attachment (the next call attaches again).
  void EndView(PinnedVersion& pinned, std::chrono::milliseconds deadline) noexcept {
    try {
      CallWatchdog deadlineDog(deadline, [this] { Abort(); });
      CallWatchdog::Watch watch(deadlineDog);
      pinned = {};  // its statements, then its transaction
      if (watch.End()) broken = true;
    } catch (...) {
      pinned = {};
      broken = true;
    }
  }
};

UpdateDatabase::UpdateDatabase(const DatabaseSettings& settings) : impl_(std::make_unique<Impl>(settings)) {}

UpdateDatabase::~UpdateDatabase() = default;

std::unique_ptr<UpdateDatabase> UpdateDatabase::OpenAnother() const {
  return std::make_unique<UpdateDatabase>(impl_->settings);
}

int UpdateDatabase::Connections() const {
  const int set = impl_->settings.connections;
  if (impl_->settings.connectionsGiven || impl_->roundTrip < kLongRoundTrip) return set;
  return std::min(2 * set, 8);
}

const DatabaseSettings& UpdateDatabase::Settings() const { return impl_->settings; }

// Run without a prepare, the lookup costs the start one round trip instead of
// two; its messages are therefore laid out here. The text fields take the
// longest text a VARCHAR can hold.
std::optional<VersionRecord> UpdateDatabase::LookupVersion(std::int32_t versionSetId) {
  return impl_->Watched([&](CallWatchdog::Watch&) -> std::optional<VersionRecord> {
    constexpr unsigned kLongestText = 32765;
    fb::Message input = fb::Message::Describe({{SQL_LONG, 4}});
    input.SetInteger(0, versionSetId);
    fb::Message row =
        fb::Message::Describe({{SQL_LONG, 4}, {SQL_VARYING, kLongestText}, {SQL_VARYING, kLongestText}});
    if (!impl_->attachment->ExecuteOnce(
            *impl_->transaction,
            "SELECT FIRST 1 ID, CURRENT_VERSION, UPDATE_MESSAGE FROM NEW_VERSION_MANAGER_SEL(?)", input, row))
      return std::nullopt;
    VersionRecord record;
    record.id = static_cast<std::int32_t>(row.GetInteger(0));
    record.currentVersionBytes = row.GetBytes(1);
    record.updateMessageBytes = row.GetBytes(2);
    record.currentVersion = impl_->codec.Decode(record.currentVersionBytes);
    return record;
  });
}

void UpdateDatabase::DecodeText(VersionRecord& record) {
  const TextCodec& codec = impl_->DatabaseCodec();
  record.currentVersion = codec.Decode(record.currentVersionBytes);
  record.updateMessage = codec.Decode(record.updateMessageBytes);
}

std::vector<UpdateFileEntry> UpdateDatabase::ListFiles(std::int32_t versionId) {
  const TextCodec& codec = impl_->DatabaseCodec();
  return impl_->Watched([&](CallWatchdog::Watch& watch) {
    fb::Statement& statement =
        impl_->Prepared(impl_->statements->fileList, "SELECT * FROM NEW_UPDATE_FILE_SEL(?)");
    statement.Input().SetInteger(0, versionId);
    fb::ResultSet rows = statement.Open(*impl_->transaction);
    const unsigned id = rows.Row().IndexOf("ID");
    const unsigned fileName = rows.Row().IndexOf("FILE_NAME");
    const unsigned version = rows.Row().IndexOf("VERSION_ID");
    std::vector<UpdateFileEntry> files;
    while (rows.Fetch()) {
      watch.Progress();
      files.push_back(UpdateFileEntry{static_cast<std::int32_t>(rows.Row().GetInteger(id)),
                                      codec.Decode(rows.Row().GetBytes(fileName)),
                                      static_cast<std::int32_t>(rows.Row().GetInteger(version))});
    }
    rows.Close();
    return files;
  });
}

namespace {
// Passes `length` bytes of the open blob on to `sink`; the blob may go on
// beyond them. Returns how many there were.
std::uint64_t Stream(fb::BlobReader& blob, std::vector<std::byte>& buffer, std::uint64_t length,
                     const ContentSink& sink, CallWatchdog::Watch& watch) {
  std::uint64_t received = 0;
  while (received < length) {
    const std::size_t got = blob.Read(buffer);
    if (got == 0) break;
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(got, length - received));
    // Writing and painting are not the server's time.
    watch.Pause();
    sink(std::span<const std::byte>(buffer.data(), taken));
    watch.Resume();
    received += taken;
  }
  return received;
}

// A manifest lists every file of a version in a line each, and a large
// file's chunks in a line each: far below this.
constexpr std::uint64_t kMaxManifest = 64u << 20;

// The whole blob, which holds a manifest (`what` names it in the message).
std::string ReadWholeBlob(fb::Attachment& attachment, fb::Transaction& transaction, const ISC_QUAD& id,
                          std::vector<std::byte>& buffer, const std::string& what, CallWatchdog::Watch& watch) {
  fb::BlobReader blob = attachment.OpenBlob(transaction, id);
  std::string bytes;
  while (const std::size_t got = blob.Read(buffer)) {
    watch.Progress();
    bytes.append(reinterpret_cast<const char*>(buffer.data()), got);
    if (bytes.size() > kMaxManifest)
      throw Error(what + " is larger than " + std::to_string(kMaxManifest >> 20) + " MiB.");
  }
  blob.Close();
  return bytes;
}

[[noreturn]] void EndedEarly(std::int32_t fileId, std::uint64_t received, std::uint64_t expected) {
  throw Error("File " + std::to_string(fileId) + " ended after " + std::to_string(received) + " of " +
              std::to_string(expected) + " bytes.");
}
}  // namespace

FileContentInfo UpdateDatabase::ReadFileContent(std::int32_t fileId, const ContentSink& sink,
                                                const FirstPart& firstPart) {
  return impl_->Watched([&](CallWatchdog::Watch& watch) {
    fb::ResultSet rows = impl_->OpenFileRow(fileId);
    FileContentInfo info;
    if (!rows.Fetch()) return info;
    info.found = true;
    const fb::Message& row = rows.Row();
    const unsigned column = row.IndexOf("UPDATE_FILE");
    if (row.IsNull(column)) {
      info.blobIsNull = true;
      if (firstPart) {
        watch.Pause();
        firstPart(info, [] { return false; });
        watch.Resume();
      }
      return info;
    }
    info.totalLength = static_cast<std::uint64_t>(row.GetInteger(row.IndexOf("UPDATE_FILE_LENGTH")));
    info.blob = IdentityOf(row.GetBlobId(column));
    fb::BlobReader blob = impl_->attachment->OpenBlob(*impl_->transaction, row.GetBlobId(column));
    std::uint64_t wanted = info.totalLength;
    if (firstPart) {
      // Asked from the callback: the round trip is the server's time again.
      const auto isStream = [&] {
        watch.Resume();
        const bool stream = blob.Kind() == fb::BlobKind::Stream;
        watch.Pause();
        return stream;
      };
      watch.Pause();
      wanted = std::min(firstPart(info, isStream), info.totalLength);
      watch.Resume();
    }
    const std::uint64_t received = Stream(blob, impl_->segment, wanted, sink, watch);
    if (received != wanted) EndedEarly(fileId, received, wanted);
    blob.Close();
    rows.Close();
    return info;
  });
}

void UpdateDatabase::ReadFilePart(std::int32_t fileId, BlobIdentity copy, std::uint64_t offset, std::uint64_t length,
                                  const ContentSink& sink) {
  impl_->Watched([&](CallWatchdog::Watch& watch) {
    // This attachment fetches the blob's id itself: the launchers' role may
    // only run the procedures, and the server opens a blob only for a
    // transaction that was given its id. Its transaction sees what is
    // committed now, so the copy must be the one the file's first read saw.
    fb::ResultSet rows = impl_->OpenFileRow(fileId);
    const unsigned column = rows.Row().IndexOf("UPDATE_FILE");
    if (!rows.Fetch() || rows.Row().IsNull(column) || IdentityOf(rows.Row().GetBlobId(column)) != copy)
      throw VersionChanged();
    fb::BlobReader blob = impl_->attachment->OpenBlob(*impl_->transaction, rows.Row().GetBlobId(column));
    if (offset > 0) {
      try {
        blob.Seek(offset);
      } catch (const fb::CallError& error) {
        if (error.Has(isc_bad_segstr_type) || error.Has(isc_segstr_no_op)) throw NotAStreamBlob(fileId);
        throw;
      }
    }
    const std::uint64_t received = Stream(blob, impl_->segment, length, sink, watch);
    if (received != length) EndedEarly(fileId, offset + received, offset + length);
    blob.Close();
    rows.Close();
  });
}

namespace {
constexpr const char* kPiecesSql = "SELECT PIECE, DATA FROM NEW_UPDATE_PIECE_SEL(?, ?, ?)";
constexpr const char* kStretchesSql = "SELECT ID, AT_BYTE, DATA FROM NEW_UPDATE_STRETCH_SEL(?, ?)";
// The procedure's list of stretches holds this many characters.
constexpr std::size_t kStretchListLength = 8000;

// Runs the prepared stretches' call in `transaction` for every stretch, as
// many per call as its list holds, passing each row on to `sink`.
void ReadStretchLists(fb::Statement& statement, fb::Transaction& transaction, std::int32_t versionId,
                      const std::vector<FileStretch>& stretches, const StretchSink& sink, CallWatchdog::Watch& watch) {
  // "ID:FROM:LENGTH;" per stretch.
  std::vector<std::string> lists(1);
  for (const FileStretch& stretch : stretches) {
    const std::string entry = std::to_string(stretch.fileId) + ":" + std::to_string(stretch.offset) + ":" +
                              std::to_string(stretch.length) + ";";
    if (lists.back().size() + entry.size() > kStretchListLength) lists.emplace_back();
    lists.back() += entry;
  }
  for (const std::string& list : lists) {
    if (list.empty()) continue;
    statement.Input().SetInteger(0, versionId);
    statement.Input().SetBytes(1, list);
    fb::ResultSet rows = statement.Open(transaction);
    while (rows.Fetch()) {
      watch.Progress();
      const std::string data = rows.Row().GetBytes(2);
      watch.Pause();
      sink(static_cast<std::int32_t>(rows.Row().GetInteger(0)), static_cast<std::uint64_t>(rows.Row().GetInteger(1)),
           std::as_bytes(std::span(data.data(), data.size())));
      watch.Resume();
    }
    rows.Close();
  }
}
}  // namespace

void UpdateDatabase::PrepareTransfers() {
  impl_->Watched([&](CallWatchdog::Watch&) {
    for (auto [statement, sql] : {std::pair{&impl_->statements->pieces, kPiecesSql},
                                  std::pair{&impl_->statements->stretches, kStretchesSql}}) {
      try {
        impl_->Prepared(*statement, sql);
      } catch (const fb::CallError& error) {
        if (!error.Has(isc_dsql_procedure_err)) throw;
      }
    }
  });
}

std::uint64_t UpdateDatabase::ReadPieces(std::int32_t fileId, std::uint64_t firstPiece, std::uint64_t count,
                                         const ContentSink& sink) {
  return impl_->Watched([&](CallWatchdog::Watch& watch) {
    fb::Statement& statement = impl_->Prepared(impl_->statements->pieces, kPiecesSql);
    statement.Input().SetInteger(0, fileId);
    statement.Input().SetInteger(1, static_cast<std::int64_t>(firstPiece));
    statement.Input().SetInteger(2, static_cast<std::int64_t>(count));
    fb::ResultSet rows = statement.Open(*impl_->transaction);
    std::uint64_t received = 0;
    while (received < count && rows.Fetch()) {
      watch.Progress();
      if (static_cast<std::uint64_t>(rows.Row().GetInteger(0)) != firstPiece + received) throw VersionChanged();
      const std::string data = rows.Row().GetBytes(1);
      watch.Pause();
      sink(std::as_bytes(std::span(data.data(), data.size())));
      watch.Resume();
      ++received;
    }
    rows.Close();
    return received;
  });
}

namespace {
constexpr const char* kPacksSql = "SELECT FILES, PACK FROM NEW_UPDATE_FILE_PACK_SEL(?)";
}  // namespace

PinnedVersion UpdateDatabase::PinVersion(std::int32_t versionId) {
  return impl_->Watched([&](CallWatchdog::Watch& watch) {
    PinnedVersion pinned;
    pinned.roundTrip_ = impl_->roundTrip;
    auto view = std::make_unique<fb::Transaction>(
        impl_->attachment->StartTransaction(fb::TransactionKind::ReadOnlySnapshot));
    const auto prepareUnlessMissing = [&](const char* sql) { return impl_->PrepareUnlessMissing(*view, sql); };
    // Each round trip here is one the transfers wait for: one cursor gives
    // the files and the manifest where the database has it.
    const auto all =
        prepareUnlessMissing("SELECT ID, UPDATE_FILE, FILE_LENGTH, PIECES, MANIFEST FROM NEW_UPDATE_PIN_SEL(?)");
    const bool pinnedInOneCall = static_cast<bool>(all);
    if (all) {
      all->Input().SetInteger(0, versionId);
      fb::ResultSet rows = all->Open(*view);
      std::string manifest;
      bool hasManifest = false;
      while (rows.Fetch()) {
        watch.Progress();
        const fb::Message& row = rows.Row();
        if (!row.IsNull(4)) {
          manifest += row.GetBytes(4);
          hasManifest = true;
          continue;
        }
        pinned.files_[static_cast<std::int32_t>(row.GetInteger(0))] = {
            row.IsNull(1) ? 0 : IdentityOf(row.GetBlobId(1)), static_cast<std::uint64_t>(row.GetInteger(2)),
            static_cast<std::uint64_t>(row.GetInteger(3))};
      }
      rows.Close();
      if (hasManifest) pinned.manifest_ = std::move(manifest);
    } else {
      // A database from before that procedure: the files, then the manifest
      // without a prepare.
      const auto copies = prepareUnlessMissing("SELECT ID, UPDATE_FILE, FILE_LENGTH FROM NEW_UPDATE_FILE_BLOB_SEL(?)");
      if (!copies) return pinned;
      copies->Input().SetInteger(0, versionId);
      fb::ResultSet rows = copies->Open(*view);
      while (rows.Fetch()) {
        watch.Progress();
        const fb::Message& row = rows.Row();
        pinned.files_[static_cast<std::int32_t>(row.GetInteger(0))] = {
            row.IsNull(1) ? 0 : IdentityOf(row.GetBlobId(1)), static_cast<std::uint64_t>(row.GetInteger(2)),
            std::nullopt};
      }
      rows.Close();
      try {
        fb::Message input = fb::Message::Describe({{SQL_LONG, 4}});
        input.SetInteger(0, versionId);
        fb::Message manifest = fb::Message::Describe({{SQL_BLOB, 8}});
        const bool found =
            impl_->attachment->ExecuteOnce(*view, "SELECT MANIFEST FROM NEW_UPDATE_MANIFEST_SEL(?)", input, manifest);
        if (found && !manifest.IsNull(0))
          pinned.manifest_ = ReadWholeBlob(*impl_->attachment, *view, manifest.GetBlobId(0), impl_->segment,
                                           "The release manifest of version record " + std::to_string(versionId),
                                           watch);
      } catch (const fb::CallError& error) {
        if (!error.Has(isc_dsql_procedure_err)) throw;  // a database from before manifests
      }
    }
    // The packs are prepared only for a version that has small files, and
    // where the database has the pin's procedure (and so the packs' as well)
    // only when a pass reads them: a pass that finds its small files up to
    // date saves the round trip.
    if (std::any_of(pinned.files_.begin(), pinned.files_.end(),
                    [](const auto& file) { return file.second.length <= kPackedFileLength; })) {
      if (pinnedInOneCall)
        pinned.packsLater_ = true;
      else
        pinned.packs_ = prepareUnlessMissing(kPacksSql);
    }
    pinned.known_ = true;
    pinned.view_ = std::move(view);
    return pinned;
  });
}

void UpdateDatabase::ReadPackedFiles(PinnedVersion& pinned, std::int32_t versionId, const PackedFileSink& file) {
  impl_->Watched([&](CallWatchdog::Watch& watch) {
    if (!pinned.packs_)
      pinned.packs_ = std::make_unique<fb::Statement>(impl_->attachment->Prepare(*pinned.view_, kPacksSql));
    fb::Statement& statement = *pinned.packs_;
    statement.Input().SetInteger(0, versionId);
    fb::ResultSet rows = statement.Open(*pinned.view_);
    while (rows.Fetch()) {
      watch.Progress();
      const std::string files = rows.Row().GetBytes(0);
      const std::string pack = rows.Row().GetBytes(1);
      std::size_t at = 0;
      // "ID:LENGTH;" per file, its content next in the pack.
      for (std::size_t entry = 0; entry < files.size();) {
        const std::size_t colon = files.find(':', entry);
        const std::size_t end = files.find(';', entry);
        if (colon == std::string::npos || end == std::string::npos || colon > end)
          throw Error("The packed files of version record " + std::to_string(versionId) + " are listed wrongly.");
        const auto id = static_cast<std::int32_t>(std::stol(files.substr(entry, colon - entry)));
        const auto length = static_cast<std::size_t>(std::stoul(files.substr(colon + 1, end - colon - 1)));
        if (length > pack.size() - at)
          throw Error("The packed files of version record " + std::to_string(versionId) + " end early.");
        watch.Pause();
        file(id, std::as_bytes(std::span(pack.data() + at, length)));
        watch.Resume();
        at += length;
        entry = end + 1;
      }
    }
    rows.Close();
  });
}

void UpdateDatabase::EndViewBeside(PinnedVersion&& pinned) {
  impl_->AwaitViewEnd();
  Impl& impl = *impl_;
  impl.viewEnding =
      std::jthread([&impl, view = std::move(pinned)]() mutable { impl.EndView(view, impl.watchdog.Limit()); });
}

void UpdateDatabase::EndView(PinnedVersion& pinned, std::chrono::milliseconds deadline) noexcept {
  impl_->AwaitViewEnd();
  impl_->EndView(pinned, deadline);
}

bool UpdateDatabase::PrepareStretches(PinnedVersion& pinned) {
  if (pinned.stretches_) return true;
  if (pinned.noStretches_ || !pinned.view_) return false;
  impl_->Watched(
      [&](CallWatchdog::Watch&) { pinned.stretches_ = impl_->PrepareUnlessMissing(*pinned.view_, kStretchesSql); });
  pinned.noStretches_ = !pinned.stretches_;
  return !pinned.noStretches_;
}

void UpdateDatabase::ReadStretches(PinnedVersion& pinned, std::int32_t versionId,
                                   const std::vector<FileStretch>& stretches, const StretchSink& sink) {
  if (!pinned.stretches_) throw Error("The stretches' call was not prepared.");
  impl_->Watched([&](CallWatchdog::Watch& watch) {
    ReadStretchLists(*pinned.stretches_, *pinned.view_, versionId, stretches, sink, watch);
  });
}

void UpdateDatabase::ReadStretches(std::int32_t versionId, const std::vector<FileStretch>& stretches,
                                   const StretchSink& sink) {
  impl_->Watched([&](CallWatchdog::Watch& watch) {
    fb::Statement& statement = impl_->Prepared(impl_->statements->stretches, kStretchesSql);
    ReadStretchLists(statement, *impl_->transaction, versionId, stretches, sink, watch);
  });
}

void UpdateDatabase::CloseBeside(std::unique_ptr<UpdateDatabase> other) {
  impl_->closing.emplace_back([other = std::move(other)]() mutable { other.reset(); });
}

PinnedVersion::PinnedVersion() = default;
PinnedVersion::PinnedVersion(PinnedVersion&&) noexcept = default;
PinnedVersion& PinnedVersion::operator=(PinnedVersion&&) noexcept = default;
PinnedVersion::~PinnedVersion() = default;

std::optional<BlobIdentity> PinnedVersion::Copy(std::int32_t fileId) const {
  const auto found = files_.find(fileId);
  if (found == files_.end()) return std::nullopt;
  return found->second.copy;
}

std::optional<std::uint64_t> PinnedVersion::Length(std::int32_t fileId) const {
  const auto found = files_.find(fileId);
  if (found == files_.end()) return std::nullopt;
  return found->second.length;
}

std::optional<std::uint64_t> PinnedVersion::Pieces(std::int32_t fileId) const {
  const auto found = files_.find(fileId);
  if (found == files_.end()) return std::nullopt;
  return found->second.pieces;
}

void UpdateDatabase::CancelCall() noexcept {
  impl_->cancelled = true;
  impl_->Abort();
}

std::optional<ReleaseSignature> UpdateDatabase::ReadReleaseSignature(std::int32_t versionId) {
  return impl_->Watched([&](CallWatchdog::Watch& watch) -> std::optional<ReleaseSignature> {
    fb::Statement& statement =
        impl_->Prepared(impl_->statements->releaseSignature, "SELECT * FROM NEW_UPDATE_SIGNATURE_SEL(?)");
    statement.Input().SetInteger(0, versionId);
    fb::ResultSet rows = statement.Open(*impl_->transaction);
    if (!rows.Fetch()) return std::nullopt;
    const fb::Message& row = rows.Row();
    ReleaseSignature result;
    const std::string signature = row.GetBytes(row.IndexOf("SIGNATURE"));
    result.signature.assign(signature.begin(), signature.end());
    const unsigned manifest = row.IndexOf("MANIFEST");
    if (!row.IsNull(manifest))
      result.manifest = ReadWholeBlob(*impl_->attachment, *impl_->transaction, row.GetBlobId(manifest), impl_->segment,
                                      "The release manifest of version record " + std::to_string(versionId), watch);
    rows.Close();
    return result;
  });
}

// Run without a prepare: the transaction, the call and the commit are the
// report's only round trips.
void UpdateDatabase::ReportStart(const fleet::StartReport& unbounded, std::chrono::milliseconds deadline) {
  Impl& impl = *impl_;
  impl.AwaitViewEnd();
  if (impl.broken || impl.cancelled || !impl.attachment) {
    // The attachment was dropped: a failed pass cancelled its call, or the
    // connection broke. Such a start is the one worth reporting, over a
    // login of its own within the same deadline.
    const auto began = std::chrono::steady_clock::now();
    PendingAttachment login(impl.settings);
    const std::unique_ptr<UpdateDatabase> fresh = login.Take(began + deadline);
    if (!fresh) throw Error(fb::DidNotAnswer(impl.settings, deadline));
    const auto left = deadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - began);
    fresh->ReportStart(unbounded, std::max(left, std::chrono::milliseconds(1)));
    return;
  }
  const fleet::StartReport report = fleet::Bounded(unbounded);
  fb::Message input = fb::Message::Describe({{SQL_VARYING, fleet::kHostNameBytes},
                                             {SQL_VARYING, fleet::kUserNameBytes},
                                             {SQL_VARYING, fleet::kFolderBytes},
                                             {SQL_LONG, 4},
                                             {SQL_VARYING, fleet::kLauncherVersionBytes},
                                             {SQL_VARYING, fleet::kVersionBytes},
                                             {SQL_VARYING, fleet::kVersionBytes},
                                             {SQL_VARYING, 16},
                                             {SQL_VARYING, fleet::kMessageBytes},
                                             {SQL_LONG, 4},
                                             {SQL_LONG, 4},
                                             {SQL_LONG, 4},
                                             {SQL_INT64, 8}});
  const auto clamp = [](std::int64_t value) { return std::clamp<std::int64_t>(value, 0, INT32_MAX); };
  input.SetBytes(0, report.hostName);
  input.SetBytes(1, report.userName);
  input.SetBytes(2, report.folder);
  input.SetInteger(3, report.versionSet);
  input.SetBytes(4, report.launcherVersion);
  input.SetBytes(5, report.versionBefore);
  input.SetBytes(6, report.versionAfter);
  input.SetBytes(7, fleet::OutcomeName(report.outcome));
  input.SetBytes(8, report.message);
  input.SetInteger(9, clamp(report.checkMilliseconds));
  input.SetInteger(10, clamp(report.passMilliseconds));
  input.SetInteger(11, clamp(report.files));
  input.SetInteger(12, std::max<std::int64_t>(report.bytesReceived, 0));

  // A watchdog of the report's own: its limit is the deadline, not the stall timeout.
  CallWatchdog deadlineDog(deadline, [&impl] { impl.Abort(); });
  CallWatchdog::Watch watch(deadlineDog);
  try {
    fb::Transaction transaction = impl.attachment->StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
    fb::Message none;
    impl.attachment->ExecuteOnce(transaction, "EXECUTE PROCEDURE NEW_LAUNCHER_REPORT(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 input, none);
    transaction.Commit();
  } catch (const Error& error) {
    const bool fired = watch.End();
    if (fired || ConnectionBroke(error)) impl.broken = true;
    if (fired) throw Error(fb::DidNotAnswer(impl.settings, deadline));
    const auto* call = dynamic_cast<const fb::CallError*>(&error);
    // An unknown procedure is refused as a failed prepare; a missing grant as no permission.
    if (call && (call->Has(isc_dsql_procedure_err) || call->Has(isc_no_priv) || call->Has(isc_dsql_error)))
      throw ReportNotTaken(error.what());
    if (ConnectionBroke(error)) throw Error(fb::ConnectionLost(impl.settings, error.what()));
    throw;
  }
  if (watch.End()) impl.broken = true;  // answered just as it was aborted
}

}  // namespace tavrion::updatedb
