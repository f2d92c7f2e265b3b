// A small blocking HTTP/1.1 client (plain or TLS with one trusted certificate) for the
// stand-in's tests; one keep-alive connection per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/error.h"

namespace clickhouse_standin::test {

struct HttpResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  int exception_code() const;
};

struct Endpoint {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::string ca_pem;  // TLS when set; the server must present this certificate for localhost
};

class HttpClient {
 public:
  explicit HttpClient(Endpoint ep);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Sends with the X-ClickHouse credentials unless `headers` carries its own authentication
  // (any header named X-ClickHouse-User/-Key or Authorization) or `anonymous` is set.
  nolt::Result<HttpResponse> request(std::string_view method, std::string_view target,
                                     std::string_view body = {}, const Headers& headers = {},
                                     bool anonymous = false,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // POST / with the statement as the body; settings go into the URL.
  nolt::Result<HttpResponse> query(
      std::string_view sql, const std::vector<std::pair<std::string, std::string>>& settings = {});
  // POST /?query=<statement> with the data as the body.
  nolt::Result<HttpResponse> insert(
      std::string_view statement, std::string_view data,
      const std::vector<std::pair<std::string, std::string>>& settings = {});
  void disconnect();

 private:
  struct Conn;
  Endpoint ep_;
  std::unique_ptr<Conn> conn_;
};

std::string url_encode(std::string_view s);
// "0a 1b ff" (spaces, new lines and "#" comments ignored) to bytes.
std::string from_hex(std::string_view hex);
std::string to_hex(std::string_view bytes);

}  // namespace clickhouse_standin::test
