// The directory listings a run holds at once, held to a bound.
//
// The walk reads one directory at a time and hands its listing to the
// commands of that directory, which share it (rdir_stat_share) until the
// command thread, its copy helpers and the outstanding batches have done
// with it. Each listing read takes a place here, kept by every record that
// shares the listing and given back when the last of them goes. Before it
// reads the next listing the walk waits for a place while kMaxHeld are
// taken, so the memory of a run grows with a few directories, not with the
// tree. It waits only while the command thread has work queued: work that
// waits for further commands (a directory finished behind an outstanding
// upload) never blocks the walk.
//
// `take` on the work thread; places are given back on any thread.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class cdir_list_budget {
 public:
  static constexpr int64_t kMaxHeld = 8;

  // A place for one listing, given back when the last copy of the token
  // goes. Waits while kMaxHeld are taken and `busy` says the holders are
  // at work; ends the wait at once when `stop` says so (a place is given
  // anyway: the caller checks its own stop).
  std::shared_ptr<void> take(const std::function<bool()>& busy, const std::function<bool()>& stop);

  // The places taken now, and the most ever taken at once.
  int64_t held() const;
  int64_t peak() const;

 private:
  void give_back();

  mutable std::mutex mu_;
  std::condition_variable freed_;
  int64_t held_ = 0;
  int64_t peak_ = 0;
};
