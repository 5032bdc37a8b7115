/*
 * Finds the encoding of the update database's text. ReadRecordedEncoding asks the database for the
 * name it records, CodecForDatabaseText turns that name (else the settings' encoding, else the
 * platform default) into a TextCodec, and RecordableEncodingName puts a name into a form both
 * platforms' codecs accept before it is recorded.
 */
#include "TextEncoding.h"

#include <ibase.h>

#include <algorithm>
#include <cctype>

#include "Error.h"
#include "Firebird.h"

namespace tavrion::updatedb {

std::optional<std::string> ReadRecordedEncoding(fb::Attachment& attachment, fb::Transaction& transaction) {
  fb::Message none;
  fb::Message row = fb::Message::Describe({{SQL_VARYING, 31}});
  try {
    if (!attachment.ExecuteOnce(transaction, "SELECT FIRST 1 ENCODING FROM NEW_TEXT_ENCODING_SEL", none, row))
      return std::nullopt;
  } catch (const fb::CallError& error) {
    // A database from before the procedure, or made by other tools. In a
    // FROM clause an unknown procedure is reported as an unknown table.
    if (error.Has(isc_dsql_relation_err) || error.Has(isc_dsql_procedure_err)) return std::nullopt;
    // Other call errors, such as a lost connection, go on to the caller.
    throw;
  }
  // A row whose ENCODING is NULL counts as no record, so the settings decide.
  if (row.IsNull(0)) return std::nullopt;
  return row.GetBytes(0);
}

TextCodec CodecForDatabaseText(const std::optional<std::string>& recorded, const DatabaseSettings& settings) {
  if (!recorded) return TextCodec(settings.encoding.empty() ? DefaultEncoding() : settings.encoding);
  try {
    return TextCodec(*recorded);
  } catch (const Error&) {
    throw Error("The update database records its text as \"" + *recorded +
                "\", an encoding this computer does not know.");
  }
}

std::string RecordableEncodingName(const std::string& encoding) {
  std::string name;
  for (const char c : encoding) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // True only with at least one character after the prefix, all digits: "cp" and "cp949a" fail,
  // "cp949" passes.
  auto digitsAfter = [&](std::string_view prefix) {
    return name.size() > prefix.size() && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
  };
  // Other accepted names stay lower case: "Windows-1252" becomes "windows-1252".
  if (name == "utf-8" || name == "utf8") {
    name = "UTF-8";
  } else if (!(name == "euc-kr" || digitsAfter("cp") || digitsAfter("windows-") || digitsAfter("iso-8859-"))) {
    throw Error("\"" + encoding +
                "\" is not an encoding name every launcher knows: use UTF-8, cpNNN (the Windows code page "
                "number, cp949 for Korean), windows-NNNN, iso-8859-N or euc-kr.");
  }
  try {
    // The form alone does not prove the platform knows it: "cp99999" passes the form check but
    // fails here.
    TextCodec check(name);
  } catch (const Error&) {
    throw Error("Unknown encoding \"" + encoding + "\".");
  }
  return name;
}

}  // namespace tavrion::updatedb
