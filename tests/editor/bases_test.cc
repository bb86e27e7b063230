// Directory and message base checks made while MARLOCK.NEW is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "editor/bases.h"
#include "platform/files.h"
#include "tests/editor/data_fixture.h"
#include "tests/support/test_support.h"

namespace {

using editor_testing::EditorRig;

// A rig whose base images are ready, as the writer leaves them.
struct BaseRig : EditorRig {
  BaseRig() { editor::PrepareBaseImages(editor, ui); }
};

std::string EmptyBaseHeader() { return std::string(12, '\0') + std::string(116, ' '); }

TEST(MessageBaseCheck, YesCreatesTheDirectoryAndAnEmptyBase) {
  testing_support::TempDir dir;
  BaseRig rig;
  ASSERT_TRUE(rig.editor.baseCreationEnabled);
  rig.screen.QueueKey('y');
  editor::CheckMessageBase(rig.editor, rig.ui, "pcb\\new\\deep  ", "");
  EXPECT_TRUE(rig.EverShown("Msg base pcb\\new\\deep\\msgs"));
  EXPECT_TRUE(rig.EverShown("does not exist!"));
  EXPECT_TRUE(rig.EverShown("Create it now?"));
  EXPECT_TRUE(rig.EverShown(" Yes   No   Stop checking "));
  EXPECT_TRUE(platform::IsDirectory("pcb/new/deep"));
  EXPECT_EQ(platform::ReadWholeFile("pcb/new/deep/msgs"), EmptyBaseHeader());
  EXPECT_EQ(platform::ReadWholeFile("pcb/new/deep/msgs.ndx"), std::string(16384, '\0'));
}

TEST(MessageBaseCheck, NamedFileAndExistingBases) {
  testing_support::TempDir dir;
  BaseRig rig;
  std::filesystem::create_directory("echo");
  // The directory exists: only the files are made, under the given name.
  rig.screen.QueueKey(tui::key::kEnter);
  editor::CheckMessageBase(rig.editor, rig.ui, "echo", "c_echo");
  EXPECT_EQ(platform::ReadWholeFile("echo/c_echo"), EmptyBaseHeader());
  EXPECT_EQ(platform::ReadWholeFile("echo/c_echo.ndx"), std::string(16384, '\0'));
  // A base that exists, in any letter case, is not asked about.
  ASSERT_TRUE(platform::WriteWholeFile("echo/MSGS", "x"));
  editor::CheckMessageBase(rig.editor, rig.ui, "ECHO", "");
  editor::CheckMessageBase(rig.editor, rig.ui, "echo", "c_echo");
  EXPECT_EQ(rig.screen.Frames().size(), 1u);
  EXPECT_EQ(platform::ReadWholeFile("echo/MSGS"), "x");
}

// Bases named with DOS drive letters, as CNAMES.@@@ from DOS gives them, are
// found and created on the mapped drive.
TEST(MessageBaseCheck, DriveLettersAreMapped) {
  testing_support::TempDir dir;
  BaseRig rig;
  std::filesystem::create_directories("drive-c/PCB/ECHO");
  ASSERT_TRUE(platform::WriteWholeFile("drive-c/PCB/ECHO/MSGS", "x"));
  ::setenv(platform::kDriveMapVariable, ("C=" + dir.path().string() + "/drive-c").c_str(), 1);
  editor::CheckMessageBase(rig.editor, rig.ui, "C:\\PCB\\ECHO", "");
  EXPECT_EQ(rig.screen.Frames().size(), 0u) << "the base exists: nothing asked";
  rig.screen.QueueKey('y');
  editor::CheckMessageBase(rig.editor, rig.ui, "c:\\pcb\\new", "");
  ::unsetenv(platform::kDriveMapVariable);
  EXPECT_EQ(platform::ReadWholeFile("drive-c/PCB/new/msgs"), EmptyBaseHeader());
  EXPECT_FALSE(std::filesystem::exists("c:"));
}

TEST(MessageBaseCheck, NoAndEscapeCreateNothing) {
  testing_support::TempDir dir;
  BaseRig rig;
  rig.screen.QueueKeys({'N', tui::key::kEscape});
  editor::CheckMessageBase(rig.editor, rig.ui, "nobase", "");
  editor::CheckMessageBase(rig.editor, rig.ui, "nobase", "");
  EXPECT_EQ(rig.screen.Frames().size(), 2u);
  EXPECT_FALSE(platform::FileExists("nobase"));
  EXPECT_FALSE(rig.editor.stopBaseChecks);
}

TEST(MessageBaseCheck, WithoutImagesOnlyTheDirectoryIsMade) {
  testing_support::TempDir dir;
  EditorRig rig;   // PrepareBaseImages not called: creation disabled
  rig.screen.QueueKey('Y');
  editor::CheckMessageBase(rig.editor, rig.ui, "a\\b", "");
  EXPECT_TRUE(platform::IsDirectory("a/b"));
  EXPECT_FALSE(platform::FileExists("a/b/msgs"));
}

TEST(MessageBaseCheck, FailuresAreReportedAndWritingGoesOn) {
  testing_support::TempDir dir;
  BaseRig rig;
  ASSERT_TRUE(platform::WriteWholeFile("plain", "a file, not a directory"));
  std::filesystem::create_directories("idx/msgs.ndx");   // the index name is taken
  rig.screen.QueueKeys({'Y', tui::key::kEnter, 'Y', tui::key::kEnter, 'Y', tui::key::kEnter});
  editor::CheckMessageBase(rig.editor, rig.ui, "plain\\sub", "");
  EXPECT_TRUE(rig.EverShown("Cannot create plain\\sub!"));
  editor::CheckMessageBase(rig.editor, rig.ui, "/proc", "newbase");
  EXPECT_TRUE(rig.EverShown("Cannot create msg base /proc\\newbase!"));
  editor::CheckMessageBase(rig.editor, rig.ui, "idx", "");
  EXPECT_TRUE(rig.EverShown("Cannot create msg base index idx\\msgs.ndx!"));
  EXPECT_EQ(platform::ReadWholeFile("idx/msgs"), EmptyBaseHeader());
  EXPECT_EQ(rig.screen.PendingKeys(), 0u);
}

struct DirectoryCase {
  const char* name;
  const char* value;
  int key;              // answer to the question; 0 = no question expected
  bool existsAfter;
};

TEST(DirectoryCheck, Questions) {
  const DirectoryCase cases[] = {
      {"existing directory", "there", 0, true},
      {"existing file", "there/file", 0, true},
      {"a bare drive", "E:", 0, false},
      {"empty value", "", 0, false},
      {"yes creates every missing level", "there\\one\\two\\three", 'Y', true},
      {"a trailing separator", "new\\", 'Y', true},
      {"no", "missing", 'N', false},
      {"escape", "missing", tui::key::kEscape, false},
  };
  for (const DirectoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    std::filesystem::create_directory("there");
    ASSERT_TRUE(platform::WriteWholeFile("there/file", ""));
    EditorRig rig;
    if (c.key != 0) rig.screen.QueueKey(c.key);
    editor::CheckDirectory(rig.editor, rig.ui, c.value);
    EXPECT_EQ(rig.screen.Frames().size(), c.key != 0 ? 1u : 0u);
    if (c.key != 0) {
      EXPECT_TRUE(rig.EverShown(std::string("Directory ") + c.value + " doesn't exist!"));
      EXPECT_TRUE(rig.EverShown("Create it now?"));
    }
    if (*c.value != '\0') {
      EXPECT_EQ(platform::FileExists(c.value), c.existsAfter);
    }
  }
}

TEST(DirectoryCheck, PathThatCannotBeCreated) {
  testing_support::TempDir dir;
  ASSERT_TRUE(platform::WriteWholeFile("plain", ""));
  EditorRig rig;
  rig.screen.QueueKeys({'Y', tui::key::kEnter});
  editor::CheckDirectory(rig.editor, rig.ui, "plain\\sub\\dir");
  EXPECT_TRUE(rig.EverShown("Unable to create plain\\sub\\dir!"));
  EXPECT_EQ(rig.screen.PendingKeys(), 0u);
  EXPECT_FALSE(editor::MakeDirectoryPath("plain\\x"));
  EXPECT_FALSE(editor::MakeDirectoryPath(""));
}

TEST(StopChecking, EndsOnlyItsOwnKindOfQuestion) {
  testing_support::TempDir dir;
  BaseRig rig;
  rig.screen.QueueKeys({'S', 'N', 'S'});
  editor::CheckDirectory(rig.editor, rig.ui, "first");
  EXPECT_TRUE(rig.editor.stopDirectoryChecks);
  editor::CheckDirectory(rig.editor, rig.ui, "second");
  EXPECT_EQ(rig.screen.Frames().size(), 1u);
  // Base questions still come.
  editor::CheckMessageBase(rig.editor, rig.ui, "base1", "");
  EXPECT_EQ(rig.screen.Frames().size(), 2u);
  editor::CheckMessageBase(rig.editor, rig.ui, "base2", "");
  EXPECT_TRUE(rig.editor.stopBaseChecks);
  editor::CheckMessageBase(rig.editor, rig.ui, "base3", "");
  EXPECT_EQ(rig.screen.Frames().size(), 3u);
  for (const char* name : {"first", "second", "base1", "base2", "base3"}) {
    EXPECT_FALSE(platform::FileExists(name)) << name;
  }
}

}  // namespace
