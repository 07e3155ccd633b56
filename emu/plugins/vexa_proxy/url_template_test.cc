/*
 * Checks how URL templates render and which URLs pass CheckUrl. Rendering tests pair a template
 * with an in-memory field table; where an error text is compared it must match exactly, so
 * rewording a message breaks them. Successful renders are in places passed on to CheckUrl. The
 * tests share no state.
 */
#include "emu/plugins/vexa_proxy/url_template.h"

#include <gtest/gtest.h>

#include <map>

#include "emu/plugins/vexa_proxy/config.h"

namespace vexa {
namespace {

// The returned function owns the map, so callers can pass a temporary. An absent key gives
// nullopt, an unknown field, unlike a key with an empty value.
UrlTemplateLookup MapLookup(std::map<std::string, std::string> m) {
  return [m = std::move(m)](std::string_view path) -> std::optional<std::string> {
    auto it = m.find(std::string(path));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// A field of the default format that is missing from this table would fail the render. The 0
// before the device has no entry, so the format itself supplies it.
TEST(UrlTemplate, RendersTheDefaultCollectorUrl) {
  auto r = RenderUrlTemplate("url", kDefaultUdpUrlFormat,
                             MapLookup({{"UrlScheme", "https"},
                                        {"Base.TxHttpAddr", "collector.example"},
                                        {"Base.TxHttpPort", "8443"},
                                        {"Tenant", "acme"},
                                        {"Base.Config.DeviceId", "10.0.0.1"}}));
  ASSERT_TRUE(r.ok()) << r.error().What();
  EXPECT_EQ(
      *r,
      "https://collector.example:8443/api/ipfixfilecollector/udp_proxy/acme/0/10.0.0.1/post_file");
  EXPECT_TRUE(CheckUrl(*r).ok());
}

TEST(UrlTemplate, BlanksInsideActions) {
  // B.C exists but is empty, so it renders as nothing instead of failing.
  auto r = RenderUrlTemplate("x", "a{{ .A }}b{{.B.C}}", MapLookup({{"A", "n"}, {"B.C", ""}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "anb");
}

// A value stays inside its path segment whatever it holds; plain names are unchanged.
TEST(UrlTemplate, ValuesAreEscapedAsOnePathSegment) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"acme-1_t.x~", "acme-1_t.x~"},
      {"10.0.0.1", "10.0.0.1"},
      {"[::1]", "[::1]"},
      {"a:b@c!$&'()*+,;=", "a:b@c!$&'()*+,;="},
      {"x/../../../../evil?x=", "x%2F..%2F..%2F..%2F..%2Fevil%3Fx="},
      {"a#b%c d\\e", "a%23b%25c%20d%5Ce"},
      {"\r\n\t\x7f", "%0D%0A%09%7F"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"<\"{}|^`>", "%3C%22%7B%7D%7C%5E%60%3E"},
      {"...", "..."},
  };
  // Dots inside a longer value stay as they are: once its slashes are encoded, the value is a
  // single segment that is not itself "..".
  for (const auto& c : cases) {
    auto r =
        RenderUrlTemplate("url", "http://h/p/{{.Tenant}}/post", MapLookup({{"Tenant", c.value}}));
    ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().What();
    EXPECT_EQ(*r, std::string("http://h/p/") + c.want + "/post") << c.value;
    EXPECT_TRUE(CheckUrl(*r).ok()) << *r;
  }
  // The explicit length keeps the NUL, where a const char* case would end.
  std::string withNul("a\0b", 3);
  auto r = RenderUrlTemplate("url", "http://h/{{.Tenant}}", MapLookup({{"Tenant", withNul}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "http://h/a%00b");
}

TEST(UrlTemplate, DotSegmentsAreRefused) {
  for (const char* v : {".", ".."}) {
    auto r = RenderUrlTemplate("url", "http://h/{{.Tenant}}/x", MapLookup({{"Tenant", v}}));
    ASSERT_FALSE(r.ok()) << v;
    EXPECT_EQ(r.error().What(),
              std::string("template: url:1:11: executing \"url\" at <.Tenant>: value \"") + v +
                  "\" is not a path segment");
  }
}

// The collector's location is a path: its slashes stay, its segments are still escaped.
TEST(UrlTemplate, PathFieldsKeepTheirSlashes) {
  const char* tmpl = "http://h{{.Base.TxHttpLocation}}x";
  struct Case {
    const char* value;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"/", "http://h/x"},
      {"/api/v1/", "http://h/api/v1/x"},
      {"/a b/c?d/", "http://h/a%20b/c%3Fd/x"},
      {"/a/../", nullptr},
      {"/./", nullptr},
  };
  for (const auto& c : cases) {
    auto r = RenderUrlTemplate("url", tmpl, MapLookup({{"Base.TxHttpLocation", c.value}}));
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok()) << c.value;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.value;
    EXPECT_EQ(*r, c.want);
  }
}

TEST(UrlTemplate, Errors) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"http://{{.Missing}}/",
       "template: url:1:9: executing \"url\" at <.Missing>: can't evaluate field Missing"},
      {"http://{{.A.Nope}}/",
       "template: url:1:9: executing \"url\" at <.A.Nope>: can't evaluate field Nope"},
      {"http://{{.A", "template: url:1: unclosed action"},
      {"http://{{A}}", "template: url:1: unexpected \"A\" in command"},
      {"http://{{}}", "template: url:1: missing value for command"},
      {"http://{{.A..B}}", "template: url:1: unexpected \".\" in command"},
  };
  // Only .A resolves. Field errors carry a column and name the failing part, Nope for .A.Nope;
  // syntax errors give just the line.
  for (const auto& c : cases) {
    auto r = RenderUrlTemplate("url", c.tmpl, MapLookup({{"A", "x"}}));
    ASSERT_FALSE(r.ok()) << c.tmpl;
    EXPECT_EQ(r.error().What(), c.want) << c.tmpl;
  }
}

TEST(UrlTemplate, CheckUrl) {
  for (const char* ok : {"http://h/p", "https://h:1/p?q", "http://[::1]:80/x", "http://u@h"}) {
    EXPECT_TRUE(CheckUrl(ok).ok()) << ok;
  }
  // In order: empty scheme, no scheme, empty host, non-numeric port, blank in the host, scheme
  // starting with a digit.
  for (const char* bad : {"://:0", "h/p", "http:///p", "http://h:x/", "http://h /", "1http://h"}) {
    EXPECT_FALSE(CheckUrl(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vexa
