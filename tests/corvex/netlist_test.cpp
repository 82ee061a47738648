// Number and token reading of the netlist reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "netlist.h"

namespace corvex {
namespace {

// `value` is compared only where `ok` is true; the 0 in refused cases is a filler.
struct NumberCase {
  const char* text;
  bool ok;
  double value;
};

class Numbers : public testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, ReadWithScaleSuffixes) {
  // A value no case expects, so a ParseNumber that returns true without storing a result is
  // caught.
  double v = -12345.0;
  EXPECT_EQ(ParseNumber(GetParam().text, v), GetParam().ok) << GetParam().text;
  if (GetParam().ok) {
    EXPECT_DOUBLE_EQ(v, GetParam().value) << GetParam().text;
  }
}

// Suffixes ignore case, so "1M" is milli and only "MEG" is 1e6. A lone F is femto, but after a
// scale letter it is a unit and ignored, as in "10uF". Among the refused are texts strtod would
// accept, such as "inf" and "0x10", and digits after a suffix, as in "1k5".
INSTANTIATE_TEST_SUITE_P(
    Table, Numbers,
    testing::Values(
        NumberCase{"1", true, 1}, NumberCase{"-1.5e2", true, -150}, NumberCase{"+3", true, 3},
        NumberCase{".5", true, 0.5}, NumberCase{"10u", true, 10e-6},
        NumberCase{"10uF", true, 10e-6}, NumberCase{"1kOhm", true, 1e3},
        NumberCase{"2.2MEG", true, 2.2e6}, NumberCase{"2.2meg", true, 2.2e6},
        NumberCase{"1M", true, 1e-3}, NumberCase{"1F", true, 1e-15}, NumberCase{"3p", true, 3e-12},
        NumberCase{"4n", true, 4e-9}, NumberCase{"5g", true, 5e9}, NumberCase{"6T", true, 6e12},
        NumberCase{"5V", true, 5}, NumberCase{"1e-3k", true, 1}, NumberCase{"", false, 0},
        NumberCase{"abc", false, 0}, NumberCase{"k1", false, 0}, NumberCase{"1k5", false, 0},
        NumberCase{"1.2.3", false, 0}, NumberCase{"inf", false, 0}, NumberCase{"nan", false, 0},
        NumberCase{"0x10", false, 0}, NumberCase{"1e999", false, 0}, NumberCase{"-", false, 0}));

// A scaled number is the double nearest to the decimal it stands for, as the same number written
// with its exponent reads: "2.25m" times 1e-3 would be 0.0022500000000000003.
TEST(Numbers, ScaledNumbersAreTheNearestDouble) {
  const std::pair<const char*, const char*> cases[] = {
      {"2.25m", "2.25e-3"}, {"0.1u", "0.1e-6"}, {"4.7n", "4.7e-9"},  {"3.3p", "3.3e-12"},
      {"0.3f", "0.3e-15"},  {"1.1k", "1.1e3"},  {"2.2meg", "2.2e6"}, {"-0.7G", "-0.7e9"},
      {"1.3t", "1.3e12"},   {".5m", ".5e-3"},   {"5.m", "5e-3"},     {"1e-3k", "1"}};
  for (const auto& [text, plain] : cases) {
    double v = 0.0;
    ASSERT_TRUE(ParseNumber(text, v)) << text;
    // Exact comparison on purpose: EXPECT_DOUBLE_EQ lets four units in the last place pass and
    // would hide the very rounding error tested for.
    EXPECT_EQ(v, std::strtod(plain, nullptr)) << text;
  }
}

TEST(Tokens, SeparatorsParenthesesEqualsAndQuotes) {
  std::vector<std::string> texts;
  // Blanks and commas separate and vanish, while parentheses and "=" become tokens themselves.
  // Quotes keep the blank inside "My File.txt" and are dropped; an empty pair still yields a
  // token.
  for (const Token& t : Tokenize("V1 1 0 PULSE(0,1 2n)  ic=3 FILE=\"My File.txt\" \"\""))
    texts.push_back(t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"V1", "1", "0", "PULSE", "(", "0", "1", "2n", ")",
                                             "ic", "=", "3", "FILE", "=", "My File.txt", ""}));
  EXPECT_EQ(Tokenize("R1\tA B")[1].lower, "a");
}

TEST(Deck, NodesInOrderOfFirstUseAndGroundNames) {
  // OUT and out must be one node, and neither "0" nor "gnd" may appear among the names, which
  // leaves in and out.
  DeckResult r = ParseDeck({{1, "t"}, {2, "V1 in 0 1"}, {3, "R1 in OUT 1"}, {4, "R2 out gnd 1"}},
                           DeckContext{});
  ASSERT_TRUE(r.errors.empty());
  EXPECT_EQ(r.circuit->nodeNames, (std::vector<std::string>{"in", "out"}));
  EXPECT_EQ(r.circuit->Unknowns(), 3);  // two nodes and the source's current
}

