// The installed mode's reading of config.xml and users.xml, who its user table lets in, and its
// optional faults file.
#include "tools/clickhouse-standin/config/installed_config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tools/clickhouse-standin/config/process_faults.h"
#include "tools/clickhouse-standin/config/xml.h"

namespace clickhouse_standin {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

TEST(Xml, Cases) {
  struct Case {
    std::string xml;
    std::string path;   // child names joined by "/"; its value is checked
    std::string value;  // or the start of the error when `error`
    bool error = false;
  };
  std::vector<Case> cases = {
      {"<a><b> x </b></a>", "b", "x"},
      {"<?xml version=\"1.0\"?>\n<!-- c --><a><b>1</b></a>\n", "b", "1"},
      {"<a><b>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;&#xe9;</b></a>", "b", "<&>\"'AB\xc3\xa9"},
      {"<a><b><![CDATA[<raw> & ]]></b></a>", "b", "<raw> &"},
      {"<a x=\"1/>\" y='2'><b z=\"q\">v</b><c/></a>", "b", "v"},
      {"<a><b>1<!-- > --></b></a>", "b", "1"},
      {"<a><b>1</c></a>", "", "mismatched end tag for <b>", true},
      {"<a><b>&bogus;</b></a>", "", "unknown entity", true},
      {"<a><b>&#0;</b></a>", "", "bad character reference", true},
      {"<a><b>1</b>", "", "unterminated element <a>", true},
      {"<a/><b/>", "", "content after the document element", true},
      {"", "", "expected the document element", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.xml);
    auto doc = parse_xml(k.xml);
    if (k.error) {
      ASSERT_FALSE(doc);
      EXPECT_TRUE(doc.error().starts_with(k.value)) << doc.error();
      continue;
    }
    ASSERT_TRUE(doc) << doc.error();
    const XmlElement* e = doc->child(k.path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value(), k.value);
  }
}

struct Files {
  std::string dir = [] {
    std::string t = (fs::temp_directory_path() / "standin-config-XXXXXX").string();
    return std::string(::mkdtemp(t.data()));
  }();
  ~Files() { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  }
};

TEST(InstalledConfig, ReadsWhatTheSupervisorWrites) {
  Files f;
  f.write("users.xml",
          "<clickhouse><users>"
          "<default><password_sha256_hex>" +
              std::string(64, '0') +
              "</password_sha256_hex><networks><ip>127.0.0.2</ip></networks></default>"
              "<vadr2><password>p&amp;w</password>"
              "<networks><ip>127.0.0.1</ip><ip>::1</ip></networks></vadr2>"
              "<hashed><password_sha256_hex>"
              // sha256("secret")
              "2BB80D537B1DA3E38BD30361AA855686BDE0EACD7162FEF6A25FE97BF527A25B"
              "</password_sha256_hex><networks><ip>10.0.0.0/8</ip></networks></hashed>"
              "</users></clickhouse>");
  std::string config = f.write(
      "config.xml", "<clickhouse><path>" + f.dir +
                        "/data/</path><pid_file>clickhouse.pid</pid_file>"
                        "<users_config>users.xml</users_config><listen_host>127.0.0.1</listen_host>"
                        "<https_port>8443</https_port><tcp_port>9000</tcp_port>"
                        "<openSSL><server><certificateFile>/c.pem</certificateFile>"
                        "<privateKeyFile>/c.key</privateKeyFile></server></openSSL></clickhouse>");
  auto c = read_installed_config(config);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->path, f.dir + "/data/");
  EXPECT_EQ(c->pid_file, f.dir + "/clickhouse.pid");
  EXPECT_EQ(c->https_port, 8443);
  EXPECT_EQ(c->certificate_file, "/c.pem");
  ASSERT_EQ(c->users.size(), 3u);

