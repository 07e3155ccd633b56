// ctest-lock: demo-ports
// The program's command line, configuration loading and start-up banner, run as a real process.
// The banner test and the demo configuration use the default ports 4510 and 4511.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/process.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;

// RunBin passes this same string as the program name, and Usage() expects it back in the first
// line of the help.
const std::string kBin = VEXA_PROXY_BIN;

// BadCommandLineAndHelp compares this text whole with standard error, so the tabs, line breaks and
// spelling have to follow the program's output exactly. A flag added to the program needs its
// lines here too.
std::string Usage() {
  return "Usage of " + kBin +
         ":\n"
         "  -check-config\n"
         "    \tCheck the configuration and agent files, print every problem or \"configuration "
         "OK\" and exit\n"
         "  -config-file string\n"
         "    \tConfiguration file name (default \"config\")\n"
         "  -dump-default-config\n"
         "    \tPrint default coonfiguration and exit\n"
         "  -version\n"
         "    \tPrint version and exit\n";
}

// The default device_id is expected to be the host name, so the expected dump has to be built on
// the machine that runs the test. The buffer starts zeroed and its last byte is held back from
// gethostname, which keeps the result terminated even when the name fills the rest.
std::string Host() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof(buf) - 1);
  return buf;
}

// The list is taken by value and the program path goes in front of the copy. A caller's own list
// is unchanged, so args[0] in the failure messages still names the first flag of the case.
ProcessResult RunBin(std::vector<std::string> args, const std::string& cwd = "") {
  args.insert(args.begin(), kBin);
  return RunProcess(args, cwd);
}

TEST(Cli, Version) {
  // The version is expected to win over the configuration dump whichever comes first. The last
  // case also names a file that doesn't exist: status 0 shows that the file isn't needed when the
  // version is asked for.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-version"},
           {"--version"},
           {"-version=true", "-dump-default-config"},
           {"-dump-default-config", "--version", "-config-file", "/nonexistent"}}) {
    ProcessResult r = RunBin(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "");
    // The build time differs from build to build, so only its shape is checked, while the version
    // and commit must match the values this test was compiled with. They are spliced into the
    // pattern unescaped: a dot in the version would match any character. The build user is
    // expected to be empty.
    std::regex want("Build Version: " VEXA_VERSION "\nBuild commit: " VEXA_GIT_COMMIT
                    "\nBuild time: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\nBuild user: \n");
    // regex_match has to cover the whole output, so extra text before or after the four lines
    // fails the test too.
    EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
  }
}

