// The remote branch of the file-data handle (`vbfile`, endpoint_bfile.h):
// each operation of that header on a handle whose side is remote, over the
// handle's client context. Called by endpoint_bfile.cpp only; same
// contracts, results and threading as the operations there.
#pragma once
#include <cstdint>
#include <string>

#include "libcdir/endpoint_bfile.h"

int rbfile_open(vbfile* h, const std::string& path_zz, uint64_t flags, bool tmp);
int64_t rbfile_pread(vbfile* h, void* buf, int64_t len, int64_t off);
int64_t rbfile_pwrite(vbfile* h, const void* buf, int64_t len, int64_t off);
int rbfile_flush(vbfile* h);
int rbfile_set_size(vbfile* h, int64_t size);
int rbfile_create_file_or_dir(vbfile* h, const std::string& path_zz, const os_stat_attr& attr);
int rbfile_lutime(vbfile* h, const char* path, int64_t atime, int64_t mtime);
int rbfile_lutime_later(vbfile* h, const char* path, int64_t atime, int64_t mtime);
void rbfile_lutime_settle(vbfile* h);
int rbfile_set_meta(vbfile* h, const char* path, const os_stat_attr& attr);
int rbfile_lstat(vbfile* h, const char* path, os_dirent* out);
int rbfile_src_state(vbfile* h, cdir_src_state* out);
int rbfile_xattr_info(vbfile* h, const char* path, uint32_t ls_flags, std::string* list);
int rbfile_mkdirs(vbfile* h, const char* path);
int rbfile_hash_init(vbfile* h, const file_hash_param& param);
int rbfile_hash_block(vbfile* h, int64_t off, uint32_t len);
void rbfile_hash_ahead(vbfile* h, int64_t off, int64_t len, uint32_t chunk);
int rbfile_hash_records(vbfile* h, char* buf, size_t len);
int rbfile_hash_state(vbfile* h, char* buf, size_t len);
int rbfile_block_exchange(vbfile* h, const void* in, size_t in_len, void* out, size_t out_len);
int rbfile_close(vbfile* h, const os_stat_attr* attr);
// vbfile_open_write_partial and vbfile_remove_partial on the daemon.
int rbfile_open_partial(vbfile* h, const std::string& path_zz, const std::string& partial, bool clone, int64_t* basis,
                        bool* resumed);
int rbfile_remove_partial(vbfile* h, const std::string& path);
int rbfile_commit(vbfile* h, const os_stat_attr& attr);
