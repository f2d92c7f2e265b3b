#include "tools/clickhouse-standin/server/users.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace clickhouse_standin {
namespace {

namespace ip = boost::asio::ip;

bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

ip::address canonical(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool in_network(const std::string& entry, const ip::address& peer) {
  boost::system::error_code ec;
  if (entry.find('/') == std::string::npos) {
    ip::address a = ip::make_address(entry, ec);
    return !ec && canonical(a) == peer;
  }
  if (peer.is_v4()) {
    auto net = ip::make_network_v4(entry, ec);
    return !ec &&
           ip::make_network_v4(peer.to_v4(), net.prefix_length()).canonical() == net.canonical();
  }
  auto net = ip::make_network_v6(entry, ec);
  return !ec &&
         ip::make_network_v6(peer.to_v6(), net.prefix_length()).canonical() == net.canonical();
}

}  // namespace

bool user_allowed(const std::vector<UserAccess>& users, const Credentials& given,
                  const ip::address& peer_address) {
  const ip::address peer = canonical(peer_address);
  for (const UserAccess& u : users) {
    if (u.name != given.user) continue;
    bool password = u.password ? same_secret(*u.password, given.password)
                    : u.password_sha256_hex
                        ? same_secret(lower(*u.password_sha256_hex), sha256_hex(given.password))
                        : given.password.empty();
    bool network = false;
    for (const auto& n : u.networks) network = network || in_network(n, peer);
    return password && network;
  }
  return false;
}

}  // namespace clickhouse_standin
