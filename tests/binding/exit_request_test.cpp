// Exit requests from the library, from inside a call on the window's thread and from a thread of
// the library's own, with the results that follow them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "binding/attachment.h"
#include "binding/window_port.h"
#include "fixture_client.h"
#include "fixture_paths.h"
#include "recording_window.h"

namespace {

class ExitRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binding::ResetAttachmentForTest();
    binding::SetMainWindow(&window);
    ASSERT_EQ(binding::AttachLibrary(CX_FIXTURE_PATH), binding::AttachOutcome::Attached);
    ASSERT_TRUE(fx.BindLoaded(CX_FIXTURE_PATH)) << fx.missing;
    fx.reset();
    fx.mark_main_thread();
  }
  void TearDown() override {
    if (cxfixture::IsLoaded(CX_FIXTURE_PATH)) fx.reset();
    binding::ResetAttachmentForTest();
    binding::SetMainWindow(nullptr);
  }

  // For the next case of a table: attached again after the case before detached, with a fresh
  // script and record.
  void AttachAgainIfDetached() {
    if (!binding::LibraryAttached.load()) {
      ASSERT_EQ(binding::AttachLibrary(CX_FIXTURE_PATH), binding::AttachOutcome::Attached);
      ASSERT_TRUE(fx.BindLoaded(CX_FIXTURE_PATH));
    }
    fx.reset();
    window.direct.clear();
  }

  // A command as the window's thread sends it: a result of 1 carries out a pending request.
  int SendCommand(const char* text) {
    if (!binding::Simulator().Bound(binding::EntryPoint::Corvex_Command)) return -1;
    const int result = binding::Command(text);
    binding::DetachOnFailure(result);
    return result;
  }

  // The window's thread retries a release that waits; here the test does, for up to two
  // seconds.
  static bool ReleasedSoon() {
    for (int i = 0; i < 200; ++i) {
      if (binding::Simulator().ReleaseWhenSafe()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  RecordingWindow window;
  cxfixture::Client fx;
};

struct DetachLine {
  unsigned pane;
  const char* text;
};
DetachLine ExpectedLine(bool asNote) {
  return asNote ? DetachLine{binding::UM_PRINT, "DNote: corvex.dll detached"}
                : DetachLine{binding::UM_ERRPRINT, "DError: corvex.dll detached"};
}

TEST_F(ExitRequestTest, RequestInsideACallIsCarriedOutAsAsked) {
  const struct {
    bool unloadNow;
    bool asNote;
    int result;
  } cases[] = {
      {false, false, 1}, {false, true, 1}, {true, false, 0}, {true, true, 0}, {true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "unloadNow " << c.unloadNow << " asNote " << c.asNote);
    ASSERT_NO_FATAL_FAILURE(AttachAgainIfDetached());
    fx.add_exit("Corvex_Command", 0, c.unloadNow, c.asNote);
    fx.add_return("Corvex_Command", c.result);
    // An immediate release would pull the library's code from under its own call; it must wait
    // until the call has returned.
    SendCommand("quit");
    EXPECT_FALSE(binding::LibraryAttached.load());
    EXPECT_FALSE(binding::UnloadRequested.load());
    EXPECT_EQ(binding::Simulator().Handle(), nullptr);
    EXPECT_FALSE(binding::Simulator().Bound(binding::EntryPoint::Corvex_Command));
    EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
    ASSERT_EQ(window.direct.size(), 1u);
    EXPECT_EQ(window.direct[0].messageNumber, ExpectedLine(c.asNote).pane);
    EXPECT_EQ(window.direct[0].text, ExpectedLine(c.asNote).text);
  }
}

TEST_F(ExitRequestTest, PendingRequestFromTheLibrarysThreadWaitsForTheNextResultOfOne) {
  for (bool asNote : {false, true}) {
    SCOPED_TRACE(asNote);
    ASSERT_NO_FATAL_FAILURE(AttachAgainIfDetached());
    fx.add_exit("thread", 0, false, asNote);
    ASSERT_TRUE(fx.run_thread("thread"));
    fx.join_threads();
    EXPECT_TRUE(binding::UnloadRequested.load());
    EXPECT_EQ(binding::DetachAsNote.load(), asNote);
    EXPECT_TRUE(binding::LibraryAttached.load());

    EXPECT_EQ(SendCommand("echo"), 0);  // not a failure: the request stays pending
    EXPECT_TRUE(binding::LibraryAttached.load());

    fx.set_result("Corvex_Command", 1);
    EXPECT_EQ(SendCommand("echo"), 1);
    EXPECT_FALSE(binding::LibraryAttached.load());
    EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
    ASSERT_EQ(window.direct.size(), 1u);
    EXPECT_EQ(window.direct[0].messageNumber, ExpectedLine(asNote).pane);
    EXPECT_EQ(window.direct[0].text, ExpectedLine(asNote).text);
  }
}

TEST_F(ExitRequestTest, ResultOfOneWithoutARequestChangesNothing) {
  fx.set_result("Corvex_Command", 1);
  EXPECT_EQ(SendCommand("bad"), 1);
  EXPECT_TRUE(binding::LibraryAttached.load());
  EXPECT_TRUE(binding::Simulator().Bound(binding::EntryPoint::Corvex_Command));
  EXPECT_TRUE(window.direct.empty());
}

TEST_F(ExitRequestTest, ImmediateRequestFromTheLibrarysThreadIsReleasedOnTheWindowsThread) {
  for (bool asNote : {false, true}) {
    SCOPED_TRACE(asNote);
    ASSERT_NO_FATAL_FAILURE(AttachAgainIfDetached());
    const int checksBefore = window.releaseChecks;
    fx.add_exit("thread", 0, true, asNote);
    ASSERT_TRUE(fx.run_thread("thread"));
    fx.join_threads();
    // The detach took effect on the library's thread; its line travels as a posted text, and the
    // release is left to the window's thread.
    EXPECT_FALSE(binding::LibraryAttached.load());
    EXPECT_FALSE(binding::Simulator().Bound(binding::EntryPoint::Corvex_Command));
    EXPECT_GT(window.releaseChecks, checksBefore);
    EXPECT_TRUE(binding::Simulator().ReleasePending());
    EXPECT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
    const auto posted = window.Snapshot();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back().messageNumber, ExpectedLine(asNote).pane);
    EXPECT_EQ(posted.back().text, ExpectedLine(asNote).text);

    // The library's thread may still be on its way out of the library's code: the release
    // waits a little after the library looks idle.
    EXPECT_FALSE(binding::Simulator().ReleaseWhenSafe());
    EXPECT_TRUE(ReleasedSoon());
    EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  }
}

TEST_F(ExitRequestTest, ReleaseWaitsWhileTheLibrarysRunIsOn) {
  fx.set_running(true);
  fx.add_exit("thread", 0, true, true);
  ASSERT_TRUE(fx.run_thread("thread"));
  fx.join_threads();
  EXPECT_FALSE(binding::Simulator().ReleaseWhenSafe());
  EXPECT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  fx.set_running(false);
  EXPECT_TRUE(ReleasedSoon());
  EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
}

TEST_F(ExitRequestTest, ReleaseWaitsForACallInProgressOnAnotherThread) {
  // A worker is inside the library, held at the fixture's gate, when the detach happens.
  fx.add_block("Corvex_Circ");
  std::thread worker([] {
    char* lines[] = {nullptr};
    binding::Circ(lines);
  });
  fx.wait_blocked(1);
  binding::UnloadRequested.store(true);
  binding::DetachLibrary(true);
  EXPECT_FALSE(binding::LibraryAttached.load());
  EXPECT_FALSE(binding::Simulator().ReleaseWhenSafe());
  EXPECT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  fx.open_gate();
  worker.join();
  // The worker's last call asked the window to try again.
  EXPECT_GT(window.releaseChecks, 0);
  EXPECT_TRUE(binding::Simulator().ReleaseWhenSafe());
  EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
}

}  // namespace
