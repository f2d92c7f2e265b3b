// An object received piece by piece and stored once the key its bytes give is known: the upload
// route appends each piece as it arrives, then stores the whole under its key. Dropping an upload
// before `store` leaves nothing behind. Not copyable; used by one task at a time.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"

namespace nolt_server::cdn_store {

class ObjectUpload {
 public:
  ObjectUpload() = default;
  ObjectUpload(const ObjectUpload&) = delete;
  ObjectUpload& operator=(const ObjectUpload&) = delete;
  virtual ~ObjectUpload() = default;

  // `piece` needs to live only until the append returns. After an error the upload can only be
  // dropped.
  virtual boost::asio::awaitable<nolt::Result<void>> append(std::string_view piece) = 0;
  // What put_object does with the bytes appended; called once.
  virtual boost::asio::awaitable<nolt::Result<void>> store(std::string key) = 0;
};

}  // namespace nolt_server::cdn_store