TEST(Cli, DumpDefaultConfigByteForByte) {
  // The raw string is interrupted once to insert the host name. Indentation is three spaces here,
  // while the start-up banner prints the configuration with tabs. The second section is a separate
  // object with its own defaults: its network and URL formats are empty, although
  // default_config.control_plane above it has them filled. A new configuration key or a changed
  // default has to be entered here and in the banner test.
  const std::string want = R"(---- Config File ----
{
   "verbose": false,
   "device_id": ")" + Host() +
                           R"(",
   "udp_proxy": {
      "rx_udp_port": 4511,
      "tx_http_addr": "",
      "tx_http_port": 4511,
      "is_use_https": false,
      "is_compress": false,
      "registration_token": "",
      "tx_http_location": "/",
      "url_format": "{{.UrlScheme}}://{{.Base.TxHttpAddr}}:{{.Base.TxHttpPort}}/api/ipfixfilecollector/udp_proxy/{{.Tenant}}/0/{{.Base.Config.DeviceId}}/post_file",
      "traffic_mirroring": {
         "ipv4": {
            "enabled": false,
            "dest_ip": "",
            "dest_port": 0
         },
         "ipv6": {
            "enabled": false,
            "dest_ip": "",
            "dest_port": 0
         }
      }
   },
   "control_cfg": {
      "enabled": true,
      "poll_period_sec": 5,
      "agent_config_file_name": "/var/lib/vexa-proxy/config",
      "default_config": {
         "agent_id": 0,
         "agent_token": "",
         "control_plane": {
            "method": "",
            "host": "",
            "port": 0,
            "network": "tcp",
            "config_url_format": "{{.Method}}://{{.Host}}:{{.Port}}/public/vexa-agent/control/config",
            "stats_url_format": "{{.Method}}://{{.Host}}:{{.Port}}/public/vexa-agent/control/stats"
         }
      }
   },
   "traffic_filter": {
      "enable_whitelist": true,
      "ip_list": []
   },
   "http_proxy": {
      "enabled": false,
      "address": "",
      "port": 0,
      "target_url": {
         "url_format": "{{.ProxyCfg.TargetUrl.Scheme}}://{{.ProxyCfg.TargetUrl.Host}}:{{.ProxyCfg.TargetUrl.Port}}/api/ipfixfilecollector/udp_proxy/{{.Client.Tenant}}/0/{{.DeviceId}}/post_file",
         "scheme": "",
         "host": "",
         "port": 0
      }
   },
   "tenants": {},
   "rpc_port": 4510,
   "rpc_verbose": false,
   "rpc_address": "127.0.0.1",
   "rpc_token": "",
   "rpc_allow_remote_without_token": false,
   "rpc_limits": {
      "max_body_bytes": 16777216,
      "max_connections": 32,
      "max_batch_calls": 1000,
      "head_timeout_ms": 10000,
      "idle_timeout_ms": 60000,
      "io_timeout_ms": 60000
   },
   "logger": "",
   "mayday": {
      "service_url": "",
      "uploader_tool_path": ""
   },
   "shutdown_deadline_ms": 5000
}

---- Kiv Agent Config File ----
{
   "method": "",
   "host": "",
   "port": 0,
   "network": "",
   "config_url_format": "",
   "stats_url_format": ""
}
)";
  // No configuration file is read: a broken one in the working directory changes nothing.
  TempDir dir;
  dir.Write("config", "{broken");
  for (auto args : std::vector<std::vector<std::string>>{{"-dump-default-config"},
                                                         {"--dump-default-config=true"}}) {
    ProcessResult r = RunBin(args, dir.path());
    // The dump ends with status 1 although nothing went wrong, so a caller can't tell it from a
    // configuration error by status alone; the output makes the difference.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  // "=false" turns it off again: the broken file is then read.
  ProcessResult r = RunBin({"-dump-default-config", "-dump-default-config=false"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // The message and the path are joined without a separator: "Error parsing config file" followed
  // by the default name "config" gives "fileconfig". The same joining explains the other expected
  // loader messages in these tests.
  EXPECT_EQ(r.out, "Error parsing config fileconfig");
}

TEST(Cli, BadCommandLineAndHelp) {
  struct Case {
    // Each case runs the program with just these arguments. A flag may start with one dash or two,
    // but a complaint names it with one dash and without its value: "--no-such=1" is reported as
    // "-no-such". Three dashes or an empty name are syntax errors. In "--help", "-bogus" the help
    // request comes first, so the unknown flag behind it brings no complaint.
    std::vector<std::string> args;
    std::string complaint;  // empty: help, status 0
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"--config-file=x", "--no-such=1"}, "flag provided but not defined: -no-such\n"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error\n"},
      {{"-config-file"}, "flag needs an argument: -config-file\n"},
      {{"---version"}, "bad flag syntax: ---version\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help", "-bogus"}, ""},
      {{"-h=1"}, ""},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunBin(c.args);
    EXPECT_EQ(r.status, c.complaint.empty() ? 0 : 2) << c.args[0];
    // The usage goes to standard error even when help was asked for, preceded by the complaint if
    // there is one. Standard output stays empty in both situations, which the next check confirms.
    EXPECT_EQ(r.err, c.complaint + Usage()) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // Parsing stops at the first argument that is not a flag: what follows is ignored.
  ProcessResult r = RunBin({"-config-file", "/nonexistent/c.json", "extra", "-bogus", "-version"});
  // The read error proves two things: "-config-file" before the stray word was honoured, and
  // "-version" after it was not, since that would have ended with status 0.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error reading config file/nonexistent/c.json");
  EXPECT_EQ(r.err, "error: open /nonexistent/c.json: No such file or directory\n");
  // The expected read error needs a working directory without a file named "config"; with one
  // there, the outcome would depend on its content.
  r = RunBin({"--", "-bogus"});  // "--" ends the flags; the default file is read
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error reading config fileconfig");
}

// Feeds the program one configuration after another and compares the status and both output
// streams whole. Two kinds of failure appear in the table. Content that can't be decoded gives the
// parse message with the path; content that decodes but breaks a rule gives a message of its own.
// A port of 65536, 70000 or -1 belongs to the first kind, a port of 1023 to the second.
TEST(Cli, ConfigurationErrors) {
  TempDir dir;
  // The collector's address is the one mandatory key. Cases that include this fragment therefore
  // report just their own error, while those without it get the missing-address line as well.
  const std::string addr = R"("udp_proxy": {"tx_http_addr": "127.0.0.1"})";
  // Expected on standard error whenever the address is missing or empty. Where a case also has
  // warnings, this error comes before them.
  const std::string noAddr =
      "error: udp_proxy.tx_http_addr: missing; set the collector's host name or address\n";
  // This text for rpc_port ends with a line break. The one expected for the two udp_proxy ports is
  // worded differently, starts in lower case and has no line break, so the two can't share a
  // constant.
  const std::string port1023 = "Command line port arguments must be greater or equal to 1024!\n";
  // Standard output keeps the loader's text; standard error says why.
  struct Case {
    // Every case overwrites the same file, so the path in the expected message is the same
    // throughout and the cases leave nothing behind for each other. The upper-case keys in some
    // cases, such as "RPC_PORT", show that key names are matched without regard to case.
    std::string content;  // written to "c.json"
    std::string prefix;   // "read"/"parse": the message is that prefix and the path
    // Holds just one problem even if the configuration has several. With rpc_port 1023 and no
    // address, standard output shows the port message alone, while the reason lists the port first
    // and the address second.
    std::string message;
    // Compared as a whole, so a new warning that applies to one of these configurations breaks its
    // case. Errors are listed before warnings, and a warning alone doesn't appear in this table:
    // each case here also has an error that stops the start.
    std::string reason;  // the whole of standard error
  } cases[] = {
      {"{", "parse", "",
       "error: not valid JSON: parse error at line 1, column 2: syntax error while parsing object "
       "key - unexpected end of input; expected string literal\n"},
      {"", "parse", "",
       "error: not valid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal\n"},
      {"{\n  \"rpc_port\": 4510,\n}\n", "parse", "",
       "error: not valid JSON: parse error at line 3, column 1: syntax error while parsing object "
       "key - unexpected '}'; expected string literal\n"},
      {"null", "parse", "", "error: the file holds null, not a configuration object\n"},
      {"[1]", "parse", "", "error: the file holds a list, not a configuration object\n"},
      {"{} trailing", "parse", "",
       "error: not valid JSON: parse error at line 1, column 6: syntax error while parsing value - "
       "invalid literal; expected end of input\n"},
      // A token whose closing quote is missing is not shown back.
      {"{\"rpc_token\": \"s3cr3t-value", "parse", "",
       "error: not valid JSON: parse error at line 1, column 28: syntax error while parsing value "
       "- "
       "invalid string: missing closing quote\n"},
      {R"({"rpc_port": "4510"})", "parse", "",
       "error: rpc_port: \"4510\" is a string, expected an integer in 1024..65535\n"},
      {R"({"rpc_port": 65536})", "parse", "",
       "error: rpc_port: 65536 is out of range 1024..65535\n"},
      {R"({"rpc_port": -1})", "parse", "", "error: rpc_port: -1 is out of range 1024..65535\n"},
      {R"({"rpc_port": 4510.5})", "parse", "",
       "error: rpc_port: 4510.5 is not an integer, expected an integer in 1024..65535\n"},
      {R"({"udp_proxy": {"rx_udp_port": 70000}})", "parse", "",
       "error: udp_proxy.rx_udp_port: 70000 is out of range 1024..65535\n"},
      {R"({"verbose": 1})", "parse", "", "error: verbose: 1 is a number, expected true or false\n"},
      {R"({"tenants": []})", "parse", "", "error: tenants: [] is a list, expected an object\n"},
      {R"({"tenants": {"acme": {"jwt": 7}}})", "parse", "",
       "error: tenants.acme.jwt: 7 is a number, expected a string\n"},
      {R"({"mayday": "x"})", "parse", "", "error: mayday: \"x\" is a string, expected an object\n"},
      {"{}", "", "mandatory command line argument '--tx-http-addr' is missing", noAddr},
      {R"({"udp_proxy": {"tx_http_addr": ""}, "control_cfg": {"enabled": true}})", "",
       "mandatory command line argument '--tx-http-addr' is missing", noAddr},
      {"{\"rpc_port\": 1023, " + addr + "}", "", port1023,
       "error: rpc_port: 1023 is out of range 1024..65535\n"},
      {"{\"RPC_PORT\": 1023, " + addr + "}", "", port1023,
       "error: rpc_port: 1023 is out of range 1024..65535\n"},
      {R"({"rpc_port": 1023})", "", port1023,
       "error: rpc_port: 1023 is out of range 1024..65535\n" + noAddr},
      {R"({"udp_proxy": {"tx_http_addr": "h", "rx_udp_port": 1023}})", "",
       "command line port arguments must be greater or equal to 1024",
       "error: udp_proxy.rx_udp_port: 1023 is out of range 1024..65535\n"},
      {R"({"UDP_Proxy": {"TX_HTTP_ADDR": "h", "tx_http_port": 1023}})", "",
       "command line port arguments must be greater or equal to 1024",
       "error: udp_proxy.tx_http_port: 1023 is out of range 1024..65535\n"},
      {"{\"shutdown_deadline_ms\": 300001, " + addr + "}", "",
       "shutdown_deadline_ms must be at most 300000\n",
       "error: shutdown_deadline_ms: 300001 is out of range 0..300000\n"},
      {R"({"shutdown_deadline_ms": -1})", "parse", "",
       "error: shutdown_deadline_ms: -1 is out of range 0..300000\n"},
      // What decodes but is likely a mistake: warnings naming the key or the entry.
      {R"({"udp_proxy": {"rx_udp_prot": 5000}})", "",
       "mandatory command line argument '--tx-http-addr' is missing",
       noAddr +
           "warning: unknown key \"udp_proxy.rx_udp_prot\" is ignored; the closest known key is "
           "\"udp_proxy.rx_udp_port\"\n"},
      {R"({"control_cfg": {"enabled": false}, "tenants": {"acme": {"jwt": "t"}},
           "traffic_filter": {"ip_list": [{"ip": "10.0.0.300/24", "name": "r1", "tenant": "acme"},
                                          {"ip": "10.0.1.0/24", "name": "r2", "tenant": "acne"}]}})",
       "", "mandatory command line argument '--tx-http-addr' is missing",
       noAddr +
           "warning: traffic_filter.ip_list[0]: ip \"10.0.0.300/24\" (name \"r1\") is not an IP "
           "prefix, the entry is left out: invalid CIDR address: 10.0.0.300/24\n"
           "warning: traffic_filter.ip_list[1]: tenant \"acne\" (name \"r2\") has no entry in "
           "tenants: its batches are posted without a token\n"},
  };
  for (const auto& c : cases) {
    std::string path = dir.Write("c.json", c.content);
    ProcessResult r = RunBin({"-config-file", path});
    // The value "parse" builds the expected text from the path and ignores message; with any other
    // prefix the message is taken as it stands. The path is known only here, after the file has
    // been written, which is why the table can't hold the full text.
    std::string want = c.prefix == "parse" ? "Error parsing config file" + path : c.message;
    EXPECT_EQ(r.status, 1) << c.content;
    EXPECT_EQ(r.out, want) << c.content;
    EXPECT_EQ(r.err, c.reason) << c.content;
  }
  // Unreadable: missing (also the default name in the working directory), or a directory. The
  // path is printed as given; the system's reason goes to standard error.
  ProcessResult r = RunBin({}, dir.path());
  // Without arguments the program looks for "config" in its working directory. The temporary
  // directory holds only c.json from the loop above, so the file is missing.
  EXPECT_EQ(r.out, "Error reading config fileconfig");
  EXPECT_EQ(r.err, "error: open config: No such file or directory\n");
  EXPECT_EQ(r.status, 1);
  r = RunBin({"--config-file=" + dir.path()});
  EXPECT_EQ(r.out, "Error reading config file" + dir.path());
  // Opening a directory for reading succeeds on Linux and the read that follows fails. The reason
  // therefore starts with "read" here and with "open" for a missing file.
  EXPECT_EQ(r.err, "error: read " + dir.path() + ": Is a directory\n");
  EXPECT_EQ(r.status, 1);
  // The path contains a space, a tab and "%s" to show that it is printed as plain text. If it were
  // used as a format string, the "%s" would not come back unchanged.
  r = RunBin({"-config-file", "no such/%s\tfile"});
  EXPECT_EQ(r.out, "Error reading config fileno such/%s\tfile");
  EXPECT_EQ(r.status, 1);
}

