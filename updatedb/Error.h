// The one exception type of the update database layer.
#pragma once

#include <stdexcept>

namespace tavrion::updatedb {

// A refusal by the server or the client library (its message is the client
// library's formatted error lines), or unusable settings. Never carries the password.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavrion::updatedb
