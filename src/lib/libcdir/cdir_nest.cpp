// Whether the two sides of a run are one tree seen twice (see cdir_nest.h).
#include "libcdir/cdir_nest.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "libcdir/cdir_ctx.h"
#include "libnet/url.h"
#include "librdir/rdir_filter.h"

namespace {

// `path` with links and ".." resolved as far as it exists; the missing rest
// is appended in lexical form.
std::string resolve_local(const std::string& path) {
  std::string head = cdir_path_lexical(path);
  std::string tail;
  for (;;) {
    if (char* real = realpath(head.c_str(), nullptr); real != nullptr) {
      std::string out = real;
      free(real);
      return cdir_path_lexical(out + tail);
    }
    if (head == "/") return cdir_path_lexical(path);
    const size_t slash = head.find_last_of('/');
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// The last component of a lexical path, and the path above it.
std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }
std::string dir_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// A single-file source and the file it would be written to (the name
// cdir_file_thread chooses), both with the directories above them resolved:
// the names themselves may be links, which a copy replaces, not follows.
void file_targets(const cdir_side& src, const cdir_side& dst, bool local, std::string* src_path,
                  std::string* dst_path) {
  const auto resolve = [local](const std::string& p) { return local ? resolve_local(p) : cdir_path_lexical(p); };
  const std::string src_lex = cdir_path_lexical(src.root);
  const std::string dst_lex = cdir_path_lexical(dst.root);
  *src_path = cdir_path_lexical(resolve(dir_name(src_lex)) + "/" + base_name(src_lex));
  const bool into_dir = dst.is_dir != 0 || (dst.not_exist != 0 && !dst.url.empty() && dst.url.back() == '/');
  *dst_path = into_dir ? cdir_path_lexical(resolve(dst_lex) + "/" + base_name(src_lex))
                       : cdir_path_lexical(resolve(dir_name(dst_lex)) + "/" + base_name(dst_lex));
}

// The addresses `host` resolves to, as raw socket addresses.
std::vector<std::string> host_addresses(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    out.emplace_back(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen);
  }
  freeaddrinfo(list);
  return out;
}

// Two remote sides served by one daemon: the same port and the same host
// name, or a host address in common.
bool same_daemon(const url_info& a, const url_info& b) {
  if (a.port != b.port) return false;
  if (strcasecmp(a.host.c_str(), b.host.c_str()) == 0) return true;
  const std::vector<std::string> left = host_addresses(a.host);
  for (const std::string& r : host_addresses(b.host)) {
    for (const std::string& l : left) {
      if (l == r) return true;
    }
  }
  return false;
}

// The path of `inner` below `outer` ("" when they are equal, "a/b" when
// inner is outer/a/b), or nullopt when inner is not inside outer.
std::optional<std::string> path_below(const std::string& inner, const std::string& outer) {
  if (inner == outer) return std::string();
  const std::string prefix = outer == "/" ? outer : outer + "/";
  if (!inner.starts_with(prefix)) return std::nullopt;
  return inner.substr(prefix.size());
}

// True when the directory filter leaves out the subtree at `rel` ("a/b")
// or a directory above it, so that the run never enters it.
bool filter_leaves_out(const rdir_opt& filters, const std::string& rel) {
  const rdir_filter_set dirs = rdir_filter_build(filters.dir_include, filters.dir_exclude);
  if (dirs.state == RDIR_FILTER_NONE) return false;
  std::string candidate;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string::npos) end = rel.size();
    candidate += '/';
    candidate.append(rel, pos, end - pos);
    if (!rdir_filter_pass(dirs, candidate + "/", true)) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::string cdir_path_lexical(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string cdir_nesting_fault(const libcdir_ctx* ctx, const rdir_opt& filters) {
  const cdir_side& src = ctx->src;
  const cdir_side& dst = ctx->dst;
  const bool local = src.is_local != 0 && dst.is_local != 0;
  if (!local && !(src.is_local == 0 && dst.is_local == 0 && same_daemon(src.uinfo, dst.uinfo))) {
    return {};  // one side local, one remote, or two daemons: distinct trees
  }
  const std::string same = "The source url and destination url cannot be the same: [" + cdir_side_shown(src) + "] and [" +
                           cdir_side_shown(dst) + "]";
  std::string src_path;
  std::string dst_path;
  if (ctx->src_is_file != 0) {
    file_targets(src, dst, local, &src_path, &dst_path);
    return src_path == dst_path ? same : std::string();
  }
  src_path = local ? resolve_local(src.root) : cdir_path_lexical(src.root);
  dst_path = local ? resolve_local(dst.root) : cdir_path_lexical(dst.root);
  if (src_path == dst_path) return same;
  if (std::optional<std::string> rel = path_below(dst_path, src_path)) {
    if (filter_leaves_out(filters, *rel)) return {};
    return "the destination [" + cdir_side_shown(dst) + "] is inside the source [" + cdir_side_shown(src) +
           "]: every run would copy the copy again";
  }
  if (ctx->mode != LIBCDIR_MODE_SYNC) return {};
  if (std::optional<std::string> rel = path_below(src_path, dst_path)) {
    if (filter_leaves_out(filters, *rel)) return {};
    return "the source [" + cdir_side_shown(src) + "] is inside the destination [" + cdir_side_shown(dst) +
           "]: the sync would delete its own source";
  }
  return {};
}