// -check-config reads the configuration and the agent file, renders every URL template for every
// tenant and lists every problem, or says "configuration OK"; it binds and writes nothing.
TEST(Cli, CheckConfig) {
  TempDir dir;
  // Written before the configuration that names it, because its full path is spliced into the text
  // below. Writing agent.json again later in the test changes what that same configuration refers
  // to.
  const std::string agent = dir.Write("agent.json", R"({"agent_id": 3, "agent_token": "a",
      "control_plane": {"method": "http", "host": "127.0.0.1", "port": 9}})");
  // The base text for nearly all cases, with one deliberate defect: rx_udp_port is 1, below the
  // allowed 1024. A case either keeps it to see the error or replaces it, mostly with 4599. The
  // pattern used for that includes the key name, so the "port": 1 under http_proxy is left alone;
  // that port is accepted as it is.
  const std::string good =
      R"({"rpc_port": 4510, "udp_proxy": {"tx_http_addr": "127.0.0.1", "rx_udp_port": 1},
      "control_cfg": {"agent_config_file_name": ")" +
      agent + R"("},
      "tenants": {"acme": {"jwt": "t"}},
      "traffic_filter": {"ip_list": [{"ip": "10.0.0.0/8", "name": "r1", "tenant": "acme"}]},
      "http_proxy": {"enabled": true, "address": "127.0.0.1", "port": 1,
                     "target_url": {"scheme": "http", "host": "127.0.0.1", "port": 9}}})";
  struct Case {
    std::string content;
    int status;
    // The expected standard output. An empty string marks the case of the missing agent file: its
    // message contains the temporary directory, so the loop builds it instead of the table. In the
    // case with three problems the order is fixed: the value of the wrong type, then the range
    // error, then the warning.
    std::string out;
  } cases[] = {
      // Nothing is bound: the ports may be in use by others.
      {std::regex_replace(good, std::regex("\"rx_udp_port\": 1"), "\"rx_udp_port\": 4599"), 0,
       "configuration OK\n"},
      {good, 1, "error: udp_proxy.rx_udp_port: 1 is out of range 1024..65535\n"},
      {std::regex_replace(std::regex_replace(good, std::regex("4510"), "99999"),
                          std::regex("\"rx_udp_port\": 1"), "\"rx_udp_port\": \"x\", \"bogus\": 1"),
       1,
       "error: udp_proxy.rx_udp_port: \"x\" is a string, expected an integer in 1024..65535\n"
       "error: rpc_port: 99999 is out of range 1024..65535\n"
       "warning: unknown key \"udp_proxy.bogus\" is ignored; the closest known key is "
       "\"udp_proxy.is_compress\"\n"},
      {std::regex_replace(std::regex_replace(good, std::regex("agent.json"), "missing.json"),
                          std::regex("\"rx_udp_port\": 1"), "\"rx_udp_port\": 4599"),
       1, ""},
      {std::regex_replace(good, std::regex("\"rx_udp_port\": 1"),
                          "\"rx_udp_port\": 4599, \"url_format\": \"{{.Nope}}\""),
       1,
       "error: udp_proxy.url_format for tenant \"acme\": template: url:1:2: executing \"url\" at "
       "<.Nope>: can't evaluate field Nope\n"},
      {"{", 1,
       "error: not valid JSON: parse error at line 1, column 2: syntax error while parsing object "
       "key - unexpected end of input; expected string literal\n"},
  };
  for (const auto& c : cases) {
    std::string path = dir.Write("c.json", c.content);
    // The check flag comes first and the file second; both are needed, since without
    // "-config-file" the default name would be read.
    ProcessResult r = RunBin({"-check-config", "-config-file", path});
    EXPECT_EQ(r.status, c.status) << c.content;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "error: control_cfg.agent_config_file_name: open " + dir.path() +
                           "/missing.json: No such file or directory\n");
    } else {
      EXPECT_EQ(r.out, c.out) << c.content;
    }
    // In check mode the problems are the result and go to standard output. A normal start prints
    // them on standard error, as ConfigurationErrors expects.
    EXPECT_EQ(r.err, "") << c.content;
  }
  // The demo's configuration is sound.
  ProcessResult r = RunBin(
      {"-check-config", "-config-file", std::string(VEXA_SOURCE_DIR) + "/examples/demo.json"});
  // This ties the example file to the checker: a key renamed in the program but not in
  // examples/demo.json would add a warning to the output and fail here.
  EXPECT_EQ(r.out, "configuration OK\n");
  EXPECT_EQ(r.status, 0);
  // The agent file's own decoding and the control plane's URL templates.
  dir.Write("agent.json", R"({"agent_id": "3", "control_plane": {"config_url_format": "{{.X"}})");
  // The port is replaced by a valid one so that the only problems left are those of the agent
  // file.
  std::string path = dir.Write("c.json", std::regex_replace(good, std::regex("\"rx_udp_port\": 1"),
                                                            "\"rx_udp_port\": 4599"));
  r = RunBin({"-check-config", "-config-file", path});
  EXPECT_EQ(r.status, 1);
  // The agent file has two defects, a string as agent_id and an unclosed template. Only the first
  // is expected: a file that fails to decode isn't checked any further.
  EXPECT_EQ(r.out,
            "error: control_cfg.agent_config_file_name: json: cannot unmarshal string into "
            "field agent_id of type int64\n");
  // The wrong agent_id is gone, so decoding succeeds and the unclosed "{{.X" is reached.
  dir.Write("agent.json", R"({"control_plane": {"config_url_format": "{{.X", "host": "h"}})");
  r = RunBin({"-check-config", "-config-file", path});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the start, so this is a "starts with" test. The rest
  // of the template error is left open and shown if the check fails.
  EXPECT_EQ(r.out.rfind("error: control plane config_url_format: template: ", 0), 0u) << r.out;
}

// The start-up summary: one log entry with what the process runs with; the device proxy's
// "listening" line also goes to the log; warnings of the configuration reach both standard error
// and the log.
TEST(Cli, StartupSummary) {
  TempDir dir;
  // The datagram port is looked for separately because UDP and TCP have port spaces of their own.
  // The device proxy and the RPC server both listen on TCP and each need a port.
  const uint16_t udp = FreePort(SOCK_DGRAM), rpc = FreePort(SOCK_STREAM),
                 dev = FreePort(SOCK_STREAM);
  // fmt turns each doubled brace into a single one and fills the three single pairs in the order
  // rpc, udp, dev, which is the order of the keys in the text and not that of the declaration
  // above. Two mistakes are planted for the warnings checked below: the key "verbose_typo" and the
  // address "bad". Both secrets contain the word "secret", so one search can find either.
  const std::string path = dir.Write("c.json", fmt::format(R"({{
      "logger": "stdout", "rpc_port": {}, "rpc_token": "rpc-secret", "verbose_typo": true,
      "udp_proxy": {{"tx_http_addr": "127.0.0.1", "tx_http_port": 4599, "rx_udp_port": {},
                    "is_use_https": true,
                    "traffic_mirroring": {{"ipv4": {{"enabled": true, "dest_ip": "127.0.0.9",
                                                    "dest_port": 9999}}}}}},
      "control_cfg": {{"enabled": false, "agent_config_file_name": ""}},
      "tenants": {{"acme": {{"jwt": "tenant-secret"}}, "beta": {{"jwt": "x"}}}},
      "traffic_filter": {{"enable_whitelist": false, "ip_list": [
          {{"ip": "127.0.0.0/8", "name": "r1", "tenant": "acme"}},
          {{"ip": "bad", "name": "r2", "tenant": "beta"}}]}},
      "http_proxy": {{"enabled": true, "address": "127.0.0.1", "port": {}}}}})",
                                                           rpc, udp, dev));
  // The environment variable goes with the metrics address expected in the summary. Both output
  // streams go to files, which lets the test read them while the process is still running.
  BackgroundProcess proc({kBin, "-config-file", path}, dir.path() + "/out", dir.path() + "/err",
                         {"ENABLE_PROMETHEUS=true"});
  // Returns the first log entry with the given msg, or a JSON null if there is none yet. The
  // output is read afresh on each call, so the same lambda serves for polling and for the later
  // checks.
  auto entry = [&](const std::string& msg) -> nlohmann::json {
    std::istringstream lines(proc.Out());
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != '{') continue;
      // Parsing without exceptions matters here: a line may be half written while the process
      // runs, and the banner's configuration begins with a line holding just "{". Either is
      // discarded and the search goes on.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) return j;
    }
    return nullptr;
  };
  // The summary entry is the sign that start-up is complete. If it doesn't appear within ten
  // seconds the test stops and shows both streams, since the checks that follow would have nothing
  // to look at.
  ASSERT_TRUE(WaitUntil([&] { return !entry("vexa-proxy started").is_null(); }, 10s))
      << proc.Out() << proc.Err();
  nlohmann::json s = entry("vexa-proxy started");
  EXPECT_EQ(s["level"], "info");
  EXPECT_EQ(s["version"], VEXA_VERSION);
  EXPECT_EQ(s["udp_port"], udp);
  // The kernel grants about twice the 2 MiB asked, capped by net.core.rmem_max.
  EXPECT_GT(s["udp_rcvbuf_bytes"].get<int64_t>(), 0);
  // The scheme follows from is_use_https being true; the host and port come from tx_http_addr and
  // tx_http_port.
  EXPECT_EQ(s["collector"], "https://127.0.0.1:4599");
  // The count covers the configured list: the entry with the address "bad" is included although a
  // warning is issued for it.
  EXPECT_EQ(s["filter_entries"], 2);
  // Follows from enable_whitelist being false in this configuration.
  EXPECT_EQ(s["filter_mode"], "allow-all");
  EXPECT_EQ(s["tenants"], 2);
  EXPECT_EQ(s["control_plane"], "off");
  // Two tenants are configured, yet the limit over all of them is one, as the part in parentheses
  // says.
  EXPECT_EQ(s["delivery"], "1 in flight per tenant (1 in all), no retry, no spool");
  EXPECT_EQ(s["mirror_ipv4"], "127.0.0.9:9999");
  EXPECT_EQ(s["mirror_ipv6"], "off");
  EXPECT_EQ(s["device_proxy"], fmt::format("127.0.0.1:{}", dev));
  EXPECT_EQ(s["rpc"], fmt::format("127.0.0.1:{}", rpc));
  // The metrics are expected on the RPC port, not on a port of their own.
  EXPECT_EQ(s["metrics"], fmt::format("http://127.0.0.1:{}/api/services/vexa-proxy/metrics", rpc));
  // Searching the whole serialised entry also covers fields that the checks above don't name, so a
  // field added later that shows a token would be caught.
  EXPECT_EQ(s.dump().find("secret"), std::string::npos) << s.dump();
  // The device proxy's line, on standard output as before and as a log entry.
  const std::string listening = fmt::format("127.0.0.1:{}", dev);
  // The plain line and the log entry share standard output. The line break in the searched text
  // makes sure that the address isn't just the beginning of a longer one.
  EXPECT_NE(proc.Out().find("Http proxy server listening on " + listening + "\n"),
            std::string::npos);
  EXPECT_EQ(entry("http proxy server listening")["address"], listening);
  // Warnings: standard error and the log, naming the key or the entry.
  const std::string unknown =
      "unknown key \"verbose_typo\" is ignored; the closest known key is \"verbose\"";
  EXPECT_NE(proc.Err().find("warning: " + unknown + "\n"), std::string::npos) << proc.Err();
  EXPECT_NE(proc.Err().find("warning: traffic_filter.ip_list[1]: ip \"bad\" (name \"r2\")"),
            std::string::npos)
      << proc.Err();
  // The same text is expected in two forms: with the prefix "warning: " on standard error and with
  // "configuration: " as the msg of a log entry. Level "warn" carries the severity there.
  nlohmann::json w = entry("configuration: " + unknown);
  EXPECT_EQ(w["level"], "warn") << proc.Out();
  // vexa-ctl --list: the methods this service registers, asked from it.
  ProcessResult list =
      RunProcess({VEXA_CTL_BIN, "--port", std::to_string(rpc), "--token", "rpc-secret", "--list"});
  // The service was started with an rpc_token, so the listing has to be asked for with that same
  // token.
  EXPECT_EQ(list.status, 0) << list.err;
  std::vector<std::string> methods;
  std::istringstream names(list.out);
  for (std::string n; std::getline(names, n);) methods.push_back(n);
  // The order is checked over the whole list, but the names below are only required to be among
  // them. Registering another method therefore doesn't break the test, while removing or renaming
  // one of these does.
  EXPECT_TRUE(std::is_sorted(methods.begin(), methods.end()));
  for (const char* m : {"api_sync_v2", "get_methods", "shutdown", "ctx_cnt", "vexa_proxy_get_conf",
                        "vexa_proxy_get_cntrs", "vexa_proxy_get_exporters", "vexa_proxy_reload"}) {
    EXPECT_NE(std::find(methods.begin(), methods.end(), m), methods.end()) << m << "\n" << list.out;
  }
  // A termination signal is expected to lead to an orderly end with status 0 within ten seconds,
  // not to a death by signal.
  proc.Signal(SIGTERM);
  ASSERT_TRUE(proc.Wait(10s));
  EXPECT_EQ(proc.ExitStatus(), 0);
}

