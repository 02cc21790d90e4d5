// Files that hold what only their owner may read (logs that name users and
// addresses, captures): created with no permission for group or others,
// whatever the umask. No shared state; any thread.
#pragma once

// Creates `path` as an empty regular file of mode 0600 when nothing is
// there; an existing file is left as it is (its mode is its owner's
// choice). A link at `path` is not followed. 0, or -1 with errno set.
int os_create_private_file(const char* path);
