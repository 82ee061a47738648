#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "test_files.h"
#include "window/settings_file.h"

namespace {

class IniSettingsTest : public ::testing::Test {
 protected:
  std::string PathOf(const char* name) const {
    return QDir(dir_.path()).filePath(QString::fromUtf8(name)).toStdString();
  }
  std::string WriteFile(const std::string& text) {
    std::string path = PathOf("cx_start64.ini");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  QTemporaryDir dir_;
};

// A missing file is no error: it loads as settings without sections, and a read falls back to its
// third argument, or to an empty string when none is given.
TEST_F(IniSettingsTest, MissingFileGivesEmptySettingsAndReadsGiveTheDefault) {
  IniSettings settings(PathOf("absent.ini"));
  EXPECT_EQ(settings.ReadString("corvex.dll", "Path"), "");
  EXPECT_EQ(settings.ReadString("corvex.dll", "Path", "fallback"), "fallback");
  EXPECT_EQ(settings.Serialize(), "");
}

// The write finds the existing "pATH" and replaces only its value; a second entry spelled "Path"
// would show up in the serialized text.
TEST_F(IniSettingsTest, NamesAreFoundWithoutLetterCaseAndWritesUpdateTheEntryInItsSpelling) {
  IniSettings settings(WriteFile("[CORVEX.DLL]\npATH=/old/libcorvex.so\n"));
  EXPECT_EQ(settings.ReadString("corvex.dll", "Path"), "/old/libcorvex.so");
  settings.WriteString("corvex.dll", "Path", "/new/libcorvex.so");
  EXPECT_EQ(settings.ReadString("Corvex.Dll", "PATH"), "/new/libcorvex.so");
  EXPECT_EQ(settings.Serialize(), "[CORVEX.DLL]\npATH=/new/libcorvex.so\n");
}

// The first equals sign ends the key, so "Eq=a=b" has the key "Eq" and the value "a=b". Blanks
// around a value belong to it.
TEST_F(IniSettingsTest, ValuesAreKeptExactlyQuotesAndBlanksIncluded) {
  IniSettings settings(
      WriteFile("[Input]\nFile=\"/home/me/my rc.cir\"\nQuoted='x'\nSpaced= padded \nEq=a=b\n"));
  EXPECT_EQ(settings.ReadString("Input", "File"), "\"/home/me/my rc.cir\"");
  EXPECT_EQ(settings.ReadString("Input", "Quoted"), "'x'");
  EXPECT_EQ(settings.ReadString("Input", "Spaced"), " padded ");
  EXPECT_EQ(settings.ReadString("Input", "Eq"), "a=b");
}

// A changed value stays at its place, while a new section goes to the end, set off by one empty
// line.
TEST_F(IniSettingsTest, UnknownSectionsAndKeysSurviveInTheirOrder) {
  IniSettings settings(
      WriteFile("[Window]\nLeft=419\n\n[corvex.dll]\nPath=/a.so\nExtra=1\n\n[Other]\nK=v\n"));
  settings.WriteString("corvex.dll", "Path", "/b.so");
  settings.WriteString("Input", "File", "/c.cir");
  EXPECT_EQ(settings.Serialize(),
            "[Window]\nLeft=419\n\n[corvex.dll]\nPath=/b.so\nExtra=1\n\n[Other]\nK=v\n\n"
            "[Input]\nFile=/c.cir\n");
}

// An empty value is still written, as "Path=". The third write names "input" and lands in the
// "[Input]" made by the second, whose spelling stays.
TEST_F(IniSettingsTest, WritingIntoNothingCreatesSectionAndKeyInTheWrittenSpelling) {
  IniSettings settings(PathOf("absent.ini"));
  settings.WriteString("corvex.dll", "Path", "");
  settings.WriteString("Input", "File", "/x.cir");
  settings.WriteString("input", "Other", "y");
  EXPECT_EQ(settings.Serialize(), "[corvex.dll]\nPath=\n\n[Input]\nFile=/x.cir\nOther=y\n");
}

// The blanks around a key are dropped, so "  Key  =v" is found and written as "Key=v". Comments
// and lines without an equals sign are gone from the serialized text.
TEST_F(IniSettingsTest, CarriageReturnsOfTheFileAndLinesWithoutEntryAreNotKept) {
  IniSettings settings(
      WriteFile("stray=before any section\r\n[corvex.dll]\r\n; a comment\r\nPath=/a.so\r\n"
                "no equals sign\r\n  Key  =v\r\n"));
  EXPECT_EQ(settings.ReadString("corvex.dll", "Path"), "/a.so");
  EXPECT_EQ(settings.ReadString("corvex.dll", "Key"), "v");
  EXPECT_EQ(settings.Serialize(), "[corvex.dll]\nPath=/a.so\nKey=v\n");
}

// Found by fuzzing: "Path=x\r\r\n" read as the value "x\r", which was written back and read
// the next time as "x". A lone carriage return ends a line like a line feed, so that no value
// read holds a line break, as no value written may.
TEST_F(IniSettingsTest, ALoneCarriageReturnEndsALineAndWhatIsReadWritesBackUnchanged) {
  const std::string path = WriteFile("[corvex.dll]\nPath=x\r\r\nKey=1\rOther=2\n");
  IniSettings settings(path);
  EXPECT_EQ(settings.ReadString("corvex.dll", "Path"), "x");
  EXPECT_EQ(settings.ReadString("corvex.dll", "Key"), "1");
  EXPECT_EQ(settings.ReadString("corvex.dll", "Other"), "2");
  // Taken before the file is rewritten, so that the comparison sets the first reading against a
  // second one from the new file.
  const std::string read = settings.Serialize();
  settings.UpdateFile();
  EXPECT_EQ(IniSettings(path).Serialize(), read);
}

// A value, key or section holding a line break is refused: the file keeps its lines.
struct LineBreakCase {
  const char* section;
  const char* key;
  const char* value;
};

// Takes WithParamInterface rather than TestWithParam, because the fixture already derives from
// testing::Test and a second such base would be ambiguous.
class LineBreakTest : public IniSettingsTest,
                      public ::testing::WithParamInterface<LineBreakCase> {};

// The refusal is silent: WriteString returns normally, and an exception would fail the test.
TEST_P(LineBreakTest, NeverAddsALineKeyOrSection) {
  IniSettings settings(WriteFile("[corvex.dll]\nPath=/kept.so\n"));
  const std::string before = settings.Serialize();
  settings.WriteString(GetParam().section, GetParam().key, GetParam().value);
  EXPECT_EQ(settings.Serialize(), before);
  EXPECT_EQ(settings.ReadString("corvex.dll", "Path"), "/kept.so");
  EXPECT_EQ(settings.ReadString("Injected", "Key"), "");
}

// Covers line feed, carriage return and both, inside a value, at its end, in a key and in a
// section. Written as given, the first row would become the lines "Path=/x.so", "[Injected]" and
// "Key=1", which the next load would take for a new section.
INSTANTIATE_TEST_SUITE_P(
    IniSettings, LineBreakTest,
    ::testing::Values(LineBreakCase{"corvex.dll", "Path", "/x.so\n[Injected]\nKey=1"},
                      LineBreakCase{"corvex.dll", "Path", "/x.so\r[Injected]\rKey=1"},
                      LineBreakCase{"corvex.dll", "Path", "\r\n"},
                      LineBreakCase{"corvex.dll", "Path", "/x.so\n"},
                      LineBreakCase{"corvex.dll", "New\nKey", "1"},
                      LineBreakCase{"Injected]\n[corvex.dll", "Path", "1"}));

// The new text is much shorter than the old one, so a write that did not cut the file to length
// would leave old bytes behind it.
TEST_F(IniSettingsTest, UpdateFileRewritesTheFileWhole) {
  const std::string path =
      WriteFile("[corvex.dll]\nPath=/a-much-longer-old-value/libcorvex.so\n\n\n; trailing\n");
  IniSettings settings(path);
  settings.WriteString("corvex.dll", "Path", "/b.so");
  settings.UpdateFile();
  EXPECT_EQ(ReadFile(path), "[corvex.dll]\nPath=/b.so\n");
  // What was written reads back the same.
  EXPECT_EQ(IniSettings(path).Serialize(), settings.Serialize());
}

// The file and the reason the system gives.
TEST_F(IniSettingsTest, UpdateFileFailureNamesTheFileAndTheReason) {
  CX_SKIP_WITHOUT_POSIX_FILES();
  const std::string path = PathOf("cx_start64.ini");
  ASSERT_EQ(::chmod(dir_.path().toLocal8Bit().constData(), 0777), 0);  // open to the user below
  const struct {
    std::function<void()> prepare;
    const char* reason;
  } cases[] = {
      {[&] { ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path))); }, "it is a directory"},
      {[&] {
         QDir().rmdir(QString::fromStdString(path));
         WriteFile("[corvex.dll]\n");
         ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
       },
       "Permission denied"},
  };
  for (const auto& c : cases) {
    c.prepare();
    IniSettings settings(path);
    settings.WriteString("corvex.dll", "Path", "/a.so");
    try {
      netlist_test::WithoutRootPrivilege unprivileged;
      settings.UpdateFile();
      ADD_FAILURE() << "writing it succeeded: " << c.reason;
    } catch (const std::runtime_error& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

}  // namespace