// Every tool prints its usage on standard output and ends with status 0 when asked for help; a bad
// option prints it on standard error with status 2.
TEST(Cli, ToolsHelp) {
  for (const std::string tool : {VEXA_CTL_BIN, COLLECTOR_SINK_BIN, UDPBLAST_BIN}) {
    for (const char* flag : {"-h", "--help"}) {
      ProcessResult r = RunProcess({tool, flag});
      EXPECT_EQ(r.status, 0) << tool << " " << flag;
      // The missing first letter lets the search match both "Usage: " and "usage: ", so the tools
      // may differ in that.
      EXPECT_NE(r.out.find("sage: "), std::string::npos) << tool << " " << flag << r.out;
      EXPECT_EQ(r.err, "") << tool << " " << flag;
    }
    // The value "1" after the unknown option makes it look like an option that takes an argument;
    // the tool still has to refuse it with status 2.
    ProcessResult r = RunProcess({tool, "--no-such-option", "1"});
    EXPECT_EQ(r.status, 2) << tool;
    EXPECT_NE(r.err.find("sage: "), std::string::npos) << tool << r.err;
  }
}

TEST(Cli, BannerThenPluginStep) {
  TempDir dir;
  // Chosen at run time because it lies in the temporary directory; it is spliced into the
  // configuration and again into the expected banner.
  std::string log = dir.path() + "/logs/x.log";
  // Each odd detail here has a counterpart in the expected text. The unknown "rpc_host" is left
  // out, "zeta" before "alpha" comes back sorted, and the missing name of the first list entry
  // becomes an empty string. Setting one field of rpc_limits keeps the defaults of the others. The
  // port 1024 is the lowest one allowed, so it must pass.
  std::string path = dir.Write("c.json", R"({
    "device_id": "dev-1", "rpc_port": 1024, "rpc_verbose": true, "rpc_host": "ignored",
    "rpc_token": "rpc-secret", "rpc_limits": {"max_connections": 4},
    "logger": ")" + log + R"(",
    "mayday": {"uploader_tool_path": "/usr/bin/up"},
    "udp_proxy": {"tx_http_addr": "127.0.0.1", "registration_token": "reg-secret",
                  "traffic_mirroring": {"ipv6": {"enabled": true, "dest_ip": "::1", "dest_port": 9}}},
    "control_cfg": {"enabled": false, "default_config": {"agent_id": 7, "agent_token": "agent-secret"}},
    "traffic_filter": {"enable_whitelist": false, "ip_list": [
        {"ip": "10.0.0.0/8", "tenant": "alpha", "exporter_info": {"site": "a<b&c>"}},
        {"ip": "::1/128", "name": "r2", "tenant": "zeta", "is_blacklist": true}]},
    "tenants": {"zeta": {"jwt": "jwt-z"}, "alpha": {"jwt": "jwt-a"}}
  })");
  // The banner repeats the build information, so the output of "-version" is taken as the expected
  // text. That avoids guessing the build time, which Version can check only by its shape.
  ProcessResult v = RunBin({"-version"});
  ProcessResult r = RunBin({"-config-file", path});
  const std::string want =
      "Running udp-proxy\n\nBuild information\n-----------------\n" + v.out +
      "\nConfiguration Parameters\n----------------------\n"
      "{\n"
      "\t\"verbose\": false,\n"
      "\t\"device_id\": \"dev-1\",\n"
      "\t\"udp_proxy\": {\n"
      "\t\t\"rx_udp_port\": 4511,\n"
      "\t\t\"tx_http_addr\": \"127.0.0.1\",\n"
      "\t\t\"tx_http_port\": 4511,\n"
      "\t\t\"is_use_https\": false,\n"
      "\t\t\"is_compress\": false,\n"
      "\t\t\"registration_token\": \"\",\n"
      "\t\t\"tx_http_location\": \"/\",\n"
      "\t\t\"url_format\": \"{{.UrlScheme}}://{{.Base.TxHttpAddr}}:{{.Base.TxHttpPort}}/api/"
      "ipfixfilecollector/udp_proxy/{{.Tenant}}/0/{{.Base.Config.DeviceId}}/post_file\",\n"
      "\t\t\"traffic_mirroring\": {\n"
      "\t\t\t\"ipv4\": {\n\t\t\t\t\"enabled\": false,\n\t\t\t\t\"dest_ip\": \"\",\n"
      "\t\t\t\t\"dest_port\": 0\n\t\t\t},\n"
      "\t\t\t\"ipv6\": {\n\t\t\t\t\"enabled\": true,\n\t\t\t\t\"dest_ip\": \"::1\",\n"
      "\t\t\t\t\"dest_port\": 9\n\t\t\t}\n"
      "\t\t}\n"
      "\t},\n"
      "\t\"control_cfg\": {\n"
      "\t\t\"enabled\": false,\n"
      "\t\t\"poll_period_sec\": 5,\n"
      "\t\t\"agent_config_file_name\": \"/var/lib/vexa-proxy/config\",\n"
      "\t\t\"default_config\": {\n"
      "\t\t\t\"agent_id\": 7,\n"
      "\t\t\t\"agent_token\": \"\",\n"
      "\t\t\t\"control_plane\": {\n"
      "\t\t\t\t\"method\": \"\",\n\t\t\t\t\"host\": \"\",\n\t\t\t\t\"port\": 0,\n"
      "\t\t\t\t\"network\": \"tcp\",\n"
      "\t\t\t\t\"config_url_format\": \"{{.Method}}://{{.Host}}:{{.Port}}/public/vexa-agent/"
      "control/config\",\n"
      "\t\t\t\t\"stats_url_format\": \"{{.Method}}://{{.Host}}:{{.Port}}/public/vexa-agent/"
      "control/stats\"\n"
      "\t\t\t}\n"
      "\t\t}\n"
      "\t},\n"
      "\t\"traffic_filter\": {\n"
      "\t\t\"enable_whitelist\": false,\n"
      "\t\t\"ip_list\": [\n"
      "\t\t\t{\n\t\t\t\t\"is_whitelist\": false,\n\t\t\t\t\"is_blacklist\": false,\n"
      "\t\t\t\t\"ip\": \"10.0.0.0/8\",\n\t\t\t\t\"name\": \"\",\n\t\t\t\t\"tenant\": \"alpha\",\n"
      "\t\t\t\t\"exporter_info\": {\n"
      "\t\t\t\t\t\"site\": \"a\\u003cb\\u0026c\\u003e\"\n"
      "\t\t\t\t}\n"
      "\t\t\t},\n"
      "\t\t\t{\n\t\t\t\t\"is_whitelist\": false,\n\t\t\t\t\"is_blacklist\": true,\n"
      "\t\t\t\t\"ip\": \"::1/128\",\n\t\t\t\t\"name\": \"r2\",\n\t\t\t\t\"tenant\": \"zeta\"\n"
      "\t\t\t}\n"
      "\t\t]\n"
      "\t},\n"
      "\t\"http_proxy\": {\n"
      "\t\t\"enabled\": false,\n\t\t\"address\": \"\",\n\t\t\"port\": 0,\n"
      "\t\t\"target_url\": {\n"
      "\t\t\t\"url_format\": \"{{.ProxyCfg.TargetUrl.Scheme}}://{{.ProxyCfg.TargetUrl.Host}}:"
      "{{.ProxyCfg.TargetUrl.Port}}/api/ipfixfilecollector/udp_proxy/{{.Client.Tenant}}/0/"
      "{{.DeviceId}}/post_file\",\n"
      "\t\t\t\"scheme\": \"\",\n\t\t\t\"host\": \"\",\n\t\t\t\"port\": 0\n"
      "\t\t}\n"
      "\t},\n"
      "\t\"tenants\": {\n"
      "\t\t\"alpha\": {\n\t\t\t\"jwt\": \"\"\n\t\t},\n"
      "\t\t\"zeta\": {\n\t\t\t\"jwt\": \"\"\n\t\t}\n"
      "\t},\n"
      "\t\"rpc_port\": 1024,\n"
      "\t\"rpc_verbose\": true,\n"
      "\t\"rpc_address\": \"127.0.0.1\",\n"
      "\t\"rpc_token\": \"\",\n"
      "\t\"rpc_allow_remote_without_token\": false,\n"
      "\t\"rpc_limits\": {\n"
      "\t\t\"max_body_bytes\": 16777216,\n\t\t\"max_connections\": 4,\n"
      "\t\t\"max_batch_calls\": 1000,\n\t\t\"head_timeout_ms\": 10000,\n"
      "\t\t\"idle_timeout_ms\": 60000,\n\t\t\"io_timeout_ms\": 60000\n"
      "\t},\n"
      "\t\"logger\": \"" +
      log +
      "\",\n"
      "\t\"mayday\": {\n"
      "\t\t\"service_url\": \"\",\n"
      "\t\t\"uploader_tool_path\": \"/usr/bin/up\"\n"
      "\t},\n"
      "\t\"shutdown_deadline_ms\": 5000\n"
      "}\n";
  // The expected text was built from this run's output, so a failure there would make the
  // comparison below meaningless.
  ASSERT_EQ(v.status, 0);
  // Has to stop the test if the output is too short: substr below is called with want.size() as
  // its start and throws when that lies beyond the end.
  ASSERT_GE(r.out.size(), want.size()) << r.out;
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  // No secret reaches the output.
  for (const char* secret : {"reg-secret", "agent-secret", "jwt-z", "jwt-a", "rpc-secret"}) {
    // Searches the complete output, including what follows the banner, so an error message that
    // quotes a token would fail as well.
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  }
  // The step after the banner: the plugin is created; its control-plane client, although
  // disabled, reads the default agent file, which does not exist here.
  EXPECT_EQ(r.out.substr(want.size())
                .rfind("Failed to create vexa-proxy plugin! err: error "
                       "initializing control plane thread: ",
                       0),
            0u)
      << r.out.substr(want.size());
  // The failure to create the plugin ends the process by itself, which is why this test can run it
  // to completion without a signal or a shutdown call.
  EXPECT_EQ(r.status, 1);
}

