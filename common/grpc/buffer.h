// Buffer: an immutable block of bytes shared by reference counting. It is the unit a message
// travels in from its encoder to the socket (and from the socket to its decoder) without being
// copied: the transport hands out and keeps references, never copies of the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace nolt::grpc {

class Buffer {
 public:
  Buffer() = default;

  // A new block of `size` bytes, left uninitialised; `fill` is the only writable view of it and
  // must be filled before the buffer is shared.
  static Buffer allocate(std::size_t size, std::span<std::uint8_t>* fill) {
    Buffer b;
    if (size > 0) {
      b.owner_ = std::make_shared_for_overwrite<std::uint8_t[]>(size);
      b.data_ = b.owner_.get();
      b.size_ = size;
    }
    *fill = std::span<std::uint8_t>(size > 0 ? b.owner_.get() : nullptr, size);
    return b;
  }
  // `size` bytes at `data` inside a block `owner` holds; the bytes must not change any more.
  static Buffer view_of(std::shared_ptr<std::uint8_t[]> owner, const std::uint8_t* data,
                        std::size_t size) {
    Buffer b;
    if (size > 0) {
      b.owner_ = std::move(owner);
      b.data_ = data;
      b.size_ = size;
    }
    return b;
  }
  static Buffer copy_of(std::span<const std::uint8_t> bytes);
  static Buffer copy_of(std::string_view text) {
    return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // A view of part of this buffer that shares its block.
  Buffer slice(std::size_t offset, std::size_t length) const {
    Buffer b = *this;
    b.data_ += offset;
    b.size_ = length;
    return b;
  }

 private:
  // Never null, also when empty: views of an empty buffer are "", not a null view.
  static constexpr std::uint8_t kEmpty[1] = {0};
  std::shared_ptr<std::uint8_t[]> owner_;
  const std::uint8_t* data_ = kEmpty;
  std::size_t size_ = 0;
};

inline Buffer Buffer::copy_of(std::span<const std::uint8_t> bytes) {
  std::span<std::uint8_t> out;
  Buffer b = allocate(bytes.size(), &out);
  if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), out.begin());
  return b;
}

}  // namespace nolt::grpc
