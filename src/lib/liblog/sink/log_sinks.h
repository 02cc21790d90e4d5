// The sink set of one logging context: log file (text or pcap), syslog and
// the bsvlog sender, behind the core's log2_sinks interface.
//
// Call log_sinks_register() once before configuring logging (the INI set-up
// does); from then on every context creates its sink set when first needed.
#pragma once
#include "liblog/log2.h"

void log_sinks_register();

// Sets the 16-byte key of the "udps" bsvlog sender, as 32 hexadecimal
// digits; 0, or -1 for another text. Takes effect at the next bsvlog open.
int log_sinks_bsv_key(log2_ctx* ctx, const char* hex);
