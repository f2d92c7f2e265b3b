/*
 * Turns the exception that ended a task into a TaskLost, and a TaskLost into text.
 */
#include "common/async/spawn.h"

#include <fmt/format.h>

namespace nolt::async {

std::string TaskLost::message() const {
  if (cause == cancelled) return "cancelled";
  return fmt::format("panicked: {}", what);
}

namespace detail {

TaskLost task_lost(std::exception_ptr e) {
  try {
    // system_error is caught before its base std::exception, or an aborted task would be reported
    // as panicked.
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return {TaskLost::cancelled, {}};
    return {TaskLost::panicked, err.what()};
  } catch (const std::exception& err) {
    return {TaskLost::panicked, err.what()};
  } catch (...) {
    return {TaskLost::panicked, "unknown exception"};
  }
}

}  // namespace detail
}  // namespace nolt::async
