// The version reader as a Windows program: the Windows API's answer on
// executables built with windres, on the committed PE fixtures and on files
// that are no image, and the portable reader's answer on the same bytes.
#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <type_traits>
#include <vector>

#include "VersionResource.h"
#include "WindowsTestSupport.h"
#include "system.h"

namespace tavrion::sys {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::Utf8;
using test::WriteWholeFile;

const fs::path kPeFixtures = TAVRION_PE_FIXTURES;

struct ImageCase {
  fs::path file;
  std::string version;  // "" where the file has none
};

std::vector<ImageCase> RealImages() {
  return {
      {TAVRION_LAUNCHER_RESOURCE_PROGRAM, "1.1.4.1"},         // app/windows/tavrion.rc
      {TAVRION_VERSIONED_PROGRAM, "4.0.65535.12"},            // not the product version 9.8.7.6
      {TAVRION_VERSION_UNDER_OTHER_NAME_PROGRAM, ""},          // a version resource, but not VS_VERSION_INFO
      {TAVRION_TEST_HELPER, ""},                               // no resources at all
      {kPeFixtures / "app32-version.exe", "1.2.3.4"},
      {kPeFixtures / "app64-version.exe", "65535.0.10.65534"},  // a 64-bit image, read by a 32-bit program
      {kPeFixtures / "app64-no-version.exe", ""},
      {kPeFixtures / "app32-no-resources.exe", ""},
  };
}

std::string PortableVersionOf(const fs::path& file) {
  const std::string text = test::ReadWholeFile(file);
  const auto version = ReadFixedFileVersion(std::as_bytes(std::span(text.data(), text.size())));
  return version ? FormatFileVersion(*version) : "";
}

TEST(FileVersionText, WindowsApiAndPortableReaderAgreeOnRealExecutables) {
  for (const ImageCase& c : RealImages()) {
    SCOPED_TRACE(Utf8(c.file));
    ASSERT_TRUE(fs::exists(c.file));
    EXPECT_EQ(GetFileVersionText(c.file), c.version);
    EXPECT_EQ(PortableVersionOf(c.file), c.version);
  }
}

TEST(FileVersionText, IsEmptyForFilesThatAreNoImage) {
  TempFolder folder;
  WriteWholeFile(folder / "empty.exe", "");
  WriteWholeFile(folder / "text.exe", "MZ but nothing else follows");
  // A path the ANSI code page cannot spell must reach the API whole.
  const fs::path korean = folder / "\xED\x95\x9C\xEA\xB8\x80 (1).exe";
  fs::copy_file(kPeFixtures / "app32-version.exe", korean);
  EXPECT_EQ(GetFileVersionText(korean), "1.2.3.4");

  for (const fs::path& path : {folder / "missing.exe", folder.Path(), folder / "empty.exe", folder / "text.exe"}) {
    SCOPED_TRACE(Utf8(path));
    EXPECT_EQ(GetFileVersionText(path), "");
  }
}

// One string of the version resource's first translation, read as Explorer does.
std::wstring VersionString(const fs::path& file, const std::wstring& key) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return L"<no version resource>";
  std::vector<BYTE> data(size);
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return L"<unreadable>";
  struct Translation {
    WORD language;
    WORD codePage;
  }* translations = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &length) ||
      length < sizeof(Translation))
    return L"<no translation>";
  wchar_t block[64];
  std::swprintf(block, std::size(block), L"\\StringFileInfo\\%04x%04x\\", translations[0].language,
                translations[0].codePage);
  wchar_t* value = nullptr;
  if (!::VerQueryValueW(data.data(), (block + key).c_str(), reinterpret_cast<void**>(&value), &length) || !value)
    return L"<no " + key + L">";
  return std::wstring(value, length > 0 && value[length - 1] == L'\0' ? length - 1 : length);
}

TEST(LauncherResource, NamesTavrionWithItsVersionIconAndManifest) {
  const fs::path launcher = TAVRION_LAUNCHER_RESOURCE_PROGRAM;
  EXPECT_EQ(GetFileVersionText(launcher), TAVRION_PROJECT_VERSION) << "tavrion.rc and the project version differ";
  EXPECT_EQ(VersionString(launcher, L"FileDescription"), L"Tavrion");
  EXPECT_EQ(VersionString(launcher, L"ProductName"), L"Tavrion");
  EXPECT_EQ(VersionString(launcher, L"FileVersion"), L"1.1.4.1");
  EXPECT_EQ(VersionString(launcher, L"OriginalFilename"), L"tavrion.exe");

  const std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&::FreeLibrary)> image(
      ::LoadLibraryExW(launcher.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), &::FreeLibrary);
  ASSERT_NE(image, nullptr);
  EXPECT_NE(::FindResourceW(image.get(), L"IDI_ICON1", MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */), nullptr);
  const HRSRC manifestResource =
      ::FindResourceW(image.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
  ASSERT_NE(manifestResource, nullptr);
  const char* bytes = static_cast<const char*>(::LockResource(::LoadResource(image.get(), manifestResource)));
  const std::string manifest(bytes, ::SizeofResource(image.get(), manifestResource));
  EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
  EXPECT_NE(manifest.find("PerMonitorV2"), std::string::npos);
  EXPECT_NE(manifest.find("asInvoker"), std::string::npos);
}

}  // namespace
}  // namespace tavrion::sys
