// Read-ahead reader of the file hasher: a 2 MiB buffer over a positional
// read procedure, so that small sequential block reads cost one system read
// per 2 MiB. Used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Positional read: bytes read (0 at the end of the file) or a negative value
// on failure.
using hash_read_fn = int64_t (*)(void* user, void* buf, int64_t len, int64_t off);

class hash_reader {
 public:
  static constexpr int64_t kBufferSize = 2097152;

  hash_reader(hash_read_fn read, void* user) : read_(read), user_(user) {}

  // Limits refills to the file size when it is known (-1: unknown).
  void set_file_size(int64_t size) { file_size_ = size; }

  // Reads `len` bytes at `off` into `dst`. A request of at least the buffer
  // size is read directly; one that continues where the buffered data was
  // consumed is served from the buffer; otherwise the buffer is refilled
  // from `off`. Gives the bytes read (fewer only at the end of the file) or
  // the read procedure's negative result.
  int64_t read(void* dst, int64_t len, int64_t off);

  // Forgets the buffered data.
  void drop() { buf_off_ = buf_len_ = pos_ = 0; }

 private:
  // Reads until `len` bytes or the end of the file.
  int64_t read_full(uint8_t* dst, int64_t len, int64_t off);
  int64_t refill(int64_t off);

  hash_read_fn read_;
  void* user_;
  int64_t file_size_ = -1;
  std::vector<uint8_t> buf_;
  int64_t buf_off_ = 0;  // file offset of buf_[0]
  int64_t buf_len_ = 0;  // valid bytes in buf_
  int64_t pos_ = 0;      // file offset of the next unconsumed buffered byte
};
