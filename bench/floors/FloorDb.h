// The least a client of the update database needs, straight on the Firebird
// client's C++ interface: what the floor programs share. No Qt and none of the
// launcher's layers, so the floors show what the database and the machine cost.
#pragma once

#include <firebird/Interface.h>
#include <ibase.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace floordb {

using Status = Firebird::ThrowStatusWrapper;

inline Firebird::IMaster* Master() { return Firebird::fb_get_master_interface(); }

inline std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

inline long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The one line every bench program prints for bench/run.
inline void Report(std::int64_t elapsedNs) {
  std::printf("elapsed_ns=%lld peak_rss_kib=%ld\n", static_cast<long long>(elapsedNs), PeakRssKiB());
}

inline std::string Describe(const Firebird::FbException& error) {
  char text[2048] = {};
  Master()->getUtilInterface()->formatStatus(text, sizeof text, error.getStatus());
  return text;
}

// Runs `body`, turning a Firebird or other failure into a message and exit
// code 1. After a failure the process ends at once: the client library's
// own clean-up at exit can crash on interfaces a failed run left behind.
template <class Body>
int Guarded(Body body) {
  try {
    body();
    return 0;
  } catch (const Firebird::FbException& error) {
    std::fprintf(stderr, "firebird: %s\n", Describe(error).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
  }
  std::fflush(nullptr);
  _exit(1);
}

// A status object for the calls of one program (disposed at exit).
class Session {
 public:
  Session() : status_(Master()->getStatus()) {}
  ~Session() { status_.dispose(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Status* status() { return &status_; }

 private:
  Status status_;
};

// Attaches the way the launcher does where it matters for cost: SQL dialect 3,
// no connection character set, wire encryption Enabled. User and password come
// from ISC_USER/ISC_PASSWORD, which the client library reads itself.
inline Firebird::IAttachment* Attach(Status* status, const std::string& database) {
  Firebird::IXpbBuilder* dpb =
      Master()->getUtilInterface()->getXpbBuilder(status, Firebird::IXpbBuilder::DPB, nullptr, 0);
  dpb->insertInt(status, isc_dpb_sql_dialect, 3);
  dpb->insertString(status, isc_dpb_config, "WireCrypt = Enabled");
  Firebird::IProvider* provider = Master()->getDispatcher();
  Firebird::IAttachment* attachment =
      provider->attachDatabase(status, database.c_str(), dpb->getBufferLength(status), dpb->getBuffer(status));
  provider->release();
  dpb->dispose();
  return attachment;
}

// Read only, read committed, record version: the launcher's transaction.
inline Firebird::ITransaction* StartReadOnly(Status* status, Firebird::IAttachment* attachment) {
  static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version};
  return attachment->startTransaction(status, sizeof tpb, tpb);
}

// A prepared "SELECT * FROM PROC(?)" with its one integer input and its output
// layout. The interfaces are released by the OS at exit: floors are one-shot.
class ProcedureSelect {
 public:
  ProcedureSelect(Status* status, Firebird::IAttachment* attachment, Firebird::ITransaction* transaction,
                  std::string_view sql)
      : status_(status), transaction_(transaction) {
    statement_ = attachment->prepare(status, transaction, static_cast<unsigned>(sql.size()), sql.data(), 3,
                                     Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    Firebird::IMessageMetadata* in = statement_->getInputMetadata(status);
    if (in->getCount(status) != 1) throw std::runtime_error("expected one input parameter");
    inputType_ = in->getType(status, 0) & ~1u;
    inOffset_ = in->getOffset(status, 0);
    inNullOffset_ = in->getNullOffset(status, 0);
    input_.assign(in->getMessageLength(status), 0);
    inputMeta_ = in;
    outputMeta_ = statement_->getOutputMetadata(status);
    row_.assign(outputMeta_->getMessageLength(status), 0);
  }

  unsigned Column(const char* name) const {
    const unsigned count = outputMeta_->getCount(status_);
    for (unsigned i = 0; i < count; ++i)
      if (std::strcmp(outputMeta_->getField(status_, i), name) == 0) return i;
    throw std::runtime_error(std::string("no column ") + name);
  }

  Firebird::IResultSet* Open(std::int32_t value) {
    *reinterpret_cast<short*>(&input_[inNullOffset_]) = 0;
    if (inputType_ == SQL_LONG)
      std::memcpy(&input_[inOffset_], &value, sizeof value);
    else if (inputType_ == SQL_INT64) {
      const std::int64_t wide = value;
      std::memcpy(&input_[inOffset_], &wide, sizeof wide);
    } else
      throw std::runtime_error("unexpected input type");
    return statement_->openCursor(status_, transaction_, inputMeta_, input_.data(), outputMeta_, 0);
  }

  bool Fetch(Firebird::IResultSet* cursor) {
    return cursor->fetchNext(status_, row_.data()) == Firebird::IStatus::RESULT_OK;
  }

  bool IsNull(unsigned column) const {
    return *reinterpret_cast<const short*>(&row_[outputMeta_->getNullOffset(status_, column)]) != 0;
  }
  std::int32_t Integer(unsigned column) const {
    std::int32_t value = 0;
    std::memcpy(&value, &row_[outputMeta_->getOffset(status_, column)], sizeof value);
    return value;
  }
  // VARCHAR: 2-byte length, then the bytes.
  std::string Text(unsigned column) const {
    const unsigned char* field = &row_[outputMeta_->getOffset(status_, column)];
    if ((outputMeta_->getType(status_, column) & ~1u) == SQL_VARYING) {
      std::uint16_t length = 0;
      std::memcpy(&length, field, sizeof length);
      return std::string(reinterpret_cast<const char*>(field + 2), length);
    }
    return std::string(reinterpret_cast<const char*>(field), outputMeta_->getLength(status_, column));
  }
  ISC_QUAD Blob(unsigned column) const {
    ISC_QUAD id{};
    std::memcpy(&id, &row_[outputMeta_->getOffset(status_, column)], sizeof id);
    return id;
  }

 private:
  Status* status_;
  Firebird::ITransaction* transaction_;
  Firebird::IStatement* statement_ = nullptr;
  Firebird::IMessageMetadata* inputMeta_ = nullptr;
  Firebird::IMessageMetadata* outputMeta_ = nullptr;
  unsigned inputType_ = 0, inOffset_ = 0, inNullOffset_ = 0;
  std::vector<unsigned char> input_;
  std::vector<unsigned char> row_;
};

// getSegment with a buffer over 65,535 bytes loops forever on Firebird 3.0.11.
inline constexpr unsigned kSegment = 65535;

// Integer arguments, after the named ones.
inline std::int32_t ToId(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (!*text || *end) throw std::runtime_error(std::string("not a number: ") + text);
  return static_cast<std::int32_t>(value);
}

}  // namespace floordb

namespace floordb {

// Streams a blob into `fd` segment by segment; returns the bytes written.
inline std::uint64_t CopyBlob(Status* status, Firebird::IAttachment* attachment, Firebird::ITransaction* transaction,
                              ISC_QUAD id, int fd) {
  static unsigned char buffer[kSegment];
  Firebird::IBlob* blob = attachment->openBlob(status, transaction, &id, 0, nullptr);
  std::uint64_t total = 0;
  for (;;) {
    unsigned length = 0;
    const int result = blob->getSegment(status, kSegment, buffer, &length);
    if (result != Firebird::IStatus::RESULT_OK && result != Firebird::IStatus::RESULT_SEGMENT) break;
    for (unsigned done = 0; done < length;) {
      const ssize_t written = ::write(fd, buffer + done, length - done);
      if (written < 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
      done += static_cast<unsigned>(written);
    }
    total += length;
  }
  blob->close(status);
  return total;
}

}  // namespace floordb
