// nolt-freeze-catalog: writes the digests of the published files into the artifact catalog
// (local-runtime/src/freeze/freeze_catalog.h). Progress goes to standard error, the digests to
// standard output. A failure leaves the catalog unchanged, and so does an interruption (SIGINT,
// SIGTERM, SIGHUP), which also removes what was downloaded.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "local-runtime/src/file_io.h"
#include "local-runtime/src/freeze/freeze_catalog.h"
#include "local-runtime/src/install/download.h"
#include "local-runtime/src/run_task.h"

namespace nolt_local::freeze {
namespace {

struct Args {
  std::string catalog = NOLT_SOURCE_CATALOG;
  std::vector<std::string> base_urls;  // PRODUCT=URL
  std::string ca_file;
};

// What an interruption must undo, and the lock that keeps it from cutting the catalog's write.
struct Interruption {
  std::mutex writing;
  std::string work_dir;
  std::string catalog;
  bool written = false;
};

sigset_t stop_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&set, sig);
  return set;
}

// The stop signals are blocked in every thread and taken here, outside any signal handler, so
// the downloads can be removed and a catalog being written is finished first.
void watch_stop_signals(std::shared_ptr<Interruption> state) {
  std::thread([state] {
    sigset_t set = stop_signals();
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) return;
    std::lock_guard lock(state->writing);
    std::error_code ec;
    std::filesystem::remove_all(state->work_dir, ec);
    fmt::print(stderr, "error: interrupted by signal {}{}\n", sig,
               state->written ? "" : fmt::format("; {} left unchanged", state->catalog));
    std::fflush(stderr);
    ::_exit(128 + sig);
  }).detach();
}

// "PRODUCT=URL", checked by the parser.
std::map<std::string, std::string> base_url_options(const std::vector<std::string>& given) {
  std::map<std::string, std::string> urls;
  for (const std::string& option : given) {
    size_t eq = option.find('=');
    urls[option.substr(0, eq)] = option.substr(eq + 1);
  }
  return urls;
}

std::string check_base_url(const std::string& option) {
  std::string product = option.substr(0, option.find('='));
  if (option.find('=') == std::string::npos ||
      (product != "postgresql" && product != "clickhouse")) {
    return "takes postgresql=URL or clickhouse=URL, got " + option;
  }
  return {};
}

void print_digests(const freeze::FrozenCatalog& frozen) {
  for (size_t i = 0; i < frozen.targets.size(); ++i) {
    const freeze::FreezeTarget& t = frozen.targets[i];
    fmt::print("{} {} sha256 {}\n", t.artifact.product, t.platform, frozen.digests[i].sha256);
    if (const auto& installed = frozen.digests[i].installed_sha256) {
      fmt::print("{} {} installed_sha256 {}\n", t.artifact.product, t.platform, *installed);
    }
  }
}

int run(const Args& args) {
  auto fail = [&](const nolt::Error& e) {
    fmt::print(stderr, "error: {} left unchanged: {}\n", args.catalog, e.to_string());
    return 1;
  };
  auto text = read_whole_file(args.catalog);
  if (!text) return fail(text.error().context(fmt::format("read {}", args.catalog)));
  std::string roots(install::embedded_root_certificates());
  if (!args.ca_file.empty()) {
    auto pem = read_whole_file(args.ca_file);
    if (!pem) return fail(pem.error().context(fmt::format("read {}", args.ca_file)));
    roots = std::move(*pem);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/nolt-freeze-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) {
    return fail(os_failure("create a work directory").error());
  }
  auto state = std::make_shared<Interruption>();
  state->work_dir = work;
  state->catalog = args.catalog;
  watch_stop_signals(state);

  auto frozen = run_task(freeze_catalog(*text, {.base_urls = base_url_options(args.base_urls),
                                                .https = {.roots_pem = roots},
                                                .work_dir = work}));
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (!frozen) return fail(frozen.error());
  std::lock_guard lock(state->writing);
  print_digests(*frozen);
  if (frozen->text == *text) {
    fmt::print("{} already holds these digests\n", args.catalog);
    return 0;
  }
  if (auto w = replace_catalog_file(args.catalog, frozen->text); !w) return fail(w.error());
  state->written = true;
  fmt::print("froze {}\n", args.catalog);
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace nolt_local::freeze

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask.
  sigset_t set = nolt_local::freeze::stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  nolt_local::freeze::Args args;
  CLI::App app{
      "Writes the SHA-256 digests of the pinned PostgreSQL and ClickHouse files, as "
      "published, into the artifact catalog.",
      "nolt-freeze-catalog"};
  app.add_option("--catalog", args.catalog, "The catalog file to freeze in place")
      ->capture_default_str();
  app.add_option("--base-url", args.base_urls,
                 "PRODUCT=URL: fetch that product's files below URL instead of its base_url "
                 "(a mirror; repeat for the other product)")
      ->check(CLI::Validator(nolt_local::freeze::check_base_url, "PRODUCT=URL"));
  app.add_option("--ca-file", args.ca_file,
                 "PEM certificates to trust instead of the roots built into nolt");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  return nolt_local::freeze::run(args);
}
