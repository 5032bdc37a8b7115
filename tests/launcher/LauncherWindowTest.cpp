// The launcher window against a real embedded update database and real
// main-program processes; only the launcher's own end is not carried out.
#include "UfmLauncher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QAbstractItemModel>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <random>
#include <fstream>
#include <iterator>
#include <QApplication>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QToolButton>
#include <optional>
#include <ostream>

#include "Error.h"
#include "MainProgramFixture.h"
#include "ReleaseCrypto.h"
#include "ReleaseKeys.h"
#include "ReleaseVerifier.h"
#include "StartJournal.h"
#include "Status.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"
#include "WindowTestSupport.h"

namespace tavrion::launcher {
namespace {

namespace fs = std::filesystem;
using test::CaughtBox;
using test::MessageBoxCatcher;
using test::PublishedFile;
using test::ReadWholeFile;
using test::RecordedArguments;
using test::TempFolder;
using test::TestDatabase;
using test::TestSystem;
using test::UniqueName;

// The one argument the main program must have been started with; ExpectHandedOver compares the
// recorded arguments to it.
const std::string kStartToken = "@TAVRION@";
// The start page's texts, with the \r\n line breaks the labels are expected to hold.
const QString kUpdateInvitation =
    QStringLiteral("새로운 버전이 있습니다.\r\n업데이트 버튼을 클릭하여\r\n업데이트를 진행하세요.");
const QString kNothingToInstall = QStringLiteral("서버에 설치할 프로그램이 없습니다.\r\n관리자에게 문의하세요.");
const QString kInstallInvitation =
    QStringLiteral("사용자의 PC에 프로그램을 설치합니다.\r\n다운로드버튼을 클릭하여\r\n설치를 진행하세요.");

// Each test gets its own update database, a temporary folder as the launcher's folder, a
// TestSystem that records events instead of acting, and a catcher that records every message box.
class LauncherWindowTest : public ::testing::Test {
 protected:
  fs::path MainProgram() const { return folder_ / kMainProgramFileName; }

  // Quellix.exe in the launcher's folder; without a version it has no version record.
  void PlaceMainProgram(const std::optional<std::string>& version) {
    // With std::nullopt the fake program is placed without a version record.
    test::PlaceFakeMainProgram(TAVRION_FAKE_MAIN_PROGRAM, MainProgram(), version);
  }

  // A build of the main program as published: the fake main program with `version`.
  static std::string MainProgramBuild(const std::string& version) {
    // The build is made in a temporary folder that is removed on return; only its bytes are kept.
    const TempFolder builds("tavrion-build");
    test::PlaceFakeMainProgram(TAVRION_FAKE_MAIN_PROGRAM, builds.Path() / kMainProgramFileName, version);
    return ReadWholeFile(builds.Path() / kMainProgramFileName);
  }

  // With `journal`, the check is made before the window, as the entry makes it.
  TfmLauncher& ShowLauncher(StartupCheckResult check = {}, ReleaseVerifier* releases = nullptr,
                            StartJournal* journal = nullptr) {
    // One file after another, so that a failed pass leaves the rows exactly so.
    updatedb::DatabaseSettings settings = db_.Settings();
    settings.connections = 1;
    database_ = std::make_unique<updatedb::UpdateDatabase>(settings);
    // With a journal, the startup check runs here instead of inside the window, and its outcome
    // replaces the passed-in check.
    if (journal) {
      journal->SetDatabase(database_.get());
      const StartupOutcome outcome = RunStartupCheck(*database_, system_, folder_);
      journal->Checked(outcome);
      check = outcome;
    }
    // Each call replaces the window; it refers to *database_, which is declared before launcher_
    // and so is destroyed after it.
    launcher_ =
        std::make_unique<TfmLauncher>(*database_, system_, kStartToken, std::move(check), releases, journal);
    launcher_->show();
    // Shown as a user would see it: on the screen, its layout done.
    if (launcher_->isVisible()) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(launcher_.get()));
    }
    return *launcher_;
  }

  void GoToUpdatePage() {
    Child<QPushButton>("btnGotoUpdate")->click();
    // Lets the events posted by the click be handled before the test reads the widgets.
    QCoreApplication::processEvents();
  }

  template <class Widget>
  Widget* Child(const char* name) {
    auto* widget = launcher_->findChild<Widget*>(QString::fromLatin1(name));
    if (!widget) ADD_FAILURE() << "no " << name << " in the window";
    return widget;
  }

  QString LabelText(const char* name) { return Child<QLabel>(name)->text(); }

  QAbstractItemModel* FileList() { return Child<QTableView>("gridAttachFile")->model(); }

  // The list as shown: each row's file name and state text.
  std::vector<std::pair<QString, QString>> FileRows() {
    // Column 1 holds the file name and column 2 the state text; column 0 is the hidden ID.
    std::vector<std::pair<QString, QString>> rows;
    QAbstractItemModel* list = FileList();
    for (int row = 0; row < list->rowCount(); ++row) {
      rows.emplace_back(list->index(row, 1).data().toString(), list->index(row, 2).data().toString());
    }
    return rows;
  }

