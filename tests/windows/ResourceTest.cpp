// The pictures inside tavrion.exe: every icon group must hold the images of
// its own .ico file. Icon images are numbered per resource script; two
// scripts linked into one program used to number theirs alike, and the
// linker kept one image per number, so a button showed another's picture.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "WindowsTestSupport.h"

namespace tavrion::sys {
namespace {

namespace fs = std::filesystem;

#pragma pack(push, 2)
struct IconDirEntry {  // an .ico file's directory entry
  BYTE width, height, colours, reserved;
  WORD planes, bitCount;
  DWORD bytes, offset;
};
struct GroupIconEntry {  // the same entry in an RT_GROUP_ICON resource
  BYTE width, height, colours, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;  // of the RT_ICON resource holding the image
};
#pragma pack(pop)

// A program's resources, read without running it.
class ResourceImage {
 public:
  explicit ResourceImage(const fs::path& file)
      : module_(::LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE)) {
    if (!module_) throw std::runtime_error("cannot open " + test::Utf8(file));
  }
  ~ResourceImage() { ::FreeLibrary(module_); }
  ResourceImage(const ResourceImage&) = delete;
  ResourceImage& operator=(const ResourceImage&) = delete;

  std::string Data(const wchar_t* name, const wchar_t* type) const {
    const HRSRC found = ::FindResourceW(module_, name, type);
    if (!found) return {};
    const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(module_, found)));
    return std::string(bytes, ::SizeofResource(module_, found));
  }

 private:
  HMODULE module_;
};

struct IconCase {
  const wchar_t* group;
  fs::path icoFile;
};

TEST(LauncherResources, EveryIconGroupHoldsTheImagesOfItsOwnFile) {
  const fs::path source = TAVRION_SOURCE_DIR;
  const IconCase cases[] = {
      {L"IDI_ICON1", source / "app/windows/tavrion.ico"},
      {L"GO_UPDATE", source / "window-win32/images/go-update.ico"},
      {L"DOWNLOAD", source / "window-win32/images/download.ico"},
      {L"STATE_WAITING", source / "window-win32/images/state-waiting.ico"},
      {L"STATE_DOWNLOADING", source / "window-win32/images/state-downloading.ico"},
      {L"STATE_DONE", source / "window-win32/images/state-done.ico"},
  };
  const ResourceImage launcher{fs::path(TAVRION_LAUNCHER_PROGRAM)};
  std::vector<WORD> idsSeen;
  for (const IconCase& c : cases) {
    SCOPED_TRACE(test::Utf8(std::wstring(c.group)));
    const std::string group = launcher.Data(c.group, MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    ASSERT_GE(group.size(), 6u) << "no such icon group";
    const std::string ico = test::ReadWholeFile(c.icoFile);
    ASSERT_GE(ico.size(), 6u);
    WORD groupCount = 0, icoCount = 0;
    std::memcpy(&groupCount, group.data() + 4, 2);
    std::memcpy(&icoCount, ico.data() + 4, 2);
    ASSERT_EQ(groupCount, icoCount);
    for (WORD i = 0; i < groupCount; ++i) {
      GroupIconEntry entry;
      IconDirEntry file;
      std::memcpy(&entry, group.data() + 6 + i * sizeof entry, sizeof entry);
      std::memcpy(&file, ico.data() + 6 + i * sizeof file, sizeof file);
      const std::string image = launcher.Data(MAKEINTRESOURCEW(entry.id), MAKEINTRESOURCEW(3));  // RT_ICON
      EXPECT_TRUE(image == ico.substr(file.offset, file.bytes))
          << "image " << i << " (resource " << entry.id << ") is not the file's";
      for (WORD seen : idsSeen) EXPECT_NE(seen, entry.id) << "two groups share the image " << entry.id;
      idsSeen.push_back(entry.id);
    }
  }
}

}  // namespace
}  // namespace tavrion::sys
