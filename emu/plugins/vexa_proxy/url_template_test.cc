#include "emu/plugins/vexa_proxy/url_template.h"

#include <map>

#include <gtest/gtest.h>

#include "emu/plugins/vexa_proxy/config.h"

namespace vexa {
namespace {

UrlTemplateLookup MapLookup(std::map<std::string, std::string> m) {
  return [m = std::move(m)](std::string_view path) -> std::optional<std::string> {
    auto it = m.find(std::string(path));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(UrlTemplate, RendersTheDefaultCollectorUrl) {
  auto r = RenderUrlTemplate("url", kDefaultUdpUrlFormat,
                             MapLookup({{"UrlScheme", "https"},
                                        {"Base.TxHttpAddr", "collector.example"},
                                        {"Base.TxHttpPort", "8443"},
                                        {"Tenant", "acme"},
                                        {"Base.Config.DeviceId", "10.0.0.1"}}));
  ASSERT_TRUE(r.ok()) << r.error().What();
  EXPECT_EQ(*r,
            "https://collector.example:8443/api/ipfixfilecollector/udp_proxy/acme/0/10.0.0.1/post_file");
  EXPECT_FALSE(CheckUrl(*r));
}

TEST(UrlTemplate, BlanksInsideActionsAndTextsAsTheyAre) {
  auto r = RenderUrlTemplate("x", "a{{ .A }}b{{.B.C}}", MapLookup({{"A", "<&>"}, {"B.C", ""}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "a<&>b");
}

TEST(UrlTemplate, Errors) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"http://{{.Missing}}/", "template: url:1:9: executing \"url\" at <.Missing>: can't evaluate field Missing"},
      {"http://{{.A.Nope}}/", "template: url:1:9: executing \"url\" at <.A.Nope>: can't evaluate field Nope"},
      {"http://{{.A", "template: url:1: unclosed action"},
      {"http://{{A}}", "template: url:1: unexpected \"A\" in command"},
      {"http://{{}}", "template: url:1: missing value for command"},
      {"http://{{.A..B}}", "template: url:1: unexpected \".\" in command"},
  };
  for (const auto& c : cases) {
    auto r = RenderUrlTemplate("url", c.tmpl, MapLookup({{"A", "x"}}));
    ASSERT_FALSE(r.ok()) << c.tmpl;
    EXPECT_EQ(r.error().What(), c.want) << c.tmpl;
  }
}

TEST(UrlTemplate, CheckUrl) {
  for (const char* ok : {"http://h/p", "https://h:1/p?q", "http://[::1]:80/x", "http://u@h"}) {
    EXPECT_FALSE(CheckUrl(ok)) << ok;
  }
  for (const char* bad : {"://:0", "h/p", "http:///p", "http://h:x/", "http://h /", "1http://h"}) {
    EXPECT_TRUE(CheckUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace vexa
