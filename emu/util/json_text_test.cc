/*
 * Pins the exact text and error messages of the JSON layer: writing values and records, decoding
 * over existing records, rule checks and document parsing. The record types here list their fields
 * in a JsonFields template, and ToJson, JsonDecodeOver and JsonValidate work from that single
 * list. Most tests walk a table of inputs and expected strings, so a change of wording or number
 * format shows up as a failed comparison. The depth tests share two helpers, Nested to build deep
 * text and DepthOf to measure a parsed value; a third helper runs a body on a thread with a small
 * stack.
 */
#include "emu/util/json_text.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>

namespace emu {
namespace {

// The defaults are mostly values that a zeroed field would not have ("x", 7), so a test can tell a
// default that was kept from a field that was cleared. The JSON keys differ from the member names,
// and error paths use the keys.
struct Inner {
  bool Enabled = false;
  std::string Ip = "x";
  int32_t Port = 7;
  template <class V>
  void JsonFields(V& v) {
    v("enabled", Enabled);
    v("dest_ip", Ip);
    v("dest_port", Port);
  }
};

// One member for each kind of field the tests need: integers of two widths, a nested record, a map
// of records, an optional list, a plain list, a raw value and a double.
struct Outer {
  uint16_t Port = 4510;
  std::string Name = "def";
  Inner In;
  std::map<std::string, Inner> Tenants;
  std::optional<std::vector<Inner>> List;
  std::vector<int> Plain;
  std::optional<OJson> Info;
  double Rate = 0;
  uint64_t Big = 0;
  template <class V>
  void JsonFields(V& v) {
    v("port", Port);
    v("name", Name);
    v("inner", In);
    v("tenants", Tenants);
    v("list", List);
    v("plain", Plain);
    // An empty Info drops its key from the output, whereas List, an optional passed without
    // OmitEmpty, is written as null when it is empty.
    v.OmitEmpty("info", Info);
    v("rate", Rate);
    v("big", Big);
  }
};

TEST(JsonText, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\/", R"("q\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(JsonMarshal(OJson(c.in)), c.out) << c.in;
}

// The rows sit on both sides of the switch to exponent form: 1e20 is written out in full and 1e21
// is not, 0.000001 stays decimal and 1e-7 does not. A whole double loses its fraction (2.0 gives
// 2), negative zero keeps its sign, and the largest uint64 must come out exactly, which a detour
// through double would prevent.
TEST(JsonText, Numbers) {
  struct Case {
    OJson in;
    std::string out;
  } cases[] = {
      {OJson(2.0), "2"},
      {OJson(1.5), "1.5"},
      {OJson(0.1), "0.1"},
      {OJson(1e21), "1e+21"},
      {OJson(1e20), "100000000000000000000"},
      {OJson(1e-7), "1e-7"},
      {OJson(0.000001), "0.000001"},
      {OJson(-0.0), "-0"},
      {OJson(int64_t{-5}), "-5"},
      {OJson(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {OJson(std::nan("")), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonMarshal(c.in), c.out);
}

// OJson keeps insertion order, hence b before a in the expected text. Empty containers stay on one
// line even when indenting.
TEST(JsonText, IndentPrefixAndEmptyContainers) {
  OJson v = OJson::object();
  v["b"] = OJson::array({1, 2});
  v["a"] = OJson::object();
  v["c"] = OJson::array();
  v["d"] = OJson::object({{"x", nullptr}});
  EXPECT_EQ(JsonMarshal(v), R"({"b":[1,2],"a":{},"c":[],"d":{"x":null}})");
  EXPECT_EQ(JsonMarshalIndent(v, "", "   "),
            "{\n   \"b\": [\n      1,\n      2\n   ],\n   \"a\": {},\n   \"c\": [],\n"
            "   \"d\": {\n      \"x\": null\n   }\n}");
  // The prefix starts each line but the first, followed by one indent per level. So "k" has two
  // tabs, prefix plus one level, and the closing brace has the prefix alone.
  EXPECT_EQ(JsonMarshalIndent(OJson::object({{"k", 1}}), "\t", "\t"), "{\n\t\t\"k\": 1\n\t}");
  // Json (unordered) objects come out with sorted keys.
  Json s = {{"zeta", 1}, {"alpha", 2}, {"Mid", 3}};
  EXPECT_EQ(JsonMarshal(s), R"({"Mid":3,"alpha":2,"zeta":1})");
}

// The options that differ between the outputs of the program, each value under each of them.
TEST(JsonText, WriterOptions) {
  // Turning off htmlSafe leaves <, >, & and U+2028 raw, but quotes, control characters and invalid
  // UTF-8 are still escaped, since the output would not be valid JSON otherwise.
  const JsonWriteOptions plain{.htmlSafe = false, .floatExponent = false};
  const JsonWriteOptions text{.nonFinite = JsonNonFinite::kText};
  const JsonWriteOptions strict{.nonFinite = JsonNonFinite::kError};
  const double inf = std::numeric_limits<double>::infinity();
  // Rows with {} as options fix the defaults: HTML-safe, exponents allowed, non-finite numbers and
  // binary values as null. The NaN and -Inf refusals sit inside an array and an object, so the
  // error also has to travel up from a nested value.
  struct Case {
    const char* what;
    OJson in;
    JsonWriteOptions opt;
    std::string out;  // the text, or the error when `refused`
    bool refused = false;
  } cases[] = {
      {"html-safe", OJson("<a>&\xe2\x80\xa8"), {}, R"("\u003ca\u003e\u0026\u2028")"},
      {"not html-safe", OJson("<a>&\xe2\x80\xa8"), plain, "\"<a>&\xe2\x80\xa8\""},
      {"not html-safe still escapes", OJson("\"\n\x01\xff"), plain, R"("\"\n\u0001\ufffd")"},
      {"exponent", OJson(1e21), {}, "1e+21"},
      {"no exponent", OJson(1e21), plain, "1000000000000000000000"},
      {"small, no exponent", OJson(1e-7), plain, "0.0000001"},
      {"large, no exponent", OJson(1e22), plain, "1" + std::string(22, '0')},
      {"NaN as null", OJson(std::nan("")), {}, "null"},
      {"NaN as text", OJson(std::nan("")), text, R"("NaN")"},
      {"infinities as text", OJson::array({inf, -inf}), text, R"(["+Inf","-Inf"])"},
      {"NaN refused", OJson::array({1, std::nan("")}), strict, "json: unsupported value: NaN",
       true},
      {"+Inf refused", OJson(inf), strict, "json: unsupported value: +Inf", true},
      {"-Inf refused", OJson({{"k", -inf}}), strict, "json: unsupported value: -Inf", true},
      {"binary as null", OJson::binary({1, 2}), {}, "null"},
      {"binary refused", OJson::binary({1, 2}), strict, "json: unsupported type", true},
  };
  for (const auto& c : cases) {
    std::string out;
    Error err = JsonAppend(out, c.in, c.opt);
    if (c.refused) {
      // After a refusal just the message is compared; what JsonAppend leaves in `out` is not fixed
      // by this test.
      EXPECT_EQ(err.Message(), c.out) << c.what;
    } else {
      EXPECT_TRUE(err.ok()) << c.what << ": " << err.Message();
      EXPECT_EQ(out, c.out) << c.what;
    }
  }
}

TEST(JsonText, WriterDepthCap) {
  OJson v = 1;
  // OJson::array makes the wrapping explicit, because nlohmann may take a bare {v} as a copy of v,
  // which would add no level.
  for (int i = 0; i < 3; ++i) v = OJson::array({v});  // [[[1]]]: the 1 is at depth 3
  std::string out;
  // The cap is inclusive: a value at depth 3 passes with maxDepth 3 and fails with 2.
  EXPECT_TRUE(JsonAppend(out, v, {.maxDepth = 3}).ok());
  EXPECT_EQ(out, "[[[1]]]");
  out.clear();
  EXPECT_EQ(JsonAppend(out, v, {.maxDepth = 2}).Message(), "json: value nested too deeply");
}

TEST(JsonText, EscapeHtmlOfDump) {
  OJson v = {{"k", "<a>&\xe2\x80\xa8"}};
  EXPECT_EQ(JsonEscapeHtml(v.dump()), R"({"k":"\u003ca\u003e\u0026\u2028"})");
}

// Record fields come out in the order of the calls in JsonFields, map entries by key: "aa"
// precedes "zz" although it was inserted later. Info is empty here, so its key is missing from the
// text.
TEST(JsonText, RecordWriteOrderMapsAndNulls) {
  Outer o;
  o.Tenants["zz"] = Inner{};
  o.Tenants["aa"] = Inner{true, "1.2.3.4", 9};
  EXPECT_EQ(JsonMarshal(ToJson(o)),
            R"({"port":4510,"name":"def","inner":{"enabled":false,"dest_ip":"x","dest_port":7},)"
            R"("tenants":{"aa":{"enabled":true,"dest_ip":"1.2.3.4","dest_port":9},)"
            R"("zz":{"enabled":false,"dest_ip":"x","dest_port":7}},"list":null,"plain":[],)"
            R"("rate":0,"big":0})");
  // An optional list that is present but empty is written as [], distinct from the null it gave
  // above.
  o.List.emplace();
  // The raw value has z before a, so the check below also shows that its own key order survives.
  o.Info = OJson::parse(R"({"z":1,"a":[true]})");
  std::string s = JsonMarshal(ToJson(o));
  EXPECT_NE(s.find(R"("list":[],)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("info":{"z":1,"a":[true]},)"), std::string::npos) << s;
  // An unordered_map iterates in an unspecified order, so the writer has to sort the keys for the
  // output to be repeatable.
  std::unordered_map<std::string, int> um{{"b", 1}, {"a", 2}, {"c", 3}};
  EXPECT_EQ(JsonMarshal(ToJson(um)), R"({"a":2,"b":1,"c":3})");
}

// Keys match without regard to case ("PORT" reaches port, "Dest_Port" reaches dest_port), unknown
// keys are skipped, and fields not named in the text keep their values.
TEST(JsonText, DecodeOverDefaults) {
  Outer o;
  // Present before decoding, to show that a map is merged with the input and not replaced.
  o.Tenants["keep"] = Inner{};
  Error e = JsonDecodeOver(std::string_view(R"({
      "PORT": 8000, "unknown": {"deep": [1]}, "inner": {"Dest_Port": 99},
      "tenants": {"t1": {"dest_ip": "9.9.9.9"}}, "list": [{"enabled": true}],
      "info": null, "rate": 3, "big": 18446744073709551615})"),
                           o);
  ASSERT_TRUE(e.ok()) << e.What();
  EXPECT_EQ(o.Port, 8000);
  EXPECT_EQ(o.Name, "def");
  EXPECT_EQ(o.In.Port, 99);
  EXPECT_EQ(o.In.Ip, "x");  // the nested default stays
  // Must come before the lookups below: operator[] inserts a missing key, so a later size check
  // would count "t1" even if decoding had never added it.
  ASSERT_EQ(o.Tenants.size(), 2u);
  EXPECT_EQ(o.Tenants["t1"].Ip, "9.9.9.9");
  // A new map entry starts from the defaults of Inner, so the port absent from the text is 7 and
  // not 0.
  EXPECT_EQ(o.Tenants["t1"].Port, 7);
  ASSERT_TRUE(o.List.has_value());
  ASSERT_EQ(o.List->size(), 1u);
  EXPECT_TRUE((*o.List)[0].Enabled);
  EXPECT_FALSE(o.Info.has_value());  // null empties an optional
  EXPECT_EQ(o.Rate, 3.0);
  // The maximum of uint64 must arrive exactly; a double cannot hold it.
  EXPECT_EQ(o.Big, 18446744073709551615u);

  // Null leaves records and scalars unchanged, empties lists and maps.
  Outer n;
  // Filled beforehand so that emptying by null is visible.
  n.Plain = {1};
  n.Tenants["a"] = Inner{};
  ASSERT_TRUE(JsonDecodeOver(
                  std::string_view(R"({"port":null,"inner":null,"plain":null,"tenants":null})"), n)
                  .ok());
  EXPECT_EQ(n.Port, 4510);
  EXPECT_TRUE(n.Plain.empty());
  EXPECT_TRUE(n.Tenants.empty());
  // A present null keeps an OmitEmpty raw value as null.
  Outer r;
  ASSERT_TRUE(JsonDecodeOver(std::string_view(R"({"info":{"x":1}})"), r).ok());
  ASSERT_TRUE(r.Info.has_value());
  EXPECT_EQ(JsonMarshal(*r.Info), R"({"x":1})");
}

// Paths join record and map keys with dots and add list positions in brackets, as in plain[1]; a
// mismatch at the root says "into value" instead. Numbers are quoted in the message, strings and
// booleans are not. 2147483648 is one above the int32 maximum, and a fraction is refused for an
// integer field instead of being rounded.
TEST(JsonText, DecodeErrors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"port": 70000})", "json: cannot unmarshal number 70000 into field port of type uint16"},
      {R"({"port": -1})", "json: cannot unmarshal number -1 into field port of type uint16"},
      {R"({"port": 1.5})", "json: cannot unmarshal number 1.5 into field port of type uint16"},
      {R"({"port": "80"})", "json: cannot unmarshal string into field port of type uint16"},
      {R"({"inner": {"enabled": 1}})",
       "json: cannot unmarshal number 1 into field inner.enabled of type bool"},
      {R"({"inner": {"dest_port": 2147483648}})",
       "json: cannot unmarshal number 2147483648 into field inner.dest_port of type int32"},
      {R"({"name": false})", "json: cannot unmarshal bool into field name of type string"},
      {R"({"inner": []})", "json: cannot unmarshal array into field inner of type object"},
      {R"({"plain": [1, "x"]})", "json: cannot unmarshal string into field plain[1] of type int32"},
      {R"({"tenants": {"t": {"dest_ip": 5}}})",
       "json: cannot unmarshal number 5 into field tenants.t.dest_ip of type string"},
      {R"("text")", "json: cannot unmarshal string into value of type object"},
  };
  for (const auto& c : cases) {
    Outer o;
    Error e = JsonDecodeOver(std::string_view(c.in), o);
    ASSERT_FALSE(e.ok()) << c.in;
    EXPECT_EQ(e.What(), c.err) << c.in;
  }
  // Decoding goes on after a type error: later keys still apply, the first error is kept.
  Outer o;
  // "name" is wrong too, so the exact message below shows that the second error does not replace
  // the first.
  Error e = JsonDecodeOver(std::string_view(R"({"port": "x", "name": 1, "rate": 2})"), o);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.What(), "json: cannot unmarshal string into field port of type uint16");
  EXPECT_EQ(o.Rate, 2.0);

