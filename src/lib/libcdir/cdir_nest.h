// Whether the two sides of a copy or sync are one tree seen twice: the
// same directory, a destination inside its source (every run would copy
// the copy one level deeper), or, in a sync, a source inside the
// destination that the sync would delete.
//
// Local paths are compared after resolving links and ".." (the source
// root exists; a missing destination is resolved through its deepest
// existing ancestor). Remote sides are one tree when they name the same
// daemon (same port, a host address in common) and their paths, normalised
// lexically, contain each other. A nested side that the run's directory
// filter leaves out is no conflict.
//
// Called by the engine's open on its own thread; keeps no state.
#pragma once
#include <string>

struct libcdir_ctx;
struct rdir_opt;

// Empty when the sides are distinct trees; otherwise the reason, naming
// both sides.
std::string cdir_nesting_fault(const libcdir_ctx* ctx, const rdir_opt& filters);

// The lexical normal form of an absolute "/"-separated path: runs of "/"
// and "." components dropped, ".." taking away the component before it
// (never above "/"), no trailing "/" except for "/" itself.
std::string cdir_path_lexical(const std::string& path);
