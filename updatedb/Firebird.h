// A small RAII layer over the Firebird client's C++ interface: every handle is
// owned by one object, and every failed call becomes updatedb::Error carrying
// the client library's formatted status lines.
#pragma once

#include <firebird/Interface.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Error.h"
#include "Settings.h"

namespace tavrion::updatedb::fb {

// getSegment with a larger buffer loops forever (Firebird 3.0.11), and
// putSegment with a larger one silently truncates over TCP.
inline constexpr std::size_t kMaxSegment = 65535;

// A failed call of the client library: the message is its formatted status;
// the codes let a caller tell one refusal from another.
class CallError : public Error {
 public:
  CallError(const std::string& message, std::vector<std::intptr_t> errorCodes, int systemError);
  // Whether the status holds the error code `code` (isc_io_error, isc_login, ...).
  bool Has(std::intptr_t code) const;
  // The operating system's error number the status carries (isc_arg_unix), or 0.
  int SystemError() const { return systemError_; }

 private:
  std::vector<std::intptr_t> errorCodes_;
  int systemError_ = 0;
};

// The status passed to every call of the interface. A call that fails throws
// Error whose message is the client library's formatted status (IUtil::formatStatus).
class Status final : public Firebird::BaseStatusWrapper<Status> {
 public:
  Status();
  ~Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // Called by the interface's wrappers after each call; throws CallError.
  static void checkException(Status* status);
};

// "host/port:path" for a server (IPv6 literals in brackets), the bare path for
// the embedded engine (empty server).
std::string ConnectionString(const DatabaseSettings& settings);

// "The database server host:port did not answer for N s." (the path for the embedded engine).
std::string DidNotAnswer(const DatabaseSettings& settings, std::chrono::milliseconds waited);

// "The connection to the database server host:port broke: <the client's reason>".
std::string ConnectionLost(const DatabaseSettings& settings, std::string_view reason);

// The attachment parameters: dialect 3, no connection character set, user,
// password only when set, role when set, the connect timeout, and WireCrypt (plus Providers=Engine12
// for the embedded engine) in isc_dpb_config. Exposed for tests.
std::vector<unsigned char> AttachParameters(const DatabaseSettings& settings);

class Transaction;
class Message;
class Statement;
class ResultSet;
class BlobReader;
class BlobWriter;

enum class TransactionKind {
  // Read committed, record version, read only: Firebird 3 treats it as
  // pre-committed, so holding it open keeps no record versions back.
  ReadOnlyCommitted,
  // Snapshot, read write, waiting for locks: for publishing.
  ReadWriteSnapshot,
  // Snapshot, read only: one consistent view, and while it lasts the server
  // keeps every record version it saw (so no blob id it saw is reused).
  ReadOnlySnapshot,
};

// How a blob keeps its bytes. Only a stream blob can be read from an offset;
// a segmented one keeps the boundaries of the segments it was written in.
enum class BlobKind { Segmented, Stream };

// One attachment to a database. Detaches when destroyed.
class Attachment {
 public:
  // Attaches to an existing database. Throws Error. Logins of one process
  // run one at a time: the client library looks the user up with getpwuid,
  // which is not reentrant.
  static Attachment Open(const DatabaseSettings& settings);
  // Creates a new database (dialect 3, default character set NONE) and attaches to it.
  static Attachment Create(const DatabaseSettings& settings);

  Attachment(Attachment&& other) noexcept;
  Attachment& operator=(Attachment&& other) noexcept;
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment();

  Transaction StartTransaction(TransactionKind kind);
  Statement Prepare(Transaction& transaction, std::string_view sql);
  // Runs a statement without parameters or result rows (DDL, DML, EXECUTE BLOCK).
  void Execute(Transaction& transaction, std::string_view sql);
  // Runs a statement that gives at most one row (SELECT FIRST 1 ...) without
  // preparing it: one round trip. `output` receives the row; false when there
  // is none.
  bool ExecuteOnce(Transaction& transaction, std::string_view sql, Message& input, Message& output);
  BlobReader OpenBlob(Transaction& transaction, const ISC_QUAD& blobId);
  BlobWriter CreateBlob(Transaction& transaction, BlobKind kind = BlobKind::Segmented);

  // From another thread: makes the call in progress fail at once. Over TCP
  // the client closes the connection, so the attachment is useless afterwards.
  void AbortCall() noexcept;

  // Deletes the database file; the attachment is gone afterwards.
  void Drop();
  // Detaches now, reporting a failure (the destructor swallows it).
  void Detach();

  Firebird::IAttachment* get() const { return attachment_; }

 private:
  explicit Attachment(Firebird::IAttachment* attachment) : attachment_(attachment) {}
  Firebird::IAttachment* attachment_ = nullptr;
};

// A transaction; rolled back when destroyed while still active.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void Commit();
  void Rollback();
  bool Active() const { return transaction_ != nullptr; }
  // Throws Error when the transaction has ended.
  Firebird::ITransaction* get() const;

 private:
  friend class Attachment;
  explicit Transaction(Firebird::ITransaction* transaction) : transaction_(transaction) {}
  Firebird::ITransaction* transaction_ = nullptr;
};

