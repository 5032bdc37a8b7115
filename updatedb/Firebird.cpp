/*
 * Wraps the Firebird client's reference-counted interfaces in move-only owners. Attachment opens
 * or creates a database and hands out Transaction, Statement, BlobReader and BlobWriter objects; a
 * Statement yields Message buffers and ResultSet cursors. Every interface call gets a fresh
 * Status, whose checkException turns an error state into a CallError carrying the formatted text,
 * the gds codes and any system error number. The owners of handles end them in their destructor or
 * move assignment through EndQuietly, which drops the reference when the ending call fails. Logins
 * are serialised process-wide by a polled mutex whose wait counts against the connect timeout.
 */
#include "Firebird.h"

#include <ibase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "FbClient.h"

namespace tavrion::updatedb::fb {
namespace {

// Releases a reference-counted interface at the end of a scope.
template <class T>
class Released {
 public:
  // Adopts the reference the caller got without adding one; a null object is allowed and is simply
  // not released.
  explicit Released(T* object) : object_(object) {}
  ~Released() {
    if (object_) object_->release();
  }
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  T* operator->() const { return object_; }
  T* get() const { return object_; }

 private:
  T* object_;
};

// Owns an XPB builder, which is ended with dispose rather than release, so Released does not fit
// it.
class DisposedBuilder {
 public:
  explicit DisposedBuilder(Firebird::IXpbBuilder* builder) : builder_(builder) {}
  ~DisposedBuilder() { builder_->dispose(); }
  DisposedBuilder(const DisposedBuilder&) = delete;
  DisposedBuilder& operator=(const DisposedBuilder&) = delete;
  Firebird::IXpbBuilder* operator->() const { return builder_; }

