// The end of a console run for people and for scripts: a short summary in
// human units (flag=summary) and every counter as one JSON object
// (flag=json to standard output, or `stats=FILE`).
//
// Both read the counters after every worker stopped; caller's thread.
#pragma once
#include <string>

struct libcdir_ctx;
struct libcdir_param;

// The summary's lines: files and bytes copied, deleted, unchanged, updated,
// failed, the deletions max_delete refused, then time and rate. A count of
// 0 leaves its line out; a listing says what it counted.
std::string cdir_stat_human_summary(libcdir_ctx* ctx);

// One JSON object on one line: "mode", "exit_status", "duration_s" and
// every counter of cdir_stat_counters.
std::string cdir_stat_json(libcdir_ctx* ctx, int exit_status);

// Opens where the JSON goes, at open: standard output for flag=json,
// the file `stats=` names ("stdout" and "none" as for olist=). Refused
// (0 > result, reason in param->errp) when the JSON would share standard
// output with a listing or the file_ops trace, or the file cannot be made.
int cdir_stat_json_open(libcdir_ctx* ctx, libcdir_param* param);

// Writes the JSON, when it goes anywhere, and closes its file.
void cdir_stat_json_write(libcdir_ctx* ctx, int exit_status);