  // Each label still shows its own object name, the layout's placeholder, because nothing was
  // filled in.
  void ExpectStartPageWithInitialTexts() {
    EXPECT_TRUE(launcher_->isVisible());
    EXPECT_EQ(Child<QStackedWidget>("cxPageControl1")->currentIndex(), 0);
    EXPECT_EQ(LabelText("Label1"), "Label1");
    EXPECT_EQ(LabelText("Label2"), "Label2");
    EXPECT_EQ(LabelText("Label3"), "Label3");
    EXPECT_EQ(LabelText("LabelServerVersion"), "LabelServerVersion");
    EXPECT_EQ(Child<QPushButton>("btnGotoUpdate")->text(), "업데이트");
  }

  // The main program was started with the start token, then the launcher ended itself.
  void ExpectHandedOver() {
    EXPECT_TRUE(launcher_->HasHandedOver());
    EXPECT_FALSE(launcher_->isVisible());
    EXPECT_EQ(RecordedArguments(MainProgram()), std::vector<std::string>{kStartToken});
    ASSERT_FALSE(system_.events.empty());
    // TestSystem records the launcher ending itself instead of ending the test process.
    EXPECT_EQ(system_.events.back(), "end own process");
  }

  TestDatabase db_;
  TempFolder temp_{"tavrion-launcher"};
  const fs::path folder_ = temp_.Path();
  // A unique name keeps this test's TestSystem apart from other runs.
  TestSystem system_{folder_ / UniqueName("tvr-test")};
  // One entry per caught box: true when, at that moment, there was no window or it was hidden.
  std::vector<bool> windowHiddenAtBox_;
  // Box titles go into the same event list as finds, kills and starts, so tests can check where a
  // box fell in that order.
  MessageBoxCatcher boxes_{[this](const CaughtBox& box) {
    system_.events.push_back("box " + box.title.toStdString());
    windowHiddenAtBox_.push_back(!launcher_ || !launcher_->isVisible());
  }};
  // Declared before launcher_, so the window is destroyed before the database it uses.
  std::unique_ptr<updatedb::UpdateDatabase> database_;
  std::unique_ptr<TfmLauncher> launcher_;
};

