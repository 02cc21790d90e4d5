// Round-trip measurement: picks a transfer size from the time a probe
// (one request/response exchange) takes.
#pragma once

// Runs `probe(data)` three times, 100 ms apart; a probe answers 0 on
// success. Returns 2097152 for an average below 2 ms, 16384 above 100 ms,
// else 65536; *avg_ms (when given) gets the average. -1 when a probe fails.
int net_measure_rtt_bs(int (*probe)(void* data), void* data, double* avg_ms);
