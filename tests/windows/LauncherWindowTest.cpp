// The native launcher window in this process against a fresh database on the
// local server, driven through its controls and the keyboard; only the
// launcher's own end is not carried out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "Dpi.h"
#include "FileListView.h"
#include "OpenSslSignature.h"
#include "ReleaseVerifier.h"
#include "StartPage.h"
#include "TestDatabase.h"
#include "TestSystem.h"
#include "UfmLauncher.h"
#include "UpdateDatabase.h"
#include "WindowTestSupport_win32.h"

namespace tavrion::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::CaughtBox;
using test::ListText;
using test::MessageBoxCatcher;
using test::PressKey;
using test::PublishedFile;
using test::RunMessages;
using test::TestDatabase;
using test::TestSystem;
using test::TextOf;
using win32::Scaled;

const std::string kLocalVersion = "4.0.65535.12";  // the versioned fixture's file version
const std::string kNewerVersion = "4.0.65535.13";

std::string RandomBytes(std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

class NativeWindowTest : public ::testing::Test {
 protected:
  NativeWindowTest() : system_(folder_ / "tavrion.exe") {}

  void InstallMainProgram() { fs::copy_file(TAVRION_VERSIONED_PROGRAM, folder_ / kMainProgramFileName); }
  static std::string MainProgramBytes() { return test::ReadWholeFile(TAVRION_VERSIONED_PROGRAM); }

  TfmLauncher& Open(StartupCheckResult check = {}, ReleaseVerifier* releases = nullptr) {
    connection_ = std::make_unique<updatedb::UpdateDatabase>(db_.Settings());
    window_ = std::make_unique<TfmLauncher>(*connection_, system_, "@TAVRION@", std::move(check), releases);
    window_->Show();
    RunMessages(window_->Handle(), 100ms);
    return *window_;
  }

  HWND Control(ControlId id) const { return window_->Control(id); }
  std::string Text(ControlId id) const { return TextOf(Control(id)); }
  int Count(const std::string& event) const {
    return static_cast<int>(std::count(system_.events.begin(), system_.events.end(), event));
  }

  TestDatabase db_{TestDatabase::Where::Server};
  test::TempFolder folder_;
  TestSystem system_;
  std::unique_ptr<updatedb::UpdateDatabase> connection_;
  std::unique_ptr<TfmLauncher> window_;
};

// The rectangle of a control in its parent's coordinates.
RECT PlaceOf(HWND control) {
  RECT place;
  ::GetWindowRect(control, &place);
  ::MapWindowPoints(nullptr, ::GetParent(control), reinterpret_cast<POINT*>(&place), 2);
  return place;
}

LOGFONTW FontOf(HWND control) {
  LOGFONTW font{};
  ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)), sizeof font, &font);
  return font;
}