TEST_F(LauncherWindowTest, WindowIsTheFixedDialogAsDesigned) {
  PlaceMainProgram("1.0.0.0");
  db_.Publish(1, "1.0.0.1", "notes", {});
  TfmLauncher& window = ShowLauncher();

  EXPECT_EQ(window.objectName(), "fmLauncher");
  EXPECT_EQ(window.windowTitle(), "타브리온 실행프로그램");
  EXPECT_EQ(window.size(), QSize(405, 396));
  // Equal minimum and maximum sizes mean the dialog cannot be resized.
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  EXPECT_FALSE(window.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(window.font().family(), "굴림");
  EXPECT_EQ(window.font().pixelSize(), 13);
  // Without Gulim on the machine, a Korean font stands in.
  const QString shownFamily = QFontInfo(window.font()).family();
  // Accepts Gulim by either name, or a Nanum font standing in for it.
  EXPECT_TRUE(shownFamily == "굴림" || shownFamily.startsWith("Gulim") || shownFamily.contains("Nanum"))
      << shownFamily.toStdString();
  EXPECT_TRUE(Child<QLabel>("Label1")->font().bold());
  EXPECT_FALSE(Child<QLabel>("Label3")->font().bold());

  GoToUpdatePage();
  auto* list = Child<QTableView>("gridAttachFile");
  EXPECT_TRUE(list->isColumnHidden(0));
  EXPECT_EQ(list->model()->headerData(1, Qt::Horizontal).toString(), "첨부파일명");
  EXPECT_EQ(list->model()->headerData(2, Qt::Horizontal).toString(), "진행");
  EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_FALSE(list->horizontalHeader()->sectionsMovable());
  EXPECT_EQ(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // The visible columns share the width 288 : 93 and fill it.
  const int nameWidth = list->columnWidth(1);
  const int stateWidth = list->columnWidth(2);
  EXPECT_EQ(nameWidth + stateWidth, list->viewport()->width());
  // 288 / 93 is about 3.10; the tolerance allows for rounding to whole pixels.
  EXPECT_NEAR(static_cast<double>(nameWidth) / stateWidth, 288.0 / 93.0, 0.05);
}

TEST_F(LauncherWindowTest, NewerPublishedVersionIsOfferedWithItsWholeNotes) {
  PlaceMainProgram("1.1.9.0");
  std::string notes;
  // Lines are added until the notes pass 3000 bytes, so the memo must show notes longer than that
  // in full.
  for (int line = 1; notes.size() <= 3000; ++line) notes += std::to_string(line) + ". 변경 사항을 고쳤습니다.\r\n";
  db_.Publish(1, "1.1.10.0", notes, {});
  ShowLauncher();

  EXPECT_TRUE(launcher_->isVisible());
  EXPECT_EQ(Child<QStackedWidget>("cxPageControl1")->currentIndex(), 0);
  EXPECT_EQ(LabelText("Label1"), "1.1.9.0");
  EXPECT_EQ(LabelText("Label2"), "1.1.10.0");
  EXPECT_EQ(LabelText("LabelServerVersion"), "1.1.10.0");
  EXPECT_EQ(LabelText("Label3"), kUpdateInvitation);
  EXPECT_EQ(Child<QPushButton>("btnGotoUpdate")->text(), "업데이트");
  // QPlainTextEdit keeps line breaks as "\n", so the expected text is converted the same way.
  EXPECT_EQ(Child<QPlainTextEdit>("Memo3")->toPlainText(), QString::fromStdString(notes).replace("\r\n", "\n"));
  EXPECT_TRUE(boxes_.boxes.empty());
  // Only the lookup of the main program happened; nothing was ended or started.
  EXPECT_EQ(system_.events, std::vector<std::string>{"find Quellix.exe"});
}

// An offer that the release checks refuse (unsigned while a key is set): the
// failure box, and the start page shows the local and server versions and the
// refusal, never the layout's placeholders, with nothing to press.
TEST_F(LauncherWindowTest, RefusedReleaseShowsTheVersionsAndTheRefusal) {
  struct Case {
    std::optional<std::string> localVersion;
    int set;
    const char* label1;
  };
  // Set 1 is the update track with an installed program. Set 2 is the installation track with no
  // program, where Label1 reads "없음".
  for (const Case& c : {Case{"1.1.9.0", 1, "1.1.9.0"}, Case{std::nullopt, 2, "없음"}}) {
    SCOPED_TRACE(c.set);
    // Removes the program left by the previous iteration, so the installation case starts without
    // one.
    fs::remove(MainProgram());
    if (c.localVersion) PlaceMainProgram(*c.localVersion);
    db_.Publish(c.set, "1.1.10.0", "notes", {{"Quellix.exe", "unsigned"}});
    // The key is freshly generated and has signed nothing, so the file published as "unsigned"
    // cannot pass the check.
    ReleaseVerifier releases({release::PublicKeyText(sys::SigningKey::Generate().PublicPoint())});
    // Cleared per iteration so that exactly one box per case is counted.
    boxes_.boxes.clear();
    ShowLauncher({}, &releases);

    ASSERT_EQ(boxes_.boxes.size(), 1u);
    const QString refusal = boxes_.boxes[0].text;
    EXPECT_TRUE(refusal.contains("1.1.10.0") && refusal.contains("is not signed")) << refusal.toStdString();
    EXPECT_TRUE(launcher_->isVisible());
    EXPECT_EQ(Child<QStackedWidget>("cxPageControl1")->currentIndex(), 0);
    EXPECT_EQ(LabelText("Label1"), c.label1);
    EXPECT_EQ(LabelText("Label2"), "1.1.10.0");
    EXPECT_EQ(LabelText("Label3"), refusal);
    EXPECT_FALSE(Child<QPushButton>("btnGotoUpdate")->isEnabled());
    // The refusal breaks into lines inside the group box.
    const QLabel* status = Child<QLabel>("Label3");
    // The label's right edge stays inside its parent, and its height exceeds two text lines, so
    // the refusal wrapped rather than being cut off.
    EXPECT_LE(status->geometry().right(), status->parentWidget()->width());
    EXPECT_GT(status->height(), status->fontMetrics().height() * 2);
    // A zero wait checks for recorded arguments at once instead of waiting for them to appear.
    EXPECT_FALSE(RecordedArguments(MainProgram(), std::chrono::milliseconds(0))) << "the main program was started";
  }
}

TEST_F(LauncherWindowTest, MissingMainProgramIsOfferedTheInstallation) {
  // Set 1's newer version is not used for an installation; the offer comes from set 2.
  db_.Publish(1, "9.0.0.0", "an update, not for a first installation", {});
  db_.Publish(2, "2.0.0.0", "첫 설치", {});
  ShowLauncher();

  EXPECT_TRUE(launcher_->isVisible());
  EXPECT_EQ(LabelText("Label1"), "없음");
  EXPECT_EQ(LabelText("Label2"), "2.0.0.0");
  EXPECT_EQ(LabelText("Label3"), kInstallInvitation);
  EXPECT_EQ(LabelText("LabelServerVersion"), "2.0.0.0") << "no layout placeholder on the update page";
  EXPECT_EQ(Child<QPushButton>("btnGotoUpdate")->text(), "다운로드");
  EXPECT_EQ(Child<QPlainTextEdit>("Memo3")->toPlainText(), "첫 설치");
  // On the installation track no process is looked up, so the event list stays empty.
  EXPECT_TRUE(system_.events.empty()) << "no process is looked up on a first installation";
}

struct StartCase {
  const char* name;
  std::optional<std::string> localVersion;      // none: a main program without a version record
  std::optional<std::string> publishedVersion;  // none: nothing published for updates
  bool offersUpdate;
};

// Lets gtest print a case by its name.
void PrintTo(const StartCase& start, std::ostream* out) { *out << start.name; }

class StartDecisionTest : public LauncherWindowTest, public ::testing::WithParamInterface<StartCase> {};

// Without an offer, the launcher hands over at once. With one, it stays on the start page and does
// not start the program.
TEST_P(StartDecisionTest, OffersOnlyAStrictlyNewerVersion) {
  const StartCase& start = GetParam();
  PlaceMainProgram(start.localVersion);
  if (start.publishedVersion) db_.Publish(1, *start.publishedVersion, "notes", {});
  ShowLauncher();

  if (start.offersUpdate) {
    EXPECT_TRUE(launcher_->isVisible());
    // A program without a version record shows an empty Label1, unlike a missing program, which
    // shows "없음".
    EXPECT_EQ(LabelText("Label1"), QString::fromStdString(start.localVersion.value_or("")));
    EXPECT_EQ(LabelText("Label3"), kUpdateInvitation);
    EXPECT_FALSE(RecordedArguments(MainProgram(), std::chrono::milliseconds(0)));
  } else {
    ExpectHandedOver();
    // The hand-over happened before the window was ever given a native window.
    EXPECT_FALSE(launcher_->testAttribute(Qt::WA_WState_Created)) << "the window was given a native window";
    EXPECT_EQ(system_.events, (std::vector<std::string>{"find Quellix.exe", "start Quellix.exe",
                                                        "end own process"}));
  }
  EXPECT_TRUE(boxes_.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Versions, StartDecisionTest,
    ::testing::Values(StartCase{"Equal", "1.1.9.0", "1.1.9.0", false},
                      StartCase{"PublishedIsOlder", "1.1.10.0", "1.1.9.0", false},
                      StartCase{"NothingPublished", "1.1.9.0", std::nullopt, false},
                      StartCase{"NoVersionAndNothingPublished", std::nullopt, std::nullopt, false},
                      // Without a local version anything published is newer.
                      StartCase{"NoLocalVersion", std::nullopt, "1.0.0.0", true},
                      StartCase{"NewerByNumber", "1.1.9.0", "1.1.10.0", true},
                      StartCase{"NewerInTheLastPart", "1.1.9.0", "1.1.9.1", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts the fake main program at `program` to stay running, once it has recorded its start.
pid_t StartStayingMainProgram(const fs::path& program) {
  const std::string path = program.string();
  const std::string stay = "--stay";
  char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(stay.c_str()), nullptr};
  pid_t child = 0;
  // Returns 0 when the spawn fails; the callers assert on a positive pid.
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ) != 0) return 0;
  // RecordedArguments waits for the fake program's .args file, which shows the program is running.
  if (!RecordedArguments(program)) ADD_FAILURE() << program << " did not start";
  // With the file removed, a later check sees only the arguments of the hand-over's start.
  fs::remove(program.string() + ".args");  // the hand-over's start records afresh
  return child;
}

TEST_F(LauncherWindowTest, RunningMainProgramIsEndedBeforeTheComparison) {
  // This folder's main program, running; and one started from another folder, which is left alone.
  PlaceMainProgram("1.1.9.0");
  const TempFolder other("tavrion-other");
  test::PlaceFakeMainProgram(TAVRION_FAKE_MAIN_PROGRAM, other.Path() / kMainProgramFileName, "1.1.9.0");
  const pid_t running = StartStayingMainProgram(MainProgram());
  const pid_t elsewhere = StartStayingMainProgram(other.Path() / kMainProgramFileName);
  ASSERT_GT(running, 0);
  ASSERT_GT(elsewhere, 0);
  db_.Publish(1, "1.1.9.0", "notes", {});
  ShowLauncher();

  int status = 0;
  // Blocks until the launcher's kill has ended the program from this folder; it must have died by
  // SIGKILL.
  ASSERT_EQ(waitpid(running, &status, 0), running);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  // With WNOHANG, waitpid returns 0 while the process from the other folder is still running.
  EXPECT_EQ(waitpid(elsewhere, &status, WNOHANG), 0) << "the other folder's main program was ended";
  // The test ends the other folder's program itself so it does not outlive the test.
  kill(elsewhere, SIGKILL);
  waitpid(elsewhere, &status, 0);
  ExpectHandedOver();
  EXPECT_EQ(system_.events, (std::vector<std::string>{"find Quellix.exe", "kill Quellix.exe", "start Quellix.exe",
                                                      "end own process"}));
}

TEST_F(LauncherWindowTest, FailedStartOfTheMainProgramIsReportedThenTheLauncherEnds) {
  PlaceMainProgram("1.0.0.0");
  // The program keeps only read and write for its owner; without the execute bit, starting it
  // fails with "Permission denied".
  fs::permissions(MainProgram(), fs::perms::owner_read | fs::perms::owner_write);
  db_.Publish(1, "1.0.0.0", "notes", {});
  ShowLauncher();

  ASSERT_EQ(boxes_.boxes.size(), 1u);
  const CaughtBox& box = boxes_.boxes.front();
  EXPECT_EQ(box.title, "Tavrion");
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_TRUE(box.text.contains(QString::fromStdString(MainProgram().string()))) << box.text.toStdString();
  EXPECT_TRUE(box.text.contains("Permission denied")) << box.text.toStdString();
  // The box comes between the start and the end: the failure is reported first, then the launcher
  // ends.
  EXPECT_EQ(system_.events, (std::vector<std::string>{"find Quellix.exe", "start Quellix.exe", "box Tavrion",
                                                      "end own process"}));
  EXPECT_FALSE(launcher_->isVisible());
}

// The error box comes first, captioned with the application title; then the
// start page shows with every label as designed.
TEST_F(LauncherWindowTest, FailingVersionLookupIsReportedBeforeTheStartPage) {
  PlaceMainProgram("1.0.0.0");
  // Replaces the procedure body with a division by zero (V_ID - V_ID is always 0), so every
  // version lookup fails on the server.
  db_.Execute(
      "ALTER PROCEDURE NEW_VERSION_MANAGER_SEL (V_ID INTEGER) RETURNS (ID INTEGER, UPDATE_DATE DATE, "
      "CURRENT_VERSION VARCHAR(60) CHARACTER SET NONE, UPDATE_MESSAGE VARCHAR(30720) CHARACTER SET NONE) "
      "AS BEGIN ID = 1 / (V_ID - V_ID); SUSPEND; END");
  std::string failure;
  try {
    // The same lookup, made directly, captures the exact message the box must show.
    updatedb::UpdateDatabase(db_.Settings()).LookupVersion(1);
  } catch (const updatedb::Error& error) {
    failure = error.what();
  }
  ASSERT_FALSE(failure.empty()) << "the broken procedure did not fail";
  ShowLauncher();

  ASSERT_EQ(boxes_.boxes.size(), 1u);
  EXPECT_EQ(boxes_.boxes[0].title, "Tavrion");
  EXPECT_EQ(boxes_.boxes[0].icon, QMessageBox::Critical);
  // The same period rule as WithClosingPeriod; the unsigned cast makes UTF-8 bytes count as above
  // '.'.
  const bool periodDue = static_cast<unsigned char>(failure.back()) > '.';
  EXPECT_EQ(boxes_.boxes[0].text, QString::fromStdString(failure + (periodDue ? "." : "")));
  EXPECT_TRUE(windowHiddenAtBox_.at(0)) << "the box came after the window";
  ExpectStartPageWithInitialTexts();
  // Only lookups and the box happened: nothing was ended or started.
  for (const std::string& event : system_.events) {
    EXPECT_TRUE(event.starts_with("find ") || event.starts_with("box ")) << event << ": something was ended or started";
  }
}

TEST_F(LauncherWindowTest, FailureOfACheckMadeBeforeTheWindowIsReportedTheSameWay) {
  // The check's result arrives as a stored exception, as when the check ran before the window.
  ShowLauncher(std::make_exception_ptr(updatedb::Error("Connection refused by 127.0.0.1:3050")));

  ASSERT_EQ(boxes_.boxes.size(), 1u);
  EXPECT_EQ(boxes_.boxes[0].title, "Tavrion");
  EXPECT_EQ(boxes_.boxes[0].icon, QMessageBox::Critical);
  // The message ends in '0', which sorts above '.', so a period is added.
  EXPECT_EQ(boxes_.boxes[0].text, "Connection refused by 127.0.0.1:3050.");
  EXPECT_TRUE(windowHiddenAtBox_.at(0));
  ExpectStartPageWithInitialTexts();
}

TEST_F(LauncherWindowTest, UpdateButtonListsTheOfferedFilesInOrder) {
  PlaceMainProgram("1.0.0.0");
  // The older version's file must not appear in the newer version's list.
  db_.Publish(1, "1.0.0.0", "older", {{"old.txt", "old"}});
  const auto versionId = db_.Publish(1, "1.0.0.1", "notes",
                                     {{"Quellix.exe", "new"}, {"b.dat", "b"}, {"a.dat", "a"}});
  ShowLauncher();
  GoToUpdatePage();

  EXPECT_EQ(Child<QStackedWidget>("cxPageControl1")->currentIndex(), 1);
  EXPECT_EQ(launcher_->focusWidget(), Child<QPushButton>("btnDown"));
  // Rows keep the order in which the files were published, not name order.
  EXPECT_EQ(FileRows(), (std::vector<std::pair<QString, QString>>{
                            {"Quellix.exe", "대기"}, {"b.dat", "대기"}, {"a.dat", "대기"}}));
  // The hidden ID column holds each file's ID, as the database lists them.
  const auto listed = updatedb::UpdateDatabase(db_.Settings()).ListFiles(versionId);
  for (int row = 0; row < 3; ++row) {
    // The hidden column holds the IDs that ListFiles returns, row for row.
    EXPECT_EQ(FileList()->index(row, 0).data().toInt(), listed.at(static_cast<std::size_t>(row)).id);
    EXPECT_FALSE(FileList()->index(row, 2).data(Qt::DecorationRole).isNull()) << "row " << row << " has no picture";
  }
  EXPECT_EQ(Child<QTableView>("gridAttachFile")->currentIndex().row(), 0);
  // The current row is 0, so the navigator counts it from one: "1 / 3".
  EXPECT_EQ(LabelText("gridAttachFileNavigator"), "1 / 3");
}

TEST_F(LauncherWindowTest, InstallationWithNothingPublishedSaysSoAndOffersNothing) {
  // Only set 1 is published; an installation reads set 2, so there is nothing to install.
  db_.Publish(1, "9.0.0.0", "an update, not for a first installation", {{"a.txt", "a"}});
  ShowLauncher();
  EXPECT_EQ(LabelText("Label1"), "없음");
  EXPECT_EQ(LabelText("Label2"), "");
  EXPECT_EQ(LabelText("Label3"), kNothingToInstall);
  EXPECT_EQ(LabelText("LabelServerVersion"), "");
  EXPECT_FALSE(Child<QPushButton>("btnGotoUpdate")->isEnabled());
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(LauncherWindowTest, InstallationWithoutFilesIsRefusedBeforeTheList) {
  db_.Publish(2, "2.0.0.0", "nothing yet", {});
  ShowLauncher();
  // A plain click with no processEvents: the box is caught while the click is handled.
  Child<QPushButton>("btnGotoUpdate")->click();
  ASSERT_EQ(boxes_.boxes.size(), 1u);
  EXPECT_EQ(boxes_.boxes.front().icon, QMessageBox::Critical);
  EXPECT_TRUE(boxes_.boxes.front().text.contains("nothing to install")) << boxes_.boxes.front().text.toStdString();
  // The page stays on the start page, so no empty list can be shown as complete.
  EXPECT_EQ(Child<QStackedWidget>("cxPageControl1")->currentIndex(), 0) << "no empty list, no completion to claim";
}

// Unlike an installation, an update with no files goes on to an empty list.
TEST_F(LauncherWindowTest, UpdateWithoutFilesShowsAnEmptyList) {
  PlaceMainProgram("1.0.0.0");
  db_.Publish(1, "1.0.0.1", "nothing yet", {});
  ShowLauncher();
  GoToUpdatePage();
  EXPECT_EQ(Child<QStackedWidget>("cxPageControl1")->currentIndex(), 1);
  EXPECT_TRUE(FileRows().empty());
  EXPECT_EQ(LabelText("gridAttachFileNavigator"), "0 / 0");
}

// Records the state texts each time the list paints, to see every step drawn.
class PaintedStates : public QObject {
 public:
  // The filter sits on the viewport, the widget that receives the table's paint events.
  explicit PaintedStates(QTableView* list) : list_(list) { list->viewport()->installEventFilter(this); }
  std::vector<std::vector<QString>> frames;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      std::vector<QString> states;
      for (int row = 0; row < list_->model()->rowCount(); ++row) {
        states.push_back(list_->model()->index(row, 2).data().toString());
      }
      // Only frames that differ from the one before are kept, so repaints of the same states count
      // once.
      if (frames.empty() || frames.back() != states) frames.push_back(states);
    }
    // Returns false so the paint event still reaches the view.
    return false;
  }

 private:
  QTableView* list_;
};

TEST_F(LauncherWindowTest, DownloadShowsEachFileAsItGoesThenCompletesAndHandsOver) {
  PlaceMainProgram("1.0.0.0");
  const std::string newBuild = MainProgramBuild("1.0.0.1");
  db_.Publish(1, "1.0.0.1", "notes", {{"Quellix.exe", newBuild}, {"읽어보기.txt", "안녕하세요"}});
  ShowLauncher();
  GoToUpdatePage();
  PaintedStates painted(Child<QTableView>("gridAttachFile"));
  Child<QPushButton>("btnDown")->click();

  ASSERT_EQ(boxes_.boxes.size(), 1u);
  const CaughtBox& done = boxes_.boxes.front();
  EXPECT_EQ(done.title, "Tavrion");
  EXPECT_EQ(done.text, "파일 업데이트 완료!");
  EXPECT_EQ(done.icon, QMessageBox::NoIcon);
  // The override cursor was still set when the completion box was shown, and is gone afterwards.
  EXPECT_TRUE(done.hourglass) << "the hourglass went away before the completion box closed";
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // The list paints with the pacer's messages, not at every change: what it
  // drew follows the pass's steps in order and ends with every file done.
  const std::vector<std::vector<QString>> steps{
      {"다운중...", "대기"}, {"완료", "대기"}, {"완료", "다운중..."}, {"완료", "완료"}};
  std::vector<std::vector<QString>> passFrames(painted.frames);
  // Removes the all-waiting frames painted before the pass began.
  std::erase(passFrames, std::vector<QString>{"대기", "대기"});
  ASSERT_FALSE(passFrames.empty());
  EXPECT_EQ(passFrames.back(), steps.back());
  // Each frame must match a step at or after the previous frame's step, so frames keep the pass's
  // order but may skip steps.
  auto step = steps.begin();
  for (const auto& frame : passFrames) {
    step = std::find(step, steps.end(), frame);
    EXPECT_NE(step, steps.end()) << "a frame out of the pass's order";
  }

  EXPECT_EQ(ReadWholeFile(MainProgram()), newBuild);
  EXPECT_EQ(ReadWholeFile(folder_ / "읽어보기.txt"), "안녕하세요");
  // The version is read from the written file itself, not from the database.
  EXPECT_EQ(sys::GetFileVersionText(MainProgram()), "1.0.0.1");
  ExpectHandedOver();
  // The last three events are the completion box, the start and the end, so the box came before
  // the hand-over.
  EXPECT_EQ(system_.events.at(system_.events.size() - 3), "box Tavrion") << "the hand-over came before the box";
}

// During the pass the window keeps handling its events (a timer keeps
// firing), drops the user's clicks on the download button, and shows a long
// file's share in its row.
TEST_F(LauncherWindowTest, LongPassKeepsTheWindowAliveShowsTheShareAndLetsNoClickThrough) {
  PlaceMainProgram("1.0.0.0");
  // 64 MiB of random bytes makes the pass long enough for many timer ticks.
  std::string big(64 << 20, '\0');
  std::mt19937 random(7);
  for (char& byte : big) byte = static_cast<char>(random());
  db_.Publish(1, "1.0.0.1", "", {{"big.dat", big}, {"Quellix.exe", MainProgramBuild("1.0.0.1")}});
  ShowLauncher();
  GoToUpdatePage();
  QPushButton* down = Child<QPushButton>("btnDown");
  std::vector<QString> texts;
  std::vector<std::chrono::steady_clock::time_point> times;
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    // The override cursor is set only during the pass and its completion box, so ticks outside
    // that time are ignored.
    if (!QApplication::overrideCursor()) return;  // the pass and its completion box
    texts.push_back(FileList()->index(0, 2).data().toString());
    times.push_back(std::chrono::steady_clock::now());
    // A mouse click and a space key on the download button during the pass; the single completion
    // box afterwards shows that neither started a second pass.
    QTest::mouseClick(down, Qt::LeftButton);
    QTest::keyClick(down, Qt::Key_Space);
  });
  user.start(20);
  // The timer fires during this call, which shows that the window's events are handled while the
  // pass runs.
  down->click();
  user.stop();

  EXPECT_FALSE(texts.empty()) << "events were handled during the pass";
  ASSERT_EQ(boxes_.boxes.size(), 1u) << "one pass, one completion";
  EXPECT_EQ(ReadWholeFile(folder_ / "big.dat"), big);
  ExpectHandedOver();
  std::optional<std::chrono::steady_clock::time_point> first, last;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(texts[i].startsWith("다운중...") || texts[i] == "완료") << texts[i].toStdString();
    if (!texts[i].startsWith("다운중...")) continue;
    if (!first) first = times[i];
    last = times[i];
  }
  // The share check applies only when "다운중..." texts were seen for more than 700 ms.
  if (first && *last - *first > std::chrono::milliseconds(700)) {
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString& text) {
      return text.startsWith("다운중... ") && text.endsWith("%");
    })) << "a file that takes over half a second shows its share";
  }
}