// A message buffer laid out by a statement's input or output metadata (its
// offsets, null offsets, types and lengths).
class Message {
 public:
  Message() = default;
  explicit Message(Firebird::IMessageMetadata* metadata);  // takes a reference of its own
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  unsigned Count() const { return static_cast<unsigned>(fields_.size()); }
  // The index of the column or parameter named `name`; throws Error when absent.
  unsigned IndexOf(std::string_view name) const;

  bool IsNull(unsigned index) const;
  // Integer columns without scale; NULL reads as 0.
  std::int64_t GetInteger(unsigned index) const;
  // CHAR/VARCHAR columns as the stored bytes; NULL reads as "".
  std::string GetBytes(unsigned index) const;
  ISC_QUAD GetBlobId(unsigned index) const;
  // DATE or TIMESTAMP as "YYYY-MM-DD"; NULL reads as "".
  std::string GetDate(unsigned index) const;

  void SetNull(unsigned index);
  void SetInteger(unsigned index, std::int64_t value);
  // Throws Error when `bytes` is longer than the field.
  void SetBytes(unsigned index, std::string_view bytes);
  void SetBlobId(unsigned index, const ISC_QUAD& blobId);

  Firebird::IMessageMetadata* Metadata() const { return metadata_; }
  unsigned char* Buffer() { return buffer_.data(); }

  // A message laid out by the caller rather than by a prepared statement
  // (fields unnamed, every one NULL), for Attachment::ExecuteOnce.
  struct FieldType {
    unsigned type;    // SQL_LONG, SQL_VARYING, ...
    unsigned length;  // bytes; for SQL_VARYING without the length word
  };
  static Message Describe(std::initializer_list<FieldType> fields);

 private:
  struct Field {
    std::string name;
    unsigned type;
    int scale;
    unsigned length;
    unsigned offset;
    unsigned nullOffset;
  };
  const Field& At(unsigned index) const;
  void MarkNotNull(const Field& field);

  Firebird::IMessageMetadata* metadata_ = nullptr;
  std::vector<Field> fields_;
  std::vector<unsigned char> buffer_;
};

// An open cursor. Each Fetch() fills Row() with the next row.
class ResultSet {
 public:
  ResultSet(ResultSet&& other) noexcept;
  ResultSet& operator=(ResultSet&& other) noexcept;
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;
  ~ResultSet();

  // False when there are no more rows.
  bool Fetch();
  const Message& Row() const { return row_; }
  void Close();

 private:
  friend class Statement;
  ResultSet(Firebird::IResultSet* resultSet, Message row) : resultSet_(resultSet), row_(std::move(row)) {}
  Firebird::IResultSet* resultSet_ = nullptr;
  Message row_;
};

// A prepared statement; its Input() is bound anew before each run.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Message& Input() { return input_; }
  // Opens a cursor with the current Input().
  ResultSet Open(Transaction& transaction);
  // Runs the statement with the current Input(); returns its output row
  // (INSERT ... RETURNING, EXECUTE PROCEDURE), empty when it has none.
  Message Execute(Transaction& transaction);

 private:
  friend class Attachment;
  explicit Statement(Firebird::IStatement* statement);
  Firebird::IStatement* statement_ = nullptr;
  Message input_;
};

// Reads a blob segment by segment.
class BlobReader {
 public:
  BlobReader(BlobReader&& other) noexcept;
  BlobReader& operator=(BlobReader&& other) noexcept;
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;
  ~BlobReader();

  // isc_info_blob_total_length.
  std::uint64_t TotalLength();
  // isc_info_blob_type: one round trip.
  BlobKind Kind();
  // Moves to `offset` from the start; stream blobs only (the server refuses
  // the others). Offsets stop at 2 GiB - 1: the call takes an int.
  void Seek(std::uint64_t offset);
  // Fills up to min(buffer.size(), kMaxSegment) bytes; 0 at the end.
  std::size_t Read(std::span<std::byte> buffer);
  void Close();

 private:
  friend class Attachment;
  explicit BlobReader(Firebird::IBlob* blob) : blob_(blob) {}
  Firebird::IBlob* blob_ = nullptr;
};

// Writes a new blob in segments of at most kMaxSegment bytes. The attachment
// and transaction it was created in must outlive it.
class BlobWriter {
 public:
  BlobWriter(BlobWriter&& other) noexcept;
  BlobWriter& operator=(BlobWriter&& other) noexcept;
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;
  ~BlobWriter();  // cancels an unfinished blob

  void Write(std::span<const std::byte> bytes);
  // Closes the blob, checks that its isc_info_blob_total_length equals what
  // was written (throws Error otherwise; over TCP the length is only known
  // once it is closed) and returns its id for binding.
  ISC_QUAD Finish();
  std::uint64_t BytesWritten() const { return written_; }

 private:
  friend class Attachment;
  BlobWriter(Firebird::IBlob* blob, const ISC_QUAD& id, Firebird::IAttachment* attachment,
             Firebird::ITransaction* transaction)
      : blob_(blob), attachment_(attachment), transaction_(transaction), id_(id) {}
  Firebird::IBlob* blob_ = nullptr;
  Firebird::IAttachment* attachment_ = nullptr;
  Firebird::ITransaction* transaction_ = nullptr;
  ISC_QUAD id_{};
  std::uint64_t written_ = 0;
};

}  // namespace tavrion::updatedb::fb
