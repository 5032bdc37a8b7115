#include "UfmLauncher.h"

#include <QApplication>
#include <QEventLoop>
#include <QFont>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScopedValueRollback>
#include <QSortFilterProxyModel>

#include "AttachFileModel.h"
#include "DownloadPass.h"
#include "PassHeadStart.h"
#include "ErrorText.h"
#include "LauncherResources.h"
#include "MessageBoxes.h"
#include "ProgressPacer.h"
#include "ReleaseVerifier.h"
#include "StartPage.h"
#include "ui_UfmLauncher.h"

namespace tavrion::launcher {
namespace {

constexpr int kStartPage = 0;
constexpr int kUpdatePage = 1;

QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

// The window font "굴림" 13 px; where Gulim is missing, a Korean font stands in.
QFont LauncherFont() {
  QFont::insertSubstitutions(QStringLiteral("굴림"), {QStringLiteral("Gulim"), QStringLiteral("NanumGothic"),
                                                      QStringLiteral("나눔고딕"), QStringLiteral("Noto Sans CJK KR")});
  QFont::insertSubstitutions(QStringLiteral("Tahoma"), {QStringLiteral("DejaVu Sans"), QStringLiteral("Verdana"),
                                                        QStringLiteral("Liberation Sans")});
  QFont font(QStringLiteral("굴림"));
  font.setPixelSize(13);
  return font;
}

// A label fits its text; a text wider than what is left of its parent
// (a refusal's message) breaks into lines inside it.
void SetFittingText(QLabel* label, const std::string& text) {
  constexpr int kMargin = 8;
  label->setText(FromUtf8(text));
  label->setWordWrap(false);
  label->adjustSize();
  const int room = label->parentWidget()->width() - label->x() - kMargin;
  if (label->width() <= room) return;
  label->setWordWrap(true);
  label->resize(room, label->heightForWidth(room));
}

// The hourglass for as long as the guard lives, the arrow back on every way out.
class BusyCursor {
 public:
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

// While it lives, the user's input to the application is dropped, not kept
// for later: a click during the download pass starts nothing, then or after.
class UserInputDropped : public QObject {
 public:
  UserInputDropped() { qApp->installEventFilter(this); }
  ~UserInputDropped() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::Shortcut:
      case QEvent::ShortcutOverride:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TabletPress:
      case QEvent::TabletRelease:
      case QEvent::TabletMove:
      case QEvent::Close:  // the window stays until the pass ends
        return true;
      default:
        return false;
    }
  }
};

}  // namespace

// Shows the pass's progress in the list at once: the pass blocks the event
// loop, so the window also handles its paint and system events between
// segments, never the user's input.
class TfmLauncher::FileListProgress : public PacedDownloadObserver {
 public:
  explicit FileListProgress(TfmLauncher& window) : window_(window) {}

 protected:
  // A paint costs milliseconds and thousands of small files pass in a second:
  // state and focus changes are painted with the pending messages, at the
  // pacer's interval, and at the end by the box that follows the pass.
  void ShowState(int row, UpdateFileState state) override {
    window_.files_->SetState(row, state);
    window_.ui_->cxGrid1->update();
  }
  void ShowFocus(int row) override {
    window_.FocusFileRow(row);
    window_.ui_->cxGrid1->update();
  }
  void ShowPercent(int row, int percent) override {
    window_.files_->SetPercent(row, percent);
    window_.ui_->cxGrid1->repaint();
  }
  void ShowUpToDate(int row) override { window_.files_->SetUpToDate(row); }
  void HandleMessagesExceptInput() override { QCoreApplication::processEvents(QEventLoop::AllEvents); }

 private:
  TfmLauncher& window_;
  UserInputDropped inputDropped_;
};

TfmLauncher::TfmLauncher(updatedb::UpdateDatabase& database, LauncherSystem& system, std::string startToken,
                         StartupCheckResult startupCheck, ReleaseVerifier* releases, StartJournal* journal,
                         QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::TfmLauncher>()),
      database_(database),
      system_(system),
      startToken_(std::move(startToken)),
      startupCheck_(std::move(startupCheck)),
      releases_(releases),
      journal_(journal),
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
  for (QLabel* label : {ui_->Label1, ui_->Label2, ui_->Label3, ui_->Label4, ui_->Label5, ui_->Label6,
                        ui_->LabelServerVersion}) {
    label->adjustSize();
  }

  fileListOrder_->setSourceModel(files_);
  ui_->gridAttachFile->setModel(fileListOrder_);
  ui_->gridAttachFile->setColumnHidden(AttachFileModel::IdItem, true);
  ui_->gridAttachFile->SetColumnProportions({{AttachFileModel::FileNameItem, 288}, {AttachFileModel::StateItem, 93}});
  ui_->gridAttachFile->verticalHeader()->setDefaultSectionSize(20);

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
    gsDefaultFolder = system_.OwnExecutablePath().parent_path();
    ApplyStartupOutcome(TakeStartupOutcome(startupCheck_, database_, system_, gsDefaultFolder, releases_));
  } catch (...) {
    if (const auto page = StartPageAfterFailure(std::current_exception())) ApplyStartPage(*page);
    ShowErrorBox(CurrentFailureMessage());
  }
}