TEST_F(LauncherWindowTest, FailedDownloadPutsEveryRowBackToWaitingAndCanBeRunAgain) {
  PlaceMainProgram("1.0.0.0");
  test::WriteWholeFile(folder_ / "a.txt", "old a");
  db_.Publish(1, "1.0.0.1", "notes", {{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}});
  // The name is changed after publishing, so the stored file name contains ".." and the pass
  // refuses it.
  db_.Execute("UPDATE NEW_UPDATE_FILE SET FILE_NAME = '../b.txt' WHERE FILE_NAME = 'b.txt'");
  ShowLauncher();
  GoToUpdatePage();
  // The pass was rolled back: no row is done, none is still downloading.
  const std::vector<std::pair<QString, QString>> leftAfterFailure{
      {"a.txt", "대기"}, {"../b.txt", "대기"}, {"c.txt", "대기"}};

  // A second attempt fails the same way, which shows the pass can be run again after a failure.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Child<QPushButton>("btnDown")->click();
    // One more box per attempt.
    ASSERT_EQ(boxes_.boxes.size(), static_cast<std::size_t>(attempt));
    const CaughtBox& box = boxes_.boxes.back();
    EXPECT_EQ(box.title, "Tavrion");
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_TRUE(box.text.contains("../b.txt")) << box.text.toStdString();
    EXPECT_FALSE(box.hourglass) << "the arrow is back before the error box";
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(FileRows(), leftAfterFailure);
    EXPECT_EQ(Child<QStackedWidget>("cxPageControl1")->currentIndex(), 1);
    EXPECT_TRUE(Child<QPushButton>("btnDown")->isEnabled());
  }
  // a.txt came before the refused file, yet its old content is kept; c.txt was never written.
  EXPECT_EQ(ReadWholeFile(folder_ / "a.txt"), "old a") << "a failed pass changed the folder";
  EXPECT_FALSE(fs::exists(folder_ / "c.txt"));
  EXPECT_FALSE(launcher_->HasHandedOver());
  EXPECT_EQ(std::count(system_.events.begin(), system_.events.end(), "start Quellix.exe"), 0);
}

