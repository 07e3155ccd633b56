/*
 * Pins the behaviour of the plugin's configuration records: the text of their default dump,
 * decoding over values already present, rejected input, the UDP validation messages and the
 * blanking of tokens. Most tests start from a record filled by Defaults(), change it by assignment
 * or by decoding JSON over it, then check the record, its dump or the parameters built from it for
 * the UDP proxy. Tests share no records, so they can run in any order.
 */
#include "emu/plugins/vexa_proxy/config.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

VexaProxyConfigParams Defaults() {
  VexaProxyConfigParams c;
  c.SetDefault();
  return c;
}

// Writes into `c` as it stands: members the text does not name keep the value they had, so what
// `c` held before the call is part of the result.
emu::Error Decode(std::string_view text, VexaProxyConfigParams& c) {
  return emu::JsonDecodeOver(text, c);
}

TEST(Config, DefaultsInDeclaredOrder) {
  VexaProxyConfigParams c = Defaults();
  EXPECT_EQ(c.DeviceId, HostName());
  // The host's name differs between machines, so a fixed one replaces it before the whole dump is
  // compared.
  c.DeviceId = "dev";
  // The comparison is of the full text, so renaming, moving or adding a key that is always dumped
  // fails here. Unset optional members, such as max_exporters and delivery, must leave no key at
  // all.
  EXPECT_EQ(
      emu::JsonMarshal(emu::ToJson(c)),
      R"({"verbose":false,"device_id":"dev","udp_proxy":{"rx_udp_port":4511,"tx_http_addr":"",)"
      R"("tx_http_port":4511,"is_use_https":false,"is_compress":false,"registration_token":"",)"
      R"("tx_http_location":"/","url_format":"{{.UrlScheme}}://{{.Base.TxHttpAddr}}:)"
      R"({{.Base.TxHttpPort}}/api/ipfixfilecollector/udp_proxy/{{.Tenant}}/0/)"
      R"({{.Base.Config.DeviceId}}/post_file","traffic_mirroring":{"ipv4":{"enabled":false,)"
      R"("dest_ip":"","dest_port":0},"ipv6":{"enabled":false,"dest_ip":"","dest_port":0}}},)"
      R"("control_cfg":{"enabled":true,"poll_period_sec":5,"agent_config_file_name":)"
      R"("/var/lib/vexa-proxy/config","default_config":{"agent_id":0,"agent_token":"",)"
      R"("control_plane":{"method":"","host":"","port":0,"network":"tcp","config_url_format":)"
      R"("{{.Method}}://{{.Host}}:{{.Port}}/public/vexa-agent/control/config","stats_url_format":)"
      R"("{{.Method}}://{{.Host}}:{{.Port}}/public/vexa-agent/control/stats"}}},)"
      R"("traffic_filter":{"enable_whitelist":true,"ip_list":[]},"http_proxy":{"enabled":false,)"
      R"("address":"","port":0,"target_url":{"url_format":"{{.ProxyCfg.TargetUrl.Scheme}}://)"
      R"({{.ProxyCfg.TargetUrl.Host}}:{{.ProxyCfg.TargetUrl.Port}}/api/ipfixfilecollector/)"
      R"(udp_proxy/{{.Client.Tenant}}/0/{{.DeviceId}}/post_file","scheme":"","host":"","port":0}},)"
      R"("tenants":{}})");
  // The agent endpoint record is all zero until its own SetDefault runs.
  EXPECT_EQ(emu::JsonMarshal(emu::ToJson(KivAgentProxyControlConfig{})),
            R"({"method":"","host":"","port":0,"network":"","config_url_format":"",)"
            R"("stats_url_format":""})");
  KivAgentProxyConfig agent;
  agent.SetDefault();
  EXPECT_EQ(agent.ControlPlane.Network, "tcp");
  EXPECT_EQ(agent.AgentID, 0);
}

