/*
 * Builds the files and credentials one run of the local stack starts from, and the settings texts
 * for its two databases. Preparation creates the data directories, then a new directory named by a
 * random UUID, and fills it with a TLS pair, secret files and the ClickHouse configuration. The
 * order follows the references: config.xml names the users file, certificate and key, so it is
 * written after them. The returned struct carries the paths and secrets in memory, so callers need
 * not read them back.
 */
#include "local-runtime/src/generation_files.h"

#include "common/core/escape.h"
#include "common/core/utf8.h"
#include "local-runtime/src/private_files.h"
#include "local-runtime/src/secrets.h"
#include "local-runtime/src/tls_pair.h"

namespace nolt_local {

using nolt::Result;

std::string xml_escape(std::string_view text) {
  return nolt::escapers::xml(text);
}

// The password is the only argument and is escaped, since a character such as & or < would
// otherwise break the document. The user name goes in unescaped as an element name, so it has to
// be a valid XML name.
std::string render_users_xml(std::string_view password) {
  // The built-in default user is locked out: a digest no password has and a network no client
  // uses.
  const std::string user(kClickHouseUser);
  // The named user may connect from IPv4 and IPv6 loopback only. Memory is limited to 1073741824
  // bytes, which is 1 GiB, per query, and the zeros in the quota mean no limit, so it counts usage
  // without refusing queries.
  return fmt::format(
      "<clickhouse>\n"
      "  <profiles>\n"
      "    <default>\n"
      "      <max_memory_usage>1073741824</max_memory_usage>\n"
      "      <compile_expressions>0</compile_expressions>\n"
      "      <compile_aggregate_expressions>0</compile_aggregate_expressions>\n"
      "    </default>\n"
      "  </profiles>\n"
      "  <users>\n"
      "    <default>\n"
      "      <password_sha256_hex>{}</password_sha256_hex>\n"
      "      <networks><ip>127.0.0.2</ip></networks>\n"
      "      <profile>default</profile><quota>default</quota>\n"
      "    </default>\n"
      "    <{}>\n"
      "      <password>{}</password>\n"
      "      <networks><ip>127.0.0.1</ip><ip>::1</ip></networks>\n"
      "      <profile>default</profile><quota>default</quota>\n"
      "    </{}>\n"
      "  </users>\n"
      "  <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</"
      "errors><result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</"
      "execution_time></interval></default></quotas>\n"
      "</clickhouse>\n",
      std::string(64, '0'), user, xml_escape(password), user);
}

// Fills the server configuration from paths and a port. It checks the paths' encoding but not
// whether they exist, and leaves the port's range to the caller.
Result<std::string> render_config_xml(const std::string& clickhouse_dir, uint16_t port,
                                      const std::string& cert_path, const std::string& key_path,
                                      const std::string& users_path) {
  // A file name on Linux can hold any bytes, but an XML document in its default encoding must be
  // UTF-8, so a bad path is refused here and not left for the server's parser.
  for (const auto* p : {&clickhouse_dir, &cert_path, &key_path, &users_path}) {
    if (!nolt::utf8::is_valid(*p))
      return nolt::fail("local-runtime path is not UTF-8: {}", shown(*p));
  }
  // Escaped once because the directory occurs five times below; the numbered placeholders let one
  // argument serve them all.
  const std::string dir = xml_escape(clickhouse_dir);
  // The server listens on IPv4 loopback and has an HTTPS port but no plain HTTP or native one.
  // Verification mode "none" means that clients are not asked for a certificate; they identify
  // themselves by user and password.
  return fmt::format(
      "<clickhouse>\n"
      "  <logger><level>information</level><console>1</console></logger>\n"
      "  <path>{0}/data/</path>\n"
      "  <tmp_path>{0}/tmp/</tmp_path>\n"
      "  <user_files_path>{0}/user-files/</user_files_path>\n"
      "  <format_schema_path>{0}/format-schemas/</format_schema_path>\n"
      "  <pid_file>{0}/clickhouse.pid</pid_file>\n"
      "  <users_config>{1}</users_config>\n"
      "  <listen_host>127.0.0.1</listen_host>\n"
      "  <https_port>{2}</https_port>\n"
      "  <max_server_memory_usage_to_ram_ratio>0.4</max_server_memory_usage_to_ram_ratio>\n"
      "  <background_pool_size>16</background_pool_size>\n"
      "  <background_schedule_pool_size>4</background_schedule_pool_size>\n"
      "  <background_message_broker_schedule_pool_size>1</"
      "background_message_broker_schedule_pool_size>\n"
      "  <background_distributed_schedule_pool_size>1</"
      "background_distributed_schedule_pool_size>\n"
      "  <openSSL>\n"
      "    <server>\n"
      "      <certificateFile>{3}</certificateFile>\n"
      "      <privateKeyFile>{4}</privateKeyFile>\n"
      "      <verificationMode>none</verificationMode>\n"
      "      <cacheSessions>true</cacheSessions>\n"
      "      <disableProtocols>sslv2,sslv3,tlsv1,tlsv1_1</disableProtocols>\n"
      "      <preferServerCiphers>true</preferServerCiphers>\n"
      "    </server>\n"
      "  </openSSL>\n"
      "</clickhouse>\n",
      dir, xml_escape(users_path), port, xml_escape(cert_path), xml_escape(key_path));
}

// Names and values are PostgreSQL's own, with units inside the strings. The last three keep
// committed transactions through a crash; switching them off would gain speed at the cost of that.
// The socket mode 0700 lets only the owning account connect.
std::vector<std::pair<std::string, std::string>> postgresql_settings() {
  return {{"listen_addresses", ""},
          {"unix_socket_permissions", "0700"},
          {"max_connections", "32"},
          {"shared_buffers", "128MB"},
          {"effective_cache_size", "512MB"},
          {"work_mem", "8MB"},
          {"maintenance_work_mem", "64MB"},
          {"wal_buffers", "16MB"},
          {"checkpoint_timeout", "15min"},
          {"max_wal_size", "1GB"},
          {"fsync", "on"},
          {"synchronous_commit", "on"},
          {"full_page_writes", "on"}};
}

// Stops at the first step that fails and returns its error; directories and files made before that
// stay where they are.
Result<GenerationFiles> prepare_generation_files(const ManagedRoots& roots, uint16_t port) {
  // Ports below 1024 normally need privileges to bind. Checked first, so that a refused port
  // leaves nothing on disk.
  if (port < 1024) return nolt::fail("ClickHouse port must be non-system");
  const std::string clickhouse_dir = clickhouse_data_dir(roots);
  // Parents come before children: the generation's directory and ClickHouse's subdirectories are
  // created inside these further down.
  for (const auto& dir :
       {postgresql_data_dir(roots), clickhouse_dir, cdn_data_dir(roots), generations_dir(roots)}) {
    NOLT_TRY(create_private_dir(dir));
  }
  GenerationFiles g;
  g.generation_uuid = NOLT_TRY(new_random_uuid());
  g.clickhouse_port = port;
  g.directory = join_path(generations_dir(roots), to_string(g.generation_uuid));
  NOLT_TRY(create_private_dir(g.directory));
  // These four names must match the paths in render_config_xml. They lie under the data directory
  // and not the generation's, so a later generation with the same roots is pointed at the same
  // data.
  for (const char* sub : {"data", "tmp", "user-files", "format-schemas"}) {
    NOLT_TRY(create_private_dir(join_path(clickhouse_dir, sub)));
  }

  TlsPair tls = NOLT_TRY(generate_localhost_tls_pair());
  g.clickhouse_cert_path = join_path(g.directory, "clickhouse.pem");
  // The key's path is not returned; it reaches the server through config.xml alone.
  const std::string key_path = join_path(g.directory, "clickhouse.key");
  NOLT_TRY(write_private_generation_file(g.clickhouse_cert_path, tls.certificate_pem));
  NOLT_TRY(write_private_generation_file(key_path, tls.private_key_pem));

  // Each role gets its own secret, so holding one bearer does not grant what another allows. All
  // are generated anew on every call, which makes those of an earlier generation differ.
  g.server_bearer = NOLT_TRY(generate_local_secret());
  g.lifecycle_bearer = NOLT_TRY(generate_local_secret());
  g.supervisor_bearer = NOLT_TRY(generate_local_secret());
  g.clickhouse_password = NOLT_TRY(generate_local_secret());

  g.auth_path = join_path(g.directory, "auth.json");
  g.lifecycle_path = join_path(g.directory, "lifecycle.json");
  g.supervisor_path = join_path(g.directory, "supervisor.json");
  // Each bearer goes to a separate file, so a process can be handed the path of just the one it
  // needs.
  NOLT_TRY(write_server_secret(g.auth_path, {1, g.server_bearer}));
  NOLT_TRY(write_lifecycle_secret(g.lifecycle_path, {1, g.lifecycle_bearer}));
  NOLT_TRY(write_supervisor_secret(g.supervisor_path, {1, g.supervisor_bearer}));

  const std::string users_path = join_path(g.directory, "users.xml");
  // The same password is kept in the struct for clients, so the users file and the returned value
  // have to come from one call.
  NOLT_TRY(write_private_generation_file(users_path, render_users_xml(g.clickhouse_password)));
  std::string config = NOLT_TRY(
      render_config_xml(clickhouse_dir, port, g.clickhouse_cert_path, key_path, users_path));
  NOLT_TRY(write_private_generation_file(join_path(g.directory, "config.xml"), config));
  // Synced last, when all the generation's files have their entries in the directory, so one sync
  // covers them all.
  NOLT_TRY(sync_directory(g.directory));
  return g;
}

}  // namespace nolt_local
