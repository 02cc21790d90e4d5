// The command handlers of a session and the table that routes a request to
// them. Each handler reads its attributes from the request body and leaves
// exactly one answer in s->reply ("errno" and "errno_str" first), except
// goodbye, which sets s->done and answers nothing.
//
// Called on the session's own thread only.
#pragma once
#include "libqvsrv/srv_session.h"

// Routes one well-formed request (the body has passed blobmsg_check).
void srv_dispatch(srv_session* s, int cmd, const void* body, int len);

// Reads the attributes of `policy` from `body`; when one is missing, answers
// "missing attribute ..." and gives false.
bool srv_args(srv_session* s, const blobmsg_policy* policy, int count, const blob_attr** tb, const void* body,
              int len);

// Answers the stat attributes of `e`, all of them (a client asking for the
// short set ignores the rest).
void srv_reply_stat(srv_session* s, const os_dirent& e);

// Handlers, grouped by file: logins (srv_login.cpp), file-system queries
// (srv_fs_cmds.cpp), text commands (srv_text_cmds.cpp), the rest here.
void srv_cmd_login(srv_session* s, const void* body, int len);
void srv_cmd_login2(srv_session* s, const void* body, int len);
void srv_cmd_login3(srv_session* s, const void* body, int len);
void srv_cmd_statfs(srv_session* s, const void* body, int len);
void srv_cmd_stat(srv_session* s, const void* body, int len);
void srv_cmd_lstat(srv_session* s, const void* body, int len);
void srv_cmd_ioctl_reply(srv_session* s, const void* body, int len);
void srv_cmd_ioctl(srv_session* s, const void* body, int len);
// Classic directory handles (srv_opendir.cpp).
void srv_cmd_opendir(srv_session* s, const void* body, int len);
void srv_cmd_opendir2(srv_session* s, const void* body, int len);
void srv_cmd_readdir(srv_session* s, const void* body, int len);
void srv_cmd_readdir_ns(srv_session* s, const void* body, int len);
void srv_cmd_closedir(srv_session* s, const void* body, int len);