TEST(Config, DecodeOverDefaultsKeepsOtherMembers) {
  VexaProxyConfigParams c = Defaults();
  ASSERT_TRUE(Decode(R"({"udp_proxy": {"tx_http_addr": "127.0.0.1"}})", c).ok());
  VexaProxyConfigParams want = Defaults();
  want.UdpProxy.TxHttpAddr = "127.0.0.1";
  // Comparing whole records also catches a member changed by accident, which checking the address
  // alone would miss.
  EXPECT_EQ(c, want);
  EXPECT_TRUE(MakeUdpProxyParams(c, nullptr).StartRx == false);

  // Decoded on top of the previous result. "Control_Cfg" must match its key despite the capitals,
  // "rpc_host" belongs to no record and must not cause an error, and the empty "device_id" must
  // replace the host's name, unlike an absent key.
  ASSERT_TRUE(Decode(R"({"Control_Cfg": {"enabled": false, "default_config":
      {"control_plane": {"host": "cp.local", "port": 8443}}},
      "tenants": {"t1": {"jwt": "secret1"}}, "device_id": "",
      "traffic_filter": {"ip_list": [{"ip": "10.0.0.0/8", "tenant": "t1",
                                      "exporter_info": {"site": "a<b"}}]},
      "http_proxy": {"target_url": {"scheme": "https"}}, "rpc_host": "x"})",
                     c)
                  .ok());
  EXPECT_FALSE(c.ControlCfg.Enabled);
  // Nested records are merged too: the text gives control_cfg without a poll period, so the
  // default 5 survives. The same holds for the network and URL template two levels further down.
  EXPECT_EQ(c.ControlCfg.PollPeriodSec, 5u);
  EXPECT_EQ(c.ControlCfg.DefaultConfig.ControlPlane.Host, "cp.local");
  EXPECT_EQ(c.ControlCfg.DefaultConfig.ControlPlane.Port, 8443u);
  EXPECT_EQ(c.ControlCfg.DefaultConfig.ControlPlane.Network, "tcp");
  EXPECT_EQ(c.ControlCfg.DefaultConfig.ControlPlane.ConfigUrlFormat, kDefaultConfigUrlFormat);
  EXPECT_EQ(c.DeviceId, "");
  EXPECT_TRUE(c.TrafficFilter.EnableWhiteList);
  ASSERT_EQ(c.TrafficFilter.IpConfigList.size(), 1u);
  EXPECT_EQ(emu::JsonMarshal(emu::ToJson(c.TrafficFilter)),
            R"({"enable_whitelist":true,"ip_list":[{"is_whitelist":false,"is_blacklist":false,)"
            R"("ip":"10.0.0.0/8","name":"","tenant":"t1","exporter_info":{"site":"a\u003cb"}}]})");
  EXPECT_EQ(c.HttpProxy.TargetUrl.Scheme, "https");
  EXPECT_EQ(c.HttpProxy.TargetUrl.UrlFormat, kDefaultHttpProxyUrlFormat);

  // The text above turned the control plane off, so the receiver must now start at once; with the
  // defaults it must not.
  UdpProxyParams p = MakeUdpProxyParams(c, nullptr);
  EXPECT_TRUE(p.StartRx);
  EXPECT_EQ(p.UdpProxy, c.UdpProxy);
  EXPECT_EQ(p.TenantsInfo.at("t1").JwtToken, "secret1");
}

TEST(Config, DecodeErrors) {
  // The numeric cases sit just outside their types: 65536 is one past uint16_t, 4294967296 one
  // past uint32_t, and -1 and fractions do not fit an unsigned integer. The rest give a value of
  // the wrong JSON kind.
  const char* cases[] = {
      R"({"udp_proxy": {"rx_udp_port": 65536}})",
      R"({"udp_proxy": {"tx_http_port": -1}})",
      R"({"verbose": "yes"})",
      R"({"tenants": {"t": {"jwt": 1}}})",
      R"({"traffic_filter": {"ip_list": {}}})",
      R"({"control_cfg": {"poll_period_sec": 1.5}})",
      R"({"udp_proxy": {"traffic_mirroring": {"ipv4": {"dest_port": "1"}}}})",
      R"({"udp_proxy": {"max_exporters": -1}})",
      R"({"udp_proxy": {"max_exporters": 4294967296}})",
      R"({"udp_proxy": {"exporter_idle_timeout_sec": 0.5}})",
  };
  for (const char* in : cases) {
    // A fresh record for each case, so that whatever a failed decode leaves behind cannot affect
    // the next.
    VexaProxyConfigParams c = Defaults();
    EXPECT_FALSE(Decode(in, c).ok()) << in;
  }
  VexaProxyConfigParams c = Defaults();
  EXPECT_EQ(Decode(R"({"udp_proxy": {"rx_udp_port": 65536}})", c).What(),
            "json: cannot unmarshal number 65536 into field udp_proxy.rx_udp_port of type uint16");
}

