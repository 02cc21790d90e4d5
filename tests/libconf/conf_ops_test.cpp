// Operations of the configuration store: typed getters, paths, listing,
// editing, numbered lists, renaming, file helpers and back-end selection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "conf_test_util.h"
#include "libconf/conf.h"
#include "libconf/ini/ini_conf.h"

using conf_test::LogCapture;
using conf_test::read_file;
using conf_test::TempDir;
using conf_test::write_file;

namespace {

// Exercises the configuration store through its handle-based calls, mostly on stores parsed from
// short INI strings, and on temporary files where loading, creating or updating a file is the
// point. A conf_ptr holds the handle for the length of a test. Getters fall back to the caller's
// default when an entry is missing, while editing calls answer 0 for success and -1 for a refusal.
// The filter for .dat files is set without a handle and so outlives a single store; the test that
// installs it takes it out again.
conf_ptr parse(const std::string& text) { return conf_ptr(conf_load_str(text.c_str(), CONF_TYPE_INI)); }

TEST(ConfOps, TypedGetters) {
  auto h = parse("[s]\nn=42\nneg=-7\nempty=\nword=abc\nsize=2M\nsize2=4k\nbad=7x\n");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(conf_get_int(h.get(), "s", "n", 5), 42);
  EXPECT_EQ(conf_get_int(h.get(), "s", "neg", 5), -7);
  // The default stands in only for a missing entry. A key that exists but holds no number, whether
  // empty or "abc", reads as 0.
  EXPECT_EQ(conf_get_int(h.get(), "s", "empty", 5), 0);
  EXPECT_EQ(conf_get_int(h.get(), "s", "missing", 5), 5);
  EXPECT_EQ(conf_get_int(h.get(), "nosec", "n", 9), 9);
  EXPECT_EQ(conf_get_int(h.get(), "s", "word", 5), 0);
  // The suffixes are powers of 1024: 2M is 2 * 1024 * 1024 = 2097152 and 4k is 4 * 1024 = 4096.
  EXPECT_EQ(conf_get_size(h.get(), "s", "size", 1), 2097152u);
  EXPECT_EQ(conf_get_size(h.get(), "s", "size2", 1), 4096u);
  // An unknown suffix spoils the whole value: "7x" gives 0, neither 7 nor the default of 1.
  EXPECT_EQ(conf_get_size(h.get(), "s", "bad", 1), 0u);
  EXPECT_EQ(conf_get_size(h.get(), "s", "missing", 77), 77u);
  EXPECT_STREQ(conf_get_str(h.get(), "s", "missing", "dflt"), "dflt");
  // A null handle behaves like a store without entries, so a caller may read from a failed load
  // and get the defaults.
  EXPECT_STREQ(conf_get_str(nullptr, "s", "n", "dflt"), "dflt");
  // A value equal to the internal marker is indistinguishable from a
  // missing entry for the typed getters only.
  auto m = parse(std::string("[s]\nk=") + CONF_NOT_EXIST_VAL + "\n");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(conf_get_int(m.get(), "s", "k", 3), 3);
}

TEST(ConfOps, GetPath) {
  auto h = parse("[a:b]\nk=tab\n[a]\nb:k=colon\nk=plain\n");
  ASSERT_NE(h, nullptr);
  // A tab takes precedence over colons as the separator, which is the way to reach a section whose
  // own name contains a colon.
  EXPECT_STREQ(conf_get_path(h.get(), "a:b\tk", "d"), "tab");
  EXPECT_STREQ(conf_get_path(h.get(), "a:k", "d"), "plain");
  // With no tab the first colon splits the path: "a:b:k" is key "b:k" in section "a", not key "k"
  // in section "a:b".
  EXPECT_STREQ(conf_get_path(h.get(), "a:b:k", "d"), "colon");
  EXPECT_STREQ(conf_get_path(h.get(), "nosep", "d"), "d");
  EXPECT_STREQ(conf_get_path(h.get(), "a:missing", "d"), "d");
}

TEST(ConfOps, ListingAndMaps) {
  auto h = parse("[one]\nb=2\na=1\n[two]\n[three]\nz=\n");
  ASSERT_NE(h, nullptr);
  // A null value stores the key without a value, a state that differs from both an empty value and
  // a missing key.
  ASSERT_EQ(conf_set_str(h.get(), "two", "novalue", nullptr), 0);
  EXPECT_EQ(conf_sections(h.get()), (std::vector<std::string>{"one", "two", "three"}));
  // Keys come back in file order, "b" before "a"; the map further down sorts them.
  EXPECT_EQ(conf_keys(h.get(), "one"), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(conf_keys(h.get(), "none").empty());
  EXPECT_TRUE(conf_has_section(h.get(), "two"));
  EXPECT_FALSE(conf_has_section(h.get(), "Two"));
  EXPECT_TRUE(conf_has_key(h.get(), "three", "z"));
  EXPECT_FALSE(conf_has_key(h.get(), "three", "y"));
  EXPECT_EQ(conf_section_map(h.get(), "one"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // The map holds strings and cannot carry a null, so a key without a value appears with the
  // marker text.
  EXPECT_EQ(conf_section_map(h.get(), "two"),
            (std::map<std::string, std::string>{{"novalue", CONF_NOT_EXIST_VAL}}));
  // The key exists, so the default is not used and the result is null: a caller has to be ready
  // for that even when it passes a default. The integer getter turns the same entry into 0, not 4.
  EXPECT_EQ(conf_get_str(h.get(), "two", "novalue", "d"), nullptr);
  EXPECT_EQ(conf_get_int(h.get(), "two", "novalue", 4), 0);
}

TEST(ConfOps, SetCreatesSectionAndDeleteRemovesIt) {
  auto h = parse("[a]\nx=1\ny=2\n[b]\nz=3\n");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(conf_set_str(h.get(), "new", "k", "v"), 0);
  EXPECT_TRUE(conf_has_section(h.get(), "new"));
  EXPECT_STREQ(conf_get_str(h.get(), "new", "k", ""), "v");
  EXPECT_EQ(conf_set_str(h.get(), "a", "x", "changed"), 0);
  EXPECT_STREQ(conf_get_str(h.get(), "a", "x", ""), "changed");

  EXPECT_EQ(conf_del_key(h.get(), "a", "x"), 0);
  // Deleting what is already gone is reported as -1, for keys here and for sections below.
  EXPECT_EQ(conf_del_key(h.get(), "a", "x"), -1);
  EXPECT_EQ(conf_keys(h.get(), "a"), (std::vector<std::string>{"y"}));

  EXPECT_EQ(conf_del_section(h.get(), "a"), 0);
  EXPECT_FALSE(conf_has_section(h.get(), "a"));
  EXPECT_FALSE(conf_has_key(h.get(), "a", "y"));
  EXPECT_EQ(conf_del_section(h.get(), "a"), -1);
  // The section created by the set call stands after those read from the text, and removing "a"
  // leaves the order of the others as it was.
  EXPECT_EQ(conf_sections(h.get()), (std::vector<std::string>{"b", "new"}));
  EXPECT_STREQ(conf_get_str(h.get(), "b", "z", ""), "3");
}

TEST(ConfOps, RenameSection) {
  auto h = parse("[a]\nx=1\ny=2\n[b]\nz=3\n[ab]\nw=4\n");
  ASSERT_NE(h, nullptr);
  {
    LogCapture logs;
    // Renaming onto an existing section is refused rather than merged, and the source section
    // keeps its keys.
    EXPECT_EQ(conf_rename_section(h.get(), "a", "b"), -1);
    EXPECT_TRUE(logs.has("conf|3|nsec=b exist error\n"));
    EXPECT_STREQ(conf_get_str(h.get(), "a", "x", ""), "1");
  }
  EXPECT_EQ(conf_rename_section(h.get(), "missing", "c"), -1);
  EXPECT_EQ(conf_rename_section(h.get(), "a", "c"), 0);
  EXPECT_FALSE(conf_has_section(h.get(), "a"));
  // The renamed section keeps its first place. "ab" is untouched although it begins with "a", so
  // the match is on the whole section name.
  EXPECT_EQ(conf_sections(h.get()), (std::vector<std::string>{"c", "b", "ab"}));
  EXPECT_EQ(conf_section_map(h.get(), "c"), (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
  EXPECT_STREQ(conf_get_str(h.get(), "ab", "w", ""), "4");
}

TEST(ConfOps, RenameKeyIsNotSupported) {
  auto h = parse("[a]\nx=1\n");
  ASSERT_NE(h, nullptr);
  LogCapture logs;
  EXPECT_EQ(conf_rename_key(h.get(), "a", "x", "y"), -1);
  // The capture reads lines as tag, level and text; the call logs at level 4 and leaves the key
  // under its old name.
  EXPECT_TRUE(logs.has("conf|4|noimpl\n"));
  EXPECT_STREQ(conf_get_str(h.get(), "a", "x", ""), "1");
  EXPECT_FALSE(conf_has_key(h.get(), "a", "y"));
}

TEST(ConfOps, NumberedLists) {
  auto h = parse("[list]\nname=keep\n0=alpha\n1=beta\n");
  ASSERT_NE(h, nullptr);
  // Only the numbered keys belong to the list; "name" shares the section and is passed over.
  EXPECT_EQ(conf_list_get(h.get(), "list"), (std::vector<std::string>{"alpha", "beta"}));
  // Adding a value that is already present succeeds without a second entry, so 0 does not mean
  // that the list grew.
  EXPECT_EQ(conf_list_add(h.get(), "list", "beta"), 0);
  EXPECT_EQ(conf_list_get(h.get(), "list").size(), 2u);
  // The numbering goes on after key 1: v0 gets key 2 and v9 gets key 11, which makes 12 entries
  // with alpha and beta.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(conf_list_add(h.get(), "list", ("v" + std::to_string(i)).c_str()), 0);
  auto values = conf_list_get(h.get(), "list");
  ASSERT_EQ(values.size(), 12u);
  EXPECT_EQ(values[11], "v9");  // key "11" sorts after "2"
  EXPECT_STREQ(conf_get_str(h.get(), "list", "11", ""), "v9");

  // Removal closes the gap by renumbering: beta moves from key 1 to 0 and v9 from 11 to 10, so key
  // 11 disappears. Numbers kept from before a deletion no longer point to the same values.
  EXPECT_EQ(conf_list_del(h.get(), "list", "alpha"), 0);
  EXPECT_EQ(conf_list_del(h.get(), "list", "alpha"), -1);
  values = conf_list_get(h.get(), "list");
  ASSERT_EQ(values.size(), 11u);
  EXPECT_EQ(values.front(), "beta");
  EXPECT_STREQ(conf_get_str(h.get(), "list", "0", ""), "beta");
  EXPECT_STREQ(conf_get_str(h.get(), "list", "10", ""), "v9");
  EXPECT_FALSE(conf_has_key(h.get(), "list", "11"));
  EXPECT_STREQ(conf_get_str(h.get(), "list", "name", ""), "keep");
  EXPECT_EQ(conf_list_add(h.get(), "fresh", "x"), 0);
  EXPECT_EQ(conf_list_get(h.get(), "fresh"), (std::vector<std::string>{"x"}));
}

TEST(ConfOps, LoadFailures) {
  TempDir dir;
  {
    LogCapture logs;
    EXPECT_EQ(conf_load(nullptr), nullptr);
    EXPECT_TRUE(logs.has("conf|3|expr[file != nullptr]: chk_assert failed\n"));
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(conf_load(dir.file("missing.ini").c_str()), nullptr);
  // This message goes to standard error and not to the log, hence the stream capture in place of
  // LogCapture.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "iniparser: cannot open " + dir.file("missing.ini") + "\n");
  // No back-end accepts the name.
  write_file(dir.file("x.txt"), "[s]\nk=v\n");
  EXPECT_EQ(conf_load(dir.file("x.txt").c_str()), nullptr);
  // Every accepted extension loads.
  for (const char* ext : {".ini", ".qvi", ".inf", ".cfg"}) {
    SCOPED_TRACE(ext);
    std::string p = dir.file(std::string("f") + ext);
    write_file(p, "[s]\nk=v\n");
    conf_ptr h(conf_load(p.c_str()));
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(conf_get_str(h.get(), "s", "k", ""), "v");
  }
  // The text is valid; it is the type argument 3 that no back-end takes.
  EXPECT_EQ(conf_load_str("[s]\n", 3), nullptr);
}

TEST(ConfOps, CreateLoadMakesAnEmptyFile) {
  TempDir dir;
  std::string path = dir.file("new.ini");
  // Creates the file on disk and loads it in one step, so a handle without sections comes back,
  // not null.
  conf_ptr h(conf_create_load(path.c_str()));
  ASSERT_NE(h, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(conf_sections(h.get()).empty());
  // A regular file where a directory should be: nothing can be created.
  EXPECT_EQ(conf_create_load((path + "/sub.ini").c_str()), nullptr);
}

// A filter that accepts "INI1" followed by the text and a NUL.
bool test_filter(const std::string& raw, std::string* text) {
  // Input shorter than four bytes compares unequal as well, so it is rejected without a separate
  // length check.
  if (raw.compare(0, 4, "INI1") != 0) return false;
  *text = raw.substr(4) + '\0';
  return true;
}

TEST(ConfOps, DatFilesNeedAContentFilter) {
  TempDir dir;
  std::string path = dir.file("c.dat");
  write_file(path, "INI1[s]\nk=v\n");
  // The same file fails without a filter and loads with one, so the extension alone does not make
  // a .dat file readable.
  EXPECT_EQ(conf_load(path.c_str()), nullptr);
  ini_conf_set_dat_filter(test_filter);
  conf_ptr h(conf_load(path.c_str()));
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(conf_get_str(h.get(), "s", "k", ""), "v");
  // The filter is asked again on each load and turns this content down, which makes the load fail.
  write_file(path, "junk");
  EXPECT_EQ(conf_load(path.c_str()), nullptr);
  // The filter is not tied to a handle; left in place, it would also apply to .dat files loaded by
  // later tests.
  ini_conf_set_dat_filter(nullptr);
}

TEST(ConfOps, OneShotHelpers) {
  TempDir dir;
  std::string path = dir.file("one.ini");
  write_file(path, "[s]\nk=v\nn=12\n");
  EXPECT_EQ(conf_file_get_str(path.c_str(), "s", "k", "d"), "v");
  EXPECT_EQ(conf_file_get_str(path.c_str(), "s", "x", "d"), "d");
  EXPECT_EQ(conf_file_get_int(path.c_str(), "s", "n", 1), 12);
  // A file that cannot be opened gives the default, just like a missing key, so the caller cannot
  // tell the two apart.
  EXPECT_EQ(conf_file_get_str(dir.file("none.ini").c_str(), "s", "k", "d"), "d");
  EXPECT_EQ(conf_file_get_int(dir.file("none.ini").c_str(), "s", "n", 1), 1);
}

TEST(ConfOps, UpdateCopiesOnlyKeysTheTargetHas) {
  TempDir dir;
  std::string target = dir.file("t.ini"), source = dir.file("s.ini");
  write_file(target, "[a]\nx=1\ny=2\n[b]\nz=3\n");
  write_file(source, "[a]\nx=10\nextra=9\n[b]\nq=5\n[c]\nz=7\n");
  // Only x is copied. "extra" and "q" are not in the target's sections, and z=7 sits in section
  // "c", which the target lacks, so z in "b" stays 3.
  EXPECT_EQ(conf_update(target.c_str(), source.c_str()), 1);
  conf_ptr h(conf_load(target.c_str()));
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(conf_get_str(h.get(), "a", "x", ""), "10");
  EXPECT_STREQ(conf_get_str(h.get(), "a", "y", ""), "2");
  EXPECT_FALSE(conf_has_key(h.get(), "a", "extra"));
  EXPECT_STREQ(conf_get_str(h.get(), "b", "z", ""), "3");

  // Nothing to copy: the target is not rewritten.
  write_file(target, "[a]\nonly=1\n");
  EXPECT_EQ(conf_update(target.c_str(), source.c_str()), 0);
  // Compares the raw bytes, since a rewrite could change the layout while the values stay equal.
  EXPECT_EQ(read_file(target), "[a]\nonly=1\n");
  // Either file failing to load gives -1, distinct from the 0 for nothing to copy.
  EXPECT_EQ(conf_update(dir.file("none.ini").c_str(), source.c_str()), -1);
  EXPECT_EQ(conf_update(target.c_str(), dir.file("none.ini").c_str()), -1);
}

}  // namespace
