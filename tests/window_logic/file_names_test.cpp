#include "window/file_names.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* input;
  const char* expected;
};

// Must stand in the namespace of Case, where GoogleTest finds it by argument-dependent lookup;
// without it a failing row would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

struct DirectoryCase {
  const char* input;
  const char* expected;         // on Linux
  const char* expectedWindows;  // on Windows
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class DirectoryPartTest : public ::testing::TestWithParam<DirectoryCase> {};

// On Linux only '/' separates directories: a colon or a backslash is a character of a name. On
// Windows a backslash separates them too, and a colon ends a drive ("C:name").
TEST_P(DirectoryPartTest, KeepsEverythingUpToTheLastSeparator) {
#if defined(_WIN32)
  const char* expected = GetParam().expectedWindows;
#else
  const char* expected = GetParam().expected;
#endif
  EXPECT_EQ(DirectoryPart(QString::fromUtf8(GetParam().input)), QString::fromUtf8(expected));
}

INSTANTIATE_TEST_SUITE_P(
    FileNames, DirectoryPartTest,
    ::testing::Values(DirectoryCase{"", "", ""}, DirectoryCase{"libcorvex.so", "", ""},
                      DirectoryCase{"/usr/lib/libcorvex.so", "/usr/lib/", "/usr/lib/"},
                      DirectoryCase{"/dir/", "/dir/", "/dir/"}, DirectoryCase{"/", "/", "/"},
                      DirectoryCase{"./corvex", "./", "./"},
                      DirectoryCase{"/data/run:2/a.cir", "/data/run:2/", "/data/run:2/"},
                      DirectoryCase{"/data/run/2:a.cir", "/data/run/", "/data/run/2:"},
                      DirectoryCase{"/data/a\\b.cir", "/data/", "/data/a\\"},
                      DirectoryCase{"a\\b/c", "a\\b/", "a\\b/"},
                      DirectoryCase{"D:\\models\\input.txt", "", "D:\\models\\"},
                      DirectoryCase{"C:corvex.dll", "", "C:"}));

class FileFilterTest : public ::testing::TestWithParam<Case> {};

TEST_P(FileFilterTest, BecomesTheToolkitForm) {
  EXPECT_EQ(ToolkitFileFilter(QString::fromUtf8(GetParam().input)),
            QString::fromUtf8(GetParam().expected));
}

// Descriptions and patterns alternate between bars. In the third row "*.cir;*.sp;*.net" becomes a
// blank-separated list in parentheses, "*.*" becomes "*", and ";;" joins the two filters.
INSTANTIATE_TEST_SUITE_P(FileNames, FileFilterTest,
                         ::testing::Values(Case{"", ""},
                                           Case{"dynamic link library|*.so",
                                                "dynamic link library (*.so)"},
                                           Case{"Circuit files|*.cir;*.sp;*.net|all|*.*",
                                                "Circuit files (*.cir *.sp *.net);;all (*)"},
                                           // A description left without patterns offers every file.
                                           Case{"odd", "odd (*)"}, Case{"empty|", "empty (*)"}));

struct ExtensionCase {
  const char* fileName;
  const char* extension;
  const char* expected;
};

class DefaultExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(DefaultExtensionTest, IsAddedOnlyToANameWithoutOne) {
  const ExtensionCase& c = GetParam();
  EXPECT_EQ(WithDefaultExtension(QString::fromUtf8(c.fileName), QString::fromUtf8(c.extension)),
            QString::fromUtf8(c.expected));
}

// The extension may come with or without its dot: ".so" and "txt" both add exactly one. An
// existing extension stays even when it differs, as in "corvex.dll", and a path ending in a slash
// has no file name to extend.
INSTANTIATE_TEST_SUITE_P(
    FileNames, DefaultExtensionTest,
    ::testing::Values(ExtensionCase{"/lib/corvex", ".so", "/lib/corvex.so"},
                      ExtensionCase{"/lib/libcorvex.so", ".so", "/lib/libcorvex.so"},
                      ExtensionCase{"/lib/corvex.dll", ".so", "/lib/corvex.dll"},
                      ExtensionCase{"/lib/corvex.so.1", ".so", "/lib/corvex.so.1"},
                      // A dot in a directory name is no extension of the file.
                      ExtensionCase{"/my.dir/input", ".txt", "/my.dir/input.txt"},
                      ExtensionCase{"input", "txt", "input.txt"},
                      ExtensionCase{"/lib/corvex", "", "/lib/corvex"},
                      ExtensionCase{"/lib/", ".so", "/lib/"}));

}  // namespace
