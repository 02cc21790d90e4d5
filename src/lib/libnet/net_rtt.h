// The transfer size of one request picked from a link's round trip.
#pragma once

// 2 MiB below 2 ms, else 256 KiB. The size does not shrink further on
// longer links: blocks travel pipelined, and it is the bytes in flight,
// not the size of one block, that fill a long link.
int net_rtt_block_size(double rtt_ms);
