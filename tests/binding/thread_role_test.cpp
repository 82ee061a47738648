// The functions meant for the window's thread end the program when another thread calls them.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "binding/attachment.h"
#include "binding/window_port.h"
#include "recording_window.h"

namespace {

void OnAnotherThread(const std::function<void()>& call) { std::thread(call).join(); }

TEST(ThreadRoleDeathTest, WindowThreadFunctionsAbortOnAnotherThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* function;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"AttachLibrary", [] { binding::AttachLibrary("no such library"); }},
      {"DetachOnUserRequest", [] { binding::DetachOnUserRequest(); }},
      {"RequireAttached", [] { binding::RequireAttached(); }},
      {"ReleaseWhenSafe", [] { binding::Simulator().ReleaseWhenSafe(); }},
      {"ReadyToAttach", [] { binding::ReadyToAttach(); }},
  };
  RecordingWindow window;
  binding::SetMainWindow(&window);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    EXPECT_DEATH(OnAnotherThread(c.call),
                 std::string(c.function) + " may run only on the window's thread");
  }
  // On the window's thread the same call goes through.
  EXPECT_FALSE(binding::RequireAttached());
  ASSERT_EQ(window.direct.size(), 1u);
  EXPECT_EQ(window.direct[0].text, "DError: corvex not attached");
  binding::SetMainWindow(nullptr);
  // With no window, no thread has the role.
  OnAnotherThread([] { EXPECT_FALSE(binding::RequireAttached()); });
}

}  // namespace