  Outer bad;
  Error pe = JsonDecodeOver(std::string_view(R"({"port": )"), bad);
  ASSERT_FALSE(pe.ok());
  // rfind with position 0 is a starts-with test. The rest of the syntax message is left open here.
  EXPECT_EQ(pe.What().rfind("json: ", 0), 0u);
}

// What a rule means depends on the field type. Required wants a nonzero number, a present optional
// (an empty list will do) or an array with some nonzero element. Lte bounds the value of a number
// but the length of a string, so "abc" passes Lte(3) and "abcd" fails.
struct Params {
  uint32_t Count = 0;
  std::string Name;
  std::optional<std::vector<int>> Ids;
  std::vector<Inner> Items;
  std::array<uint8_t, 3> Key{};
  template <class V>
  void JsonFields(V& v) {
    // The order of checks is visible in the error: a missing count stays 0 and breaks both
    // Required and Gte(1), and 'required' is the tag reported.
    v("count", Count, JsonRule().Required().Gte(1).Lte(255));
    v("name", Name, JsonRule().Lte(3));
    v("ids", Ids, JsonRule().Required());
    v("items", Items, JsonRule().Dive());
    v("key", Key, JsonRule().Required());
  }
};

// The default port satisfies its own rule, so a failure can come only from a port that a test has
// set.
struct CheckedInner {
  int32_t Port = 1;
  template <class V>
  void JsonFields(V& v) {
    v("port", Port, JsonRule().Gte(1));
  }
};

// Three ways to hold the same checked record: a map with Dive, a list without it, and a direct
// member.
struct WithDive {
  std::map<std::string, CheckedInner> M;
  std::vector<CheckedInner> L;
  CheckedInner Nested;
  template <class V>
  void JsonFields(V& v) {
    v("m", M, JsonRule().Dive());
    v("l", L);
    v("nested", Nested);
  }
};

TEST(JsonText, ValidateRules) {
  struct Case {
    const char* in;
    const char* err;  // empty: valid
  } cases[] = {
      {R"({"count":1,"ids":[],"key":[0,0,1]})", ""},
      {R"({"count":255,"name":"abc","ids":[1],"key":[1]})", ""},
      {R"({"ids":[],"key":[1]})",
       "Key: 'count' Error:Field validation for 'count' failed on the 'required' tag"},
      {R"({"count":256,"ids":[],"key":[1]})",
       "Key: 'count' Error:Field validation for 'count' failed on the 'lte' tag"},
      {R"({"count":1,"name":"abcd","ids":[],"key":[1]})",
       "Key: 'name' Error:Field validation for 'name' failed on the 'lte' tag"},
      {R"({"count":1,"key":[1]})",
       "Key: 'ids' Error:Field validation for 'ids' failed on the 'required' tag"},
      {R"({"count":1,"ids":[],"key":[0,0,0]})",
       "Key: 'key' Error:Field validation for 'key' failed on the 'required' tag"},
  };
  for (const auto& c : cases) {
    Params p;
    ASSERT_TRUE(JsonDecodeOver(std::string_view(c.in), p).ok()) << c.in;
    Error e = JsonValidate(p);
    EXPECT_EQ(!e.ok() ? e.What() : "", c.err) << c.in;
  }
  WithDive w;
  ASSERT_TRUE(JsonDecodeOver(std::string_view(R"({"l":[{"port":0}]})"), w).ok());
  EXPECT_TRUE(JsonValidate(w).ok());  // list elements are checked only with dive
  // Decodes into the same w, which still holds the list element with port 0. The error below
  // therefore also shows that this element goes on being ignored.
  ASSERT_TRUE(JsonDecodeOver(std::string_view(R"({"m":{"a":{"port":0}}})"), w).ok());
  EXPECT_EQ(JsonValidate(w).What(),
            "Key: 'm.a.port' Error:Field validation for 'm.a.port' failed on the 'gte' tag");
  WithDive n;
  n.Nested.Port = 0;  // nested records are always checked
  EXPECT_EQ(JsonValidate(n).What(),
            "Key: 'nested.port' Error:Field validation for 'nested.port' failed on the 'gte' tag");
  // Checks a bare vector that belongs to no record; "v" becomes the start of the path. Element 0
  // keeps its valid default, so the index in the error has to be 1.
  std::vector<CheckedInner> elems(2);
  elems[1].Port = -3;
  EXPECT_EQ(JsonValidateDive(elems, "v").What(),
            "Key: 'v[1].port' Error:Field validation for 'v[1].port' failed on the 'gte' tag");
  // Fixed-size arrays: short input leaves zeros, written back as a list.
  Params p;
  ASSERT_TRUE(JsonDecodeOver(std::string_view(R"({"key":[7]})"), p).ok());
  EXPECT_EQ(JsonMarshal(ToJson(p.Key)), "[7,0,0]");
}

// `levels` containers alternating object and array around 1: {"a":[{"a":[...]}]}.
std::string Nested(std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    // Even levels open an object and odd ones an array, so Nested(3) is {"a":[{"a":1}]}.
    open += i % 2 ? "[" : "{\"a\":";
    // Closers go in at the front because the container opened last must be closed first.
    close.insert(0, i % 2 ? "]" : "}");
  }
  return open + "1" + close;
}

