#include "emu/util/json_text.h"

#include <gtest/gtest.h>

namespace emu {
namespace {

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

TEST(JsonText, Numbers) {
  struct Case {
    OJson in;
    std::string out;
  } cases[] = {
      {OJson(2.0), "2"},        {OJson(1.5), "1.5"},       {OJson(0.1), "0.1"},
      {OJson(1e21), "1e+21"},   {OJson(1e20), "100000000000000000000"},
      {OJson(1e-7), "1e-7"},    {OJson(0.000001), "0.000001"},
      {OJson(-0.0), "-0"},      {OJson(int64_t{-5}), "-5"},
      {OJson(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {OJson(std::nan("")), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonMarshal(c.in), c.out);
}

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
  EXPECT_EQ(JsonMarshalIndent(OJson::object({{"k", 1}}), "\t", "\t"), "{\n\t\t\"k\": 1\n\t}");
  // Json (unordered) objects come out with sorted keys.
  Json s = {{"zeta", 1}, {"alpha", 2}, {"Mid", 3}};
  EXPECT_EQ(JsonMarshal(s), R"({"Mid":3,"alpha":2,"zeta":1})");
}

TEST(JsonText, EscapeHtmlOfDump) {
  OJson v = {{"k", "<a>&\xe2\x80\xa8"}};
  EXPECT_EQ(JsonEscapeHtml(v.dump()), R"({"k":"\u003ca\u003e\u0026\u2028"})");
}

TEST(JsonText, RecordWriteOrderMapsAndNulls) {
  Outer o;
  o.Tenants["zz"] = Inner{};
  o.Tenants["aa"] = Inner{true, "1.2.3.4", 9};
  EXPECT_EQ(JsonMarshal(ToJson(o)),
            R"({"port":4510,"name":"def","inner":{"enabled":false,"dest_ip":"x","dest_port":7},)"
            R"("tenants":{"aa":{"enabled":true,"dest_ip":"1.2.3.4","dest_port":9},)"
            R"("zz":{"enabled":false,"dest_ip":"x","dest_port":7}},"list":null,"plain":[],)"
            R"("rate":0,"big":0})");
  o.List.emplace();
  o.Info = OJson::parse(R"({"z":1,"a":[true]})");
  std::string s = JsonMarshal(ToJson(o));
  EXPECT_NE(s.find(R"("list":[],)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("info":{"z":1,"a":[true]},)"), std::string::npos) << s;
  std::unordered_map<std::string, int> um{{"b", 1}, {"a", 2}, {"c", 3}};
  EXPECT_EQ(JsonMarshal(ToJson(um)), R"({"a":2,"b":1,"c":3})");
}

TEST(JsonText, DecodeOverDefaults) {
  Outer o;
  o.Tenants["keep"] = Inner{};
  Error e = JsonDecodeOver(std::string_view(R"({
      "PORT": 8000, "unknown": {"deep": [1]}, "inner": {"Dest_Port": 99},
      "tenants": {"t1": {"dest_ip": "9.9.9.9"}}, "list": [{"enabled": true}],
      "info": null, "rate": 3, "big": 18446744073709551615})"),
                           o);
  ASSERT_FALSE(e) << e.What();
  EXPECT_EQ(o.Port, 8000);
  EXPECT_EQ(o.Name, "def");
  EXPECT_EQ(o.In.Port, 99);
  EXPECT_EQ(o.In.Ip, "x");  // the nested default stays
  ASSERT_EQ(o.Tenants.size(), 2u);
  EXPECT_EQ(o.Tenants["t1"].Ip, "9.9.9.9");
  EXPECT_EQ(o.Tenants["t1"].Port, 7);
  ASSERT_TRUE(o.List.has_value());
  ASSERT_EQ(o.List->size(), 1u);
  EXPECT_TRUE((*o.List)[0].Enabled);
  EXPECT_FALSE(o.Info.has_value());  // null empties an optional
  EXPECT_EQ(o.Rate, 3.0);
  EXPECT_EQ(o.Big, 18446744073709551615u);

  // Null leaves records and scalars unchanged, empties lists and maps.
  Outer n;
  n.Plain = {1};
  n.Tenants["a"] = Inner{};
  ASSERT_FALSE(JsonDecodeOver(std::string_view(R"({"port":null,"inner":null,"plain":null,"tenants":null})"), n));
  EXPECT_EQ(n.Port, 4510);
  EXPECT_TRUE(n.Plain.empty());
  EXPECT_TRUE(n.Tenants.empty());
  // A present null keeps an OmitEmpty raw value as null.
  Outer r;
  ASSERT_FALSE(JsonDecodeOver(std::string_view(R"({"info":{"x":1}})"), r));
  ASSERT_TRUE(r.Info.has_value());
  EXPECT_EQ(JsonMarshal(*r.Info), R"({"x":1})");
}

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
    ASSERT_TRUE(e) << c.in;
    EXPECT_EQ(e.What(), c.err) << c.in;
  }
  // Decoding goes on after a type error: later keys still apply, the first error is kept.
  Outer o;
  Error e = JsonDecodeOver(std::string_view(R"({"port": "x", "name": 1, "rate": 2})"), o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.What(), "json: cannot unmarshal string into field port of type uint16");
  EXPECT_EQ(o.Rate, 2.0);