TEST_F(LauncherWindowTest, PassKeepsTheLoadOrderWhenTheListIsSortedByID) {
  PlaceMainProgram("1.0.0.0");
  db_.Publish(1, "1.0.0.1", "notes", {{"first.txt", "1"}, {"second.txt", "2"}, {"third.txt", "3"}});
  // Makes the second file one the pass refuses, as the comment further down relies on.
  db_.Execute("UPDATE NEW_UPDATE_FILE SET FILE_NAME = 'CON' WHERE FILE_NAME = 'second.txt'");
  ShowLauncher();
  GoToUpdatePage();
  auto* list = Child<QTableView>("gridAttachFile");

  // Show the ID column through the row indicator's customisation, then sort it descending.
  auto* customize = Child<QToolButton>("gridAttachFileCustomizeButton");
  // Runs inside the menu's own event loop once the click has opened it; the first action shows the
  // ID column.
  QTimer::singleShot(0, [] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    menu->actions().at(0)->trigger();
    menu->close();
  });
  customize->click();
  ASSERT_FALSE(list->isColumnHidden(0));
  // The first click sorts by ID ascending and the second descending, so third.txt, with the
  // highest ID, comes first.
  list->horizontalHeader()->sectionClicked(0);
  list->horizontalHeader()->sectionClicked(0);
  EXPECT_EQ(list->model()->index(0, 1).data().toString(), "third.txt");
  // Clicking the file columns' headers sorts nothing.
  list->horizontalHeader()->sectionClicked(1);
  EXPECT_EQ(list->model()->index(0, 1).data().toString(), "third.txt");

  Child<QPushButton>("btnDown")->click();
  // The refused second file stopped the pass before the third: the first file
  // was fetched first (load order), and after the rollback every row waits again.
  EXPECT_EQ(FileRows(), (std::vector<std::pair<QString, QString>>{
                            {"third.txt", "대기"}, {"CON", "대기"}, {"first.txt", "대기"}}));
  // first.txt was fetched before the refusal, and the rollback removed it.
  EXPECT_FALSE(fs::exists(folder_ / "first.txt"));
}