// The nesting depth of a value, walked without recursion.
std::size_t DepthOf(const OJson& v) {
  std::size_t depth = 0;
  std::vector<std::pair<const OJson*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    // Copied out, not bound by reference, since pop_back destroys the element on the next line.
    auto [j, d] = todo.back();
    todo.pop_back();
    // This check also ends the loop: iterating over an nlohmann scalar yields the scalar itself,
    // which would be queued again forever.
    if (!j->is_structured()) continue;
    depth = std::max(depth, d + 1);
    for (const auto& e : *j) todo.emplace_back(&e, d + 1);
  }
  return depth;
}

TEST(JsonText, DocumentDepthCap) {
  // The number is spelled out, so a change of kJsonMaxDocumentDepth has to be matched here and in
  // the messages further down.
  const std::string deep = "json: configuration file nested deeper than 512 levels";
  // With max 0 a scalar is accepted and even [] is refused, as only containers count. In the row
  // that starts with "\\" the second backslash is the escaped one, so the next quote closes the
  // string and the brackets after it do count, making three levels against a limit of 2.
  struct Case {
    std::string in;
    std::size_t max;
    std::string err;  // empty: accepted
  } cases[] = {
      {Nested(kJsonMaxDocumentDepth), kJsonMaxDocumentDepth, ""},
      {std::string(kJsonMaxDocumentDepth, '[') + std::string(kJsonMaxDocumentDepth, ']'),
       kJsonMaxDocumentDepth, ""},
      {Nested(kJsonMaxDocumentDepth + 1), kJsonMaxDocumentDepth, deep},
      {std::string(kJsonMaxDocumentDepth + 1, '[') + std::string(kJsonMaxDocumentDepth + 1, ']'),
       kJsonMaxDocumentDepth, deep},
      // 10,000 arrays (20 KB), and the same left open: refused before anything is built.
      {std::string(10000, '[') + std::string(10000, ']'), kJsonMaxDocumentDepth, deep},
      {std::string(10000, '['), kJsonMaxDocumentDepth, deep},
      // Depth counts open containers only: siblings do not add up.
      {R"([[1],[2],{"a":[3]},[]])", 3, ""},
      {R"([[1],[2],{"a":[[3]]}])", 3, "json: configuration file nested deeper than 3 levels"},
      // Brackets inside strings, also after escaped quotes and backslashes, are not nesting.
      {R"(["[[[{{", "\"[[", "\\", "]]", {"[": "{"}])", 2, ""},
      {R"(["\\", [[]]])", 2, "json: configuration file nested deeper than 2 levels"},
      {"7", 0, ""},
      {"[]", 0, "json: configuration file nested deeper than 0 levels"},
  };
  for (const auto& c : cases) {
    auto r = JsonParseDocument(c.in, "configuration file", c.max);
    // Some inputs run to 20,000 characters, so the trace shows just the start.
    SCOPED_TRACE(c.in.substr(0, 40));
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().What();
      EXPECT_EQ(JsonMarshal(*r), JsonMarshal(JsonParse(c.in).value()));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().What(), c.err);
    }
  }
  // Leaves out the limit argument, and measures the result to show that no level was lost at the
  // cap.
  EXPECT_EQ(DepthOf(JsonParseDocument(Nested(kJsonMaxDocumentDepth), "d").value()),
            kJsonMaxDocumentDepth);

  // Syntax errors read as those of JsonParse; the sorted-key flavour parses the same way.
  auto bad = JsonParseDocument(R"({"a": )", "agent file");
  ASSERT_FALSE(bad.ok());
  // The document name "agent file" has no place in a syntax error; it is used in the depth and NUL
  // messages.
  EXPECT_EQ(bad.error().What(), JsonParse(R"({"a": )").error().What());
  auto sorted = JsonParseDocument<Json>(R"({"b":1,"a":[2]})", "d");
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(JsonMarshal(*sorted), R"({"a":[2],"b":1})");
  EXPECT_FALSE(JsonParseDocument<Json>(Nested(kJsonMaxDocumentDepth + 1), "d").ok());

  // Decoding a record from text goes through the same cap, also under a key the record ignores.
  Outer o;
  // The outer object adds one level to the 512 inside it, giving 513.
  const std::string ignored = R"({"port": 1, "unknown": )" + Nested(kJsonMaxDocumentDepth) + "}";
  EXPECT_EQ(JsonDecodeDocument(ignored, "agent file", o).What(),
            "json: agent file nested deeper than 512 levels");
  EXPECT_EQ(JsonDecodeOver(std::string_view(ignored), o).What(),
            "json: document nested deeper than 512 levels");
  // "port": 1 stands before the deep part, yet the default is still there: the text is refused
  // before a single field is written.
  EXPECT_EQ(o.Port, 4510);
}

// The NUL stands after a complete value, inside a string, at the start and as the last byte. The s
// suffix on the literals keeps their full length; a plain literal would be cut at its first NUL.
TEST(JsonText, NulByteRefused) {
  using namespace std::string_literals;
  // nlohmann alone takes a NUL as the end of the input and accepts the first of these.
  const std::string texts[] = {"{}\0junk"s, "{\"a\":\"x\0y\"}"s, "\0{}"s, "[1]\0"s};
  for (const auto& t : texts) {
    SCOPED_TRACE(JsonEscapeHtml(t));
    auto a = JsonParse(t);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().What().rfind("json: NUL byte in input at offset ", 0), 0u)
        << a.error().What();
    auto b = JsonParseDocument(t, "configuration file");
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().What().rfind("json: NUL byte in configuration file at offset ", 0), 0u)
        << b.error().What();
    Outer o;
    EXPECT_FALSE(JsonDecodeOver(std::string_view(t), o).ok());
  }
  // Offsets count from zero, and the total includes the NUL: two braces, the NUL and four letters
  // make 7.
  EXPECT_EQ(JsonParseDocument("{}\0junk"s, "f").error().What(),
            "json: NUL byte in f at offset 2 of 7");
  // An escaped NUL inside a string is a valid text.
  auto esc = JsonParseDocument(R"({"a":"x\u0000y"})", "f");
  ASSERT_TRUE(esc.ok());
  EXPECT_EQ((*esc)["a"].get<std::string>(), "x\0y"s);
}

