// Text commands on paths (file-ioctl transport, client context): create a
// file, directory or link with metadata (10040; 10041 with a composite
// name, which may name an extended attribute), set the metadata of a path
// (10038), set times with or without following a final link (10029,
// 10030), make directories (10042), remove an entry (10037) or a directory
// with what it holds (10036).
//
// Every path is resolved beneath the served root by the kernel, and the
// operation acts on the last component relative to its directory, never
// following it: a link is created, changed and removed as the link it is,
// and its target is only ever data. Owners are set only by a daemon that
// runs as root; elsewhere an id is changed only when the client asks for a
// different one (OS_ID_NONE leaves it). Each handler leaves one answer in
// s->reply. Session thread only.
#pragma once
#include <string>

struct srv_session;

void srv_path_create(srv_session* s, const std::string& arg, bool composite);
void srv_path_set_meta(srv_session* s, const std::string& arg);
void srv_path_utime(srv_session* s, const std::string& arg, bool follow);
void srv_path_mkdirs(srv_session* s, const std::string& arg);
// `tree`: 10036, the entry with everything below it; else 10037, a file,
// link or empty directory.
void srv_path_remove(srv_session* s, const std::string& arg, bool tree);
