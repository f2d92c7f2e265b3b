// The user table of an installed-mode stand-in (from users.xml): a user is let in when the name
// is known, the password matches (plain or its SHA-256 in hex) and the peer address is one of the
// user's networks (an address or address/prefix). No networks: nobody.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tools/clickhouse-standin/server/http_request.h"

namespace clickhouse_standin {

struct UserAccess {
  std::string name;
  std::optional<std::string> password;
  std::optional<std::string> password_sha256_hex;
  std::vector<std::string> networks;
};

bool user_allowed(const std::vector<UserAccess>& users, const Credentials& given,
                  const boost::asio::ip::address& peer);

}  // namespace clickhouse_standin