// Runs `fn` on a new thread with a stack of `bytes` and waits for it.
void RunWithStack(std::size_t bytes, const std::function<void()>& fn) {
  // The ASSERT macros return from this helper alone, and the caller runs on. A caller must
  // therefore check results that cannot look right if `fn` never ran.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  // A lambda without captures converts to the plain function pointer pthread_create wants, so `fn`
  // has to travel through the void* argument.
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  // The thread uses `fn` and what it captured by reference, both owned by the caller, so the join
  // has to happen before returning.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// The writers, copies and comparisons recurse once per level: a value at the deepest accepted
// level must go through all of them on a thread whose stack is far below the 8 MiB default. Here
// they take under 150 KB at -O2 and under 1.6 MB with ASan (measured at 512 levels).
TEST(JsonText, ValueAtMaxDepthOnSmallStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizers enlarge stack frames, hence 4 MiB here against 1 MiB in an ordinary build.
  constexpr std::size_t kStack = 4u << 20;
#else
  constexpr std::size_t kStack = 1u << 20;
#endif
  auto parsed = JsonParseDocument(Nested(kJsonMaxDocumentDepth), "d");
  ASSERT_TRUE(parsed.ok());
  const OJson& v = *parsed;
  std::string compact, indented, dumped;
  // These start at values the checks below reject, so a thread that did not start or a decode that
  // failed cannot pass unnoticed.
  bool equal = false;
  std::size_t depthOfCopy = 0, depthOfDecoded = 0, depthOfSorted = 0;
  // Parsing was done on the normal stack; the small one is for the recursive work. Results are
  // stored by reference and compared after the join, back on the test's own thread.
  RunWithStack(kStack, [&] {
    OJson copy = v;
    equal = copy == v;
    depthOfCopy = DepthOf(copy);
    compact = JsonMarshal(copy);
    indented = JsonMarshalIndent(copy, "", " ");
    dumped = copy.dump();
    std::optional<OJson> decoded;
    // Decodes from a parsed value instead of text, so no document parsing takes part.
    if (JsonDecodeOver(v, decoded).ok() && decoded) depthOfDecoded = DepthOf(*decoded);
    Json sorted;
    if (JsonDecodeOver(v, sorted).ok()) depthOfSorted = DepthOf(ToJson(sorted));
  });
  EXPECT_TRUE(equal);
  EXPECT_EQ(depthOfCopy, kJsonMaxDocumentDepth);
  EXPECT_EQ(depthOfDecoded, kJsonMaxDocumentDepth);
  EXPECT_EQ(depthOfSorted, kJsonMaxDocumentDepth);
  EXPECT_EQ(compact, Nested(kJsonMaxDocumentDepth));
  EXPECT_EQ(dumped, compact);
  // The indented text differs in whitespace alone, so parsing it and writing it compactly has to
  // give the same string.
  EXPECT_EQ(JsonMarshal(JsonParse(indented).value()), compact);
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

// A parse error names line, column and reason, never the text read: that may be a token whose
// closing quote is missing, and everything after it.
TEST(JsonText, ParseErrorsDoNotRepeatTheInput) {
  // The first text has 15 characters, and the error points at column 16, just past the end. The
  // last one has `'; expected '` inside the input, wording that parser messages use too, so a
  // plain search for it would be misled about where the quoted token ends.
  struct Case {
    std::string text;
    std::string want;  // the error text after "json: "
  };
  const Case cases[] = {
      {R"({"jwt": "s3cr3t)",
       "[json.exception.parse_error.101] parse error at line 1, column 16: syntax error while "
       "parsing value - invalid string: missing closing quote"},
      {"{\"a\": 1,\n \"jwt\": \"s3cr3t\n\"}",
       "[json.exception.parse_error.101] parse error at line 3, column 0: syntax error while "
       "parsing value - invalid string: control character U+000A (LF) must be escaped to \\u000A "
       "or \\n"},
      {"{} s3cr3t",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - invalid literal; expected end of input"},
      {R"({"x": s3cr3t'; expected 'y})",
       "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while "
       "parsing value - invalid literal"},
  };
  for (const Case& c : cases) {
    // Both entry points must give the same text, with either key order. The braced list holds its
    // own copies of the errors, so they outlive the temporary results they came from.
    for (const auto& err :
         {JsonParse(c.text).error(), JsonParseDocument<Json>(c.text, "document").error()}) {
      EXPECT_EQ(err.What(), "json: " + c.want) << c.text;
      // Separate from the exact comparison so that the rule still holds if someone updates the
      // expected texts.
      EXPECT_EQ(err.What().find("s3cr3t"), std::string::npos) << err.What();
    }
  }
}

}  // namespace
}  // namespace emu
