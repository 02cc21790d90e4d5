// One log line stays one line: text written to the line-oriented sinks (the
// console, the text log file and syslog) has every control character other than a tab
// escaped ("\n", "\r", "\xHH") except the one line feed that ends it, so a
// name or user name a peer chose cannot start a forged line.
//
// Pure function; any thread.
#pragma once
#include <string>
#include <string_view>

std::string log_line_escape(std::string_view text);
