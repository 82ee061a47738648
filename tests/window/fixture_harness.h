// The window harness with the test fixture library standing in for the simulator.
//
//   TEST_F(FixtureWindowTest, Something) {
//     AttachFixture();                   // Attach/Init through the dialog; fx is bound to it
//     fx.set_result("Corvex_Command", 1);
//     ...
//   }
//
// To script the initialisation calls themselves, Hold() the build first: the test then has a
// reference of its own on it, scripts it, presses Attach/Init, and gives the reference back with
// ReleaseHold() so that the bench's release really unloads it.
//
// The bare name libcorvex.so is the full fixture build in these tests (its directory is on
// LD_LIBRARY_PATH); see tests/window/CMakeLists.txt.
#pragma once

#include <string>
#include <vector>

#include "fixture_client.h"
#include "fixture_paths.h"
#include "platform/shared_library.h"
#include "window_harness.h"

class FixtureWindowTest : public WindowTest {
 protected:
  // The state of the attachment, and what the flags show when they fit none of the four states.
  static std::string AttachmentState() {
    const bool loaded = binding::Simulator().Handle() != nullptr;
    const bool attached = binding::LibraryAttached.load();
    const bool requested = binding::UnloadRequested.load();
    if ((!loaded && (attached || requested)) || (loaded && !attached && requested)) {
      return std::string("inconsistent: loaded=") + (loaded ? "1" : "0") +
             " attached=" + (attached ? "1" : "0") + " requested=" + (requested ? "1" : "0");
    }
    switch (binding::CurrentAttachment()) {
      case binding::AttachmentState::Detached:
        return "Detached";
      case binding::AttachmentState::LoadedNotAttached:
        return "Loaded, not attached";
      case binding::AttachmentState::Attached:
        return "Attached";
      case binding::AttachmentState::AttachedUnloadPending:
        return "Attached, unload pending";
    }
    return "unknown";
  }

  // Whether the bare name loads the fixture, as it does when the test runs under CTest.
  static bool BareNameIsTheFixture() {
    platform::LibraryHandle bare = platform::LoadSharedLibrary(binding::kBareLibraryName);
    const bool fixture = platform::BindSymbol(bare, "fx_variant") != nullptr;
    platform::ReleaseSharedLibrary(bare);
    return fixture;
  }

  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(BareNameIsTheFixture())
        << "libcorvex.so must be the fixture library here: run the test through CTest, which "
           "puts its directory on LD_LIBRARY_PATH";
  }

  void TearDown() override {
    ReleaseHold();
    WindowTest::TearDown();
  }

  // Loads the build at path with a reference of the test's own, binds fx to it and resets it.
  void Hold(const char* path = CX_FIXTURE_PATH) {
    ReleaseHold();
    hold_ = platform::LoadSharedLibrary(path);
    ASSERT_NE(hold_, nullptr) << platform::LastLoadError();
    ASSERT_TRUE(fx.Bind(hold_)) << fx.missing;
    fx.reset();
    fx.mark_main_thread();
  }
  // Gives the test's own reference back.
  void ReleaseHold() {
    if (hold_ != nullptr) platform::ReleaseSharedLibrary(hold_);
    hold_ = nullptr;
  }

  // Presses Attach/Init with the library dialog answered: a file name, or nothing for Cancel.
  void PressAttach(const std::optional<QString>& dialogAnswer) {
    dialogs.AnswerNextFile(dialogAnswer);
    Press(form().Button1);
  }

  // Attaches the build at path through the library dialog and binds fx to it.
  void AttachFixture(const char* path = CX_FIXTURE_PATH) {
    if (hold_ == nullptr) Hold(path);
    PressAttach(QString::fromUtf8(path));
    ReleaseHold();
    ASSERT_EQ(AttachmentState(), "Attached");
    ASSERT_TRUE(fx.BindLoaded(path)) << fx.missing;
  }

  // The recorded calls by export name, leaving out Corvex_running, which the bench asks before
  // it releases a library.
  std::vector<std::string> CallsBesidesRunning() const {
    std::vector<std::string> names = fx.CallNames();
    std::erase(names, std::string("Corvex_running"));
    return names;
  }

  cxfixture::Client fx;

 private:
  platform::LibraryHandle hold_ = nullptr;
};
