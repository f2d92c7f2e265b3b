// Whole-file reads and writes on descriptors, retried across interruptions.
#pragma once

#include <string>
#include <string_view>

#include "common/core/error.h"

namespace nolt_local {

// The current errno's error under `context`, as a failed Result.
std::unexpected<nolt::Error> os_failure(std::string context);
// Every byte, or the operating-system error.
nolt::Result<void> write_all(int fd, std::string_view bytes);
// Every byte to a socket with MSG_NOSIGNAL: a peer that has gone is EPIPE, never SIGPIPE.
nolt::Result<void> send_all(int fd, std::string_view bytes);
// Every byte to standard output through stdio, flushed; the operating-system error under
// `context` on failure.
nolt::Result<void> print_stdout(std::string_view text, std::string context);
// One line and its newline to standard error (the supervisor's log); a failed write is dropped.
void write_warning(std::string_view line);
// The whole file, opened read-only and close-on-exec; the bare operating-system error on failure.
nolt::Result<std::string> read_whole_file(const std::string& path);

}  // namespace nolt_local
