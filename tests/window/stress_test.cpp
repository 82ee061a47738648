// Everything at once against the fixture library: eight of its threads flood the output while a
// worker of Source thread is held inside its call, a thread of its own flips the background
// state, the background run is on, and the user detaches in the middle of it. Nothing may crash,
// every line must arrive once and in its thread's order, and the release must wait for both the
// worker and the run.
#include <QElapsedTimer>
#include <cstdio>

#include "bench_harness.h"

namespace {

using StressTest = BenchTest;

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 20000;
constexpr int kFlips = 500;
// Generous bounds: a sanitizer build on a loaded machine takes many times as long as it needs.
constexpr int kLimitMs = 240000;

std::vector<std::string> Texts(const QStringList& lines) {
  std::vector<std::string> texts;
  for (const QString& line : lines) texts.push_back(line.toStdString());
  return texts;
}

TEST_F(StressTest, FloodsFlipsAndADetachLoseNoLineAndTheReleaseWaits) {
  AttachAndReset();
  QElapsedTimer clock;
  clock.start();

  // A worker inside the library, held there until the test lets it go.
  fx.next_script("Corvex_Command");
  fx.add_block("Corvex_Command");
  Press(form().Button17);  // Source thread
  fx.wait_arrivals(1);

  // The background run is on, its state flipping on a thread of the library's own, and eight
  // more of its threads print as fast as they can.
  fx.set_running(true);
  for (int i = 0; i < kFlips; ++i) {
    fx.add_background("thread", false);
    fx.add_background("thread", true);
  }
  ASSERT_TRUE(fx.run_thread("thread"));
  form().Memo1->SetLineLimit(kThreads * kLinesPerThread + 2);  // the pane holds every line
  fx.flood(kThreads, kLinesPerThread, 40);

  // The user detaches once the flood is under way.
  ASSERT_TRUE(RunUntil([&] { return form().Memo1->LineCount() > kLinesPerThread; }, kLimitMs));
  Press(form().Button5);
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_EQ(ArgsOf("Corvex_Command").back(), "bg_halt");

  // However long the window runs meanwhile, the library stays while the worker is inside...
  RunUntil([] { return !cxfixture::IsLoaded(CX_FIXTURE_PATH); }, 300);
  ASSERT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  fx.open_gate();
  ASSERT_TRUE(RunUntil([&] { return !binding::Simulator().CallInside(); }, kLimitMs));
  // ... and while the background run is still on.
  RunUntil([] { return !cxfixture::IsLoaded(CX_FIXTURE_PATH); }, 300);
  ASSERT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  fx.set_running(false);
  ASSERT_TRUE(RunUntil([] { return !cxfixture::IsLoaded(CX_FIXTURE_PATH); }, kLimitMs));

  // The release joined the library's threads: every line they printed is in the queue or shown.
  const QStringList shown = AppendedStdout();
  EXPECT_EQ(cxfixture::CheckFlood(Texts(shown), kThreads, kLinesPerThread), "");
  EXPECT_EQ(shown.size(), kThreads * kLinesPerThread + 1);  // and the detach note, nothing twice
  EXPECT_TRUE(shown.contains(QStringLiteral("DNote: corvex.dll detached")));
  EXPECT_EQ(TForm1::PanelColour(form().Panel2), kGreen);  // the last flip: not running
  std::printf("stress: %d threads x %d lines and %d background flips in %lld ms\n", kThreads,
              kLinesPerThread, 2 * kFlips, static_cast<long long>(clock.elapsed()));
}

}  // namespace
