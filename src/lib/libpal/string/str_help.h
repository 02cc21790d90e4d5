// A program's help, written once as data and rendered two ways: as the
// text `--help` prints and as a man page (man(7) macros), so that the two
// can never disagree. Also the closest word of a list, for "did you mean".
//
// Stateless; any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// One word of the command line: how it is written, its default ("" when it
// has none), and what it does in one line.
struct help_row {
  std::string word;
  std::string def;
  std::string meaning;
};

// A titled group of rows, with an optional paragraph before them.
struct help_section {
  std::string title;
  std::string intro;
  std::vector<help_row> rows;
};

// A command and what it does.
struct help_example {
  std::string command;
  std::string comment;
};

struct help_doc {
  std::string name;         // "zidi"
  std::string version;      // "1.0.7.0"
  std::string date;         // "2025-11-11"
  std::string summary;      // one line: what the program is
  std::string synopsis;     // the arguments after the name
  std::string description;  // paragraphs, separated by an empty line
  std::vector<help_section> sections;
  std::vector<help_example> examples;
  std::string see_also;     // e.g. "vozo(1)"; may be empty
};

// The help text for a terminal: name and summary, usage line, description,
// every section with its rows aligned (meaning, then "(default: X)"), and
// the examples.
std::string help_render_text(const help_doc& doc);

// The same as a man page for section 1, escaped for groff.
std::string help_render_man(const help_doc& doc);

// Edit distance of two words (bytes): insertions, deletions, substitutions
// and swaps of neighbouring bytes each count 1.
size_t str_edit_distance(std::string_view a, std::string_view b);

// The word of `words` nearest to `text`, or "" when none is near enough to
// be a likely slip: at most 2 edits, and no more than half of `text`'s
// length (an exact match is no slip either).
std::string str_closest_word(std::string_view text, const std::vector<std::string>& words);