// The window's layout, fonts and pictures at `dpi`.
void ExpectLayoutAt(const TfmLauncher& window, unsigned dpi) {
  SCOPED_TRACE("at " + std::to_string(dpi) + " DPI");
  RECT client;
  ::GetClientRect(window.Handle(), &client);
  EXPECT_EQ(client.right, Scaled(405, dpi));
  EXPECT_EQ(client.bottom, Scaled(396, dpi));

  const RECT button = PlaceOf(window.Control(kBtnGotoUpdate));
  EXPECT_EQ(button.left, Scaled(141, dpi));
  EXPECT_EQ(button.top, Scaled(204, dpi));
  EXPECT_EQ(button.right - button.left, Scaled(97, dpi));
  EXPECT_EQ(button.bottom - button.top, Scaled(25, dpi));
  const RECT memo = PlaceOf(window.Control(kMemo3));
  EXPECT_EQ(memo.right - memo.left, Scaled(382, dpi));

  const LOGFONTW label = FontOf(window.Control(kLabel4));
  EXPECT_EQ(label.lfHeight, -Scaled(13, dpi));
  const std::wstring face = label.lfFaceName;
  EXPECT_TRUE(face == L"굴림" || face == L"Gulim" || face == L"맑은 고딕" || face == L"Malgun Gothic" ||
              face == L"NanumGothic" || face == L"나눔고딕" || face == L"Noto Sans CJK KR")
      << test::Utf8(face);
  EXPECT_EQ(FontOf(window.Control(kLabel1)).lfWeight, FW_BOLD);
  EXPECT_EQ(FontOf(window.Control(kLabel4)).lfWeight, FW_NORMAL);
  // The version labels are drawn bold, not only asked for so: more ink than
  // the same text in the regular weight of the same face.
  for (ControlId id : {kLabel1, kLabel2}) {
    const test::Picture shown = test::PictureOf(window.Control(id));
    ASSERT_FALSE(shown.pixels.empty());
    LOGFONTW regular = FontOf(window.Control(id));
    regular.lfWeight = FW_NORMAL;
    const win32::UniqueFont regularFont(::CreateFontIndirectW(&regular));
    const long long boldInk = test::InkOf(shown);
    const long long regularInk = test::InkOf(test::PictureOfText(window.Control(id), regularFont.Get(), shown.At(0, 0)));
    EXPECT_GT(boldInk * 100, regularInk * 115) << "label " << id << ": " << boldInk << " against " << regularInk;
  }
  const LOGFONTW navigator = FontOf(window.Control(kGridAttachFileNavigator));
  const std::wstring navigatorFace = navigator.lfFaceName;
  EXPECT_TRUE(navigatorFace == L"Tahoma" || navigatorFace == L"DejaVu Sans" || navigatorFace == L"Verdana" ||
              navigatorFace == L"Liberation Sans")
      << test::Utf8(navigatorFace);
  EXPECT_EQ(navigator.lfWeight, FW_BOLD);

  BUTTON_IMAGELIST picture{};
  ::SendMessageW(window.Control(kBtnGotoUpdate), BCM_GETIMAGELIST, 0, reinterpret_cast<LPARAM>(&picture));
  int width = 0, height = 0;
  ::ImageList_GetIconSize(picture.himl, &width, &height);
  EXPECT_EQ(width, Scaled(16, dpi));
  const HIMAGELIST states = ListView_GetImageList(window.Control(kGridAttachFile), LVSIL_SMALL);
  EXPECT_EQ(::ImageList_GetImageCount(states), 3);
  ::ImageList_GetIconSize(states, &width, &height);
  EXPECT_EQ(height, Scaled(16, dpi));
}

TEST_F(NativeWindowTest, FixedDialogLaidOutForTheMonitorsDpiAndAgainWhenItChanges) {
  InstallMainProgram();
  db_.Publish(1, kNewerVersion, "notes", {{kMainProgramFileName, MainProgramBytes()}});
  MessageBoxCatcher boxes;
  TfmLauncher& window = Open();
  ASSERT_TRUE(boxes.boxes.empty()) << boxes.boxes.front().text;

  // The scripts run this program once per LogPixels they set.
  if (const char* expected = std::getenv("TAVRION_EXPECTED_DPI")) {
    EXPECT_EQ(window.Dpi(), std::stoul(expected));
  }
  EXPECT_EQ(TextOf(window.Handle()), "타브리온 실행프로그램");
  const LONG style = ::GetWindowLongW(window.Handle(), GWL_STYLE);
  EXPECT_FALSE(style & (WS_THICKFRAME | WS_MAXIMIZEBOX | WS_MINIMIZEBOX));
  ExpectLayoutAt(window, window.Dpi());

  // Moved to a monitor of another DPI.
  const unsigned other = window.Dpi() == 96 ? 144 : 96;
  RECT suggested;
  ::GetWindowRect(window.Handle(), &suggested);
  ::SendMessageW(window.Handle(), WM_DPICHANGED, MAKEWPARAM(other, other), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(window.Dpi(), other);
  ExpectLayoutAt(window, other);
}

TEST_F(NativeWindowTest, UpdateOfferEnterListEnterDownloadsEveryFileThenCompletesAndHandsOver) {
  InstallMainProgram();
  const std::vector<PublishedFile> files = {{kMainProgramFileName, MainProgramBytes()},
                                            {"읽어보기.txt", "새 버전\r\n"},
                                            {"maps.dat", RandomBytes(3 << 20)}};
  db_.Publish(1, kNewerVersion, "퀄릭스 업데이트\n- 지도", files);
  MessageBoxCatcher boxes;
  TfmLauncher& window = Open();
  ASSERT_TRUE(boxes.boxes.empty()) << boxes.boxes.front().text;

  EXPECT_EQ(window.ActivePage(), 0);
  EXPECT_TRUE(::IsWindowVisible(window.Handle()));
  EXPECT_EQ(Text(kLabel1), kLocalVersion);
  EXPECT_EQ(Text(kLabel2), kNewerVersion);
  EXPECT_EQ(Text(kLabelServerVersion), kNewerVersion);
  EXPECT_EQ(Text(kLabel3), kUpdateInvitation);
  EXPECT_EQ(Text(kMemo3), "퀄릭스 업데이트\r\n- 지도");
  EXPECT_EQ(Text(kBtnGotoUpdate), "업데이트");
  EXPECT_EQ(::GetFocus(), Control(kBtnGotoUpdate)) << "Enter runs the action button";
  EXPECT_EQ(Text(kGridAttachFileNavigator), "0 / 0");

  PressKey(window.Handle(), VK_ESCAPE);
  EXPECT_TRUE(::IsWindowVisible(window.Handle())) << "Escape does not close the window";

  PressKey(window.Handle(), VK_RETURN);
  ASSERT_EQ(window.ActivePage(), 1);
  EXPECT_FALSE(::IsWindowVisible(Control(kCxTabSheet1)));
  const HWND list = Control(kGridAttachFile);
  ASSERT_EQ(ListView_GetItemCount(list), 3);
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(ListText(list, row, 1), files[static_cast<std::size_t>(row)].name);
    EXPECT_EQ(ListText(list, row, 2), "대기");
  }
  EXPECT_EQ(Text(kGridAttachFileNavigator), "1 / 3");
  EXPECT_EQ(::GetFocus(), Control(kBtnDown));

  PressKey(window.Handle(), VK_RETURN);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, "Tavrion");
  EXPECT_EQ(boxes.boxes[0].text, "파일 업데이트 완료!");
  EXPECT_FALSE(boxes.boxes[0].icon);
  // The main program in the folder is already the published one: its row says so.
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(ListText(list, row, 2), files[static_cast<std::size_t>(row)].name == kMainProgramFileName
                                          ? "완료 (변경 없음)"
                                          : "완료");
  EXPECT_EQ(Text(kGridAttachFileNavigator), "3 / 3");
  for (const PublishedFile& file : files)
    EXPECT_EQ(test::ReadWholeFile(folder_ / file.name), file.content) << file.name;

  EXPECT_TRUE(window.HasHandedOver());
  EXPECT_FALSE(::IsWindowVisible(window.Handle()));
  EXPECT_EQ(Count("start Quellix.exe"), 1);
  ASSERT_FALSE(system_.events.empty());
  EXPECT_EQ(system_.events.back(), "end own process");
}

