// Text and byte formats of the batched file operations: the
// directory-create line, the write line and its result, the per-item and
// directory-clear replies, the read-list request line and the
// length-prefixed data record of read replies.
//
// Names and links in lines are tab-escaped on the wire. The scanners hand
// back the real (un-escaped) name and link; the writers take the real ones
// and escape them, so writing then scanning gives back the same texts.
// Writers append to the caller's string and never add a line break unless
// stated; lists put "\n" after every line.
//
// Stateless; any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/os/entry.h"

// Largest payload of a data record (30 bits).
inline constexpr uint32_t RDIR_MAX_MLEN = 0x3fffffff;

// --- Directory-create line (command 2), 9 fields:
// name, type, mode, attrib, ctime, mtime, atime, uid, gid.

// Scans one line (without "\n"; the buffer is changed). `attr->link` is
// cleared. Returns 0, or -1 (logged "ret=%d error: ret!=9").
int libmfile_dir_scanf(char* line, std::string* name, os_stat_attr* attr);
// Appends the line for `name` and `attr` (no "\n"). Returns 0.
int libmfile_dir_sprintf(std::string* out, std::string_view name, const os_stat_attr& attr);

// --- Write line (command 3), 11 fields:
// name, link, type, mode, attrib, ctime, mtime, atime, uid, gid, data.

// Scans one line (without "\n"; the buffer is changed). `data_b64` gets the
// Base64 text as it stands, in `line` and ended by its NUL (decoding is the
// caller's). Returns 0, or -1 (logged "ret=%d error: ret!=11").
int libmfile_write_scanf(char* line, std::string* name, std::string_view* data_b64, os_stat_attr* attr);
// Appends the line (no "\n") with `len` bytes of `data` in standard Base64
// (empty when len is 0). Returns 0, or -1 when the data cannot be encoded
// (RDIR_MAX_MLEN bytes or more).
int libmfile_write_sprintf(std::string* out, std::string_view name, const os_stat_attr& attr,
                           const void* data, size_t len);

// --- Write result line: "%d\t%d\n" (stage, value).
enum : int {
  MFILE_WRITE_DONE = 0,       // value: bytes written
  MFILE_WRITE_OPEN_FAIL = 1,  // value: error code
  MFILE_WRITE_IO_FAIL = 2,    // value: error code
};
// Appends the result line, "\n" included.
void libmfile_write_info_sprintf(std::string* out, int stage, int value);
// Reads the first result line of `text` (cut at its first "\n"). *consumed
// gets the line length + 1, or strlen(text) + 1 when there is no "\n".
// Returns 0, or -1 (logged "ret=%d error: ret!=2").
int libmfile_write_get_info(const char* text, int* stage, int* value, size_t* consumed);

// --- Per-item result list: "%d\t" per request line, then "\n".
void libmfile_ret_item_sprintf(std::string* out, int ret);
void libmfile_ret_end_sprintf(std::string* out);
// Reads a whole result list up to and including its "\n". Returns 0 and the
// results in order, or -1 when the text is not such a list.
int libmfile_ret_list_scan(std::string_view text, std::vector<int>* rets, size_t* consumed);

// --- Directory-clear reply (commands 5 and 7):
// "F\t" + "%d\t" per entry + "$" + "\n", or "D\t%d\t$\n" when the directory
// cannot be opened.
void libmfile_clear_begin_sprintf(std::string* out);
void libmfile_clear_item_sprintf(std::string* out, int ret);
void libmfile_clear_end_sprintf(std::string* out);
void libmfile_clear_open_fail_sprintf(std::string* out, int err);
// Reads one reply up to and including its "\n": *open_err gets the error of
// a "D" reply (0 for an "F" reply), `rets` the per-entry results. Returns 0,
// or -1 when the text is not such a reply.
int libmfile_clear_scan(std::string_view text, int* open_err, std::vector<int>* rets, size_t* consumed);

// --- Read-list request line: name, a tab, the length in decimal; then,
// optionally, a tab and the modification time (seconds) the reader listed
// the file with: the batch reads such a file only while it still has that
// length and time (a record of kind MFILE_DATA_READ_ERR with VERR_TRY_AGAIN
// otherwise, as for a file that keeps changing while it is read).
// Appends the line (no "\n").
void libmfile_read_sprintf(std::string* out, std::string_view name, uint32_t len,
                           std::optional<int64_t> mtime = std::nullopt);
// Scans one line (without "\n"; the buffer is changed). Returns 0, or -1
// when it does not hold exactly a name and a length, and with `mtime` a
// listed time when the line has one (*mtime empty when it has none).
int libmfile_read_scanf(char* line, std::string* name, uint64_t* len, std::optional<int64_t>* mtime = nullptr);
// The listed time of a read line after its length field (`after`: what
// follows the length's digits): empty when there is none or it is not a
// whole decimal number.
std::optional<int64_t> libmfile_read_listed_mtime(const char* after);

// --- Length-prefixed data record: a 32-bit big-endian word, then payload.
// Bit 31 open failed, bit 30 read failed (payload: the error code, 4 bytes
// big-endian signed), bits 29..0 the payload length.
enum : int {
  MFILE_DATA_OK = 0,
  MFILE_DATA_OPEN_ERR = 1,
  MFILE_DATA_READ_ERR = 2,
};
inline constexpr size_t MFILE_DATA_HDR_LEN = 4;

// Writes the header word for `dlen` payload bytes of the given kind into
// `header`. Returns 0, or -1 when dlen exceeds RDIR_MAX_MLEN (chk_assert
// "dlen <= RDIR_MAX_MLEN").
int libmfile_read_set_data_len_err(uint8_t header[MFILE_DATA_HDR_LEN], uint32_t dlen, int kind);

// Appends a whole record: data (kind MFILE_DATA_OK) or an error record
// (MFILE_DATA_OPEN_ERR / MFILE_DATA_READ_ERR with the code). -1 when the
// data is too long.
int libmfile_read_append_data(std::string* out, const void* data, size_t len);
int libmfile_read_append_err(std::string* out, int kind, int32_t err);

// One decoded record.
struct mfile_data_rec {
  uint8_t open_failed = 0;
  uint8_t read_failed = 0;
  int32_t err = 0;          // error code of a flagged record
  uint32_t len = 0;         // payload length
  std::string data;         // copy of the payload of an unflagged record
};

// Decodes the record at `buf` (`alen` bytes available). *consumed gets 8
// for a flagged record, 4 for an empty one, 4 + length otherwise. Returns
// 0, or -1 (chk_assert "alen>=4", "len==4", "alen>=8" or "alen>=len+4")
// when the record is malformed or not wholly available.
int libmfile_read_get_data_len_err(const uint8_t* buf, size_t alen, size_t* consumed, mfile_data_rec* out);
