// The settings file as the window uses it: read once at the first show, held in memory, written
// whole by Quit only; and the attach that finds no library at all.
#include <sys/stat.h>

#include <QDir>

#include "platform/shared_library.h"
#include "test_files.h"

#include "window_harness.h"

namespace {

using SettingsTest = WindowTest;

TEST_F(SettingsTest, FirstStartWithoutFileThenQuitLeavesAnEmptyFile) {
  ASSERT_FALSE(ReadSettingsFile().has_value());
  EXPECT_EQ(form().ProgramDir, ProgramDir());
  ASSERT_NE(form().SettingsFile, nullptr);
  EXPECT_EQ(form().SettingsFile->Path(), SettingsPath().toStdString());
  EXPECT_EQ(StoredLibraryPath(), "");
  Press(form().Button3);
  EXPECT_EQ(ReadSettingsFile(), QByteArray());
  EXPECT_FALSE(form().isVisible());
  EXPECT_EQ(form().SettingsFile, nullptr);
}

TEST_F(SettingsTest, QuitWritesWhatIsHeldAndKeepsUnknownSectionsAndKeys) {
  WriteSettingsFile(
      "[Window]\nLeft=419\n\n[corvex.dll]\nPath=/old/libcorvex.so\nExtra=\"kept\"\n\n[Input]\n"
      "File=/work/rc.cir\n");
  OpenWindow();
  form().SettingsFile->WriteString("corvex.dll", "Path", "/new/libcorvex.so");
  Press(form().Button3);
  EXPECT_EQ(ReadSettingsFile(),
            QByteArray("[Window]\nLeft=419\n\n[corvex.dll]\nPath=/new/libcorvex.so\n"
                       "Extra=\"kept\"\n\n[Input]\nFile=/work/rc.cir\n"));
}

using netlist_test::FileSizeLimit;

TEST_F(SettingsTest, AQuitThatCannotWriteTheFileWholeKeepsTheOldOne) {
  CX_SKIP_WITHOUT_POSIX_FILES();
  const QByteArray old = "[corvex.dll]\nPath=/old/libcorvex.so\n";
  WriteSettingsFile(old);
  ASSERT_EQ(::chmod(SettingsPath().toLocal8Bit().constData(), 0640), 0);
  OpenWindow();
  form().SettingsFile->WriteString("corvex.dll", "Path", "/a/much/longer/new/path/libcorvex.so");
  {
    FileSizeLimit fullDisk(16);
    Press(form().Button3);
  }
  EXPECT_EQ(ReadSettingsFile(), old);
  ASSERT_EQ(dialogs.errorBoxes.size(), 1);
  const QString box = dialogs.errorBoxes.front();
  EXPECT_TRUE(box.contains(SettingsPath())) << box.toStdString();
  EXPECT_TRUE(box.contains(QStringLiteral("File too large"))) << box.toStdString();
  EXPECT_TRUE(form().isVisible());  // the rest of Quit did not run
  EXPECT_EQ(QDir(ProgramDir()).entryList(QDir::Files), QStringList{"cx_start64.ini"});

  // With room again, Quit writes it whole, in place of the old one and with its permissions.
  Press(form().Button3);
  EXPECT_EQ(ReadSettingsFile(),
            QByteArray("[corvex.dll]\nPath=/a/much/longer/new/path/libcorvex.so\n"));
  EXPECT_FALSE(form().isVisible());
  EXPECT_EQ(QDir(ProgramDir()).entryList(QDir::Files), QStringList{"cx_start64.ini"});
  struct stat written {};
  ASSERT_EQ(::stat(SettingsPath().toLocal8Bit().constData(), &written), 0);
  EXPECT_EQ(written.st_mode & 07777, 0640u);
}

TEST_F(SettingsTest, TheFileIsReadOnceAtTheFirstShow) {
  WriteSettingsFile("[corvex.dll]\nPath=/first/libcorvex.so\n");
  OpenWindow();
  IniSettings* held = form().SettingsFile.get();
  WriteSettingsFile("[corvex.dll]\nPath=/second/libcorvex.so\n");
  form().hide();
  form().show();
  EXPECT_EQ(form().SettingsFile.get(), held);
  EXPECT_EQ(StoredLibraryPath(), "/first/libcorvex.so");
}

TEST_F(SettingsTest, TheTitleBarCloseDoesNotWriteTheSettings) {
  WriteSettingsFile("[corvex.dll]\nPath=/old/libcorvex.so\n");
  OpenWindow();
  form().SettingsFile->WriteString("corvex.dll", "Path", "/changed/libcorvex.so");
  form().close();
  EXPECT_FALSE(form().isVisible());
  EXPECT_EQ(ReadSettingsFile(), QByteArray("[corvex.dll]\nPath=/old/libcorvex.so\n"));
}

TEST_F(SettingsTest, AClosedWindowNoLongerTakesPostedTexts) {
  EXPECT_TRUE(form().PostText(binding::UM_PRINT, "before"));
  form().close();
  EXPECT_FALSE(form().PostText(binding::UM_PRINT, "after"));
}

// With no library under the path and none under the bare name: the box, then the window closes
// and the settings are not written.
struct NotFoundCase {
  const char* name;
  const char* stored;                       // "Path" in the settings file, or null for no file
  std::optional<const char*> dialogAnswer;  // relative to the program directory; nothing: Cancel
  const char* initialDirectory;             // of the library dialog; null: the program directory
};

class NotFoundTest : public WindowTest, public ::testing::WithParamInterface<NotFoundCase> {};

TEST_P(NotFoundTest, ShowsTheAbortBoxAndClosesWithoutWritingTheSettings) {
  ASSERT_EQ(platform::LoadSharedLibrary(binding::kBareLibraryName), nullptr)
      << "the bare name must not be loadable in this test";
  const NotFoundCase& c = GetParam();
  QFile text(ProgramDir() + "notes.txt");
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("not a library\n");
  text.close();
  ASSERT_TRUE(QDir(ProgramDir()).mkdir("subdir"));
  QByteArray settings;
  if (c.stored != nullptr) {
    settings = QByteArray("[corvex.dll]\nPath=") + c.stored + "\n";
    WriteSettingsFile(settings);
  }
  OpenWindow();

  if (c.dialogAnswer) {
    dialogs.AnswerNextFile(ProgramDir() + QString::fromUtf8(*c.dialogAnswer));
  } else {
    dialogs.AnswerNextFile(std::nullopt);
  }
  Press(form().Button1);

  ASSERT_EQ(dialogs.fileDialogs.size(), 1u);
  const FileDialogSpec& shown = dialogs.fileDialogs.front();
  EXPECT_EQ(shown.title, QStringLiteral("Search for corvex library"));
  EXPECT_EQ(shown.fileName, QStringLiteral("corvex"));
  EXPECT_EQ(shown.initialDirectory,
            c.initialDirectory != nullptr ? QString::fromUtf8(c.initialDirectory) : ProgramDir());
  EXPECT_EQ(dialogs.abortBoxes, QStringList{QStringLiteral("corvex.dll not found")});
  EXPECT_FALSE(form().isVisible());
  EXPECT_EQ(ReadSettingsFile(), c.stored != nullptr ? std::optional<QByteArray>(settings)
                                                    : std::optional<QByteArray>());
  EXPECT_FALSE(binding::LibraryAttached.load());
  EXPECT_EQ(binding::Simulator().Handle(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Attach, NotFoundTest,
    ::testing::Values(NotFoundCase{"CancelWithNothingStored", nullptr, std::nullopt, nullptr},
                      NotFoundCase{"CancelWithAStalePath", "/gone/away/libcorvex.so", std::nullopt,
                                   "/gone/away/"},
                      NotFoundCase{"QuotedPathKeepsItsQuotes", "\"/gone/libcorvex.so\"",
                                   std::nullopt, "\"/gone/"},
                      NotFoundCase{"StoredNameWithoutDirectory", "libcorvex.so", std::nullopt,
                                   nullptr},
                      NotFoundCase{"ChosenTextFile", nullptr, "notes.txt", nullptr},
                      NotFoundCase{"ChosenDirectory", nullptr, "subdir", nullptr},
                      NotFoundCase{"ChosenMissingFile", nullptr, "corvex.so", nullptr}),
    [](const ::testing::TestParamInfo<NotFoundCase>& instance) { return instance.param.name; });

}  // namespace
