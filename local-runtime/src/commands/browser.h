// The browser side of `nolt open`: the dashboard URL's path segments and the opener.
#pragma once

#include <string>
#include <string_view>

#include "common/core/error.h"

namespace nolt_local::commands {

// Keeps ASCII letters, digits and "-._~"; every other byte becomes %XX (upper-case hex).
std::string percent_encode_segment(std::string_view text);

// Starts `opener` (xdg-open) with the URL, stdio on the null device, default signal dispositions
// and an empty signal mask; does not wait for it.
nolt::Result<void> open_in_browser(const std::string& url, const char* opener = "xdg-open");

}  // namespace nolt_local::commands
