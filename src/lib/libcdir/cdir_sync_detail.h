// What the size and date comparison cannot see, checked for an entry it
// found current: the value of an extended attribute whose length did not
// change (its item carries the length and the owning entry's time only),
// the device number of a device node (the listing does not carry it) and,
// in the content modes (sync_diff_size_date_bin, _hash, _rsync,
// _auto_hash_rsync), the bytes of a plain file, hashed on both sides as the
// block-level repair does. A dry run and a real run ask the same, so both
// name only the files whose bytes differ.
//
// Threads: the command-queue thread (uses the sides' file-data handles).
#pragma once
#include <string>

struct libcdir_ctx;
struct mstat_item;
struct rdir_stat;

// True in the sync modes that compare the bytes of files.
bool cdir_is_content_mode(const libcdir_ctx* ctx);

// In a content mode, for plain files of equal, non-zero size at the zz
// paths `src_path` and `dst_path` (neither a hard-link name nor a stream):
// true when their bytes differ or either cannot be read (the transfer then
// reports it); the reason is logged and CDIR_ST_CONTENT set in both items.
// False otherwise. Uses both sides' file-data handles and the hash pool.
bool cdir_content_differs(libcdir_ctx* ctx, const std::string& src_path, const std::string& dst_path,
                          mstat_item* src, mstat_item* dst);

// For an entry of the directory `rec` that the size/date comparison keeps:
// true when the attribute values (read from both sides through their
// file-data handles and compared byte by byte) or, between local sides, the
// device numbers differ; the reason is logged and the status (CDIR_ST_XATTR
// or CDIR_ST_TYPE) set in both items; in a content mode also a plain file
// whose bytes differ (above). False in every other sub-mode and for every
// other kind of entry.
bool cdir_detail_differs(libcdir_ctx* ctx, const rdir_stat* rec, mstat_item* src, mstat_item* dst);
