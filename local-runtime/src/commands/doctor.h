// The doctor report: a fixed list of checks over the installation, each passed or failed with a
// detail. Runs nothing but the installed PostgreSQL binary's version query; writes nothing.
#pragma once

#include <string>
#include <vector>

#include "common/core/error.h"
#include "local-runtime/src/commands/status.h"
#include "local-runtime/src/paths.h"

namespace nolt_local::commands {

struct DoctorCheck {
  std::string name;
  bool healthy = false;
  std::string detail;
};

struct DoctorReport {
  std::vector<DoctorCheck> checks;
  bool healthy = false;
};

DoctorReport run_doctor_checks(const ManagedRoots& roots, const StatusProbes& probes = {});
DoctorCheck check_managed_root(std::string name, const std::string& root, bool may_be_absent);
// "{} {:<20} {}" lines, or two-space JSON, each with its final newline.
nolt::Result<std::string> render_doctor_report(const DoctorReport& report, bool json);
nolt::Result<void> print_doctor_report(const DoctorReport& report, bool json);

}  // namespace nolt_local::commands
