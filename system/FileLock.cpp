// What the file lock does alike on every platform; taking and dropping the
// lock are in the platform's file.
#include <utility>

#include "system.h"

namespace tavrion::sys {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

}  // namespace tavrion::sys
