// Loads the built-in window module: its bytes go into an anonymous in-memory
// file, which the dynamic loader opens by its /proc path. Where in-memory
// files may not be executed, a private temporary file stands in.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "WindowModule.h"

extern "C" const unsigned char tavrion_window_module_begin[];
extern "C" const unsigned char tavrion_window_module_end[];

namespace tavrion::app {
namespace {

// A file descriptor closed with its owner.
class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor = -1) : descriptor_(descriptor) {}
  ~FileDescriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return descriptor_; }

 private:
  int descriptor_;
};

void WriteAll(int file, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(file, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw std::runtime_error(std::string("Cannot write the window module: ") + std::strerror(errno));
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

void WriteModule(int file) {
  WriteAll(file, tavrion_window_module_begin,
           static_cast<std::size_t>(tavrion_window_module_end - tavrion_window_module_begin));
}

void* OpenModule(const std::string& path, std::string& failure) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) failure = ::dlerror();
  return handle;
}

template <class Function>
Function Entry(void* handle, const char* name) {
  void* address = ::dlsym(handle, name);
  if (!address) throw std::runtime_error(std::string("The window module has no ") + name + ".");
  return reinterpret_cast<Function>(address);
}

}  // namespace

// The module opened from an in-memory file; null where that is not allowed.
void* OpenFromMemory(std::string& failure) {
  const FileDescriptor memory(::memfd_create("tavrion-window", MFD_CLOEXEC));
  if (memory.Get() < 0) {
    failure = std::strerror(errno);
    return nullptr;
  }
  WriteModule(memory.Get());
  // The loader keeps its own mapping once the file is open.
  return OpenModule("/proc/self/fd/" + std::to_string(memory.Get()), failure);
}

void* OpenFromTemporaryFile(std::string& failure) {
  std::string path = (std::filesystem::temp_directory_path() / "tavrion-window-XXXXXX").string();
  void* handle = nullptr;
  {
    const FileDescriptor temporary(::mkstemp(path.data()));
    if (temporary.Get() < 0) {
      failure = std::strerror(errno);
      return nullptr;
    }
    try {
      WriteModule(temporary.Get());
    } catch (...) {
      ::unlink(path.c_str());
      throw;
    }
  }
  handle = OpenModule(path, failure);
  ::unlink(path.c_str());
  return handle;
}

WindowModule::WindowModule() {
  std::string failure;
  handle_ = OpenFromMemory(failure);
  if (!handle_) handle_ = OpenFromTemporaryFile(failure);
  if (!handle_) throw std::runtime_error("Cannot load the launcher window: " + failure);
  run_ = Entry<decltype(run_)>(handle_, "tavrion_window_run");
  showFailure_ = Entry<decltype(showFailure_)>(handle_, "tavrion_window_show_failure");
  showApplicationError_ = Entry<decltype(showApplicationError_)>(handle_, "tavrion_window_show_application_error");
}

// The module stays loaded: the toolkit registers clean-ups that run at exit.
WindowModule::~WindowModule() = default;

}  // namespace tavrion::app