TEST_F(NativeWindowTest, MissingMainProgramIsOfferedTheInstallation) {
  db_.Publish(2, "1.0.0.0", "처음 설치", {{kMainProgramFileName, MainProgramBytes()}});
  MessageBoxCatcher boxes;
  TfmLauncher& window = Open();
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(window.ActivePage(), 0);
  EXPECT_EQ(Text(kLabel1), "없음");
  EXPECT_EQ(Text(kLabel2), "1.0.0.0");
  EXPECT_EQ(Text(kLabel3), kInstallInvitation);
  EXPECT_EQ(Text(kBtnGotoUpdate), "다운로드");
  EXPECT_EQ(Text(kLabelServerVersion), "1.0.0.0") << "no layout placeholder on the update page";
  // A label fits its text: the three lines of the invitation.
  const RECT invitation = PlaceOf(Control(kLabel3));
  EXPECT_GT(invitation.bottom - invitation.top, 3 * Scaled(13, window.Dpi()));
}

TEST_F(NativeWindowTest, FailedStartupCheckIsReportedBeforeTheStartPageWhichThenWaits) {
  InstallMainProgram();
  MessageBoxCatcher boxes;
  TfmLauncher& window =
      Open(std::make_exception_ptr(std::runtime_error("The update database cannot be reached")));
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, "Tavrion");
  EXPECT_EQ(boxes.boxes[0].text, "The update database cannot be reached.");
  EXPECT_TRUE(boxes.boxes[0].icon);
  EXPECT_TRUE(::IsWindowVisible(window.Handle()));
  EXPECT_EQ(window.ActivePage(), 0);
  EXPECT_EQ(Text(kLabel1), "Label1");
  EXPECT_EQ(Text(kLabel3), "Label3");
  EXPECT_EQ(Text(kBtnGotoUpdate), "업데이트");
  EXPECT_TRUE(system_.events.empty());
}