void TfmLauncher::ApplyStartupOutcome(const StartupOutcome& outcome) {
  startupKind_ = outcome.kind;
  versionRecord_ = outcome.record;
  ApplyStartPage(StartPageFor(outcome));
}

void TfmLauncher::ApplyStartPage(const StartPage& page) {
  if (page.memo3) ui_->Memo3->setPlainText(FromUtf8(*page.memo3));
  const std::pair<QLabel*, const std::optional<std::string>&> labels[] = {
      {ui_->Label1, page.label1},
      {ui_->Label2, page.label2},
      {ui_->Label3, page.label3},
      {ui_->LabelServerVersion, page.labelServerVersion}};
  for (const auto& [label, text] : labels)
    if (text) SetFittingText(label, *text);
  if (page.gotoUpdateCaption) ui_->btnGotoUpdate->setText(FromUtf8(*page.gotoUpdateCaption));
  ui_->btnGotoUpdate->setEnabled(page.gotoUpdateEnabled);
  if (page.handOver) HandOver();
}

void TfmLauncher::btnGotoUpdateClick() {
  try {
    headStart_.reset();  // its plan uses the attachment until it ends
    LoadUpdateFileList();
    headStart_ = std::make_unique<PassHeadStart>(database_, gsDefaultFolder, files_->Entries(), releases_);
    ui_->cxPageControl1->setCurrentIndex(kUpdatePage);
    ui_->btnDown->setFocus(Qt::OtherFocusReason);
  } catch (...) {
    ShowErrorBox(CurrentFailureMessage());
  }
}

void TfmLauncher::LoadUpdateFileList() {
  const auto entries = ListOfferedFiles(database_, startupKind_, versionRecord_);
  files_->Clear();
  for (const auto& entry : entries) {
    const int row = files_->AppendEmptyRow();
    files_->SetRow(row, entry.id, FromUtf8(entry.fileName), UpdateFileState::Waiting, entry.versionId);
  }
  FocusFileRow(0);
}

void TfmLauncher::btnDownClick() {
  // One pass at a time: a click that reaches the button between the pass and
  // the hand-over (the completion box just closed) starts nothing.
  if (busy_) return;
  const QScopedValueRollback<bool> busy(busy_, true);
  try {
    {
      BusyCursor hourglass;
      {
        FileListProgress progress(*this);
        DownloadPass pass(database_, gsDefaultFolder, releases_);
        const JournalledPass journalled(journal_, pass);
        pass.Run(files_->Entries(), progress, headStart_.get());
      }
      QMessageBox done(QMessageBox::NoIcon, ApplicationTitle(), QString::fromUtf8(kCompletionMessage),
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
  if (row < 0 || row >= fileListOrder_->rowCount()) return;
  const QModelIndex index = fileListOrder_->index(row, AttachFileModel::FileNameItem);
  list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  list->scrollTo(index);
}

void TfmLauncher::UpdateNavigator() {
  const QModelIndex current = ui_->gridAttachFile->selectionModel()->currentIndex();
  const int count = fileListOrder_->rowCount();
  const QString text = QString::fromStdString(NavigatorText(current.isValid() ? current.row() : -1, count));
  ui_->gridAttachFileNavigator->setText(text);
  ui_->gridAttachFileNavigator->setToolTip(text);
}

void TfmLauncher::HandOver() {
  HandOverToMainProgram(system_, gsDefaultFolder, startToken_,
                        [this](const std::string& failure) { ShowErrorBox(failure); }, journal_);
  handedOver_ = true;
  hide();
  emit handedOver();
}

void TfmLauncher::ShowErrorBox(const std::string& message) {
  if (journal_) journal_->Failure(message);
  ShowFailureBox(this, message);
}

}  // namespace tavrion::launcher
