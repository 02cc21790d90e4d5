// Directory reader of one side (`vrdir`): enumerates the side's tree through
// the local enumerator (librdir) and hands out its records, with the
// engine's waiting rules (1 ms polls, the maximum read wait, error -40, an
// early end when the run stops).
//
// Ownership: vrdir_open returns a handle created with new; the engine owns
// it and releases it with vrdir_close. Threads: one reader thread at a time
// (the work thread, or the side's collector thread in recursive mode);
// vrdir_interrupt from any thread.
#pragma once
#include <cstdint>

#include "librdir/rdir_opt.h"

struct libcdir_ctx;
struct cdir_side;
struct librdir;

struct vrdir {
  uint8_t is_local = 1;
  libcdir_ctx* ctx = nullptr;
  librdir* local = nullptr;  // the local enumerator (owned)
};

// Opens the reader on the side's root, which starts the listing of the root
// (the whole tree with RDIR_F_RECURSIVE). With `create_root`, a missing root
// is created with its parents first ("mkdirs [%s] eno=%d error: "). Any
// failure is recorded in the engine (cdir_verr_check) and in `opt.errp`;
// gives null then.
vrdir* vrdir_open(libcdir_ctx* ctx, cdir_side* side, const rdir_opt& opt, bool create_root);

// Asks for the single-directory listing of the absolute path `dir`.
// 0, or -1 (recorded in the engine).
int vrdir_vozo_cli_rdir_enum(vrdir* h, const char* dir);

// Reads up to `len` - 1 bytes of records into `buf`, NUL-terminates them and
// returns their count (> 0). While nothing arrives it polls every 1 ms until
// the engine's maximum read wait has passed ("read_timeout
// max_read_timeout=%d", error -40 recorded, -1) or the run stops (-1 at
// once). A failed read is recorded and gives -1.
int vrdir_read_item_list(vrdir* h, char* buf, uint32_t len);

// Makes a blocked remote call return; a local reader needs nothing beyond
// the engine's stop test.
void vrdir_interrupt(vrdir* h);

// Closes the enumerator and frees the handle (null is ignored).
void vrdir_close(vrdir* h);