// A version that the release checks refuse (unsigned while a key is set):
// the failure box, then the start page shows the local and server versions
// and the refusal inside its group box, never the layout's placeholders, and
// offers nothing to press.
TEST_F(NativeWindowTest, RefusedReleaseShowsTheVersionsAndTheRefusalOnTheStartPage) {
  InstallMainProgram();
  db_.Publish(1, kNewerVersion, "notes", {{kMainProgramFileName, MainProgramBytes()}});
  ReleaseVerifier releases({test::kOpenSslPublicKey});
  MessageBoxCatcher boxes;
  TfmLauncher& window = Open({}, &releases);

  ASSERT_EQ(boxes.boxes.size(), 1u);
  const std::string refusal = boxes.boxes[0].text;
  EXPECT_NE(refusal.find("The version " + kNewerVersion + " (set 1, updates) is not signed"), std::string::npos)
      << refusal;
  EXPECT_EQ(window.ActivePage(), 0);
  EXPECT_EQ(Text(kLabel1), kLocalVersion);
  EXPECT_EQ(Text(kLabel2), kNewerVersion);
  EXPECT_EQ(Text(kLabel3), refusal);
  EXPECT_FALSE(::IsWindowEnabled(Control(kBtnGotoUpdate)));
  const RECT status = PlaceOf(Control(kLabel3)), box = PlaceOf(Control(kGroupBox1));
  EXPECT_LT(status.right, box.right) << "the refusal breaks into lines inside the group box";
  EXPECT_GT(status.bottom - status.top, Scaled(13, window.Dpi()) * 2);
  EXPECT_EQ(Count("start Quellix.exe"), 0);
}

// Answers the header's column menu by choosing its first entry, "ID".
void CALLBACK ChooseFirstMenuEntry(HWND, UINT, UINT_PTR timer, DWORD) {
  const HWND menu = ::FindWindowW(L"#32768", nullptr);
  if (!menu || !::IsWindowVisible(menu)) return;
  ::KillTimer(nullptr, timer);
  ::PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 1);
  ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 1);
}

void ClickHeader(HWND list, int column) {
  const HWND header = ListView_GetHeader(list);
  RECT cell;
  Header_GetItemRect(header, column, &cell);
  const LPARAM at = MAKELPARAM((cell.left + cell.right) / 2, (cell.top + cell.bottom) / 2);
  ::PostMessageW(header, WM_LBUTTONDOWN, MK_LBUTTON, at);
  ::PostMessageW(header, WM_LBUTTONUP, 0, at);
}

std::vector<std::string> NamesShown(HWND list) {
  std::vector<std::string> names;
  for (int item = 0; item < ListView_GetItemCount(list); ++item) names.push_back(ListText(list, item, 1));
  return names;
}

TEST_F(NativeWindowTest, OnlyTheIdColumnOnceShownSortsAndThePassKeepsTheLoadOrder) {
  InstallMainProgram();
  db_.Publish(1, kNewerVersion, "", {{"b.dat", "b"}, {"a.dat", "a"}, {kMainProgramFileName, MainProgramBytes()}});
  MessageBoxCatcher boxes;
  TfmLauncher& window = Open();
  PressKey(window.Handle(), VK_RETURN);
  const HWND list = Control(kGridAttachFile);
  const std::vector<std::string> loaded = {"b.dat", "a.dat", kMainProgramFileName};
  ASSERT_EQ(NamesShown(list), loaded);

  ClickHeader(list, 1);
  RunMessages(window.Handle(), 100ms);
  EXPECT_EQ(NamesShown(list), loaded) << "the file name column does not sort";
  EXPECT_EQ(ListView_GetColumnWidth(list, 0), 0) << "the ID column starts hidden";

  // The header's menu shows the ID column; two clicks on it sort by ID, descending the second time.
  const HWND header = ListView_GetHeader(list);
  RECT headerPlace;
  ::GetWindowRect(header, &headerPlace);
  ::SetTimer(nullptr, 0, 50, &ChooseFirstMenuEntry);
  ::SendMessageW(header, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(header),
                 MAKELPARAM(headerPlace.left + 5, headerPlace.top + 3));
  ASSERT_GT(ListView_GetColumnWidth(list, 0), 0) << "the ID column is shown";
  ClickHeader(list, 0);
  RunMessages(window.Handle(), 100ms);
  ClickHeader(list, 0);
  RunMessages(window.Handle(), 100ms);
  const std::vector<std::string> descending = {kMainProgramFileName, "a.dat", "b.dat"};
  ASSERT_EQ(NamesShown(list), descending);

  PressKey(window.Handle(), VK_RETURN);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(test::ReadWholeFile(folder_ / "a.dat"), "a");
  for (int item = 0; item < 3; ++item)
    EXPECT_EQ(ListText(list, item, 2), descending[static_cast<std::size_t>(item)] == kMainProgramFileName
                                           ? "완료 (변경 없음)"
                                           : "완료");
  EXPECT_EQ(NamesShown(list), descending) << "the pass keeps the order shown";
}