struct JournalCase {
  const char* name;
  std::optional<std::string> localVersion;  // none: no main program (the installation track)
  std::vector<std::pair<std::string, std::string>> published;  // name, content ("Quellix.exe": the new build)
  bool download;
  const char* outcome;
  const char* logged;  // a line the log must hold
  const char* message;  // a part of the reported message; "" for none
};

void PrintTo(const JournalCase& journal, std::ostream* out) { *out << journal.name; }

class StartJournalWindowTest : public LauncherWindowTest, public ::testing::WithParamInterface<JournalCase> {};

// Each way a start with the window ends leaves its line in the log and its
// row in the database: the new version after an update or installation, the
// failure the user saw after a failed pass, and the old version where the
// offer was declined.
TEST_P(StartJournalWindowTest, EachEndIsLoggedAndReported) {
  const JournalCase& c = GetParam();
  if (c.localVersion) PlaceMainProgram(*c.localVersion);
  std::vector<PublishedFile> files;
  for (const auto& [name, content] : c.published)
    files.push_back({name, name == "Quellix.exe" ? MainProgramBuild("1.0.0.1") : content});
  // Set 1 serves an installed program; set 2 serves an installation.
  db_.Publish(c.localVersion ? 1 : 2, "1.0.0.1", "notes", files);
  const TempFolder logs("tavrion-logs");
  // Log files go to their own temporary folder, so each case reads only its own log.
  StartJournal journal(folder_, updatedb::LauncherSettings{}, std::chrono::steady_clock::now(), logs.Path());

  ShowLauncher({}, nullptr, &journal);
  if (c.download) {
    GoToUpdatePage();
    Child<QPushButton>("btnDown")->click();
  }
  // Only starts that did not hand over are closed here; those end the journal the way the entry
  // does.
  if (!launcher_->HasHandedOver()) {
    launcher_->close();
    journal.Ended();  // as the entry does once the window has closed
  }

  const std::string log = ReadWholeFile(journal.LogFile());
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("event=end outcome=") + c.outcome), std::string::npos) << log;
  // Each start leaves exactly one report row.
  const auto reports = admin::ReadDesktopReports(db_.Settings(), std::nullopt);
  ASSERT_EQ(reports.size(), 1u);
  const admin::DesktopReport& report = reports[0];
  EXPECT_EQ(report.outcome, c.outcome);
  EXPECT_EQ(report.versionSet, c.localVersion ? 1 : 2);
  EXPECT_EQ(report.versionBefore, c.localVersion.value_or(""));
  // Only an update or an installation changes the reported version; otherwise it stays the local
  // one, or empty without a program.
  const bool applied = std::string_view(c.outcome) == "updated" || std::string_view(c.outcome) == "installed";
  EXPECT_EQ(report.version, applied ? "1.0.0.1" : c.localVersion.value_or(""));
  EXPECT_EQ(report.failures, std::string_view(c.outcome) == "failed" ? 1 : 0);
  if (*c.message) {
    EXPECT_NE(report.message.find(c.message), std::string::npos) << report.message;
  } else {
    EXPECT_EQ(report.message, "");
  }
}

// Each case pairs a way of ending with a line the log must hold; FailedPass's "../b.txt" must also
// appear in the reported message.
INSTANTIATE_TEST_SUITE_P(
    Ends, StartJournalWindowTest,
    ::testing::Values(
        JournalCase{"Update", "1.0.0.0", {{"Quellix.exe", ""}, {"a.txt", "a"}}, true, "updated",
                    "event=pass completed files=2 transferred=2", ""},
        JournalCase{"Installation", std::nullopt, {{"Quellix.exe", ""}}, true, "installed",
                    "event=check decision=install-offer", ""},
        JournalCase{"FailedPass", "1.0.0.0", {{"Quellix.exe", ""}, {"../b.txt", "b"}}, true, "failed",
                    "event=pass failed", "../b.txt"},
        JournalCase{"Declined", "1.0.0.0", {{"Quellix.exe", ""}}, false, "declined",
                    "event=check decision=update-offer local=\"1.0.0.0\" server=\"1.0.0.1\"", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrion::launcher
