// libFuzzer entry for the version reader (see scripts/fuzz-version-reader).
#include <cstddef>
#include <cstdint>
#include <span>

#include "VersionResource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto version = tavrion::sys::ReadFixedFileVersion(std::as_bytes(std::span(data, size)));
  if (version) (void)tavrion::sys::FormatFileVersion(*version);
  return 0;
}
