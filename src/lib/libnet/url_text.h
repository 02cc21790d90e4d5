// Helpers shared by the URL parser and the query functions; not for use
// outside the url*.cpp files. Stateless; any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>


// The items of a query split at '&', in order, empty items included.
std::vector<std::string_view> url_query_items(std::string_view query);

// `query` with every value replaced by "***" ("key=***"); an item without
// '=' becomes "***" as a whole.
std::string url_query_hide_values(std::string_view query);
