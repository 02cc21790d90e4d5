// The data ranges of a sparse file: where its written data lies, so that a
// copy can skip the holes, and writes that leave holes where zeros would
// go past the end of a file. No shared state; any thread (the file offset
// of the descriptor is moved).
#pragma once
#include <cstddef>
#include <cstdint>

// Finds the first data range of the open file `fd` that begins before `end`
// at or after `from`: gives 1 with it in [*start, *stop) (*stop at most
// `end`), 0 when only holes are left before `end`, -1 with errno set. On a
// file system that cannot tell holes from data, everything from `from` to
// `end` is one data range.
int os_next_data_range(int fd, int64_t from, int64_t end, int64_t* start, int64_t* stop);

// Writes the `n` bytes of `buf` at `off` of the open file `fd` so that the
// file reads back exactly as after a plain write, while pieces (4 KiB) of
// zeros take no room: past the file's end they are not written (the file
// is extended to `off` + `n` when it ends before), inside it a hole is
// punched (zeros are written where the file system cannot punch). 0, or -1
// with errno set.
int os_pwrite_holes_past_end(int fd, const void* buf, size_t n, int64_t off);
