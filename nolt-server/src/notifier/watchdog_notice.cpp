#include "nolt-server/src/notifier/watchdog_notice.h"

namespace nolt {

namespace {

NotifyRunLifecycleRequest notice(RunLifecycleEvent event, std::string project_id,
                                 std::string run_id, std::string run_name) {
  NotifyRunLifecycleRequest r;
  r.set_event(event);
  r.set_project_id(std::move(project_id));
  r.set_run_id(std::move(run_id));
  r.set_run_name(std::move(run_name));
  return r;
}

}  // namespace

NotifyRunLifecycleRequest initialized_notice(std::string project_id, std::string run_id,
                                             std::string run_name) {
  return notice(RUN_LIFECYCLE_EVENT_INITIALIZED, std::move(project_id), std::move(run_id),
                std::move(run_name));
}

NotifyRunLifecycleRequest terminated_notice(std::string project_id, std::string run_id,
                                            std::optional<std::string> run_name,
                                            std::int32_t exit_code) {
  auto r = notice(RUN_LIFECYCLE_EVENT_TERMINATED, std::move(project_id), std::move(run_id),
                  std::move(run_name).value_or(""));
  r.set_exit_code(exit_code);
  return r;
}

NotifyRunLifecycleRequest restored_notice(std::string project_id, std::string run_id,
                                          std::string run_name,
                                          std::optional<std::int32_t> exit_code,
                                          RunStatusClass status) {
  auto r = notice(RUN_LIFECYCLE_EVENT_RESTORED, std::move(project_id), std::move(run_id),
                  std::move(run_name));
  if (exit_code) r.set_exit_code(*exit_code);
  r.set_status(status);
  return r;
}

Result<void> encode_notify_run_lifecycle_request(const NotifyRunLifecycleRequest& request,
                                                 std::string& out) {
  const std::size_t length = request.ByteSizeLong();
  if (length > out.max_size() - out.size()) {
    return fail("notice of {} bytes does not fit the output buffer", length);
  }
  request.AppendToString(&out);
  return {};
}

}  // namespace nolt
