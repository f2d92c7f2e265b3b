// Test helper: reports what it inherited. One line per open descriptor ("fd N DEV:INO"), then the
// blocked and ignored signal masks from /proc/self/status.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 2;
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0) continue;
    std::printf("fd %d %lu:%lu\n", fd, static_cast<unsigned long>(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  }
  ::closedir(dir);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:"))
      std::printf("%s\n", line.c_str());
  }
  return 0;
}
