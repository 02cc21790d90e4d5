// The memory loopback: starts at 4096 bytes, grows to twice the need.
#include "libnet/net_mem.h"

#include <cstring>

namespace {
// Keeps written bytes in one growing buffer, where used marks the end of the data and roff the
// read position, which never passes used.
constexpr size_t kMemStart = 4096;
}

void net_mem_open(net_conn* c) {
  net_close(c);
  c->type = NET_MEM_TYPE;
  c->mem = std::make_unique<net_mem_buf>();
  c->mem->data.resize(kMemStart);
}

int net_mem_read(net_conn* c, void* buf, int len) {
  net_mem_buf* m = c->mem.get();
  if (m == nullptr) return -1;
  m->reading = true;
  size_t n = m->used - m->roff;
  if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
  if (n > 0) std::memcpy(buf, m->data.data() + m->roff, n);
  m->roff += n;
  return static_cast<int>(n);
}

int net_mem_write(net_conn* c, const void* buf, int len) {
  net_mem_buf* m = c->mem.get();
  if (m == nullptr) return -1;
  // The first write after a read starts again at the front: after 10 bytes written and 4 read, the
  // other 6 are dropped.
  if (m->reading) {
    m->used = 0;
    m->roff = 0;
    m->reading = false;
  }
  size_t need = m->used + static_cast<size_t>(len);
  // With 4000 bytes held, adding 1000 needs 5000 and grows the buffer to 10000.
  if (need > m->data.size()) m->data.resize(need * 2);
  std::memcpy(m->data.data() + m->used, buf, static_cast<size_t>(len));
  m->used = need;
  return len;
}
