// The plot and vector browser against the fixture library.
#include <QComboBox>
#include <QLabel>
#include <string>
#include <vector>

#include "fixture_harness.h"

namespace {

// Drives the plot and vector controls by pressing buttons, then checks the boxes, labels, stderr
// lines and the calls the fixture library recorded. An answer has to be set on fx before the press
// that reads it. Data flows in steps: Button9 fills ComboBox1 with plots, Button8 asks for the
// vectors of the selected plot and fills ComboBox2, and Button4 joins both selections with a dot
// and shows the length in Label5. The window keeps fetched names between presses, so a test can
// change the library's answer and see what stays.
QStringList Items(const QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items.append(box->itemText(i));
  return items;
}

QStringList Lines(std::initializer_list<const char*> lines) {
  QStringList texts;
  for (const char* line : lines) texts.append(QString::fromUtf8(line));
  return texts;
}

class BrowserTest : public FixtureWindowTest {
 protected:
  void SetUp() override {
    FixtureWindowTest::SetUp();
    // A fatal failure inside AttachFixture returns from that function alone; the macro makes SetUp
    // return too, and the test body is then skipped.
    ASSERT_NO_FATAL_FAILURE(AttachFixture());
  }

  // Get plots with the library answering this list, then the vectors of the plot at plotIndex.
  void FetchPlotsAndVectors(const std::vector<const char*>& plots, int plotIndex,
                            const std::vector<const char*>& vectors) {
    SetList(true, plots);
    Press(form().Button9);
    // The selection comes after the plots press, because a fetch into an empty box selects item 0,
    // and before the vectors press, which reads it.
    form().ComboBox1->setCurrentIndex(plotIndex);
    SetList(false, vectors);
    Press(form().Button8);
  }
  void SetList(bool plots, std::vector<const char*> names) {
    // The list ends at a null pointer. An empty list thus becomes {nullptr}, which is different
    // from passing a null list: the first gives a warning and empties the box, the second gives an
    // error and leaves the box alone.
    names.push_back(nullptr);
    (plots ? fx.set_all_plots : fx.set_all_vecs)(names.data());
  }
  // The argument of the last call of an entry point; "(none)" when it was not called.
  std::string LastArgument(const char* exportName) {
    int last = -1;
    // Each search resumes one past the previous hit. With calls at 2 and 5, last becomes 2, then
    // 5, and the search from 6 returns a negative index and ends the loop.
    for (int i = fx.find_call(exportName, 0); i >= 0; i = fx.find_call(exportName, i + 1)) {
      last = i;
    }
    return last >= 0 ? fx.Arg(last) : "(none)";
  }
};

TEST_F(BrowserTest, CurPlotShowsTheNameAnEmptyOneAndANullOneAlike) {
  const struct {
    const char* returned;
    const char* shown;
  } cases[] = {{"tran1", "tran1"}, {nullptr, ""}, {"", ""}, {"tran 2", "tran 2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    fx.set_cur_plot(c.returned);
    // Placeholder text, so that the empty results prove the label was written and not merely left
    // blank.
    form().Label6->setText(QStringLiteral("name"));
    Press(form().Button7);
    EXPECT_EQ(form().Label6->text(), QString::fromUtf8(c.shown));
  }
  EXPECT_EQ(AppendedStderr(), QStringList());
}

TEST_F(BrowserTest, CurPlotAfterADetachReportsNoInitialization) {
  fx.set_cur_plot("tran1");
  Press(form().Button7);
  Press(form().Button5);
  Press(form().Button7);
  EXPECT_EQ(form().Label6->text(), QStringLiteral("tran1"));  // the last result stays
  EXPECT_EQ(AppendedStderr(), Lines({"DError: no initialization"}));
}

TEST_F(BrowserTest, GetPlotsTwiceHoldsEachPlotOnceInTheLibrarysOrder) {
  // The repeated name is deliberate: duplicates within one answer are kept, while the second press
  // replaces the items, leaving four and not eight.
  SetList(true, {"tran2", "const", "tran1", "tran1"});
  Press(form().Button9);
  Press(form().Button9);
  EXPECT_EQ(Items(form().ComboBox1), Lines({"tran2", "const", "tran1", "tran1"}));
  EXPECT_EQ(form().ComboBox1->currentIndex(), 0);
  EXPECT_EQ(form().ComboBox1->currentText(), QStringLiteral("tran2"));
  EXPECT_EQ(AppendedStderr(), QStringList());
}

TEST_F(BrowserTest, FailedFetchesKeepTheBoxesAsTheyWere) {
  FetchPlotsAndVectors({"const", "tran1"}, 1, {"time", "v(2)"});
  // Moves off the default item 0, so a refill that reset the selection would show up in the checks
  // below.
  form().ComboBox2->setCurrentIndex(1);
  fx.set_all_plots(nullptr);
  fx.set_all_vecs(nullptr);
  Press(form().Button9);
  Press(form().Button8);
  EXPECT_EQ(Items(form().ComboBox1), Lines({"const", "tran1"}));
  EXPECT_EQ(form().ComboBox1->currentText(), QStringLiteral("tran1"));
  EXPECT_EQ(Items(form().ComboBox2), Lines({"time", "v(2)"}));
  EXPECT_EQ(form().ComboBox2->currentText(), QStringLiteral("v(2)"));
  EXPECT_EQ(AppendedStderr(),
            Lines({"DError: no plots availble so far", "DError: no vectors in plot"}));
}

TEST_F(BrowserTest, GetVecsListsTheSelectedPlotsVectorsAndLeavesThePlotsAlone) {
  FetchPlotsAndVectors({"const", "tran1"}, 1, {"time", "v(1)", "v(2)"});
  EXPECT_EQ(LastArgument("Corvex_AllVecs"), "tran1");
  EXPECT_EQ(Items(form().ComboBox2), Lines({"time", "v(1)", "v(2)"}));
  EXPECT_EQ(form().ComboBox2->currentIndex(), 0);
  EXPECT_EQ(form().ComboBox2->currentText(), QStringLiteral("time"));
  EXPECT_EQ(Items(form().ComboBox1), Lines({"const", "tran1"}));
  // Get plots again: the vectors stay, whatever plot they came from.
  SetList(true, {"tran3"});
  Press(form().Button9);
  EXPECT_EQ(Items(form().ComboBox2), Lines({"time", "v(1)", "v(2)"}));
}

TEST_F(BrowserTest, GetVecsTakesTheSelectedItemNotTheTypedText) {
  SetList(true, {"const", "tran1"});
  Press(form().Button9);
  // Editing the text leaves the current index at 0, so the request still carries item 0, "const".
  form().ComboBox1->setEditText(QStringLiteral("typed"));
  SetList(false, {"pi"});
  Press(form().Button8);
  EXPECT_EQ(LastArgument("Corvex_AllVecs"), "const");
}

TEST_F(BrowserTest, NamesGoBackToTheLibraryAsTheBytesItWrote) {
  // Not UTF-8: shown however the narrow encoding can, yet handed back unchanged.
  FetchPlotsAndVectors({"tr\xE9n1"}, 0, {"v(\xFF)"});
  // The byte E9 followed by "n" is not valid UTF-8, so a name rebuilt from the displayed text
  // could not match here.
  EXPECT_EQ(LastArgument("Corvex_AllVecs"), "tr\xE9n1");
  fx.set_vec_info(true, 3);
  Press(form().Button4);
  EXPECT_EQ(LastArgument("cxGet_Vec_Info"), "tr\xE9n1.v(\xFF)");
}

TEST_F(BrowserTest, GetVecShowsTheLengthOfTheQualifiedVector) {
  // The present flag decides between a number and "vector not found"; the length alone does not. A
  // present vector of length 0 shows "0", and a negative length is shown unchanged.
  const struct {
    int plot, vector;
    bool present;
    int length;
    const char* asked;
    const char* shown;
  } cases[] = {
      {1, 2, true, 1001, "tran1.v(2)", "1001"},
      {1, 0, true, 0, "tran1.time", "0"},
      {1, 1, true, -5, "tran1.v(1)", "-5"},
      {1, 2, false, 0, "tran1.v(2)", "vector not found"},
      // Another plot chosen after the vectors were fetched: the two selections still combine.
      {0, 2, false, 0, "const.v(2)", "vector not found"},
      {0, 1, true, 7, "const.v(1)", "7"},
  };
  FetchPlotsAndVectors({"const", "tran1"}, 1, {"time", "v(1)", "v(2)"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    form().ComboBox1->setCurrentIndex(c.plot);
    form().ComboBox2->setCurrentIndex(c.vector);
    // Set anew for each case, since both the flag and the length differ between them.
    fx.set_vec_info(c.present, c.length);
    Press(form().Button4);
    EXPECT_EQ(LastArgument("cxGet_Vec_Info"), c.asked);
    EXPECT_EQ(form().Label5->text(), QString::fromUtf8(c.shown));
  }
  EXPECT_EQ(AppendedStderr(), QStringList());
}

TEST_F(BrowserTest, WithoutASelectedItemNothingIsAskedForOrSelected) {
  // Before any Get plots neither box has an item: nothing is read and the library is not asked.
  Press(form().Button8);
  Press(form().Button4);
  SetList(true, {"tran1"});
  Press(form().Button9);
  Press(form().Button4);  // a plot, but no vector yet
  EXPECT_EQ(fx.count_calls("Corvex_AllVecs"), 0);
  EXPECT_EQ(fx.count_calls("cxGet_Vec_Info"), 0);
  EXPECT_EQ(form().Label5->text(), QStringLiteral("length"));
  // One line per press, in order: the vectors press and the first length press both stop at the
  // missing plot; the second length press passes that check and stops at the missing vector.
  EXPECT_EQ(AppendedStderr(), Lines({"DError: no plot selected", "DError: no plot selected",
                                     "DError: no vector selected"}));
}

TEST_F(BrowserTest, AnEmptyListEmptiesTheBoxAndSelectsNothing) {
  FetchPlotsAndVectors({"const", "tran1"}, 1, {"time"});
  FetchPlotsAndVectors({"tran1"}, 0, {});
  EXPECT_EQ(Items(form().ComboBox2), QStringList());
  EXPECT_EQ(form().ComboBox2->currentIndex(), -1);
  EXPECT_EQ(form().ComboBox2->currentText(), QString());
  SetList(true, {});
  Press(form().Button9);
  EXPECT_EQ(Items(form().ComboBox1), QStringList());
  EXPECT_EQ(form().ComboBox1->currentIndex(), -1);
  // With both boxes empty there is no item to ask about.
  Press(form().Button8);
  Press(form().Button4);
  // The two calls come from the two fetches above; the press with an empty plot box adds none.
  EXPECT_EQ(fx.count_calls("Corvex_AllVecs"), 2);
  EXPECT_EQ(fx.count_calls("cxGet_Vec_Info"), 0);
  EXPECT_EQ(AppendedStderr(),
            Lines({"DWarning: the list of vectors is empty", "DWarning: the list of plots is empty",
                   "DError: no plot selected", "DError: no plot selected"}));
}

TEST_F(BrowserTest, AListWithoutItsEndIsReadOnlyUpToTheBound) {
  // The memory after the last name cannot be read: reading on would crash the test.
  constexpr int kBound = 100000;
  fx.set_unended_list(true, kBound);
  Press(form().Button9);
  // Fatal on a mismatch, because the next check reads the item at kBound - 1. Names count from
  // item0, so the last of 100000 is item99999.
  ASSERT_EQ(form().ComboBox1->count(), kBound);
  EXPECT_EQ(form().ComboBox1->itemText(kBound - 1), QStringLiteral("item99999"));
  EXPECT_EQ(form().ComboBox1->currentText(), QStringLiteral("item0"));
  EXPECT_EQ(AppendedStderr(), Lines({"DWarning: the list of plots has no end within 100000 "
                                     "names; only these are shown"}));
}

}  // namespace
