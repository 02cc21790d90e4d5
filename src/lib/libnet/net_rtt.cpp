// net_rtt_block_size: the two sizes and their threshold.
#include "libnet/net_rtt.h"

int net_rtt_block_size(double rtt_ms) { return rtt_ms < 2.0 ? 0x200000 : 0x40000; }