// The file list in the grid's dark look: the row indicator left of the
// columns, its header cell opening the column customisation, the focused
// row highlighted with and without the focus, hints on cut-off cells and on
// the navigator.
TEST_F(NativeWindowTest, FileListIsTheDarkGridWithItsIndicatorHintsAndAFocusedRowThatStaysHighlighted) {
  InstallMainProgram();
  const std::string longName = "a-file-whose-name-is-far-too-long-for-the-file-name-column-of-the-list.dat";
  db_.Publish(1, kNewerVersion, "",
              {{"short.txt", "s"}, {longName, "l"}, {kMainProgramFileName, MainProgramBytes()}});
  MessageBoxCatcher boxes;
  TfmLauncher& window = Open();
  PressKey(window.Handle(), VK_RETURN);
  ASSERT_EQ(window.ActivePage(), 1);
  const HWND list = Control(kGridAttachFile);
  const FileListView& grid = window.FileListControl();
  const unsigned dpi = window.Dpi();

  // The indicator column stands first, at the list's left edge.
  const HWND header = ListView_GetHeader(list);
  int order[4] = {};
  ASSERT_TRUE(ListView_GetColumnOrderArray(list, 4, order));
  EXPECT_EQ(order[0], FileListView::kIndicatorColumn);
  RECT indicator;
  Header_GetItemRect(header, FileListView::kIndicatorColumn, &indicator);
  EXPECT_EQ(indicator.left, 0);
  EXPECT_EQ(indicator.right, Scaled(14, dpi));

  // Dark rows; the focused first row in the selection colour, with the focus and without it.
  RECT row0, row1;
  ListView_GetItemRect(list, 0, &row0, LVIR_BOUNDS);
  ListView_GetItemRect(list, 1, &row1, LVIR_BOUNDS);
  const int x = indicator.right + Scaled(60, dpi);
  ::SetFocus(list);
  RunMessages(window.Handle(), 50ms);
  test::Picture focused = test::PictureOf(list);
  EXPECT_EQ(focused.At(x, row0.top + 2), 0x56708Fu);
  EXPECT_EQ(focused.At(x, row1.top + 2), 0x2A2A2Au);
  ::SetFocus(Control(kBtnDown));
  RunMessages(window.Handle(), 50ms);
  test::Picture unfocused = test::PictureOf(list);
  EXPECT_EQ(unfocused.At(x, row0.top + 2), 0x56708Fu) << "the focused row stays highlighted";
  EXPECT_EQ(unfocused.At(x, row1.top + 2), 0x2A2A2Au);
  // The indicator marks the focused row only.
  const auto marked = [&](const RECT& row) {
    for (int y = row.top; y < row.bottom; ++y)
      for (int column = 0; column < indicator.right; ++column)
        if (unfocused.At(column, y) == 0xF2F2F2u) return true;
    return false;
  };
  EXPECT_TRUE(marked(row0));
  EXPECT_FALSE(marked(row1));

  // Hints: the whole name where the cell cuts it off, nothing where it fits; the navigator's text.
  EXPECT_EQ(test::Utf8(grid.HintOfCell(1, FileListView::kFileNameColumn)), longName);
  EXPECT_EQ(grid.HintOfCell(0, FileListView::kFileNameColumn), L"");
  EXPECT_EQ(grid.HintOfCell(0, FileListView::kStateColumn), L"") << "\"대기\" fits";
  EXPECT_EQ(test::Utf8(grid.NavigatorHint()), "1 / 3");
  PressKey(window.Handle(), VK_TAB);  // to the list
  ::SetFocus(list);
  PressKey(window.Handle(), VK_DOWN);
  EXPECT_EQ(Text(kGridAttachFileNavigator), "2 / 3") << "the keyboard walks the list";
  EXPECT_EQ(test::Utf8(grid.NavigatorHint()), "2 / 3");

  // A click on the indicator's header cell opens the column customisation; its first entry shows the ID column.
  ASSERT_EQ(ListView_GetColumnWidth(list, FileListView::kIdColumn), 0);
  ::SetTimer(nullptr, 0, 50, &ChooseFirstMenuEntry);
  ClickHeader(list, FileListView::kIndicatorColumn);
  RunMessages(window.Handle(), 300ms, [&] { return ListView_GetColumnWidth(list, FileListView::kIdColumn) > 0; });
  EXPECT_GT(ListView_GetColumnWidth(list, FileListView::kIdColumn), 0);
  EXPECT_TRUE(boxes.boxes.empty());
}

