/*
 * Turns a config.xml and the users file it names into one InstalledConfig. The main file is read
 * first, since it supplies the location of the second, and relative file names are resolved
 * against its directory. The first missing or bad required value ends the reading with an error
 * that names the file.
 */
#include "tools/clickhouse-standin/config/installed_config.h"

#include <fmt/format.h>

#include "tools/clickhouse-standin/config/config_file.h"
#include "tools/clickhouse-standin/config/xml.h"

namespace clickhouse_standin {
namespace {

std::expected<XmlElement, std::string> read_xml_file(const std::string& path) {
  return parse_config_file(path, parse_xml);
}

// With "/etc/ch/config.xml", "users.xml" becomes "/etc/ch/users.xml". An empty value stays empty,
// so callers can still tell that a setting is missing; a config path without a slash leaves the
// value as it is.
std::string beside(const std::string& config_path, const std::string& value) {
  if (value.empty() || value.front() == '/') return value;
  size_t slash = config_path.rfind('/');
  return slash == std::string::npos ? value : config_path.substr(0, slash + 1) + value;
}

// A missing element and an empty one both give an empty string.
std::string text_of(const XmlElement& parent, std::string_view name) {
  const XmlElement* e = parent.child(name);
  return e ? e->value() : std::string();
}

}  // namespace

std::expected<InstalledConfig, std::string> read_installed_config(const std::string& config_path) {
  auto config = read_xml_file(config_path);
  if (!config) return std::unexpected(config.error());
  InstalledConfig out;
  out.path = beside(config_path, text_of(*config, "path"));
  if (out.path.empty()) return std::unexpected(fmt::format("{}: no <path>", config_path));
  out.pid_file = beside(config_path, text_of(*config, "pid_file"));
  // Without a listen_host the default from InstalledConfig stays.
  if (std::string host = text_of(*config, "listen_host"); !host.empty()) out.listen_host = host;
  std::string port = text_of(*config, "https_port");
  try {
    size_t used = 0;
    unsigned long p = std::stoul(port, &used);
    // stoul stops at the first non-digit, so comparing used with the length rejects "8443x". An
    // empty or non-numeric text makes stoul itself throw, and all these cases end in the one
    // message below.
    if (used != port.size() || p == 0 || p > 65535) throw std::out_of_range(port);
    out.https_port = static_cast<uint16_t>(p);
  } catch (const std::exception&) {
    return std::unexpected(
        fmt::format("{}: <https_port> must be a port, got \"{}\"", config_path, port));
  }
  if (const XmlElement* ssl = config->child("openSSL")) {
    if (const XmlElement* server = ssl->child("server")) {
      out.certificate_file = beside(config_path, text_of(*server, "certificateFile"));
      out.private_key_file = beside(config_path, text_of(*server, "privateKeyFile"));
    }
  }
  if (out.certificate_file.empty() || out.private_key_file.empty()) {
    return std::unexpected(fmt::format(
        "{}: HTTPS needs <openSSL><server> certificateFile and privateKeyFile", config_path));
  }
  std::string users_path = beside(config_path, text_of(*config, "users_config"));
  if (users_path.empty()) return std::unexpected(fmt::format("{}: no <users_config>", config_path));
  auto users = read_xml_file(users_path);
  if (!users) return std::unexpected(users.error());
  // A file without <users> yields an empty user list and no error.
  if (const XmlElement* list = users->child("users")) {
    for (const XmlElement& u : list->children) {
      // The element's name is the user's name.
      UserAccess access{.name = u.name};
      if (const XmlElement* p = u.child("password")) access.password = p->text;
      if (const XmlElement* p = u.child("password_sha256_hex")) {
        access.password_sha256_hex = p->value();
      }
      if (const XmlElement* nets = u.child("networks")) {
        for (const XmlElement* ip : nets->children_named("ip"))
          access.networks.push_back(ip->value());
      }
      out.users.push_back(std::move(access));
    }
  }
  return out;
}

}  // namespace clickhouse_standin
