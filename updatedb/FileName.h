// Which file names of a published version may be written into the program
// folder: the rule the launcher applies to what the database sends, and the
// publishing tool to what it stores.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrion::updatedb {

// Why `fileName` may not be written into the folder, or nothing when it may:
// empty names, "." and "..", folder parts, drive or stream colons, control
// characters, Windows device names (also with an extension, "nul.txt"), and
// names reserved for the launcher's own staging files.
std::optional<std::string> WhyFileNameRefused(std::string_view fileName);

}  // namespace tavrion::updatedb
