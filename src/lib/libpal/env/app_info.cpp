// The recorded program identity.
#include "libpal/env/app_info.h"

namespace {
app_info g_app_info;  // written once at start-up, read-only afterwards
}  // namespace

void app_set_info(const app_info& info) { g_app_info = info; }

const app_info& app_get_info() { return g_app_info; }
