// The vector monitor and the plot browser with the bundled simulator, through the real window:
// v(2) of the built-in circuit followed through a background run, then its plot browsed.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <string>

#include "binding/number_format.h"
#include "window_harness.h"

namespace {

class MonitorCorvexTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    dialogs.AnswerNextFile(QStringLiteral(CORVEX_LIBRARY_PATH));
    Press(form().Button1);
    ASSERT_EQ(binding::CurrentAttachment(), binding::AttachmentState::Attached);
  }

  // The value of a vector of the library's at point index, read from its record at once.
  static double ValueAt(const char* qualifiedName, int index) {
    std::string name = qualifiedName;
    VectorData* record =
        binding::Call<binding::EntryPoint::cxGet_Vec_Info>(name.data()).value_or(nullptr);
    EXPECT_NE(record, nullptr) << qualifiedName;
    if (record == nullptr || index >= record->length) return -1.0;
    return record->realData[index];
  }
  static int LengthOf(const char* qualifiedName) {
    std::string name = qualifiedName;
    VectorData* record =
        binding::Call<binding::EntryPoint::cxGet_Vec_Info>(name.data()).value_or(nullptr);
    return record != nullptr ? record->length : -1;
  }
  QString Formatted(double value) {
    return QString::fromStdString(binding::FormatScientific(value, form().DecimalSeparator()));
  }
};

TEST_F(MonitorCorvexTest, FollowsV2ThroughABackgroundRunAndBrowsesItsPlot) {
  form().Edit3->setText(QStringLiteral("v(2)"));
  Press(form().Button6);   // Internal array
  Press(form().Button12);  // bg_run
  ASSERT_TRUE(RunUntil(
      [&] {
        return !binding::Call<binding::EntryPoint::Corvex_running>().value_or(true) &&
               TForm1::PanelColour(form().Panel2) == binding::kColourGreen;
      },
      kWholeRunMs));
  form().DrainAllPostedTexts();
  EXPECT_TRUE(AppendedStdout().contains(QStringLiteral("DNote: Vector v(2) found in plot tran1")));

  // The last refreshed point is the last multiple of 100 of the run.
  const int points = LengthOf("tran1.v(2)");
  ASSERT_GT(points, 100);
  const int lastRefreshed = (points - 1) / 100 * 100;
  EXPECT_EQ(form().Edit1->text(), QStringLiteral("v(2)"));
  EXPECT_EQ(form().Edit4->text(), QStringLiteral("time"));
  EXPECT_EQ(form().Label9->text(), Formatted(ValueAt("tran1.v(2)", lastRefreshed)));
  EXPECT_EQ(form().Label10->text(), Formatted(ValueAt("tran1.time", lastRefreshed)));
  EXPECT_EQ(form().Monitored().plot, QStringLiteral("tran1"));
  EXPECT_EQ(form().Monitored().vector, QStringLiteral("v(2)"));

  Press(form().Button7);  // Cur plot
  EXPECT_EQ(form().Label6->text(), QStringLiteral("tran1"));
  Press(form().Button9);  // Get plots
  const int tran1 = form().ComboBox1->findText(QStringLiteral("tran1"));
  ASSERT_GE(tran1, 0);
  EXPECT_EQ(form().ComboBox1->currentIndex(), 0);
  form().ComboBox1->setCurrentIndex(tran1);
  Press(form().Button8);  // Get vecs
  EXPECT_EQ(form().ComboBox2->currentText(), QStringLiteral("time"));
  const int v2 = form().ComboBox2->findText(QStringLiteral("v(2)"));
  ASSERT_GE(v2, 0);
  form().ComboBox2->setCurrentIndex(v2);
  Press(form().Button4);  // GetVec
  EXPECT_EQ(form().Label5->text(), QString::number(points));
  EXPECT_EQ(AppendedStderr().filter(QStringLiteral("DError")), QStringList());
}

}  // namespace
