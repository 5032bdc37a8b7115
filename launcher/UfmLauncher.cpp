/*
 * Drives the launcher window. When it is first shown, it takes or runs the start-up check, fills
 * the version labels, and either hands over to the main program at once or offers an update or an
 * installation. The offer button loads the offered files into the list behind a proxy model. The
 * download button runs a download pass that reports row by row, then hands over. gsDefaultFolder
 * is set when the window is first shown, and the check, the download pass and the hand-over all
 * read it. Each button handler catches every failure and shows it in an error box instead of
 * letting it leave the slot.
 */
#include "UfmLauncher.h"

#include <QApplication>
#include <QFont>
#include <QKeyEvent>
#include <QMessageBox>
#include <QSortFilterProxyModel>

#include "AttachFileModel.h"
#include "DownloadPass.h"
#include "LauncherResources.h"
#include "MessageBoxes.h"
#include "ReleaseVerifier.h"
#include "ui_UfmLauncher.h"

namespace tavrion::launcher {
namespace {

// Indexes of the pages of cxPageControl1: the start page with the versions and the update page
// with the file list.
constexpr int kStartPage = 0;
constexpr int kUpdatePage = 1;

// Offer texts for Label3. Their CRLF pairs break them into lines, and SetFittingText then fits the
// label to them.
const char kUpdateInvitation[] = "새로운 버전이 있습니다.\r\n업데이트 버튼을 클릭하여\r\n업데이트를 진행하세요.";
const char kInstallInvitation[] = "사용자의 PC에 프로그램을 설치합니다.\r\n다운로드버튼을 클릭하여\r\n설치를 진행하세요.";
const char kNothingToInstall[] = "서버에 설치할 프로그램이 없습니다.\r\n관리자에게 문의하세요.";

// Every std::string shown in the window is taken as UTF-8, which is what QString::fromStdString
// reads.
QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

// The window font "굴림" 13 px; where Gulim is missing, a Korean font stands in.
QFont LauncherFont() {
  // The substitutions are registered for the whole application. Qt tries them in the listed order
  // when the first family is missing. The Tahoma list matters only to text that asks for that
  // family.
  QFont::insertSubstitutions(QStringLiteral("굴림"), {QStringLiteral("Gulim"), QStringLiteral("NanumGothic"),
                                                      QStringLiteral("나눔고딕"), QStringLiteral("Noto Sans CJK KR")});
  QFont::insertSubstitutions(QStringLiteral("Tahoma"), {QStringLiteral("DejaVu Sans"), QStringLiteral("Verdana"),
                                                        QStringLiteral("Liberation Sans")});
  QFont font(QStringLiteral("굴림"));
  font.setPixelSize(13);
  return font;
}

// adjustSize grows or shrinks the label to the new text, so long versions and the multi-line
// offers are not clipped.
void SetFittingText(QLabel* label, const std::string& text) {
  label->setText(FromUtf8(text));
  label->adjustSize();
}

// The message of the exception being handled.
std::string CurrentFailureMessage() {
  // Must be called from inside a catch block: the bare throw rethrows the exception being handled,
  // and with none active it calls std::terminate.
  try {
    throw;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "An unknown failure occurred";
  }
}

// The hourglass for as long as the guard lives, the arrow back on every way out.
class BusyCursor {
 public:
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  // Copying is refused so that each guard restores exactly the one override it set.
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

// Shows the pass's progress in the list at once: the pass blocks the event loop.
class TfmLauncher::FileListProgress : public DownloadObserver {
 public:
  explicit FileListProgress(TfmLauncher& window) : window_(window) {}

  void RowStateChanged(int row, UpdateFileState state) override {
    window_.files_->SetState(row, state);
    // repaint rather than update: update only queues a paint event, which the blocked loop would
    // not deliver until the pass ends.
    window_.ui_->cxGrid1->repaint();
  }

  void RowFocused(int row) override {
    window_.FocusFileRow(row);
    window_.ui_->cxGrid1->repaint();
  }

