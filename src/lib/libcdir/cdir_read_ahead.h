// Source listings asked for ahead of the walk, for single-directory reading.
//
// A directory reader lists directories in the order it is asked and answers
// in that order. The walk reads breadth-first: the subdirectories of a
// directory, in sorted order, after everything queued before it. So the
// walk names each subdirectory here when its parent is queued (`expect`),
// and `ask_ahead` keeps the next expected listings asked for, across
// parents: the readers list the next directories while the walk parses,
// pairs and posts the current one, also where each directory has only a few
// subdirectories. A remote source is asked kAhead directories ahead, so
// that its round trips overlap; a local one only kLocalAhead, as its
// listings come without a round trip and those asked wait in memory. A local source gets a second reader of its own, and the
// listings are asked of both in turn, so that two directories are listed at
// once. `take` makes the next answer of a directory's reader the listing of
// the directory the walk reads now: listings asked for directories the walk
// then left out are read and dropped first.
//
// Work thread only.
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct libcdir_ctx;
struct vrdir;

class cdir_read_ahead {
 public:
  // Listings asked for and not yet read, of a remote and of a local side;
  // more are asked once half are read.
  static constexpr size_t kAhead = 32;
  static constexpr size_t kLocalAhead = 4;
  // The window of a side.
  static size_t window_of(bool is_local) { return is_local ? kLocalAhead : kAhead; }

  // Opens the second reader of a local source (none when it cannot).
  explicit cdir_read_ahead(libcdir_ctx* ctx);
  ~cdir_read_ahead();
  cdir_read_ahead(const cdir_read_ahead&) = delete;
  cdir_read_ahead& operator=(const cdir_read_ahead&) = delete;

  // The walk will read `dir` after every directory expected before it.
  void expect(std::string dir);
  // Once no more than half of the window are outstanding, asks for
  // expected listings until the window is full: in groups, a reader lists several
  // directories per wake-up. Stops at the first that cannot be asked:
  // `take` tries it again.
  void ask_ahead();
  // Whether the listing of `dir` is asked for and not yet read.
  bool asked(const std::string& dir) const;
  // Prepares reading the listing of `dir`: drops the listings asked for
  // before it, and asks for it when it was not. 1 when its listing is the
  // next answer of *from; 0 when it could not be asked (logged and counted
  // as a source directory not read: the walk leaves it out); -1 when a
  // listing to drop could not be read (the walk must end).
  int take(const std::string& dir, vrdir** from);

 private:
  struct expected_dir {
    std::string dir;
    vrdir* reader = nullptr;  // the reader asked; null while not asked
  };
  struct reader_closer {
    void operator()(vrdir* h) const;
  };

  bool ask(expected_dir* e);
  bool drop_listing(vrdir* reader, const std::string& dir);

  libcdir_ctx* ctx_;
  std::unique_ptr<vrdir, reader_closer> second_;  // a local source's second reader
  std::vector<vrdir*> readers_;                   // asked in turn
  size_t next_reader_ = 0;
  std::deque<expected_dir> expected_;  // in reading order; the first `asked_` are asked for
  size_t asked_ = 0;
  size_t window_;  // listings asked ahead at most
};
