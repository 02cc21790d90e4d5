// Block hashing of a session's open files for the client (text commands
// 10103, 10104, 10105 and 10113 on the transport with a reply): the same
// file hasher the local engine uses (libpal/hash/file_hash.h), run over
// the open file on the session's own bounded thread pool, answering the
// texts the local hasher gives, so that the engine compares a remote side's
// digests with a local side's unchanged. The protocol of the four codes is
// described with the client calls (libqvsd/vozo_cli_hash.h).
//
// Bounds: the file must be one the session opened and a regular file; a
// block is at most SRV_HASH_BLOCK_MAX bytes; a range at most
// SRV_HASH_RANGE_MAX bytes (SRV_HASH_SEQ_RANGE_MAX without the parallel
// switch, where the whole range is buffered). A file holds at most one hash
// state, released with the file. The pool has at most SRV_HASH_WORKERS
// threads, started at the session's first hash start and stopped with the
// session.
//
// Session thread only.
#pragma once
#include <cstdint>
#include <string>

struct srv_session;
struct thread_pool;

inline constexpr uint32_t SRV_HASH_BLOCK_MAX = 4u << 20;
inline constexpr uint64_t SRV_HASH_RANGE_MAX = 64u << 20;
inline constexpr uint64_t SRV_HASH_SEQ_RANGE_MAX = 16u << 20;
inline constexpr uint32_t SRV_HASH_WORKERS = 4;

// The session's hashing threads.
class srv_hash_pool {
 public:
  srv_hash_pool() = default;
  srv_hash_pool(const srv_hash_pool&) = delete;
  srv_hash_pool& operator=(const srv_hash_pool&) = delete;
  ~srv_hash_pool();
  // The pool, started on first use; null when it cannot be started.
  thread_pool* get();

 private:
  thread_pool* pool_ = nullptr;
};

// Runs hash command `code` on the session's open file `fd` with the text
// argument `arg`. True with the reply text in *out (at most `olen` bytes
// asked for); false when an error answer was left in s->reply.
bool srv_hash_text(srv_session* s, int code, int64_t fd, const std::string& arg, int32_t olen, std::string* out);