TEST(Config, ExporterLimitsDecodeAndReachTheUdpProxy) {
  VexaProxyConfigParams c = Defaults();
  // Tests whether the optionals hold a value, not whether that value is zero.
  EXPECT_FALSE(c.UdpProxy.MaxExporters || c.UdpProxy.ExporterIdleTimeoutSec);
  ASSERT_TRUE(
      Decode(R"({"udp_proxy": {"Max_Exporters": 7, "exporter_idle_timeout_sec": 0}})", c).ok());
  EXPECT_EQ(c.UdpProxy.MaxExporters, 7u);
  // Zero must arrive as a set value, since it means idle exporters are kept, while unset means 600
  // seconds. An empty optional would not compare equal to 0.
  EXPECT_EQ(c.UdpProxy.ExporterIdleTimeoutSec, 0u);
  EXPECT_EQ(MakeUdpProxyParams(c, nullptr).UdpProxy.MaxExporters, 7u);
  // Once set, the keys are dumped.
  EXPECT_NE(emu::JsonMarshal(emu::ToJson(c.UdpProxy))
                .find(R"("max_exporters":7,"exporter_idle_timeout_sec":0})"),
            std::string::npos);
}

TEST(Config, ValidateUdpProxy) {
  const std::string port_msg = "command line port arguments must be greater or equal to 1024";
  const std::string addr_msg = "mandatory command line argument '--tx-http-addr' is missing";
  const std::string max_msg = "udp_proxy.max_exporters must be at least 1";
  const std::string readers_msg = "udp_proxy.rx_udp_readers must be between 1 and 64";
  // The two optional limits come last and default to unset, so rows about the address and ports
  // omit them; `{}` skips max_exporters to reach the readers. The row with no address and port 80
  // expects the address message, which fixes the order of the checks.
  struct Case {
    std::string addr;
    uint16_t rx, tx;
    std::string err;
    std::optional<uint32_t> maxExporters = std::nullopt;
    std::optional<uint32_t> readers = std::nullopt;
  } cases[] = {
      {"", 4511, 4511, addr_msg},
      {"", 80, 80, addr_msg},
      {"h", 1023, 4511, port_msg},
      {"h", 4511, 1023, port_msg},
      {"h", 1024, 1024, ""},
      {"h", 65535, 65535, ""},
      {"h", 4511, 4511, max_msg, 0},
      {"h", 4511, 4511, "", 1},
      {"h", 4511, 4511, "", {}},
      {"h", 4511, 4511, readers_msg, {}, 0},
      {"h", 4511, 4511, "", {}, 1},
      {"h", 4511, 4511, "", {}, 64},
      {"h", 4511, 4511, readers_msg, {}, 65},
  };
  for (const auto& c : cases) {
    UdpProxyConfigParams u;
    u.TxHttpAddr = c.addr;
    u.RxUdpPort = c.rx;
    u.TxHttpPort = c.tx;
    u.MaxExporters = c.maxExporters;
    u.RxUdpReaders = c.readers;
    emu::Error e = u.Validate();
    // Success is mapped to an empty string, so one comparison covers accepted and refused rows.
    // The 99 only stands for an unset limit in the failure text.
    EXPECT_EQ(!e.ok() ? e.What() : "", c.err)
        << c.addr << " " << c.rx << " " << c.tx << " " << c.maxExporters.value_or(99);
  }
}

TEST(Config, WithoutSecretsBlanksEveryToken) {
  VexaProxyConfigParams c = Defaults();
  c.UdpProxy.RegistrationToken = "r";
  c.ControlCfg.DefaultConfig.AgentToken = "a";
  // Indexing creates the tenant's entry. Two tenants show that blanking goes through the whole
  // map.
  c.Tenants["t1"].JwtToken = "j1";
  c.Tenants["t2"].JwtToken = "j2";
  VexaProxyConfigParams s = WithoutSecrets(c);
  EXPECT_EQ(s.UdpProxy.RegistrationToken, "");
  EXPECT_EQ(s.ControlCfg.DefaultConfig.AgentToken, "");
  // The entries must survive with their names; only the tokens are emptied.
  ASSERT_EQ(s.Tenants.size(), 2u);
  for (const auto& [name, info] : s.Tenants) EXPECT_EQ(info.JwtToken, "") << name;
  EXPECT_EQ(c.Tenants["t1"].JwtToken, "j1");  // the original is untouched
}

}  // namespace
}  // namespace vexa
