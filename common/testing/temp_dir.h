// A private temporary directory (mode 0700, owned by the test's user) removed with everything
// below it when the object goes away; helpers to write files with a given mode.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace nolt_server::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/nolt-t-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // Give back permissions that a test took away, so removal can descend.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to dir/name with `mode`; returns the path.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) const {
    std::string p = *this / name;
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << content;
    }
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string mkdir(const std::string& name, mode_t mode = 0700) const {
    std::string p = *this / name;
    ::mkdir(p.c_str(), mode);
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

}  // namespace nolt_server::testing
