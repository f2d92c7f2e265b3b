// An INSERT's data on its way to the engine: a file the request body is written to as it arrives,
// which the engine then reads by path (FROM INFILE), whatever bytes the data holds. A memory file,
// or a named file in a directory (an asynchronous insert's, which a glob names with others').
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace clickhouse_standin {

class InsertData {
 public:
  InsertData();
  // A file `name` created in the directory `dir_fd` (kept open by the caller), removed again when
  // this is destroyed.
  InsertData(int dir_fd, std::string name);
  InsertData(const InsertData&) = delete;
  InsertData& operator=(const InsertData&) = delete;
  ~InsertData();

  // Appends; after a failure every later append is dropped and ok() is false.
  void append(std::string_view bytes);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  size_t size() const { return size_; }
  // The path the engine opens: reading it starts at the first byte.
  std::string path() const;
  // The file's name in its directory; empty for a memory file.
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  int dir_fd_ = -1;
  std::string name_;
  size_t size_ = 0;
  std::string error_;
};

}  // namespace clickhouse_standin
