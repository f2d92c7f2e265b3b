#include "nolt-server/src/notifier/watchdog_notice.h"

namespace nolt_server::notifier {

namespace {

nolt::NotifyRunLifecycleRequest notice(nolt::RunLifecycleEvent event, std::string project_id,
                                       std::string run_id, std::string run_name) {
  nolt::NotifyRunLifecycleRequest r;
  r.set_event(event);
  r.set_project_id(std::move(project_id));
  r.set_run_id(std::move(run_id));
  r.set_run_name(std::move(run_name));
  return r;
}

}  // namespace

nolt::NotifyRunLifecycleRequest initialized_notice(std::string project_id, std::string run_id,
                                                   std::string run_name) {
  return notice(nolt::RUN_LIFECYCLE_EVENT_INITIALIZED, std::move(project_id), std::move(run_id),
                std::move(run_name));
}

nolt::NotifyRunLifecycleRequest terminated_notice(std::string project_id, std::string run_id,
                                                  std::optional<std::string> run_name,
                                                  std::int32_t exit_code) {
  auto r = notice(nolt::RUN_LIFECYCLE_EVENT_TERMINATED, std::move(project_id), std::move(run_id),
                  std::move(run_name).value_or(""));
  r.set_exit_code(exit_code);
  return r;
}

nolt::NotifyRunLifecycleRequest restored_notice(std::string project_id, std::string run_id,
                                                std::string run_name,
                                                std::optional<std::int32_t> exit_code,
                                                nolt::RunStatusClass status) {
  auto r = notice(nolt::RUN_LIFECYCLE_EVENT_RESTORED, std::move(project_id), std::move(run_id),
                  std::move(run_name));
  if (exit_code) r.set_exit_code(*exit_code);
  r.set_status(status);
  return r;
}

nolt::Result<void> encode_notify_run_lifecycle_request(
    const nolt::NotifyRunLifecycleRequest& request, std::string& out) {
  const std::size_t length = request.ByteSizeLong();
  if (length > out.max_size() - out.size()) {
    return nolt::fail("notice of {} bytes does not fit the output buffer", length);
  }
  request.AppendToString(&out);
  return {};
}

}  // namespace nolt_server::notifier