  Outer bad;
  Error pe = JsonDecodeOver(std::string_view(R"({"port": )"), bad);
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe.What().rfind("json: ", 0), 0u);
}

struct Params {
  uint32_t Count = 0;
  std::string Name;
  std::optional<std::vector<int>> Ids;
  std::vector<Inner> Items;
  std::array<uint8_t, 3> Key{};
  template <class V>
  void JsonFields(V& v) {
    v("count", Count, JsonRule().Required().Gte(1).Lte(255));
    v("name", Name, JsonRule().Lte(3));
    v("ids", Ids, JsonRule().Required());
    v("items", Items, JsonRule().Dive());
    v("key", Key, JsonRule().Required());
  }
};

struct CheckedInner {
  int32_t Port = 1;
  template <class V>
  void JsonFields(V& v) {
    v("port", Port, JsonRule().Gte(1));
  }
};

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
      {R"({"ids":[],"key":[1]})", "Key: 'count' Error:Field validation for 'count' failed on the 'required' tag"},
      {R"({"count":256,"ids":[],"key":[1]})", "Key: 'count' Error:Field validation for 'count' failed on the 'lte' tag"},
      {R"({"count":1,"name":"abcd","ids":[],"key":[1]})", "Key: 'name' Error:Field validation for 'name' failed on the 'lte' tag"},
      {R"({"count":1,"key":[1]})", "Key: 'ids' Error:Field validation for 'ids' failed on the 'required' tag"},
      {R"({"count":1,"ids":[],"key":[0,0,0]})", "Key: 'key' Error:Field validation for 'key' failed on the 'required' tag"},
  };
  for (const auto& c : cases) {
    Params p;
    ASSERT_FALSE(JsonDecodeOver(std::string_view(c.in), p)) << c.in;
    Error e = JsonValidate(p);
    EXPECT_EQ(e ? e.What() : "", c.err) << c.in;
  }
  WithDive w;
  ASSERT_FALSE(JsonDecodeOver(std::string_view(R"({"l":[{"port":0}]})"), w));
  EXPECT_FALSE(JsonValidate(w));  // list elements are checked only with dive
  ASSERT_FALSE(JsonDecodeOver(std::string_view(R"({"m":{"a":{"port":0}}})"), w));
  EXPECT_EQ(JsonValidate(w).What(), "Key: 'm.a.port' Error:Field validation for 'm.a.port' failed on the 'gte' tag");
  WithDive n;
  n.Nested.Port = 0;  // nested records are always checked
  EXPECT_EQ(JsonValidate(n).What(), "Key: 'nested.port' Error:Field validation for 'nested.port' failed on the 'gte' tag");
  std::vector<CheckedInner> elems(2);
  elems[1].Port = -3;
  EXPECT_EQ(JsonValidateDive(elems, "v").What(), "Key: 'v[1].port' Error:Field validation for 'v[1].port' failed on the 'gte' tag");
  // Fixed-size arrays: short input leaves zeros, written back as a list.
  Params p;
  ASSERT_FALSE(JsonDecodeOver(std::string_view(R"({"key":[7]})"), p));
  EXPECT_EQ(JsonMarshal(ToJson(p.Key)), "[7,0,0]");
}

}  // namespace
}  // namespace emu
