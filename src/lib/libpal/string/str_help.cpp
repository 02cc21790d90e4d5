// Rendering of a help_doc as terminal text and as man macros, and the
// nearest word by edit distance.
#include "libpal/string/str_help.h"

#include <algorithm>
#include <numeric>

namespace {

constexpr size_t kWordColumn = 24;  // rows whose word is longer break the line

// The paragraphs of a description (separated by an empty line).
std::vector<std::string> paragraphs(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\n\n", pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

std::string with_default(const help_row& r) {
  return r.def.empty() ? r.meaning : r.meaning + " (default: " + r.def + ")";
}

// Text for groff: backslashes and hyphens escaped, and a line that would
// start with a control character ("." or "'") protected.
std::string man_escape(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string help_render_text(const help_doc& doc) {
  std::string out = doc.name + " " + doc.version + " - " + doc.summary + "\n\n";
  out += "usage: " + doc.name + " " + doc.synopsis + "\n";
  for (const std::string& p : paragraphs(doc.description)) out += "\n" + p + "\n";
  for (const help_section& s : doc.sections) {
    out += "\n" + s.title + ":\n";
    if (!s.intro.empty()) out += s.intro + "\n";
    for (const help_row& r : s.rows) {
      std::string line = "  " + r.word;
      if (line.size() + 2 > kWordColumn) {
        line += "\n" + std::string(kWordColumn, ' ');
      } else {
        line.resize(kWordColumn, ' ');
      }
      out += line + with_default(r) + "\n";
    }
  }
  if (!doc.examples.empty()) {
    out += "\nExamples:\n";
    for (const help_example& e : doc.examples) out += "  " + e.command + "\n      " + e.comment + "\n";
  }
  if (!doc.see_also.empty()) out += "\nSee also: " + doc.see_also + "\n";
  return out;
}

std::string help_render_man(const help_doc& doc) {
  std::string out = ".TH " + upper(doc.name) + " 1 \"" + doc.date + "\" \"" + doc.name + " " + doc.version +
                    "\" \"User Commands\"\n";
  out += ".nh\n.ad l\n";  // no hyphens inside command-line words
  out += ".SH NAME\n" + man_escape(doc.name) + " \\- " + man_escape(doc.summary) + "\n";
  out += ".SH SYNOPSIS\n.B " + man_escape(doc.name) + "\n" + man_escape(doc.synopsis) + "\n";
  out += ".SH DESCRIPTION\n";
  bool first = true;
  for (const std::string& p : paragraphs(doc.description)) {
    if (!first) out += ".PP\n";
    out += man_escape(p) + "\n";
    first = false;
  }
  for (const help_section& s : doc.sections) {
    out += ".SH " + man_escape(upper(s.title)) + "\n";
    if (!s.intro.empty()) out += man_escape(s.intro) + "\n";
    for (const help_row& r : s.rows) out += ".TP\n.B " + man_escape(r.word) + "\n" + man_escape(with_default(r)) + "\n";
  }
  if (!doc.examples.empty()) {
    out += ".SH EXAMPLES\n";
    for (const help_example& e : doc.examples) {
      out += ".TP\n.B " + man_escape(e.command) + "\n" + man_escape(e.comment) + "\n";
    }
  }
  if (!doc.see_also.empty()) out += ".SH SEE ALSO\n" + man_escape(doc.see_also) + "\n";
  return out;
}

size_t str_edit_distance(std::string_view a, std::string_view b) {
  // Optimal string alignment: insertions, deletions, substitutions and
  // swaps of two neighbours ("sycn" is one edit from "sync").
  std::vector<size_t> prev2(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
  std::iota(prev.begin(), prev.end(), 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], prev2[j - 2] + 1);
    }
    std::swap(prev2, prev);
    std::swap(prev, row);
  }
  return prev[b.size()];
}

std::string str_closest_word(std::string_view text, const std::vector<std::string>& words) {
  std::string best;
  size_t best_d = SIZE_MAX;
  for (const std::string& w : words) {
    const size_t d = str_edit_distance(text, w);
    if (d < best_d) {
      best_d = d;
      best = w;
    }
  }
  if (best_d == 0 || best_d > 2 || best_d * 2 > text.size()) return "";
  return best;
}
