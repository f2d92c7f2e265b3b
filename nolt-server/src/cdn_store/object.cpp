/*
 * Turns the byte range a reader asked for into a start and a length that stay within an object of
 * known size.
 */
#include "nolt-server/src/cdn_store/object.h"

#include <algorithm>

namespace nolt_server::cdn_store {

std::string format_range_error(const Bounded& b) {
  return fmt::format("malformed range {}..{}", b.start, b.end);
}

nolt::Result<std::variant<Span, OutsideObject>> resolve_range(const std::optional<ByteRange>& range,
                                                              uint64_t size) {
  using Answer = std::variant<Span, OutsideObject>;
  if (!range) return Answer(Span{0, size});
  if (const auto* b = std::get_if<Bounded>(&*range)) {
    if (b->start >= b->end) return nolt::fail(format_range_error(*b));
    // An empty object therefore has no valid bounded range, not even 0..1.
    if (b->start >= size) return Answer(OutsideObject{});
    // The end may lie past the object: 10..50 of 30 bytes gives start 10, length 20.
    return Answer(Span{b->start, std::min(b->end, size) - b->start});
  }
  if (const auto* f = std::get_if<From>(&*range)) {
    if (f->start >= size) return Answer(OutsideObject{});
    return Answer(Span{f->start, size - f->start});
  }
  uint64_t n = std::get<Suffix>(*range).length;
  if (n == 0) return Answer(OutsideObject{});
  // A suffix of 500 on 200 bytes gives start 0, length 200; on an empty object it gives an empty
  // span.
  uint64_t k = std::min(n, size);
  return Answer(Span{size - k, k});
}

}  // namespace nolt_server::cdn_store
