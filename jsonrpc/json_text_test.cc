/*
 * Pins down the exact text of the JSON writer and the exact messages and results of the raw
 * reader. Most tests run a table of inputs and expected outputs through one function, so a new
 * case is usually a new row. The writer is exercised through AppendJson, the reader through
 * CheckJson, DecodeString, Compact and the two iterators.
 */
#include "jsonrpc/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace jsonrpc {
namespace {

// Returns the text even when encoding fails, as EXPECT only records the failure. Values that must
// be refused are therefore tested with AppendJson directly.
std::string Write(const nlohmann::ordered_json& v) {
  std::string out;
  EXPECT_TRUE(AppendJson(out, v).ok());
  return out;
}

TEST(JsonWriter, Numbers) {
  // The rows sit on both sides of the switch to exponent form: 1e20 is written out while 1e21 is
  // not, and 1.5e-6 stays plain while 1e-7 does not. Negative zero must keep its sign.
  const std::pair<double, const char*> floats[] = {
      {37.0, "37"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {0.1, "0.1"},
      {1e100, "1e+100"},
      {123456.789, "123456.789"},
  };
  for (auto [f, text] : floats) EXPECT_EQ(Write(f), text) << f;
  EXPECT_EQ(Write(int64_t{-5}), "-5");
  // The largest 64-bit value shows that integers do not pass through double, which would round it
  // up to 18446744073709551616.
  EXPECT_EQ(Write(uint64_t{18446744073709551615u}), "18446744073709551615");
  std::string out;
  EXPECT_EQ(AppendJson(out, nlohmann::ordered_json(std::nan(""))).Message(),
            "json: unsupported value: NaN");
  EXPECT_EQ(
      AppendJson(out, nlohmann::ordered_json(-std::numeric_limits<double>::infinity())).Message(),
      "json: unsupported value: -Inf");
  EXPECT_FALSE(AppendJson(out, nlohmann::ordered_json::binary({1, 2})).ok());
}

TEST(JsonWriter, StringsAreEscapedHtmlSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\u0008\u000c\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"h\xC3\xA9 \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Write(in), out) << in;
}

TEST(JsonWriter, ContainersKeepKeyOrder) {
  nlohmann::ordered_json rec = {{"empty", true}, {"stopped", false}, {"data", nullptr}};
  EXPECT_EQ(Write(rec), R"({"empty":true,"stopped":false,"data":null})");
  // The plain json type sorts its keys, so "b" given first is written after "a"; the ordered
  // record above keeps the order it was built in.
  nlohmann::json map = {{"b", 1}, {"a", {1, "x"}}};
  std::string out;
  ASSERT_TRUE(AppendJson(out, map).ok());
  EXPECT_EQ(out, R"({"a":[1,"x"],"b":1})");
  EXPECT_EQ(Write(nlohmann::ordered_json::array()), "[]");
  EXPECT_EQ(Write(nlohmann::ordered_json::object()), "{}");
}

TEST(JsonReader, SyntaxErrors) {
  // The rows reach the different scanner states and both ways to run out of input, inside a token
  // and between tokens. The run of '{' does not get to the depth cap: the second brace already
  // fails, because a key is expected there.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{1:1}", "invalid character '1' looking for beginning of object key string"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
      {"[1] [2]", "invalid character '[' after top-level value"},
      {std::string(kMaxJsonDepth + 1, '['), "exceeded max depth"},
      {std::string(kMaxJsonDepth + 1, '{'),
       "invalid character '{' looking for beginning of object key string"},
  };
  for (const auto& [in, msg] : cases) {
    auto err = CheckJson(in);
    ASSERT_TRUE(err.has_value()) << in;
    // Shows only the first 40 characters of the input, as the depth rows are over 10000 characters
    // long.
    EXPECT_EQ(*err, msg) << in.substr(0, 40);
  }
  // Exactly at the cap the nesting is still accepted, which together with the row one level deeper
  // fixes the boundary.
  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_FALSE(CheckJson(ok));
  for (const char* v :
       {" {\"a\":[1,-2.5e-3,true,false,null,\"\\u00e9\\n\"]} ", "0", "-0.0E+1", "\"\""}) {
    EXPECT_FALSE(CheckJson(v)) << v;
  }
}

TEST(JsonReader, DecodeStringAndCompact) {
  EXPECT_EQ(DecodeString(R"("a\"\\\/\b\f\n\r\t")"), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(DecodeString(R"("\u00e9\ud83d\ude00")"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(DecodeString(R"("\ud83dx\ude00")"), "\xEF\xBF\xBDx\xEF\xBF\xBD");  // lone surrogates
  EXPECT_EQ(DecodeString("\"a\xFF\""), "a\xEF\xBF\xBD");
  // White space inside the key and the string must survive, and the escaped quote must not be
  // taken for the end of the string.
  EXPECT_EQ(Compact(" { \"a b\" : [ 1 , \"<\\\" >\" ] } "), R"({"a b":[1,"\u003c\" \u003e"]})");

  // The escaped key must arrive decoded as "xA", and the brace inside the last string must not end
  // the object.
  std::vector<std::pair<std::string, std::string>> members;
  ForEachMember(R"({ "k" : 1 , "x\u0041":{"n":[1,2]}, "s":"}" })",
                [&](const std::string& k, std::string_view v) { members.emplace_back(k, v); });
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{
                         {"k", "1"}, {"xA", R"({"n":[1,2]})"}, {"s", R"("}")"}}));
  std::vector<std::string> elems;
  ForEachElement("[ 1, [2, 3] ,{} ]", [&](std::string_view v) { elems.emplace_back(v); });
  EXPECT_EQ(elems, (std::vector<std::string>{"1", "[2, 3]", "{}"}));
}

}  // namespace
}  // namespace jsonrpc
