// Environment variables set (or unset) for one scope: the destructor puts back each previous
// value or absence, so a test that ends early at a failed ASSERT leaves nothing behind.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nolt::testing {

class ScopedEnv {
 public:
  // nullopt unsets the variable.
  using Var = std::pair<std::string, std::optional<std::string>>;

  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<Var> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { restore(); }

  // Puts back what the variables held before this changed them, now; later changes are undone
  // in their turn.
  void restore() {
    // Newest first: a variable changed twice gets back the value from before the first change.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    saved_.clear();
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<Var> saved_;
};

}  // namespace nolt::testing