// What a timer of the test saw while the pass ran.
struct DuringThePass {
  TfmLauncher* window = nullptr;
  int ticks = 0;
  std::vector<std::string> texts;  // the big file's state cell at each tick
  std::vector<std::string> hints;  // its hint: empty where the text fits
  std::vector<ULONGLONG> times;
};
DuringThePass during;

void CALLBACK DuringThePassTick(HWND, UINT, UINT_PTR, DWORD) {
  if (!during.window || !during.window->IsBusy()) return;
  ++during.ticks;
  during.texts.push_back(ListText(during.window->Control(kGridAttachFile), 0, 2));
  during.hints.push_back(test::Utf8(during.window->FileListControl().HintOfCell(0, FileListView::kStateColumn)));
  during.times.push_back(::GetTickCount64());
  // A user clicking the download button and pressing Enter on it, again and again.
  const HWND button = during.window->Control(kBtnDown);
  ::PostMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  ::PostMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
  ::PostMessageW(button, WM_KEYDOWN, VK_RETURN, 1);
}

// During the pass the window keeps reading its messages (a timer of this
// thread keeps ticking), drops the user's clicks and keys, and shows a long
// file's share in its row.
TEST_F(NativeWindowTest, LongPassKeepsTheWindowAliveShowsTheShareAndLetsNoClickThrough) {
  InstallMainProgram();
  const std::string big = RandomBytes(12 << 20);
  db_.Publish(1, kNewerVersion, "", {{"big.dat", big}, {kMainProgramFileName, MainProgramBytes()}});
  MessageBoxCatcher boxes;
  TfmLauncher& window = Open();
  PressKey(window.Handle(), VK_RETURN);
  ASSERT_EQ(window.ActivePage(), 1);

  during = DuringThePass{};
  during.window = &window;
  const UINT_PTR timer = ::SetTimer(nullptr, 0, 20, &DuringThePassTick);
  PressKey(window.Handle(), VK_RETURN);
  RunMessages(window.Handle(), 200ms);
  ::KillTimer(nullptr, timer);

  EXPECT_GT(during.ticks, 0) << "messages were handled during the pass";
  ASSERT_EQ(boxes.boxes.size(), 1u) << "one pass, one completion";
  EXPECT_EQ(boxes.boxes[0].text, "파일 업데이트 완료!");
  EXPECT_EQ(Count("start Quellix.exe"), 1);
  EXPECT_EQ(test::ReadWholeFile(folder_ / "big.dat"), big);
  // How long the big file was seen downloading.
  ULONGLONG first = 0, last = 0;
  for (std::size_t i = 0; i < during.texts.size(); ++i) {
    if (!during.texts[i].starts_with("다운중...")) continue;
    if (!first) first = during.times[i];
    last = during.times[i];
  }
  std::printf("the pass of %zu MiB: the big file was seen downloading for %llu ms, %d ticks of a 20 ms timer\n",
              big.size() >> 20, last - first, during.ticks);
  if (last - first > 700) {
    const bool shareShown = std::any_of(during.texts.begin(), during.texts.end(), [](const std::string& text) {
      return text.starts_with("다운중... ") && text.ends_with("%");
    });
    std::string seen;
    for (const std::string& text : during.texts) seen += text + "; ";
    EXPECT_TRUE(shareShown) << "a file that takes over half a second shows its share: " << seen;
  }
  for (const std::string& text : during.texts)
    EXPECT_TRUE(text.starts_with("다운중...") || text == "완료") << text;
  // A share that the state cell cuts off shows whole in its hint.
  for (std::size_t i = 0; i < during.hints.size(); ++i)
    EXPECT_TRUE(during.hints[i].empty() || during.hints[i] == during.texts[i]) << during.hints[i];
}

}  // namespace
}  // namespace tavrion::launcher

int main(int argc, char** argv) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
  tavrion::win32::DeclarePerMonitorDpiAwareness();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