  auto v4 = ip::make_address("127.0.0.1");
  auto mapped = ip::make_address("::ffff:127.0.0.1");
  auto v6 = ip::make_address("::1");
  auto other = ip::make_address("127.0.0.3");
  struct Who {
    std::string user, password;
    ip::address peer;
    bool in;
  };
  for (const Who& w : std::vector<Who>{{"vadr2", "p&w", v4, true},
                                       {"vadr2", "p&w", mapped, true},
                                       {"vadr2", "p&w", v6, true},
                                       {"vadr2", "p&w", other, false},
                                       {"vadr2", "pw", v4, false},
                                       {"default", "", v4, false},
                                       {"default", "", ip::make_address("127.0.0.2"), false},
                                       {"hashed", "secret", ip::make_address("10.1.2.3"), true},
                                       {"hashed", "secret", v4, false},
                                       {"nobody", "", v4, false}}) {
    SCOPED_TRACE(w.user + " from " + w.peer.to_string());
    EXPECT_EQ(user_allowed(c->users, {w.user, w.password}, w.peer), w.in);
  }
}

TEST(InstalledConfig, Refusals) {
  Files f;
  f.write("users.xml", "<clickhouse><users/></clickhouse>");
  struct Case {
    std::string body;
    std::string error;
  };
  std::string ssl =
      "<openSSL><server><certificateFile>c</certificateFile><privateKeyFile>k</privateKeyFile>"
      "</server></openSSL>";
  for (const auto& k : std::vector<Case>{
           {"<path>d</path><users_config>users.xml</users_config>" + ssl,
            "<https_port> must be a port, got \"\""},
           {"<path>d</path><https_port>8443</https_port><users_config>users.xml</users_config>",
            "HTTPS needs <openSSL><server> certificateFile and privateKeyFile"},
           {"<https_port>8443</https_port>" + ssl, "no <path>"},
           {"<path>d</path><https_port>99999</https_port>" + ssl, "<https_port> must be a port"},
           {"<path>d</path><https_port>8443</https_port>" + ssl, "no <users_config>"},
       }) {
    std::string config = f.write("config.xml", "<clickhouse>" + k.body + "</clickhouse>");
    auto c = read_installed_config(config);
    ASSERT_FALSE(c) << k.body;
    EXPECT_NE(c.error().find(k.error), std::string::npos) << c.error();
  }
  auto missing = read_installed_config(f.dir + "/none.xml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot read " + f.dir + "/none.xml");
}

TEST(ProcessFaults, FileBesideTheStore) {
  Files f;
  fs::create_directories(f.dir + "/store");
  // Absent: nothing changes.
  auto none = read_process_faults(f.dir + "/store/");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->statements.empty());
  EXPECT_FALSE(none->ignore_sigterm || none->keep_pid_file || none->leave_child);
  EXPECT_EQ(none->exit_at_once, std::nullopt);

  f.write("standin-faults.json",
          R"({"faults": [{"match": "SELECT 1", "action": "answer", "status": 401},
                         {"match": "SYSTEM SHUTDOWN", "action": "answer"}],
              "ignore_sigterm": true, "keep_pid_file": true, "leave_child": false,
              "exit_at_once": 3})");
  auto all = read_process_faults(f.dir + "/store");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->statements.size(), 2u);
  EXPECT_EQ(all->statements[0].status, 401u);
  EXPECT_EQ(all->statements[1].match, "SYSTEM SHUTDOWN");
  EXPECT_TRUE(all->ignore_sigterm && all->keep_pid_file);
  EXPECT_FALSE(all->leave_child);
  EXPECT_EQ(all->exit_at_once, 3);

  f.write("standin-faults.json", "[]");
  EXPECT_EQ(read_process_faults(f.dir + "/store").error(),
            f.dir + "/store/../standin-faults.json: not a JSON object");
}

TEST(ProcessFaults, Refusals) {
  struct Case {
    std::string text, error;
  };
  for (const auto& k : std::vector<Case>{
           {"{", "not a JSON object"},
           {R"({"ignore_sigterm": 1})", "\"ignore_sigterm\" must be true or false"},
           {R"({"exit_at_once": 256})", "\"exit_at_once\" must be an exit code 0..255"},
           {R"({"exit_at_once": "1"})", "\"exit_at_once\" must be an exit code 0..255"},
           {R"({"faults": {}})", "\"faults\" must be a list"},
           {R"({"faults": [{"action": "hang"}]})", "a fault needs a string \"match\""},
           {R"({"kill_me": true})", "unknown key \"kill_me\""},
       }) {
    auto faults = parse_process_faults(k.text);
    ASSERT_FALSE(faults) << k.text;
    EXPECT_EQ(faults.error(), k.error);
  }
}

}  // namespace
}  // namespace clickhouse_standin
