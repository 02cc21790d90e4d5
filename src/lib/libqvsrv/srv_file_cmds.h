// The file commands of a session: opening (srv_file_open.cpp), reading and
// writing (srv_file_io.cpp), inspecting and changing an open file
// (srv_file_attr.cpp), closing and the text commands on an open file
// (srv_file_close.cpp), and the one-request write of a small file
// (srv_file_small.cpp).
//
// Every path is resolved beneath the served root and a final symbolic link
// is never followed. A write open that replaces content builds it in a
// temporary beside the file, put in place only by a close with metadata
// (10043); any other end removes it. Session thread only.
#pragma once
#include <cstdint>
#include <string>

#include "libqvsrv/srv_session.h"

// Binary commands.
void srv_cmd_open(srv_session* s, const void* body, int len);        // 10
void srv_cmd_open2(srv_session* s, const void* body, int len);       // 25
void srv_cmd_wopen(srv_session* s, const void* body, int len);       // 24
void srv_cmd_close(srv_session* s, const void* body, int len);       // 11
void srv_cmd_read(srv_session* s, const void* body, int len);        // 12 and 29
void srv_cmd_write(srv_session* s, const void* body, int len);       // 13 and 30
void srv_cmd_seek(srv_session* s, const void* body, int len);        // 15
void srv_cmd_set_size(srv_session* s, const void* body, int len);    // 16
void srv_cmd_fd_op(srv_session* s, const void* body, int len);       // 14
void srv_cmd_file_info(srv_session* s, const void* body, int len);   // 19
void srv_cmd_fstat(srv_session* s, const void* body, int len);       // 21 and 26
void srv_cmd_set_ftime(srv_session* s, const void* body, int len);   // 22 and 27
void srv_cmd_range_op(srv_session* s, const void* body, int len);    // 23
void srv_cmd_write_small(srv_session* s, const void* body, int len); // 9

// A text command of the file-ioctl transport on the open file `fd`
// (10039, 10043, 10100, 10105; others are unsupported).
void srv_file_ioctl(srv_session* s, int64_t fd, int code, const std::string& text);

// Shared by the file commands.
// Largest block of file data one request may move.
inline constexpr int32_t SRV_FILE_BLOCK_MAX = (2 << 20) + (64 << 10);
// The open file numbered by the "fd" attribute `a`, or null (answered).
srv_file* srv_file_arg(srv_session* s, const blob_attr* a);
// The session's codec for file data ("none" until the client selects one).
zcomp_ctx* srv_file_codec(srv_session* s);
// Opens `path` with the open flags `mode` as the open commands do, without
// answering and without a number. 0 or a verr code.
int srv_file_open(srv_session* s, const std::string& path, uint64_t mode, std::unique_ptr<srv_file>* out);
// Answers the verr code `code` with its text; logs what failed.
void srv_file_fail(srv_session* s, const char* op, const std::string& path, int code);
