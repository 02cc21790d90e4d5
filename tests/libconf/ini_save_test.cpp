// Saving: the exact file format, byte-order mark, comments and blank lines
// kept through load-save-load, and the cases without sections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "conf_test_util.h"
#include "libconf/conf.h"

using conf_test::read_file;
using conf_test::TempDir;
using conf_test::write_file;

namespace {

// The UTF-8 byte order mark. The inputs below are written without it and a saved file is expected
// to start with it, while the dump to standard output is expected to come without it.
const std::string kBom = "\xEF\xBB\xBF";

// The text gathers what a plain key/value store would lose: an indented comment, two blank lines
// in a row, a blank line right after a header, an empty value, a quoted value holding a comment
// character, and a comment after the last entry.
TEST(IniSave, RoundTripKeepsCommentsAndBlankLines) {
  TempDir dir;
  std::string path = dir.file("a.ini");
  const std::string original =
      "# head comment\n"
      "; second\n"
      "\n"
      "[log]\n"
      "level=dbg\n"
      "  # indented note about flags\n"
      "flags=time|tid\n"
      "\n"
      "\n"
      "[Other]\n"
      "\n"
      "x=\n"
      "quoted=\"a;b\"\n"
      "# trailing comment\n";
  write_file(path, original);
  conf_ptr h(conf_load(path.c_str()));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(conf_save(h.get()), 0);
  const std::string saved = read_file(path);
  // Apart from the mark the bytes are the input itself. Both sections hold comment or blank lines
  // of their own, and no separator line is added after them, unlike in the test of comment-free
  // sections below.
  EXPECT_EQ(saved, kBom +
                       "# head comment\n"
                       "; second\n"
                       "\n"
                       "[log]\n"
                       "level=dbg\n"
                       "  # indented note about flags\n"
                       "flags=time|tid\n"
                       "\n"
                       "\n"
                       "[Other]\n"
                       "\n"
                       "x=\n"
                       "quoted=\"a;b\"\n"
                       "# trailing comment\n");

  // Loading the saved file gives the same entries, and saving again the
  // same bytes.
  conf_ptr again(conf_load(path.c_str()));
  ASSERT_NE(again, nullptr);
  // The first handle is still open, so the reloaded entries are compared with what the original
  // text gave.
  EXPECT_EQ(conf_sections(again.get()), conf_sections(h.get()));
  for (const auto& s : conf_sections(h.get())) {
    SCOPED_TRACE(s);
    EXPECT_EQ(conf_section_map(again.get(), s.c_str()), conf_section_map(h.get(), s.c_str()));
  }
  ASSERT_EQ(conf_save(again.get()), 0);
  // This time the input already starts with the mark. A load that took it for part of the first
  // line, or a save that added another mark or blank line, would show here.
  EXPECT_EQ(read_file(path), saved);
}

TEST(IniSave, SectionsWithoutCommentAreSeparatedByABlankLine) {
  TempDir dir;
  std::string path = dir.file("b.ini");
  write_file(path, "[a]\nx=1\n[b]\ny=2\n");
  conf_ptr h(conf_load(path.c_str()));
  ASSERT_NE(h, nullptr);
  // Section "c" does not exist yet. Setting a key creates it, and it is written after the loaded
  // sections.
  ASSERT_EQ(conf_set_str(h.get(), "c", "z", "3"), 0);
  // The new key joins its section behind "x=1", ahead of "[b]", and is not put at the end of the
  // file.
  ASSERT_EQ(conf_set_int(h.get(), "a", "n", -42), 0);
  ASSERT_EQ(conf_save(h.get()), 0);
  // The blank line follows each section, the last one included, so the file ends in two newlines.
  EXPECT_EQ(read_file(path), kBom + "[a]\nx=1\nn=-42\n\n[b]\ny=2\n\n[c]\nz=3\n\n");
}

TEST(IniSave, WithoutSectionsEveryEntryIsWrittenAsKeyEqualsValue) {
  TempDir dir;
  std::string path = dir.file("flat.ini");
  write_file(path, "a=1\nb = two\n");
  conf_ptr h(conf_load(path.c_str()));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(conf_save(h.get()), 0);
  // A file with no section at all has its own layout: a tab, blanks around the equals sign and one
  // closing blank line. Both entries get it, whether the source had "a=1" or "b = two".
  EXPECT_EQ(read_file(path), kBom + "\ta = 1\n\tb = two\n\n");
  conf_ptr again(conf_load(path.c_str()));
  ASSERT_NE(again, nullptr);
  // The empty section name addresses entries that stand outside a section. The tab and blanks
  // added by the save must not end up in key or value.
  EXPECT_STREQ(conf_get_str(again.get(), "", "a", ""), "1");
  EXPECT_STREQ(conf_get_str(again.get(), "", "b", ""), "two");
}

TEST(IniSave, SettingsBeforeTheFirstSectionSurviveSaving) {
  TempDir dir;
  std::string path = dir.file("mixed.ini");
  write_file(path, "# top\ntop=1\n[s]\nx=2\n");
  conf_ptr h(conf_load(path.c_str()));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(conf_save(h.get()), 0);
  // One section in the file is enough for the compact "top=1" form. No blank line is put between
  // the leading entry and "[s]"; only the end of "[s]" gets one.
  EXPECT_EQ(read_file(path), kBom + "# top\ntop=1\n[s]\nx=2\n\n");
  conf_ptr again(conf_load(path.c_str()));
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(conf_get_str(again.get(), "", "top", ""), "1");
  EXPECT_STREQ(conf_get_str(again.get(), "s", "x", ""), "2");
}

TEST(IniSave, SetValuesReadBackUnchanged) {
  TempDir dir;
  std::string path = dir.file("values.ini");
  // Most of these collide with the syntax: comment characters, outer blanks, either quote, a
  // backslash at the end. The value made of two quote characters must stay distinct from the empty
  // one.
  const char* values[] = {"plain", "a;b", "x # y", "  padded ", "\"quoted\"", "'single'", "\"\"",
                          "C:\\dir\\", "both \" and ' ; here", "", "tab\tinside"};
  {
    // The file does not exist yet, hence the call that creates it. The block closes this handle
    // before the reload, so what is read back can only come from the file.
    conf_ptr h(conf_create_load(path.c_str()));
    ASSERT_NE(h, nullptr);
    for (size_t i = 0; i < std::size(values); ++i) {
      ASSERT_EQ(conf_set_str(h.get(), "v", std::to_string(i).c_str(), values[i]), 0);
    }
    ASSERT_EQ(conf_save(h.get()), 0);
  }
  conf_ptr h(conf_load(path.c_str()));
  ASSERT_NE(h, nullptr);
  // A value holding both quote characters and a comment character has no
  // written form; every other value comes back as it was set.
  for (size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(values[i]);
    // Only the comparison is skipped. Setting this value and saving the file with it must still
    // return 0, and it must not disturb the keys around it.
    if (std::string(values[i]).find("both") == 0) continue;
    // The default tells a lost key from an empty value: key "9" was set to "" and must give "",
    // not "missing".
    EXPECT_STREQ(conf_get_str(h.get(), "v", std::to_string(i).c_str(), "missing"), values[i]);
  }
}

TEST(IniSave, AKeyOpeningABracketStaysAKey) {
  // "[" = "]" must not come back as a section header "[=]", with or
  // without sections, whatever quotes the value holds.
  TempDir dir;
  for (const char* text : {"[=];\n", "[s]\n[k='\"]\n", "[=]x]\n[t]\n"}) {
    SCOPED_TRACE(text);
    std::string path = dir.file("bracket.ini");
    write_file(path, text);
    conf_ptr h(conf_load(path.c_str()));
    ASSERT_NE(h, nullptr);
    // Taken before the save, so a key that turned into a header would show as an additional
    // section after the reload.
    const auto before = conf_sections(h.get());
    ASSERT_EQ(conf_save(h.get()), 0);
    conf_ptr again(conf_load(path.c_str()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(conf_sections(again.get()), before) << read_file(path);
    for (const std::string& sec : before) {
      EXPECT_EQ(conf_section_map(again.get(), sec.c_str()), conf_section_map(h.get(), sec.c_str()))
          << read_file(path);
    }
  }
}

TEST(IniSave, TextHandleCannotBeSaved) {
  conf_ptr h(conf_load_str("[s]\nx=1\n", CONF_TYPE_INI));
  ASSERT_NE(h, nullptr);
  // The handle came from text and has no file to go back to, so saving reports -1.
  EXPECT_EQ(conf_save(h.get()), -1);
}

TEST(IniSave, UnwritableFileFails) {
  TempDir dir;
  std::string path = dir.file("gone/x.ini");
  write_file(dir.file("x.ini"), "[s]\nx=1\n");
  conf_ptr h(conf_load(dir.file("x.ini").c_str()));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(mkdir(dir.file("gone").c_str(), 0755), 0);
  ASSERT_EQ(rmdir(dir.file("gone").c_str()), 0);
  // Replace the file by a directory: opening it for writing must fail.
  ASSERT_EQ(unlink(dir.file("x.ini").c_str()), 0);
  // A directory cannot be opened for writing by root either, whereas a file without write
  // permission would not stop root.
  ASSERT_EQ(mkdir(dir.file("x.ini").c_str(), 0755), 0);
  EXPECT_EQ(conf_save(h.get()), -1);
}

TEST(IniSave, DumpWritesTheSaveFormat) {
  conf_ptr h(conf_load_str("# c\n[s]\nx=1\n", CONF_TYPE_INI));
  ASSERT_NE(h, nullptr);
  testing::internal::CaptureStdout();
  conf_dump(h.get());
  // The layout is that of a saved file, closing blank line included, but without the byte order
  // mark.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "# c\n[s]\nx=1\n\n");
}

}  // namespace
