// The data ranges of a sparse file: where its written data lies, so that a
// copy can skip the holes. No shared state; any thread (the file offset of
// the descriptor is moved).
#pragma once
#include <cstdint>

// Finds the first data range of the open file `fd` that begins before `end`
// at or after `from`: gives 1 with it in [*start, *stop) (*stop at most
// `end`), 0 when only holes are left before `end`, -1 with errno set. On a
// file system that cannot tell holes from data, everything from `from` to
// `end` is one data range.
int os_next_data_range(int fd, int64_t from, int64_t end, int64_t* start, int64_t* stop);