 private:
  Firebird::IXpbBuilder* builder_;
};

// Runs `end` (commit, close, free, detach: they release the interface on
// success); if it fails, drops our reference instead. For destructors.
template <class T, class End>
void EndQuietly(T*& object, End end) {
  // Null means the handle was already ended by Commit, Close, Detach and the like, or was moved
  // away.
  if (!object) return;
  try {
    Status status;
    end(object, status);
    object = nullptr;
  } catch (...) {
    // The end call threw, so the client kept the interface; releasing drops the reference this
    // object held, and nothing escapes the destructor.
    object->release();
    object = nullptr;
  }
}

// Moves use it so the source is left holding nullptr and its destructor and later calls do
// nothing.
template <class T>
T* Take(T*& object) {
  return std::exchange(object, nullptr);
}

// Builds the value from the last byte down: bytes {0x34, 0x12} with length 2 give 0x1234.
std::uint64_t ReadLittleEndian(const unsigned char* bytes, unsigned length) {
  std::uint64_t value = 0;
  for (unsigned i = length; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// One numeric item of a blob's information.
std::uint64_t BlobInfoNumber(Firebird::IBlob* blob, unsigned char item, const char* what) {
  // One item is asked for, so the answer starts with that item's tag.
  const unsigned char items[] = {item};
  unsigned char answer[32] = {};
  Status status;
  blob->getInfo(&status, sizeof items, items, sizeof answer, answer);
  // Answer: item, 2-byte length, value of that length (all little-endian).
  if (answer[0] != item) throw Error(std::string("The blob's ") + what + " could not be read.");
  const unsigned length = static_cast<unsigned>(ReadLittleEndian(answer + 1, 2));
  // More than 8 bytes would not fit the result, and 3 + length must stay within the 32-byte
  // answer: length 4 reads answer[3] to answer[6].
  if (length > 8 || 3 + length > sizeof answer) throw Error(std::string("The blob's ") + what + " could not be read.");
  return ReadLittleEndian(answer + 3, length);
}

std::uint64_t BlobTotalLength(Firebird::IBlob* blob) {
  return BlobInfoNumber(blob, isc_info_blob_total_length, "length");
}

}  // namespace

// ---- Status

CallError::CallError(const std::string& message, std::vector<std::intptr_t> errorCodes, int systemError)
    : Error(message), errorCodes_(std::move(errorCodes)), systemError_(systemError) {}

// Linear search over the gds codes collected by checkException.
bool CallError::Has(std::intptr_t code) const {
  return std::find(errorCodes_.begin(), errorCodes_.end(), code) != errorCodes_.end();
}

// Each Status takes its own status object from the master interface and disposes it on
// destruction, so one lives per call scope.
Status::Status() : BaseStatusWrapper(Master()->getStatus()) {}

Status::~Status() { status->dispose(); }

void Status::checkException(Status* status) {
  // Warnings alone, or an untouched status, do not throw.
  if (!status->isDirty() || !(status->getState() & Firebird::IStatus::STATE_ERRORS)) return;
  Firebird::IUtil* util = Master()->getUtilInterface();
  std::string text(1024, '\0');
  // The text may have been cut when it filled the buffer, so the buffer grows fourfold (1024,
  // 4096, 16384, 65536) and stops growing at 65536, keeping what fits there.
  for (;;) {
    const unsigned length = util->formatStatus(text.data(), static_cast<unsigned>(text.size()), status);
    if (length < text.size() - 1 || text.size() >= 65536) {
      // At the 65536 cap the reported length can exceed the buffer; min keeps the resize within
      // what was written.
      text.resize(std::min<std::size_t>(length, text.size()));
      break;
    }
    text.resize(text.size() * 4);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) text.pop_back();
  if (text.empty()) text = "The Firebird client library reported an error without a message.";

  std::vector<std::intptr_t> codes;
  int systemError = 0;
  // The error vector is a run of kind/value pairs ended by isc_arg_end; isc_arg_cstring carries a
  // length and a pointer, hence three slots. If several system errors appear, the last one is
  // kept.
  for (const std::intptr_t* item = status->getErrors(); *item != isc_arg_end;) {
    const std::intptr_t kind = item[0];
    if (kind == isc_arg_gds) codes.push_back(item[1]);
    if (kind == isc_arg_unix || kind == isc_arg_win32) systemError = static_cast<int>(item[1]);
    item += kind == isc_arg_cstring ? 3 : 2;
  }
  throw CallError(text, std::move(codes), systemError);
}

// ---- Attaching

std::string ConnectionString(const DatabaseSettings& settings) {
  // An empty server means the embedded engine, which takes the bare path.
  if (settings.server.empty()) return settings.path;
  std::string host = settings.server;
  // An IPv6 literal such as "::1" with port 3050 becomes "[::1]/3050:path", so its colons are not
  // read as the port or path separator.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + "/" + std::to_string(settings.port) + ":" + settings.path;
}

// Any failing builder call throws through Status; DisposedBuilder still disposes the builder on
// that path.
std::vector<unsigned char> AttachParameters(const DatabaseSettings& settings) {
  Status status;
  DisposedBuilder dpb(Master()->getUtilInterface()->getXpbBuilder(&status, Firebird::IXpbBuilder::DPB, nullptr, 0));
  dpb->insertInt(&status, isc_dpb_sql_dialect, 3);
  if (!settings.user.empty()) dpb->insertString(&status, isc_dpb_user_name, settings.user.c_str());
  if (settings.password) dpb->insertString(&status, isc_dpb_password, settings.password->c_str());
  if (!settings.role.empty()) dpb->insertString(&status, isc_dpb_sql_role_name, settings.role.c_str());
  // Over TCP it bounds the connect and the wait for the server's first answer.
  dpb->insertInt(&status, isc_dpb_connect_timeout, settings.connectTimeoutSeconds);
  // WireCrypt is passed from the settings as it stands, without checking its value.
  std::string config = "WireCrypt = " + settings.wireCrypt;
  // A plain path would otherwise go over TCP when the server holds the file.
  if (settings.server.empty()) config += "\nProviders = Engine12";
  dpb->insertString(&status, isc_dpb_config, config.c_str());
  const unsigned char* buffer = dpb->getBuffer(&status);
  const unsigned length = dpb->getBufferLength(&status);
  // Copied into the vector before the builder is disposed, since the buffer belongs to the
  // builder.
  return {buffer, buffer + length};
}

namespace {

// Open and Create call this before building any parameters.
void RequirePath(const DatabaseSettings& settings) {
  if (settings.path.empty()) throw Error("No database path is configured ([database] path).");
}

}  // namespace

// "host:port" for messages; unlike ConnectionString it puts no brackets around IPv6 literals.
static std::string ServerName(const DatabaseSettings& settings) {
  return settings.server + ":" + std::to_string(settings.port);
}

// Builds the parameters and target, waits for the process-wide login lock within the connect
// timeout, attaches, and rewrites a timed-out reject into a network error.
Attachment Attachment::Open(const DatabaseSettings& settings) {
  RequirePath(settings);
  const std::vector<unsigned char> dpb = AttachParameters(settings);
  const std::string target = ConnectionString(settings);
  Released<Firebird::IProvider> provider(Master()->getDispatcher());
  // Taken before waiting for the lock, so the time spent waiting and the connect share one budget
  // of connectTimeoutSeconds.
  const auto started = std::chrono::steady_clock::now();
  // Process-wide like the getpwuid call it guards. A login the server left
  // hanging keeps it; the next one waits for it no longer than for a silent
  // server of its own. (Polled: ThreadSanitizer does not follow timed locks.)
  static std::mutex oneLoginAtATime;
  std::unique_lock loginLock(oneLoginAtATime, std::defer_lock);
  const auto limit = std::chrono::seconds(settings.connectTimeoutSeconds);
  // Tries every 5 ms; once the timeout has passed it throws a CallError with isc_network_error, so
  // callers handle it like a server that did not answer.
  while (!loginLock.try_lock()) {
    if (std::chrono::steady_clock::now() - started >= limit)
      throw CallError(DidNotAnswer(settings, limit), {isc_network_error}, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  try {
    Status status;
    return Attachment(
        provider->attachDatabase(&status, target.c_str(), static_cast<unsigned>(dpb.size()), dpb.data()));
  } catch (const CallError& error) {
    // The client reports a server that kept silent until the connect timeout
    // as having rejected the connection, which is untrue.
    const auto waited = std::chrono::steady_clock::now() - started;
    // A reject that arrives within half a second of the timeout counts as the timeout: with a 10 s
    // limit, a reject after 9.7 s is reported as no answer for 10 s.
    if (!settings.server.empty() && error.Has(isc_connect_reject) &&
        waited >= std::chrono::seconds(settings.connectTimeoutSeconds) - std::chrono::milliseconds(500))
      throw CallError(DidNotAnswer(settings, std::chrono::round<std::chrono::seconds>(waited)), {isc_network_error},
                      0);
    // Every other failure reaches the caller unchanged.
    throw;
  }
}

// Whole seconds print without decimals, others with one: 10000 ms gives "10", 2500 ms gives "2.5".
std::string DidNotAnswer(const DatabaseSettings& settings, std::chrono::milliseconds waited) {
  const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(waited).count();
  char text[32];
  std::snprintf(text, sizeof text, seconds == static_cast<long long>(seconds) ? "%.0f" : "%.1f", seconds);
  return "The database server " + (settings.server.empty() ? settings.path : ServerName(settings)) +
         " did not answer for " + text + " s.";
}

// Trailing line breaks and spaces of the client's reason are trimmed so the sentence ends on its
// last word.
std::string ConnectionLost(const DatabaseSettings& settings, std::string_view reason) {
  std::string text = "The connection to the database server " +
                     (settings.server.empty() ? settings.path : ServerName(settings)) + " broke: ";
  text += reason;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// No-op when not attached; a failure of the cancel call itself is swallowed, as the method is
// noexcept.
void Attachment::AbortCall() noexcept {
  if (!attachment_) return;
  try {
    Status status;
    attachment_->cancelOperation(&status, fb_cancel_abort);
  } catch (...) {
    // Nothing more to do: the call then ends by itself.
  }
}

// Unlike Open, it takes no login lock and does not rewrite a reject after the timeout.
Attachment Attachment::Create(const DatabaseSettings& settings) {
  RequirePath(settings);
  const std::vector<unsigned char> dpb = AttachParameters(settings);
  const std::string target = ConnectionString(settings);
  Status status;
  Released<Firebird::IProvider> provider(Master()->getDispatcher());
  return Attachment(provider->createDatabase(&status, target.c_str(), static_cast<unsigned>(dpb.size()), dpb.data()));
}

Attachment::Attachment(Attachment&& other) noexcept : attachment_(Take(other.attachment_)) {}

Attachment& Attachment::operator=(Attachment&& other) noexcept {
  if (this != &other) {
    // The attachment held so far is detached quietly before the other one is taken over.
    EndQuietly(attachment_, [](auto* a, Status& s) { a->detach(&s); });
    attachment_ = Take(other.attachment_);
  }
  return *this;
}

Attachment::~Attachment() {
  EndQuietly(attachment_, [](auto* a, Status& s) { a->detach(&s); });
}

// A failing detach throws and leaves attachment_ set, so the destructor later tries again quietly.
void Attachment::Detach() {
  if (!attachment_) return;
  Status status;
  attachment_->detach(&status);
  attachment_ = nullptr;
}

// On failure the attachment is kept, and the destructor detaches it quietly.
void Attachment::Drop() {
  if (!attachment_) throw Error("The database is not attached.");
  Status status;
  attachment_->dropDatabase(&status);
  attachment_ = nullptr;
}

Transaction Attachment::StartTransaction(TransactionKind kind) {
  static const unsigned char readOnlyCommitted[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                                    isc_tpb_rec_version};
  static const unsigned char readWriteSnapshot[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_concurrency,
                                                    isc_tpb_wait};
  static const unsigned char readOnlySnapshot[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_concurrency};
  // Any other kind falls back to the read-only snapshot.
  std::span<const unsigned char> tpb = readOnlySnapshot;
  if (kind == TransactionKind::ReadOnlyCommitted) tpb = readOnlyCommitted;
  if (kind == TransactionKind::ReadWriteSnapshot) tpb = readWriteSnapshot;
  Status status;
  return Transaction(attachment_->startTransaction(&status, static_cast<unsigned>(tpb.size()), tpb.data()));
}

Statement Attachment::Prepare(Transaction& transaction, std::string_view sql) {
  Status status;
  // Dialect 3, with the metadata fetched by the prepare itself; the Statement constructor reads
  // the input metadata next.
  return Statement(attachment_->prepare(&status, transaction.get(), static_cast<unsigned>(sql.size()), sql.data(), 3,
                                        Firebird::IStatement::PREPARE_PREFETCH_METADATA));
}

void Attachment::Execute(Transaction& transaction, std::string_view sql) {
  Status status;
  attachment_->execute(&status, transaction.get(), static_cast<unsigned>(sql.size()), sql.data(), 3, nullptr, nullptr,
                       nullptr, nullptr);
}

BlobReader Attachment::OpenBlob(Transaction& transaction, const ISC_QUAD& blobId) {
  Status status;
  // openBlob takes a non-const id, so the caller's id is copied first.
  ISC_QUAD id = blobId;
  return BlobReader(attachment_->openBlob(&status, transaction.get(), &id, 0, nullptr));
}

BlobWriter Attachment::CreateBlob(Transaction& transaction, BlobKind kind) {
  // Blob parameters: the version, then the type item with a one-byte value marking a stream blob.
  // A segmented blob is created without parameters.
  static constexpr unsigned char kStreamBlob[] = {isc_bpb_version1, isc_bpb_type, 1, isc_bpb_type_stream};
  const bool stream = kind == BlobKind::Stream;
  Status status;
  ISC_QUAD id{};
  Firebird::IBlob* blob = attachment_->createBlob(&status, transaction.get(), &id, stream ? sizeof kStreamBlob : 0,
                                                  stream ? kStreamBlob : nullptr);
  // The writer keeps the raw attachment and transaction pointers, which Finish uses to reopen the
  // blob by id.
  return BlobWriter(blob, id, attachment_, transaction.get());
}

// ---- Transaction

Transaction::Transaction(Transaction&& other) noexcept : transaction_(Take(other.transaction_)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // The transaction held so far is rolled back quietly before the other one is taken over.
    EndQuietly(transaction_, [](auto* t, Status& s) { t->rollback(&s); });
    transaction_ = Take(other.transaction_);
  }
  return *this;
}

Transaction::~Transaction() {
  EndQuietly(transaction_, [](auto* t, Status& s) { t->rollback(&s); });
}

// Commit and Rollback go through it, so calling either on an ended transaction throws instead of
// using a null pointer.
Firebird::ITransaction* Transaction::get() const {
  if (!transaction_) throw Error("The transaction has already ended.");
  return transaction_;
}

// A failing commit throws before transaction_ is cleared, so the transaction stays active and the
// destructor rolls it back.
void Transaction::Commit() {
  Status status;
  get()->commit(&status);
  transaction_ = nullptr;
}

void Transaction::Rollback() {
  Status status;
  get()->rollback(&status);
  transaction_ = nullptr;
}

// ---- Message

Message::Message(Firebird::IMessageMetadata* metadata) : metadata_(metadata) {
  // Takes its own reference, so the caller may release the one it holds, as Statement and Describe
  // do through Released.
  metadata_->addRef();
  Status status;
  const unsigned count = metadata_->getCount(&status);
  fields_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    const char* alias = metadata_->getAlias(&status, i);
    const char* field = metadata_->getField(&status, i);
    fields_.push_back(Field{
        .name = alias && *alias ? alias : (field ? field : ""),
        .type = metadata_->getType(&status, i) & ~1u,
        .scale = metadata_->getScale(&status, i),
        .length = metadata_->getLength(&status, i),
        .offset = metadata_->getOffset(&status, i),
        .nullOffset = metadata_->getNullOffset(&status, i),
    });
  }
  // Zero-filled, so every null indicator reads 0 (not NULL) until SetNull or Describe sets it.
  buffer_.assign(metadata_->getMessageLength(&status), 0);
}

Message::Message(Message&& other) noexcept
    : metadata_(Take(other.metadata_)), fields_(std::move(other.fields_)), buffer_(std::move(other.buffer_)) {}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    // The metadata reference held so far is released before the other one is adopted.
    if (metadata_) metadata_->release();
    metadata_ = Take(other.metadata_);
    fields_ = std::move(other.fields_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Message::~Message() {
  if (metadata_) metadata_->release();
}

// Linear search; the first field with the name wins, and the unnamed fields of Describe match only
// "".
unsigned Message::IndexOf(std::string_view name) const {
  for (unsigned i = 0; i < fields_.size(); ++i)
    if (fields_[i].name == name) return i;
  throw Error("The statement has no column or parameter " + std::string(name) + ".");
}

// Every getter and setter goes through it, so a bad index throws before any buffer access.
const Message::Field& Message::At(unsigned index) const {
  if (index >= fields_.size()) throw Error("Column index " + std::to_string(index) + " is out of range.");
  return fields_[index];
}

bool Message::IsNull(unsigned index) const {
  ISC_SHORT flag = 0;
  // memcpy reads the 2-byte indicator wherever the metadata placed it, without an aligned load.
  std::memcpy(&flag, buffer_.data() + At(index).nullOffset, sizeof flag);
  return flag != 0;
}

namespace {

Error TypeError(const std::string& name, const char* wanted) {
  return Error("Column " + name + " is not " + wanted + ".");
}

// Load and Store copy through memcpy, so field offsets need no alignment.
template <class T>
T Load(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <class T>
void Store(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

}  // namespace

std::int64_t Message::GetInteger(unsigned index) const {
  const Field& f = At(index);
  // NULL returns 0 before the scale check, so a NULL scaled NUMERIC reads 0 instead of throwing.
  if (IsNull(index)) return 0;
  const unsigned char* at = buffer_.data() + f.offset;
  // A scaled NUMERIC or DECIMAL is refused, even when stored as SQL_LONG or SQL_INT64.
  if (f.scale != 0) throw TypeError(f.name, "an integer");
  switch (f.type) {
    case SQL_SHORT: return Load<std::int16_t>(at);
    case SQL_LONG: return Load<std::int32_t>(at);
    case SQL_INT64: return Load<std::int64_t>(at);
    case SQL_BOOLEAN: return *at ? 1 : 0;
    default: throw TypeError(f.name, "an integer");
  }
}

std::string Message::GetBytes(unsigned index) const {
  const Field& f = At(index);
  if (IsNull(index)) return {};
  const unsigned char* at = buffer_.data() + f.offset;
  switch (f.type) {
    // CHAR returns all f.length bytes, including the trailing space padding.
    case SQL_TEXT: return std::string(reinterpret_cast<const char*>(at), f.length);
    case SQL_VARYING: {
      // The 2-byte length word is capped at the declared length, so a larger word cannot read past
      // the field.
      const unsigned length = std::min<unsigned>(Load<std::uint16_t>(at), f.length);
      return std::string(reinterpret_cast<const char*>(at + 2), length);
    }
    default: throw TypeError(f.name, "text");
  }
}

ISC_QUAD Message::GetBlobId(unsigned index) const {
  const Field& f = At(index);
  if (f.type != SQL_BLOB) throw TypeError(f.name, "a blob");
  return Load<ISC_QUAD>(buffer_.data() + f.offset);
}

std::string Message::GetDate(unsigned index) const {
  const Field& f = At(index);
  if (IsNull(index)) return {};
  if (f.type != SQL_TYPE_DATE && f.type != SQL_TIMESTAMP) throw TypeError(f.name, "a date");
  unsigned year = 0, month = 0, day = 0;
  // ISC_TIMESTAMP begins with its ISC_DATE part, so one load serves both types.
  Master()->getUtilInterface()->decodeDate(Load<ISC_DATE>(buffer_.data() + f.offset), &year, &month, &day);
  char text[16];
  // The modulos keep each part within its printed width, so the text fits the 16-byte buffer.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", year % 10000, month % 100, day % 100);
  return text;
}

// -1 in the indicator marks NULL; MarkNotNull writes 0.
void Message::SetNull(unsigned index) { Store<ISC_SHORT>(buffer_.data() + At(index).nullOffset, -1); }

void Message::MarkNotNull(const Field& field) { Store<ISC_SHORT>(buffer_.data() + field.nullOffset, 0); }

void Message::SetInteger(unsigned index, std::int64_t value) {
  const Field& f = At(index);
  unsigned char* at = buffer_.data() + f.offset;
  // Checks the range of the target type: 40000 fits SQL_LONG, but in SQL_SHORT it throws.
  auto fits = [value](auto min, auto max) { return value >= min && value <= max; };
  switch (f.type) {
    case SQL_SHORT:
      if (!fits(INT16_MIN, INT16_MAX)) throw Error("Value out of range for " + f.name + ".");
      Store(at, static_cast<std::int16_t>(value));
      break;
    case SQL_LONG:
      if (!fits(INT32_MIN, INT32_MAX)) throw Error("Value out of range for " + f.name + ".");
      Store(at, static_cast<std::int32_t>(value));
      break;
    case SQL_INT64: Store(at, value); break;
    // Every refusal throws before MarkNotNull, so the null indicator is left as it was.
    default: throw TypeError(f.name, "an integer");
  }
  MarkNotNull(f);
}

void Message::SetBytes(unsigned index, std::string_view bytes) {
  const Field& f = At(index);
  // Checked before the type: 12 bytes for a 10-byte field throw whether it is CHAR or VARCHAR.
  if (bytes.size() > f.length)
    throw Error("A value of " + std::to_string(bytes.size()) + " bytes does not fit " +
                (f.name.empty() ? "the field" : f.name) + " (at most " + std::to_string(f.length) + " bytes).");
  unsigned char* at = buffer_.data() + f.offset;
  switch (f.type) {
    case SQL_TEXT:
      // CHAR is padded with spaces to its full length, then the value is copied over the start.
      std::memset(at, ' ', f.length);
      std::memcpy(at, bytes.data(), bytes.size());
      break;
    case SQL_VARYING:
      // VARCHAR stores the 2-byte length and then the bytes; whatever follows them in the field is
      // not touched.
      Store(at, static_cast<std::uint16_t>(bytes.size()));
      std::memcpy(at + 2, bytes.data(), bytes.size());
      break;
    default: throw TypeError(f.name, "text");
  }
  MarkNotNull(f);
}

void Message::SetBlobId(unsigned index, const ISC_QUAD& blobId) {
  const Field& f = At(index);
  if (f.type != SQL_BLOB) throw TypeError(f.name, "a blob");
  Store(buffer_.data() + f.offset, blobId);
  MarkNotNull(f);
}

// ---- Statement and result set

Statement::Statement(Firebird::IStatement* statement) : statement_(statement) {
  // If reading the input metadata throws, the constructor never finishes and the destructor does
  // not run, so the statement is freed here.
  try {
    Status status;
    Released<Firebird::IMessageMetadata> input(statement_->getInputMetadata(&status));
    // Message adds its own reference; Released drops the one getInputMetadata returned.
    input_ = Message(input.get());
  } catch (...) {
    EndQuietly(statement_, [](auto* s, Status& st) { s->free(&st); });
    throw;
  }
}

Statement::Statement(Statement&& other) noexcept : statement_(Take(other.statement_)), input_(std::move(other.input_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    EndQuietly(statement_, [](auto* s, Status& st) { s->free(&st); });
    statement_ = Take(other.statement_);
    input_ = std::move(other.input_);
  }
  return *this;
}

Statement::~Statement() {
  EndQuietly(statement_, [](auto* s, Status& st) { s->free(&st); });
}

ResultSet Statement::Open(Transaction& transaction) {
  Status status;
  // The output layout is read anew on each Open, and the row buffer is built from it.
  Released<Firebird::IMessageMetadata> output(statement_->getOutputMetadata(&status));
  Message row(output.get());
  // A statement without parameters is opened with null input metadata and buffer.
  const bool hasInput = input_.Count() > 0;
  Firebird::IResultSet* cursor =
      statement_->openCursor(&status, transaction.get(), hasInput ? input_.Metadata() : nullptr,
                             hasInput ? input_.Buffer() : nullptr, output.get(), 0);
  // The row moves into the ResultSet, whose Fetch writes each row into its buffer.
  return ResultSet(cursor, std::move(row));
}

Message Statement::Execute(Transaction& transaction) {
  Status status;
  Released<Firebird::IMessageMetadata> output(statement_->getOutputMetadata(&status));
  Message row(output.get());
  const bool hasInput = input_.Count() > 0;
  // A statement without output gets null output metadata and buffer, and returns a row with
  // Count() 0.
  const bool hasOutput = row.Count() > 0;
  statement_->execute(&status, transaction.get(), hasInput ? input_.Metadata() : nullptr,
                      hasInput ? input_.Buffer() : nullptr, hasOutput ? output.get() : nullptr,
                      hasOutput ? row.Buffer() : nullptr);
  return row;
}

ResultSet::ResultSet(ResultSet&& other) noexcept : resultSet_(Take(other.resultSet_)), row_(std::move(other.row_)) {}

ResultSet& ResultSet::operator=(ResultSet&& other) noexcept {
  if (this != &other) {
    EndQuietly(resultSet_, [](auto* r, Status& s) { r->close(&s); });
    resultSet_ = Take(other.resultSet_);
    row_ = std::move(other.row_);
  }
  return *this;
}

// Closes the cursor quietly if Close was not called or failed.
ResultSet::~ResultSet() {
  EndQuietly(resultSet_, [](auto* r, Status& s) { r->close(&s); });
}

bool ResultSet::Fetch() {
  if (!resultSet_) throw Error("The cursor is closed.");
  Status status;
  // RESULT_OK means a row was written into row_; the end of the rows gives false.
  return resultSet_->fetchNext(&status, row_.Buffer()) == Firebird::IStatus::RESULT_OK;
}

// Unlike the destructor, a failing close throws and leaves the cursor set.
void ResultSet::Close() {
  if (!resultSet_) return;
  Status status;
  resultSet_->close(&status);
  resultSet_ = nullptr;
}

// ---- Blobs

BlobReader::BlobReader(BlobReader&& other) noexcept : blob_(Take(other.blob_)) {}

BlobReader& BlobReader::operator=(BlobReader&& other) noexcept {
  if (this != &other) {
    EndQuietly(blob_, [](auto* b, Status& s) { b->close(&s); });
    blob_ = Take(other.blob_);
  }
  return *this;
}

BlobReader::~BlobReader() {
  EndQuietly(blob_, [](auto* b, Status& s) { b->close(&s); });
}

std::uint64_t BlobReader::TotalLength() {
  if (!blob_) throw Error("The blob is closed.");
  return BlobTotalLength(blob_);
}

BlobKind BlobReader::Kind() {
  if (!blob_) throw Error("The blob is closed.");
  // Any type other than isc_bpb_type_stream is reported as segmented.
  return BlobInfoNumber(blob_, isc_info_blob_type, "type") == isc_bpb_type_stream ? BlobKind::Stream
                                                                                   : BlobKind::Segmented;
}

void BlobReader::Seek(std::uint64_t offset) {
  if (!blob_) throw Error("The blob is closed.");
  // The seek call takes an int, so offsets above INT_MAX are refused here rather than narrowed.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
    throw Error("A blob cannot be read from offset " + std::to_string(offset) + ".");
  constexpr int kFromStart = 0;  // blob_lseek_mode names only the other two
  Status status;
  blob_->seek(&status, kFromStart, static_cast<int>(offset));
}

std::size_t BlobReader::Read(std::span<std::byte> buffer) {
  if (!blob_) throw Error("The blob is closed.");
  if (buffer.empty()) return 0;
  // Reads at most kMaxSegment bytes per call: a 100000-byte buffer gets at most 65535.
  const unsigned size = static_cast<unsigned>(std::min(buffer.size(), kMaxSegment));
  unsigned got = 0;
  Status status;
  const int result = blob_->getSegment(&status, size, buffer.data(), &got);
  // RESULT_NO_DATA marks the end; a partial segment still returns the bytes it filled, and the
  // rest comes on the next call.
  if (result == Firebird::IStatus::RESULT_NO_DATA) return 0;
  return got;
}

// Unlike the destructor, a failing close throws and leaves the blob open.
void BlobReader::Close() {
  if (!blob_) return;
  Status status;
  blob_->close(&status);
  blob_ = nullptr;
}

// Only blob_ is cleared in the source, so its destructor cancels nothing; the other fields are
// plain copies.
BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : blob_(Take(other.blob_)),
      attachment_(other.attachment_),
      transaction_(other.transaction_),
      id_(other.id_),
      written_(other.written_) {}

BlobWriter& BlobWriter::operator=(BlobWriter&& other) noexcept {
  if (this != &other) {
    // An unfinished blob held so far is cancelled, discarding what was written to it.
    EndQuietly(blob_, [](auto* b, Status& s) { b->cancel(&s); });
    blob_ = Take(other.blob_);
    attachment_ = other.attachment_;
    transaction_ = other.transaction_;
    id_ = other.id_;
    written_ = other.written_;
  }
  return *this;
}

BlobWriter::~BlobWriter() {
  EndQuietly(blob_, [](auto* b, Status& s) { b->cancel(&s); });
}

// Splits the bytes into segments: 150000 bytes go as 65535, 65535 and 18930. A failing putSegment
// throws before written_ counts that segment.
void BlobWriter::Write(std::span<const std::byte> bytes) {
  if (!blob_) throw Error("The blob is already finished.");
  Status status;
  while (!bytes.empty()) {
    const std::size_t size = std::min(bytes.size(), kMaxSegment);
    blob_->putSegment(&status, static_cast<unsigned>(size), bytes.data());
    written_ += size;
    bytes = bytes.subspan(size);
  }
}

ISC_QUAD BlobWriter::Finish() {
  if (!blob_) throw Error("The blob is already finished.");
  {
    // blob_ is cleared only after a successful close; if close throws, the destructor still
    // cancels the blob.
    Status status;
    blob_->close(&status);
    blob_ = nullptr;
  }
  Status status;
  // Reopened by id in the same transaction to read the length the server actually stored.
  Firebird::IBlob* stored = attachment_->openBlob(&status, transaction_, &id_, 0, nullptr);
  std::uint64_t length = 0;
  try {
    length = BlobTotalLength(stored);
  } catch (...) {
    EndQuietly(stored, [](auto* b, Status& s) { b->close(&s); });
    throw;
  }
  // The reopened blob is closed on both the failing and the succeeding path before the length is
  // compared.
  EndQuietly(stored, [](auto* b, Status& s) { b->close(&s); });
  // A mismatch throws instead of returning the id: 70000 bytes written but 65535 stored fails
  // here.
  if (length != written_)
    throw Error("The database stored " + std::to_string(length) + " bytes of a blob of " + std::to_string(written_) +
                " bytes.");
  return id_;
}

// ---- Statements run without a prepare

Message Message::Describe(std::initializer_list<FieldType> fields) {
  // Builds the metadata field by field from the caller's types and lengths, then lays out a
  // Message over it.
  Status status;
  Released<Firebird::IMetadataBuilder> builder(
      Master()->getMetadataBuilder(&status, static_cast<unsigned>(fields.size())));
  unsigned index = 0;
  for (const FieldType& field : fields) {
    // The nullable bit gives every field a null indicator, which the loop below sets.
    builder->setType(&status, index, field.type | 1);  // nullable
    builder->setLength(&status, index, field.length);
    if (field.type == SQL_VARYING || field.type == SQL_TEXT) builder->setCharSet(&status, index, 0);  // NONE: bytes as stored
    ++index;
  }
  Released<Firebird::IMessageMetadata> metadata(builder->getMetadata(&status));
  Message message(metadata.get());
  // Every field starts NULL, so only the fields the caller sets are sent as values.
  for (unsigned i = 0; i < message.Count(); ++i) message.SetNull(i);
  return message;
}

// The input and output layouts come from the caller, for instance from Describe; the output buffer
// is filled only when a row comes back.
bool Attachment::ExecuteOnce(Transaction& transaction, std::string_view sql, Message& input, Message& output) {
  try {
    Status status;
    attachment_->execute(&status, transaction.get(), static_cast<unsigned>(sql.size()), sql.data(), 3,
                         input.Metadata(), input.Buffer(), output.Metadata(), output.Buffer());
    return true;
  } catch (const CallError& error) {
    // A singleton select that finds no row is refused with this code alone.
    if (error.Has(isc_stream_eof)) return false;
    throw;
  }
}

}  // namespace tavrion::updatedb::fb
