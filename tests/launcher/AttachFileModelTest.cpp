/*
 * Checks the attachment list model: only state values 0, 1 and 2 get a text and a picture, and any
 * other value, a missing value or a non-number gets neither. A freshly appended row stays blank
 * until SetRow fills in its ID, file name and state; the file name is not editable.
 */
#include "AttachFileModel.h"

#include <gtest/gtest.h>

namespace tavrion::launcher {
namespace {

TEST(AttachFileModel, StateColumnDrawsPictureAndTextOnlyForTheThreeStates) {
  // Out-of-range numbers, an invalid QVariant and the non-numeric string "2x" must all give an
  // empty text.
  const std::pair<QVariant, QString> cases[] = {
      {0, "대기"}, {1, "다운중..."}, {2, "완료"},
      {3, ""},     {-1, ""},          {QVariant(), ""},  // no value at all
      {QString("2x"), ""},
  };
  for (const auto& [state, text] : cases) {
    EXPECT_EQ(AttachFileModel::StateDescription(state), text) << state.toString().toStdString();
    // A picture is drawn exactly when there is a text, so the two columns of the check agree case
    // by case.
    EXPECT_EQ(AttachFileModel::StatePicture(state).pixmap(16, 16).isNull(), text.isEmpty())
        << state.toString().toStdString();
  }
}

TEST(AttachFileModel, FreshlyAppendedRowShowsNothingUntilItsItemsAreSet) {
  AttachFileModel files;
  const int row = files.AppendEmptyRow();
  EXPECT_EQ(files.index(row, AttachFileModel::StateItem).data().toString(), "");
  // A blank row has no DecorationRole value, not even an empty icon.
  EXPECT_FALSE(files.index(row, AttachFileModel::StateItem).data(Qt::DecorationRole).isValid());

  files.SetRow(row, 42, "읽어보기.txt", UpdateFileState::Waiting);
  EXPECT_EQ(files.index(row, AttachFileModel::IdItem).data().toInt(), 42);
  EXPECT_EQ(files.index(row, AttachFileModel::FileNameItem).data().toString(), "읽어보기.txt");
  EXPECT_EQ(files.index(row, AttachFileModel::StateItem).data().toString(), "대기");
  EXPECT_EQ(files.Entries().at(0).fileName, "읽어보기.txt");
  // The name cell lacks Qt::ItemIsEditable, so the view offers no editing.
  EXPECT_FALSE(files.flags(files.index(row, AttachFileModel::FileNameItem)) & Qt::ItemIsEditable);
}

}  // namespace
}  // namespace tavrion::launcher