 private:
  TfmLauncher& window_;
};

// The start-up check is not run here; it is kept in startupCheck_ until the first show. releases_
// may be null, and then CheckOffer is skipped.
TfmLauncher::TfmLauncher(updatedb::UpdateDatabase& database, LauncherSystem& system, std::string startToken,
                         StartupCheckResult startupCheck, ReleaseVerifier* releases, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::TfmLauncher>()),
      database_(database),
      system_(system),
      startToken_(std::move(startToken)),
      startupCheck_(std::move(startupCheck)),
      releases_(releases),
      files_(new AttachFileModel(this)),
      fileListOrder_(new QSortFilterProxyModel(this)) {
  RegisterLauncherResources();
  ui_->setupUi(this);
  setObjectName(QStringLiteral("fmLauncher"));
  // A main window of its own (its own task-bar button) with a dialog's fixed
  // border: no minimise or maximise button, no resizing.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(405, 396);
  setFont(LauncherFont());
  // Labels are fitted to their designed texts after the font is set, since their size depends on
  // it.
  for (QLabel* label : {ui_->Label1, ui_->Label2, ui_->Label3, ui_->Label4, ui_->Label5, ui_->Label6,
                        ui_->LabelServerVersion}) {
    label->adjustSize();
  }

  fileListOrder_->setSourceModel(files_);
  ui_->gridAttachFile->setModel(fileListOrder_);
  // The ID column stays in the model but is hidden. The two visible columns share the width in the
  // ratio 288 to 93.
  ui_->gridAttachFile->setColumnHidden(AttachFileModel::IdItem, true);
  ui_->gridAttachFile->SetColumnProportions({{AttachFileModel::FileNameItem, 288}, {AttachFileModel::StateItem, 93}});
  ui_->gridAttachFile->verticalHeader()->setDefaultSectionSize(20);

  // The navigator text follows both the current row and any change of the rows. The first call
  // shows 0 / 0 for the empty list.
  connect(ui_->gridAttachFile->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          &TfmLauncher::UpdateNavigator);
  connect(fileListOrder_, &QAbstractItemModel::modelReset, this, &TfmLauncher::UpdateNavigator);
  connect(fileListOrder_, &QAbstractItemModel::rowsInserted, this, &TfmLauncher::UpdateNavigator);
  connect(fileListOrder_, &QAbstractItemModel::rowsRemoved, this, &TfmLauncher::UpdateNavigator);
  connect(fileListOrder_, &QAbstractItemModel::layoutChanged, this, &TfmLauncher::UpdateNavigator);
  connect(ui_->btnGotoUpdate, &QPushButton::clicked, this, &TfmLauncher::btnGotoUpdateClick);
  connect(ui_->btnDown, &QPushButton::clicked, this, &TfmLauncher::btnDownClick);
  UpdateNavigator();
}

TfmLauncher::~TfmLauncher() = default;

void TfmLauncher::setVisible(bool visible) {
  // formShown_ makes FormShow run only on the first show, before the window actually appears. So a
  // hand-over found at start never shows the window: HandOver sets handedOver_ and the base call
  // is skipped.
  if (visible && !formShown_) {
    formShown_ = true;
    FormShow();
  }
  if (visible && handedOver_) return;
  QDialog::setVisible(visible);
}

void TfmLauncher::keyPressEvent(QKeyEvent* event) {
  // The window has no cancel button: Escape does not close it.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TfmLauncher::FormShow() {
  ui_->cxPageControl1->setCurrentIndex(kStartPage);
  try {
    // The folder of the launcher's own executable is set first, because the start-up check, the
    // download pass and the hand-over all read gsDefaultFolder.
    gsDefaultFolder = system_.OwnExecutablePath().parent_path();
    ApplyStartupOutcome(TakeStartupOutcome());
  } catch (...) {
    ShowErrorBox(CurrentFailureMessage());
  }
}

StartupOutcome TfmLauncher::TakeStartupOutcome() {
  // std::exchange leaves monostate behind, so a precomputed outcome or failure is used only once.
  // A stored failure is rethrown here and reported by FormShow's catch, like a check that failed
  // in the window.
  StartupCheckResult taken = std::exchange(startupCheck_, std::monostate{});
  if (auto* outcome = std::get_if<StartupOutcome>(&taken)) return std::move(*outcome);
  if (auto* failure = std::get_if<std::exception_ptr>(&taken)) std::rethrow_exception(*failure);
  // Only an outcome worked out here is passed to releases_ for CheckOffer, which may throw like
  // the check itself.
  StartupOutcome outcome = RunStartupCheck(database_, system_, gsDefaultFolder);
  if (releases_) releases_->CheckOffer(database_, outcome);
  return outcome;
}

void TfmLauncher::ApplyStartupOutcome(const StartupOutcome& outcome) {
  startupKind_ = outcome.kind;
  versionRecord_ = outcome.record;
  // Memo3 keeps its previous text when the outcome carries no version record.
  if (outcome.record) ui_->Memo3->setPlainText(FromUtf8(outcome.record->updateMessage));
  switch (outcome.kind) {
    case StartupOutcome::Kind::UpdateOffer:
    case StartupOutcome::Kind::HandOver:
      // Both update-track kinds fill the labels first. HandOver then returns with the window still
      // hidden.
      SetFittingText(ui_->Label1, outcome.localVersion);
      SetFittingText(ui_->Label2, outcome.serverVersion);
      SetFittingText(ui_->LabelServerVersion, outcome.serverVersion);
      if (outcome.kind == StartupOutcome::Kind::HandOver) {
        HandOver();
        return;
      }
      SetFittingText(ui_->Label3, kUpdateInvitation);
      ui_->btnGotoUpdate->setText(QStringLiteral("업데이트"));
      return;
    case StartupOutcome::Kind::InstallOffer:
    case StartupOutcome::Kind::NothingToInstall:
      // On the install track nothing is installed locally, so Label1 shows a fixed text instead of
      // a version. NothingToInstall also disables the button, so no file list is asked for.
      SetFittingText(ui_->Label1, "없음");
      SetFittingText(ui_->Label2, outcome.serverVersion);
      SetFittingText(ui_->LabelServerVersion, outcome.serverVersion);
      ui_->btnGotoUpdate->setText(QStringLiteral("다운로드"));
      if (outcome.kind == StartupOutcome::Kind::NothingToInstall) {
        SetFittingText(ui_->Label3, kNothingToInstall);
        ui_->btnGotoUpdate->setEnabled(false);
        return;
      }
      SetFittingText(ui_->Label3, kInstallInvitation);
      return;
  }
}

void TfmLauncher::btnGotoUpdateClick() {
  try {
    // The page changes only when the list has loaded. A failure leaves the start page and the
    // button as they were.
    LoadUpdateFileList();
    ui_->cxPageControl1->setCurrentIndex(kUpdatePage);
    ui_->btnDown->setFocus(Qt::OtherFocusReason);
  } catch (...) {
    ShowErrorBox(CurrentFailureMessage());
  }
}

void TfmLauncher::LoadUpdateFileList() {
  // The version record's ID, not the version set: 0 when nothing is published.
  const std::int32_t versionId = versionRecord_ ? versionRecord_->id : 0;
  const auto entries = database_.ListFiles(versionId);
  // Checked before the list is cleared, so a refused offer keeps any rows already shown. With no
  // record, the version text passed is empty.
  RequireSomethingToInstall(startupKind_, versionRecord_ ? versionRecord_->currentVersion : std::string(),
                            entries.size());
  files_->Clear();
  for (const auto& entry : entries) {
    const int row = files_->AppendEmptyRow();
    files_->SetRow(row, entry.id, FromUtf8(entry.fileName), UpdateFileState::Waiting);
  }
  // FocusFileRow ignores row 0 when the list is empty.
  FocusFileRow(0);
}

void TfmLauncher::btnDownClick() {
  try {
    {
      // The block ends before HandOver, so the cursor is restored and the progress observer
      // destroyed first. On a throw the destructors restore the cursor just the same, and HandOver
      // is skipped.
      BusyCursor hourglass;
      FileListProgress progress(*this);
      DownloadPass(database_, gsDefaultFolder, releases_).Run(files_->Entries(), progress);
      QMessageBox done(QMessageBox::NoIcon, ApplicationTitle(), QStringLiteral("파일 업데이트 완료!"),
                       QMessageBox::Ok, this);
      done.exec();
    }
    HandOver();
  } catch (...) {
    ShowErrorBox(CurrentFailureMessage());
  }
}

void TfmLauncher::FocusFileRow(int row) {
  QTableView* list = ui_->gridAttachFile;
  // Rows outside the list, such as 0 when it is empty or -1, are ignored. The row is counted in
  // the proxy's order.
  if (row < 0 || row >= fileListOrder_->rowCount()) return;
  const QModelIndex index = fileListOrder_->index(row, AttachFileModel::FileNameItem);
  list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  list->scrollTo(index);
}

void TfmLauncher::UpdateNavigator() {
  const QModelIndex current = ui_->gridAttachFile->selectionModel()->currentIndex();
  const int count = fileListOrder_->rowCount();
  // The current row is shown one-based: the third of ten rows gives '3 / 10'. No rows, or no
  // current row, gives '0 / 0'.
  const QString text = count > 0 && current.isValid()
                           ? QStringLiteral("%1 / %2").arg(current.row() + 1).arg(count)
                           : QStringLiteral("0 / 0");
  ui_->gridAttachFileNavigator->setText(text);
  ui_->gridAttachFileNavigator->setToolTip(text);
}

void TfmLauncher::HandOver() {
  // Start failures go to this window's error box. handedOver_ then makes setVisible refuse any
  // later show, and handedOver() tells the owner.
  HandOverToMainProgram(system_, gsDefaultFolder, startToken_,
                        [this](const std::string& failure) { ShowErrorBox(failure); });
  handedOver_ = true;
  hide();
  emit handedOver();
}

void TfmLauncher::ShowErrorBox(const std::string& message) { ShowFailureBox(this, message); }

}  // namespace tavrion::launcher