TEST(Cli, DemoConfigurationRunsUntilShutdown) {
  TempDir dir;
  // The example file is used unchanged, with its fixed ports. Another process on those ports would
  // make this test fail, hence the lock named at the top.
  BackgroundProcess p({kBin, "-config-file", VEXA_SOURCE_DIR "/examples/demo.json"},
                      dir.path() + "/out", dir.path() + "/err");
  // No token is passed, so the calls work only as long as the demo configuration doesn't set one.
  auto ctl = [](const std::string& method) {
    return RunProcess({VEXA_CTL_BIN, "--port", "4510", method});
  };
  // The wait also ends when the process has died, so a failed start is reported at once and not
  // after ten seconds. The condition is then true although no ping was answered, so the next check
  // has to ask whether the process still runs.
  ASSERT_TRUE(
      WaitUntil([&] { return ctl("ping").status == 0 || !p.Running(); }, std::chrono::seconds(10)))
      << p.Out();
  ASSERT_TRUE(p.Running()) << p.Out() << p.Err();
  // Here the end is requested through the RPC interface, while StartupSummary uses a signal; both
  // are expected to give status 0.
  EXPECT_EQ(ctl("shutdown").status, 0);
  ASSERT_TRUE(p.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(p.ExitStatus(), 0);
  const std::string out = p.Out();
  EXPECT_EQ(out.rfind("Running udp-proxy\n", 0), 0u) << out;
  EXPECT_NE(out.find("\"tx_http_addr\": \"127.0.0.1\""), std::string::npos) << out;
  // The search is case-sensitive and covers the whole output, so it finds loader messages such as
  // "Error reading config file".
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

}  // namespace
}  // namespace vexatest
