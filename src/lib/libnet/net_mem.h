// The in-memory loopback of net_conn (type 6): bytes written are read back
// in order; a read never waits.
#pragma once
#include "libnet/net_conn.h"

// At most `len` buffered bytes (0 when empty).
int net_mem_read(net_conn* c, void* buf, int len);
// Appends; a write after reads first drops what was not read. Returns len.
int net_mem_write(net_conn* c, const void* buf, int len);
