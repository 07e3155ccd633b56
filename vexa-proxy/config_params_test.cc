/*
 * Checks the address classification, the rules of Validate, the path from JSON keys to listener
 * options, and the length bound on reading. The Validate tests start from Valid() and change only
 * the fields under test, so a failure points to one rule. Refusals are mostly compared by their
 * full message, so a change of wording in Validate has to be made here too.
 */
#include "vexa-proxy/config_params.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vexaproxy {
namespace {

// A configuration that passes every check but the ones under test.
ConfigParams Valid() {
  ConfigParams c;
  c.SetDefault();
  c.Plugin.UdpProxy.TxHttpAddr = "127.0.0.1";
  return c;
}

TEST(ConfigParams, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost", "LocalHost"})
    EXPECT_TRUE(IsLoopbackAddress(a)) << a;
  for (const char* a : {"", "0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "::ffff:127.0.0.1",
                        "localhost.example.com", "127.0.0.1 ", "host"})
    EXPECT_FALSE(IsLoopbackAddress(a)) << a;
}

TEST(ConfigParams, TheApiLeavesLoopbackOnlyWithATokenOrExplicitConsent) {
  const std::string open =
      "rpc_address \"0.0.0.0\" is not a loopback address: the JSON-RPC API would be open to the "
      "network without a token; set rpc_token, or set rpc_allow_remote_without_token to true\n";
  // The steps below share this object, so their order counts: the token is cleared before consent
  // is given, which shows that each suffices alone.
  ConfigParams c = Valid();
  ASSERT_TRUE(c.Validate().ok()) << c.Validate().Message();
  EXPECT_EQ(c.RpcAddress, "127.0.0.1");  // the default
  c.RpcAddress = "0.0.0.0";
  EXPECT_EQ(c.Validate().Message(), open);
  // Holds all seven punctuation characters that a token may contain.
  c.RpcToken = "Zm9v.bar-baz_~+/=";
  EXPECT_TRUE(c.Validate().ok()) << c.Validate().Message();
  c.RpcToken.clear();
  c.RpcAllowRemoteWithoutToken = true;
  EXPECT_TRUE(c.Validate().ok()) << c.Validate().Message();
  // Consent is still true from the step above, so the empty address passes; withdrawing consent
  // then makes the same address fail.
  c.RpcAddress = "";
  EXPECT_TRUE(c.Validate().ok());
  c.RpcAllowRemoteWithoutToken = false;
  EXPECT_FALSE(c.Validate().ok());

  // A space, a line break, non-ASCII bytes and a quote. The address stays loopback here, so a
  // malformed token is refused even where none is required.
  for (const char* bad : {"a b", "tok\r\nX-Evil: 1", "caf\xc3\xa9", "a\"b"}) {
    ConfigParams t = Valid();
    t.RpcToken = bad;
    EXPECT_EQ(t.Validate().Message(),
              "rpc_token may hold only letters, digits and the characters - . _ ~ + / =\n")
        << bad;
  }
}

TEST(ConfigParams, RpcLimitsMustBePositive) {
  struct Case {
    const char* key;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*zero)(RpcLimitsConfig&);
  } cases[] = {
      {"max_body_bytes", [](RpcLimitsConfig& l) { l.MaxBodyBytes = 0; }},
      {"max_connections", [](RpcLimitsConfig& l) { l.MaxConnections = 0; }},
      {"max_batch_calls", [](RpcLimitsConfig& l) { l.MaxBatchCalls = 0; }},
      {"head_timeout_ms", [](RpcLimitsConfig& l) { l.HeadTimeoutMs = 0; }},
      {"idle_timeout_ms", [](RpcLimitsConfig& l) { l.IdleTimeoutMs = 0; }},
      {"io_timeout_ms", [](RpcLimitsConfig& l) { l.IoTimeoutMs = 0; }},
  };
  for (const auto& k : cases) {
    // A fresh configuration for each case: Validate reports only the first zero it meets, so one
    // left over could hide the field under test.
    ConfigParams c = Valid();
    k.zero(c.RpcLimits);
    EXPECT_EQ(c.Validate().Message(),
              std::string("rpc_limits.") + k.key + " must be greater than 0\n");
  }
}

TEST(ConfigParams, RpcKeysDecodeIntoTheListenerOptions) {
  // The numbers all differ, so two swapped fields would show. "RPC_TOKEN" in capitals must still
  // reach RpcToken, which pins key matching that ignores case.
  auto j = emu::JsonParse(R"({"rpc_address":"::1","RPC_TOKEN":"t0k","rpc_limits":
      {"max_body_bytes":2048,"max_connections":3,"max_batch_calls":4,"head_timeout_ms":5,
       "idle_timeout_ms":6,"io_timeout_ms":7}})");
  ASSERT_TRUE(j.ok());
  ConfigParams c = Valid();
  ASSERT_TRUE(emu::JsonDecodeOver(*j, c).ok());
  emu::RpcListenOptions o = c.RpcOptions();
  EXPECT_EQ(o.address, "::1");
  EXPECT_EQ(o.token, "t0k");
  EXPECT_EQ(o.limits.max_body_bytes, 2048u);
  EXPECT_EQ(o.limits.max_connections, 3u);
  EXPECT_EQ(o.max_batch_calls, 4u);
  EXPECT_EQ(o.limits.head_timeout.count(), 5);
  EXPECT_EQ(o.limits.idle_timeout.count(), 6);
  EXPECT_EQ(o.limits.io_timeout.count(), 7);
  EXPECT_EQ(c.WithoutSecrets().RpcToken, "");
  // Absent keys keep the defaults.
  ConfigParams d = Valid();
  auto empty = emu::JsonParse("{}");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(emu::JsonDecodeOver(*empty, d).ok());
  // 16 shifted left by 20 is 16777216 bytes, or 16 MiB.
  EXPECT_EQ(d.RpcOptions().limits.max_body_bytes, uint64_t{16} << 20);
  EXPECT_EQ(d.RpcOptions().limits.max_connections, 32u);
  EXPECT_EQ(d.RpcOptions().max_batch_calls, 1000u);
}

// A file past the length bound is refused with the reason; one at the bound is read whole.
TEST(ConfigParams, ConfigFileLongerThanTheBoundIsRefused) {
  char tmpl[] = "/tmp/vexa-config-XXXXXX";
  // mkstemp writes the chosen name over the X characters, so tmpl has to be a writable array and
  // holds the real path afterwards.
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string text(100, ' ');
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The two bounds straddle the limit for a 100-byte file: 100 > 100 is false and it is read,
  // while 100 > 99 refuses it.
  auto whole = ReadConfigFile(tmpl, 100);
  ASSERT_TRUE(whole.ok()) << whole.error().What();
  EXPECT_EQ(whole->size(), 100u);
  auto refused = ReadConfigFile(tmpl, 99);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().What(), std::string("read ") + tmpl + ": longer than 99 bytes");
  unlink(tmpl);
}

}  // namespace
}  // namespace vexaproxy
