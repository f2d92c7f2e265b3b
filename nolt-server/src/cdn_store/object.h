// What both media backends answer: the byte range asked for, the read result and the stream of
// an object's bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"

namespace nolt_server::cdn_store {

namespace asio = boost::asio;

// Bytes [start, end).
struct Bounded {
  uint64_t start;
  uint64_t end;
  bool operator==(const Bounded&) const = default;
};
// Bytes from start to the end of the object.
struct From {
  uint64_t start;
  bool operator==(const From&) const = default;
};
// The last `length` bytes.
struct Suffix {
  uint64_t length;
  bool operator==(const Suffix&) const = default;
};
using ByteRange = std::variant<Bounded, From, Suffix>;

// The bytes of an object being read, in chunks of at most 64 KiB. It yields exactly the promised
// length or ends with an error; nothing comes after an error.
class ObjectStream {
 public:
  virtual ~ObjectStream() = default;
  // The next chunk; nullopt at the end.
  virtual asio::awaitable<nolt::Result<std::optional<std::string>>> next() = 0;

  // Before the first next(): the bytes still to come as a range of an open file, when they are
  // one. The file stays open while the stream lives.
  struct FileSpan {
    int fd;
    uint64_t offset;
    uint64_t length;
  };
  virtual std::optional<FileSpan> file_span() const { return std::nullopt; }
};

struct NotFound {};
struct Unsatisfiable {
  uint64_t size;
};
struct Found {
  std::unique_ptr<ObjectStream> body;
  uint64_t start;
  uint64_t length;
  uint64_t size;
};
using CdnRead = std::variant<NotFound, Unsatisfiable, Found>;

// Where a range falls in an object of `size` bytes.
struct Span {
  uint64_t start;
  uint64_t length;
};
struct OutsideObject {};
// nullopt range: the whole object. A Bounded range with start >= end is the error
// "malformed range {start}..{end}".
nolt::Result<std::variant<Span, OutsideObject>> resolve_range(const std::optional<ByteRange>& range,
                                                              uint64_t size);

std::string format_range_error(const Bounded& b);

}  // namespace nolt_server::cdn_store
