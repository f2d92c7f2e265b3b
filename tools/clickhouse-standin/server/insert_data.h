// An INSERT's data on its way to the engine: a memory file the request body is written to as it
// arrives, which the engine then reads by path (FROM INFILE), whatever bytes the data holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace clickhouse_standin {

class InsertData {
 public:
  InsertData();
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

 private:
  int fd_ = -1;
  size_t size_ = 0;
  std::string error_;
};

}  // namespace clickhouse_standin
