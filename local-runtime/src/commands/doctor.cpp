/*
 * Collects the results of a chain of checks into one DoctorReport and renders it as text or JSON.
 * A problem found by a check becomes an unhealthy entry with a detail, not an error, so
 * run_doctor_checks returns a report even on a broken installation. Later checks depend on earlier
 * ones: the manifest and the binaries are looked at only after the data and state roots have
 * passed. Errors of rendering and printing are the ones that reach the caller as a Result.
 */
#include "local-runtime/src/commands/doctor.h"

#include <sys/stat.h>

#include "common/core/os_error.h"
#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/install/install.h"
#include "local-runtime/src/json_record.h"
#include "local-runtime/src/private_files.h"

namespace nolt_local::commands {
namespace {

using nolt::Result;

// The caller's text is used only on success; on failure the detail is the error itself.
DoctorCheck from_result(std::string name, const Result<void>& r, std::string passed_detail) {
  if (r) return {std::move(name), true, std::move(passed_detail)};
  return {std::move(name), false, r.error().to_string()};
}

void write_healthy_field(json::Json& object, bool healthy) {
  object["healthy"] = healthy;
}

}  // namespace

DoctorCheck check_managed_root(std::string name, const std::string& root, bool may_be_absent) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    // Copied at once, because later calls may overwrite errno.
    int err = errno;
    // Only ENOENT counts as absence. Any other lstat error, such as a missing search permission,
    // fails the check even for a root that may be absent.
    if (may_be_absent && err == ENOENT) {
      return {std::move(name), true,
              fmt::format("{} is absent and will be recreated on demand", shown(root))};
    }
    return {std::move(name), false,
            fmt::format("{}: {}", shown(root), nolt::os_error(err).to_string())};
  }
  if (auto r = check_private_dir(root); !r) return {std::move(name), false, r.error().message()};
  return {std::move(name), true, shown(root)};
}

DoctorReport run_doctor_checks(const ManagedRoots& roots, const StatusProbes& probes) {
  DoctorReport report;
  auto& checks = report.checks;
  auto catalog = load_artifact_catalog(current_platform());
  checks.push_back(catalog ? DoctorCheck{"platform", true, "linux-x86_64"}
                           : DoctorCheck{"platform", false, catalog.error().message()});
  checks.push_back(check_managed_root("data-root", roots.data, false));
  checks.push_back(check_managed_root("state-root", roots.state, false));
  checks.push_back(check_managed_root("cache-root", roots.cache, true));
  // Indices 1 and 2 are data-root and state-root because "platform" was pushed first; a check
  // inserted above them shifts these positions. The cache root does not take part.
  bool roots_safe = checks[1].healthy && checks[2].healthy;
  if (!roots_safe) {
    checks.push_back({"manifest-identity", false, "skipped because a managed root is unsafe"});
  } else if (!catalog) {
    checks.push_back({"manifest-identity", false, catalog.error().message()});
  } else {
    auto m = load_runtime_manifest(roots, *catalog, kNoltVersion);
    checks.push_back(m ? DoctorCheck{"manifest-identity", true, shown(runtime_manifest_path(roots))}
                       : DoctorCheck{"manifest-identity", false, m.error().to_string()});
  }
  // Without healthy roots or a catalog the two binary checks are left out, not failed, so the
  // report has 6 entries instead of 8.
  if (roots_safe && catalog) {
    const ResolvedArtifact& pg = catalog->postgresql;
    const ResolvedArtifact& ch = catalog->clickhouse;
    std::string pg_bin = postgres_binary_path(roots, pg.version);
    std::string ch_bin = clickhouse_binary_path(roots, ch.version);
    // Called on the spot, so that NOLT_TRY leaves only the lambda and the error ends up in this
    // entry. Confinement is checked first because the next step uses the binary.
    auto pg_ok = [&]() -> Result<void> {
      NOLT_TRY(check_confined_file(roots.state, pg_bin));
      return install::check_postgresql_version(pg_bin, pg.version);
    }();
    checks.push_back(from_result("postgresql-binary", pg_ok, shown(pg_bin)));
    auto ch_ok = [&]() -> Result<void> {
      NOLT_TRY(check_confined_file(roots.state, ch_bin));
      return install::verify_installed_clickhouse_digest(ch_bin, ch);
    }();
    checks.push_back(from_result("clickhouse-binary", ch_ok, shown(ch_bin)));
  }
  RuntimeStatus status = gather_runtime_status(roots, probes);
  // The remaining states, not_installed, invalid and degraded, make the whole report unhealthy.
  bool state_ok = status.state == RuntimeState::stopped || status.state == RuntimeState::starting ||
                  status.state == RuntimeState::running || status.state == RuntimeState::stopping;
  checks.push_back({"runtime-state", state_ok, status.detail});
  report.healthy =
      std::all_of(checks.begin(), checks.end(), [](const DoctorCheck& c) { return c.healthy; });
  return report;
}

Result<std::string> render_doctor_report(const DoctorReport& report, bool as_json) {
  if (as_json) {
    json::Json out = json::Json::object();
    write_healthy_field(out, report.healthy);
    json::Json list = json::Json::array();
    for (const auto& c : report.checks) {
      json::Json item = json::Json::object();
      item["name"] = c.name;
      write_healthy_field(item, c.healthy);
      item["detail"] = c.detail;
      list.push_back(std::move(item));
    }
    out["checks"] = std::move(list);
    return json::pretty(out) + "\n";
  }
  std::string text;
  for (const auto& c : report.checks) {
    // The name is padded to 20 columns: "platform" has 8 characters and gets 12 spaces before the
    // detail's separator.
    text += fmt::format("{} {:<20} {}\n", c.healthy ? "ok" : "FAIL", c.name, c.detail);
  }
  return text;
}

Result<void> print_doctor_report(const DoctorReport& report, bool as_json) {
  std::string text = NOLT_TRY(render_doctor_report(report, as_json));
  return print_stdout(text, "write doctor report");
}

}  // namespace nolt_local::commands
