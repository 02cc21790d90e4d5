// What the size and date comparison cannot see, checked for an entry it
// found current: the value of an extended attribute whose length did not
// change (its item carries the length and the owning entry's time only),
// and the device number of a device node (the listing does not carry it).
//
// Threads: the command-queue thread (uses the sides' file-data handles).
#pragma once

struct libcdir_ctx;
struct mstat_item;
struct rdir_stat;

// For an entry of the directory `rec` that the size/date sub-modes keep:
// true when the attribute values (read from both sides through their
// file-data handles and compared byte by byte) or, between local sides, the
// device numbers differ; the reason is logged and the status (CDIR_ST_XATTR
// or CDIR_ST_TYPE) set in both items. False in every other sub-mode and for
// every other kind of entry.
bool cdir_detail_differs(libcdir_ctx* ctx, const rdir_stat* rec, mstat_item* src, mstat_item* dst);