TEST(Deck, ControlSectionKeepsItsLinesAndEndStopsReading) {
  DeckResult r = ParseDeck({{1, "t"},
                            {2, "R1 1 0 1"},
                            {3, ".control"},
                            {4, "* not a command"},
                            {5, "  run"},
                            {6, ".endc"},
                            {7, "V1 1 0 1"},
                            {8, ".end"},
                            {9, "garbage that is never read"}},
                           DeckContext{});
  // The message is evaluated only on failure, so `errors[0]` is not touched when the list is
  // empty.
  ASSERT_TRUE(r.errors.empty()) << r.errors[0];
  ASSERT_EQ(r.circuit->control.size(), 1u);
  EXPECT_EQ(r.circuit->control[0].text, "run");
  // The number given with the deck line, not the position within the control section.
  EXPECT_EQ(r.circuit->control[0].number, 5);
  // V1 stands after .endc, so this shows that circuit reading resumes there.
  EXPECT_EQ(r.circuit->sources.size(), 1u);
}

TEST(Deck, ErrorsNameTheFileAndEveryBadLine) {
  DeckContext context;
  context.origin = "x.cir";
  DeckResult r = ParseDeck({{1, "t"}, {2, "R1 1 0"}, {3, "V1 1 0 1"}, {4, "Z9 1 0"}}, context);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].rfind("x.cir line 2: ", 0), 0u) << r.errors[0];
  EXPECT_EQ(r.errors[1].rfind("x.cir line 4: ", 0), 0u) << r.errors[1];
  // One bad line is enough for no circuit, which is why the other tests assert that `errors` is
  // empty before using it.
  EXPECT_EQ(r.circuit, nullptr);
}

TEST(Deck, UnknownDotLinesAndModelParametersAreWarnings) {
  // D1 names the model a line before .model defines it, so the order of the two must not matter.
  DeckResult r = ParseDeck({{1, "t"},
                            {2, "V1 1 0 1"},
                            {3, "D1 1 0 dm"},
                            {4, ".model dm D(IS=1e-15 CJO=1p)"},
                            {5, ".options reltol=1e-4"}},
                           DeckContext{});
  ASSERT_TRUE(r.errors.empty()) << r.errors[0];
  // One for CJO and one for .options; IS on the same model line still takes effect, as checked
  // below.
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_DOUBLE_EQ(r.circuit->diodes[0].model.is, 1e-15);
}

TEST(Tran, PointLimitIsCheckedBeforeARun) {
  TranSpec tran;
  ASSERT_EQ(ParseTranArgs(Tokenize("10u 3 0 1u uic"), 0, tran), "");
  EXPECT_TRUE(tran.uic);
  // The fourth argument, 1u, caps the 10u step. Up to 3 s that makes about 3e6 points, within the
  // limit.
  EXPECT_DOUBLE_EQ(tran.Step(), 1e-6);
  EXPECT_EQ(CheckTran(tran, 6, {}), "");
  ASSERT_EQ(ParseTranArgs(Tokenize("1n 1"), 0, tran), "");
  // 1 s in steps of 1n is about 1e9 points, ten times the limit.
  EXPECT_NE(CheckTran(tran, 2, {}).find("at most 1e+08"), std::string::npos);
  ASSERT_EQ(ParseTranArgs(Tokenize("1u 10"), 0, tran), "");
  EXPECT_EQ(CheckTran(tran, 2, {}), "");
  // The 1e7 points passed with 2 as the second argument; with 100 they come to 1e9 values, so a
  // separate limit on the product refuses them.
  EXPECT_NE(CheckTran(tran, 100, {}).find("values"), std::string::npos);
  // A start of 2m after the stop at 1m parses without complaint; CheckTran is what refuses it.
  ASSERT_EQ(ParseTranArgs(Tokenize("1u 1m 2m"), 0, tran), "");
  EXPECT_NE(CheckTran(tran, 2, {}), "");
}

// A size just past its limit reads as a different number from the limit.
TEST(Tran, ASizeJustPastItsLimitIsShownInFull) {
  const struct {
    const char* args;
    int vectors;
    const char* message;
  } cases[] = {
      {"1 100000000", 2, "the run would make 100000001 points; a run makes at most 100000000"},
      {"1 83333333", 3,
       "the run would store 250000002 values (3 vectors); a run stores at most 250000000"},
      {"1n 1", 2, "the run would make 1e+09 points; a run makes at most 1e+08"},  // rounded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    TranSpec tran;
    ASSERT_EQ(ParseTranArgs(Tokenize(c.args), 0, tran), "");
    EXPECT_EQ(CheckTran(tran, c.vectors, {}), c.message);
  }
  // A source's corners push the steps just past the limit.
  DeckResult r =
      ParseDeck({{1, "t"}, {2, "V1 1 0 PULSE(0 1 5)"}, {3, "R1 1 0 1"}, {4, ".tran 1 99999999"}},
                DeckContext{});
  ASSERT_EQ(r.errors.size(), 1u);
  const std::string& error = r.errors[0];
  const std::string limit = "; a run takes at most 100000000";
  ASSERT_NE(error.find(limit), std::string::npos) << error;
  const size_t from = error.find("would take ") + 11;
  EXPECT_EQ(error.substr(from, error.find(' ', from) - from), "100000005") << error;
}

}  // namespace
}  // namespace corvex
