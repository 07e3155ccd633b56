// ctest-labels: unit
#include "emu/plugins/vexa_proxy/http_proxy_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa {
namespace {

DeviceRequestHead Head(std::vector<emu::HttpHeader> h, int version = 11) {
  return {"POST", version, std::move(h)};
}

TEST(ProxyHeaders, ContentLengthIsPlainDigitsWithin64Bits) {
  const struct {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"12", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"12abc", std::nullopt},
      {" 5", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseContentLength(c.text), c.want) << c.text;
}

// How the body of a request is framed, or why it is refused.
TEST(ProxyHeaders, RequestFraming) {
  const std::string nul("a\0b", 3);
  const struct {
    const char* what;
    DeviceRequestHead head;
    bool ok;
    BodyFraming framing;
    uint64_t length;
  } cases[] = {
      {"no body", Head({{"Host", "d"}}), true, BodyFraming::kNone, 0},
      {"length", Head({{"Content-Length", "5"}}), true, BodyFraming::kLength, 5},
      {"same length twice", Head({{"Content-Length", "5, 5"}, {"content-length", "5"}}), true,
       BodyFraming::kLength, 5},
      {"chunked", Head({{"Transfer-Encoding", "Chunked"}}), true, BodyFraming::kChunked, 0},
      {"identity", Head({{"Transfer-Encoding", "identity"}}), false, {}, 0},
      {"xchunked", Head({{"Transfer-Encoding", "xchunked"}}), false, {}, 0},
      {"chunked, identity", Head({{"Transfer-Encoding", "chunked, identity"}}), false, {}, 0},
      {"chunked then identity header",
       Head({{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "identity"}}),
       false,
       {},
       0},
      {"empty coding list", Head({{"Transfer-Encoding", " , "}}), false, {}, 0},
      {"gzip, chunked", Head({{"Transfer-Encoding", "gzip, chunked"}}), false, {}, 0},
      {"chunked twice",
       Head({{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}),
       false,
       {},
       0},
      {"both framings",
       Head({{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}),
       false,
       {},
       0},
      {"chunked in HTTP/1.0", Head({{"Transfer-Encoding", "chunked"}}, 10), false, {}, 0},
      {"lengths differ", Head({{"Content-Length", "5"}, {"Content-Length", "6"}}), false, {}, 0},
      {"negative length", Head({{"Content-Length", "-1"}}), false, {}, 0},
      {"length with letters", Head({{"Content-Length", "12abc"}}), false, {}, 0},
      {"empty length", Head({{"Content-Length", ""}}), false, {}, 0},
      {"NUL in a value", Head({{"X-A", nul}}), false, {}, 0},
      {"NUL in a name", Head({{nul, "v"}}), false, {}, 0},
      {"line break in a value", Head({{"X-A", "v\r\nX-B: w"}}), false, {}, 0},
      {"empty name", Head({{"", "v"}}), false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckRequestHead(c.head).ok(), c.ok);
    auto plan = PlanUpstreamRequest(c.head, {"tok", "{}", "10.0.0.5"});
    ASSERT_EQ(plan.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(plan->framing, c.framing);
    EXPECT_EQ(plan->contentLength, c.length);
  }
}

// The headers sent upstream: hop-by-hop ones and the device's framing dropped, the identity
// added.
TEST(ProxyHeaders, ForwardedHeaders) {
  auto plan = PlanUpstreamRequest(Head({{"Host", "d"},
                                        {"Connection", "X-Hop, keep-alive"},
                                        {"X-Hop", "1"},
                                        {"Keep-Alive", "5"},
                                        {"Transfer-Encoding", "chunked"},
                                        {"Expect", "100-continue"},
                                        {"Authorization", "Basic x"},
                                        {"x-exporter-metadata", "forged"},
                                        {"X-Forwarded-For", "1.2.3.4"},
                                        {"Accept", "*/*"},
                                        {"X-Kept", "yes"}}),
                                  {"tok", R"({"name":"a"})", "10.0.0.5"});
  ASSERT_TRUE(plan.ok());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : plan->headers) got.emplace_back(h.name, h.value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "d"},
      {"Accept", "*/*"},
      {"X-Kept", "yes"},
      {"X-Exporter-Metadata", R"({"name":"a"})"},
      {"Authorization", "Bearer tok"},
      {"X-Forwarded-For", "1.2.3.4, 10.0.0.5"},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(plan->hasAccept);

  // Without a tenant token the device's own Authorization goes on; a token that cannot stand in
  // a header is not sent, and neither is the device's in its place.
  auto own = PlanUpstreamRequest(Head({{"Authorization", "Basic x"}}), {"", "", "10.0.0.5"});
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->headers[0].value, "Basic x");
  auto bad =
      PlanUpstreamRequest(Head({{"Authorization", "Basic x"}}), {"t\r\nX: y", "", "1.1.1.1"});
  ASSERT_TRUE(bad.ok());
  for (const auto& h : bad->headers) EXPECT_NE(h.name, "Authorization");

  // The device's identity headers named by Connection are dropped; the proxy's own still go.
  auto named = PlanUpstreamRequest(Head({{"Connection", "X-Forwarded-For, Authorization"},
                                         {"X-Forwarded-For", "1.2.3.4"},
                                         {"Authorization", "Basic x"}}),
                                   {"", "{}", "10.0.0.5"});
  ASSERT_TRUE(named.ok());
  got.clear();
  for (const auto& h : named->headers) got.emplace_back(h.name, h.value);
  const std::vector<std::pair<std::string, std::string>> wantNamed = {
      {"X-Exporter-Metadata", "{}"}, {"X-Forwarded-For", "10.0.0.5"}};
  EXPECT_EQ(got, wantNamed);
}

TEST(ProxyHeaders, DeviceAnswer) {
  const std::string nul("a\0b", 3);
  const struct {
    const char* what;
    std::vector<emu::HttpHeader> headers;
    bool isHead;
    bool ok;
    std::optional<uint64_t> length;
  } cases[] = {
      {"length", {{"Content-Length", "2"}}, false, true, 2},
      {"length of a HEAD answer", {{"Content-Length", "2"}}, true, true, std::nullopt},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, false, true, std::nullopt},
      {"chunked wins over a bad length",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "x"}},
       false,
       true,
       std::nullopt},
      {"negative length", {{"Content-Length", "-1"}}, false, false, std::nullopt},
      {"length with letters", {{"Content-Length", "12abc"}}, false, false, std::nullopt},
      {"overflowing length",
       {{"Content-Length", "18446744073709551616"}},
       false,
       false,
       std::nullopt},
      {"lengths differ",
       {{"Content-Length", "2"}, {"Content-Length", "3"}},
       false,
       false,
       std::nullopt},
      {"NUL in a value", {{"X-A", nul}}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = PlanDeviceAnswer({200, c.headers}, c.isHead);
    ASSERT_EQ(h.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(h->content_length, c.length);
    for (const auto& x : h->headers) {
      EXPECT_NE(x.name, "Content-Length");
      EXPECT_NE(x.name, "Transfer-Encoding");
    }
  }
  auto h = PlanDeviceAnswer({200, {{"Connection", "X-Up"}, {"X-Up", "1"}, {"X-Kept", "v"}}}, false);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->headers.size(), 1u);
  EXPECT_EQ(h->headers[0].name, "X-Kept");
}

}  // namespace
}  // namespace vexa
