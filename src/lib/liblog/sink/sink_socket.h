// Sockets of the network log sinks: resolve a host with a port or service
// name and connect a datagram or stream socket to the first address that
// takes it.
//
// Any thread; no state.
#pragma once
#include <string>

enum : int {
  SINK_DGRAM = 2,   // UDP
  SINK_STREAM = 4,  // TCP
};

// A connected socket (close-on-exec), or -1. `service` is a decimal port or
// a service name. A failure prints "failed to resolve name %s port %s" or
// "failed to connect to %s port %s" on standard error when `report` is set.
// A stream connect waits at most 3 s, so an unreachable collector cannot
// hold the log lock for long.
int sink_connect(const std::string& host, const std::string& service, int transport, bool report);
