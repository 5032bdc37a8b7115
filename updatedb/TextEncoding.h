// The encoding of the database's text: the one the database records
// (NEW_TEXT_ENCODING_SEL), else the reader's own setting.
#pragma once

#include <optional>
#include <string>

#include "Settings.h"
#include "TextCodec.h"

namespace tavrion::updatedb {

namespace fb {
class Attachment;
class Transaction;
}  // namespace fb

// NEW_TEXT_ENCODING_SEL: the encoding the database records for its text, or
// nothing where it records none (no row, or a database made before the
// procedure or by other tools). One round trip.
std::optional<std::string> ReadRecordedEncoding(fb::Attachment& attachment, fb::Transaction& transaction);

// The codec for the database's text: the recorded encoding where there is one
// (one this computer does not know is an Error naming it), else the
// settings' encoding, else DefaultEncoding().
TextCodec CodecForDatabaseText(const std::optional<std::string>& recorded, const DatabaseSettings& settings);

// The name `encoding` is recorded under: a spelling every launcher knows on
// either platform ("UTF-8", "cp949", "windows-1252", "iso-8859-1", "euc-kr").
// Throws Error naming it when it is none of those forms or unknown here.
std::string RecordableEncodingName(const std::string& encoding);

}  // namespace tavrion::updatedb
