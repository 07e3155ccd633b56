/*
 * Pins the envelope's exact texts and codes by comparing with literal JSON, so that key order,
 * spacing and wording all count. The functions are called directly on values, without a method
 * repository. Unmarshal is driven through a small local type whose from_json throws on a wrong
 * shape.
 */
#include "jsonrpc/envelope.h"

#include <gtest/gtest.h>

namespace jsonrpc {
namespace {

TEST(Envelope, ParseSingleAndBatch) {
  ParsedRequests p = ParseRequestBytes(
      R"({"jsonrpc":"2.0","method":"m\u00e9","params":{"a": [1, 2]},"id":"x1","id2":3})");
  ASSERT_FALSE(p.error);
  EXPECT_FALSE(p.batch);
  ASSERT_EQ(p.requests.size(), 1u);
  EXPECT_EQ(p.requests[0].Version, "2.0");
  EXPECT_EQ(p.requests[0].Method, "m\xC3\xA9");
  EXPECT_EQ(p.requests[0].Params, R"({"a": [1, 2]})");  // kept as written
  EXPECT_EQ(p.requests[0].ID, R"("x1")");

  p = ParseRequestBytes(R"([{"jsonrpc":"2.0","method":"a","params":null,"id":null},null,{}])");
  ASSERT_FALSE(p.error);
  EXPECT_TRUE(p.batch);
  ASSERT_EQ(p.requests.size(), 3u);
  EXPECT_FALSE(p.requests[0].Params);
  EXPECT_FALSE(p.requests[0].ID);
  EXPECT_EQ(p.requests[1].Method, "");

  p = ParseRequestBytes("");
  EXPECT_EQ(p.error, ErrInvalidRequest());
  // The element 1 is valid JSON but no request, so the body fails with -32700 rather than -32600.
  p = ParseRequestBytes("[1]");
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->Code, -32700);
  EXPECT_TRUE(p.requests.empty());
}

TEST(Envelope, ResponsesEncodeAndDecode) {
  // The result lists b before a to show that insertion order, not sorting, decides the output.
  Response ok{"2.0", Json{{"b", 1}, {"a", 2}}, std::nullopt, "7"};
  Response err{"2.0", std::nullopt, Error{-32000, "m", Json{{"d", 1}}}, std::nullopt};
  EXPECT_EQ(GetResponseBytes({ok}, false).value(),
            R"({"jsonrpc":"2.0","result":{"b":1,"a":2},"id":7})");
  EXPECT_EQ(GetResponseBytes({ok}, true).value(),
            R"([{"jsonrpc":"2.0","result":{"b":1,"a":2},"id":7}])");
  EXPECT_EQ(GetResponseBytes({ok, err}, false).value(),
            R"([{"jsonrpc":"2.0","result":{"b":1,"a":2},"id":7},)"
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"m","data":{"d":1}}}])");
  EXPECT_EQ(GetResponseBytes({}, true).value(), "[]");
  // NaN has no JSON form; one such response fails the whole array, even after a good one.
  Response nan{"2.0", Json(std::nan("")), std::nullopt, std::nullopt};
  EXPECT_FALSE(GetResponseBytes({ok, nan}, true).ok());

  auto back = DecodeResponse(GetResponseBytes({err}, false).value());
  ASSERT_TRUE(back.ok()) << back.error().What();
  EXPECT_EQ(back->Error, err.Error);
  EXPECT_FALSE(back->Result);
  // The id loses its inner blanks on decoding, since ids are kept compacted.
  back = DecodeResponse(R"({"jsonrpc":"2.0","result":{"b":1,"a":2},"id":{"x" : 1}})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Result->dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(back->ID, R"({"x":1})");
  EXPECT_FALSE(DecodeResponse("[]").ok());
  EXPECT_FALSE(DecodeResponse(R"({"error":{"code":"x"}})").ok());
}

TEST(Envelope, ErrorTextForm) {
  EXPECT_EQ(ErrInvalidParams().String(),
            "jsonrpc: code: -32602, message: Invalid params, data: <nil>");
  EXPECT_EQ((Error{-1, "m", Json{{"k", "v"}}}).String(),
            R"(jsonrpc: code: -1, message: m, data: {"k":"v"})");
  EXPECT_EQ(ErrInvalidApi().Message, "Method with not a valid API ");
  EXPECT_EQ(ErrParse("x").Message, "Parse error: x");
  EXPECT_EQ(ErrInternal().Code, -32603);
}

struct Shutdown {
  uint32_t time = 0;
};
void from_json(const nlohmann::json& j, Shutdown& s) {
  // Without this check "[1]" would pass, because contains is false on an array and time would keep
  // its value. The exception must be nlohmann's, the only kind Unmarshal catches.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "not an object", &j);
  if (j.contains("time")) j.at("time").get_to(s.time);
}

TEST(Envelope, Unmarshal) {
  Shutdown s;
  EXPECT_FALSE(Unmarshal(RawParams(R"({"time":5,"api_h":"x"})"), s));
  EXPECT_EQ(s.time, 5u);
  // In turn: absent, wrong shape, wrong member type, cut short, and nesting 20000 deep, which must
  // end in an error and not exhaust the stack.
  for (RawParams p : {RawParams(), RawParams("[1]"), RawParams(R"({"time":"5"})"), RawParams("{"),
                      RawParams(std::string(20000, '['))}) {
    EXPECT_EQ(Unmarshal(p, s), ErrInvalidParams()) << p.value_or("<absent>").substr(0, 20);
  }
  EXPECT_EQ(Json(ApiSyncResult{"abc"}).dump(), R"({"api_h":"abc"})");
}

}  // namespace
}  // namespace jsonrpc
