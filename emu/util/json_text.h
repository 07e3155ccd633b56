// The one JSON reader and writer of the program.
//
// Writing: `JsonMarshal` (compact) and `JsonMarshalIndent` (multi-line, a prefix on every line
// after the first and one indent per nesting level) serialise a nlohmann value with these rules
// (the defaults of `JsonWriteOptions`; `JsonAppend` takes other ones where an output differs):
//   - objects of `OJson` (nlohmann::ordered_json) keep their insertion order, used for records
//   whose
//     keys come out in declared order; objects of `Json` (nlohmann::json) come out with keys
//     sorted;
//   - HTML-safe strings: "<", ">", "&", U+2028 and U+2029 are written as \u003c, \u003e, \u0026,
//     \u2028 and \u2029; \n \r \t by name, other control characters as \u00XX; invalid UTF-8 bytes
//     as \ufffd;
//   - numbers: integers in decimal; floating point in the shortest form that reads back the same,
//     plain for 1e-6 <= |x| < 1e21 (2.0 is written 2) and with an exponent otherwise (1e-7, 1e+21);
//     NaN and infinities as null;
//   - empty objects and arrays as {} and [] also when indented.
//
// Types with their own JSON form (a MAC address written as text) give themselves the members
// `OJson ToJsonValue() const` and `Error DecodeJsonValue(const OJson& j, const std::string& path)`.
//
// Records: a record type declares its keys once, in order, in a member template
//
//     template <class V> void JsonFields(V& v) {
//       v("rx_udp_port", RxUdpPort);
//       v("tx_http_addr", TxHttpAddr);
//       v.OmitEmpty("exporter_info", ExporterInfo);   // std::optional: left out when empty
//     }
//
// and then `ToJson(record)` gives its ordered JSON and `JsonDecodeOver(json, record)` decodes over
// it. Value mapping of `ToJson`: bool, integers, floating point, std::string; std::vector as an
// array; std::map / std::unordered_map with text keys as an object with sorted keys; std::optional
// as null when empty (so an absent list is written null, a present empty list []); OJson / Json as
// they are; std::atomic as its current value (relaxed load).
//
// Validation: a member may carry a rule as a third argument,
// v("count", Count, JsonRule().Required().Gte(1).Lte(255)); `JsonValidate(record)` checks the rules
// (the reader and writer ignore them):
//   required - numbers not zero, texts not empty, booleans true, std::array not all zero, optionals
//              present (a plain std::vector or map always counts as present);
//   gte, lte  - numbers by value; texts, lists and maps by their length;
//   dive      - each element of a list or map that is a record is checked by its own rules.
// Nested records are always checked. The first failing rule gives the error, for example:
//     Key: 'count' Error:Field validation for 'count' failed on the 'gte' tag
//
// Reading ("over defaults"): `JsonDecodeOver` decodes a JSON value over a record preset with its
// defaults. Keys absent from the JSON keep the member's value (also inside nested records); keys
// the record does not declare are ignored; keys are matched without regard to letter case (an entry
// whose key differs only in case sets the member; several such entries are applied in document
// order). A JSON null leaves records, numbers, texts and booleans unchanged and empties optionals,
// lists and maps. A value of the wrong JSON kind, or a number that does not fit the member (a
// fraction for an integer, 70000 for a 16-bit port, -1 for an unsigned), is an error; decoding goes
// on with the other keys and the first error is returned, for example:
//     json: cannot unmarshal string into field udp_proxy.rx_udp_port of type uint16
//     json: cannot unmarshal number 70000 into field rpc_port of type uint16
// Map entries and list elements start from a default-constructed value, not from the defaults of an
// earlier entry. Existing map entries are kept; new keys are added.
//
// Thread-safe: these are pure functions.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "emu/util/error.h"

namespace emu {

using Json = nlohmann::json;           // objects with sorted keys
using OJson = nlohmann::ordered_json;  // objects in insertion (declared) order

// ---- Writing ------------------------------------------------------------------------------------

// What the writer does with a floating-point NaN or infinity, which JSON cannot carry.
enum class JsonNonFinite : std::uint8_t {
  kNull,   // written as null
  kText,   // written as the strings "NaN", "+Inf" and "-Inf"
  kError,  // refused: "json: unsupported value: NaN" ("+Inf", "-Inf")
};

// The rules of one output. The defaults are those of the file comment.
struct JsonWriteOptions {
  // "<", ">", "&", U+2028 and U+2029 inside strings written as \u escapes; otherwise as they are.
  bool htmlSafe = true;
  // Floating point with an exponent outside 1e-6 <= |x| < 1e21; otherwise always plain decimal
  // (1e21 as 1000000000000000000000, 1e-7 as 0.0000001).
  bool floatExponent = true;
  JsonNonFinite nonFinite = JsonNonFinite::kNull;
  // Binary and discarded values have no JSON text: null, or with `JsonNonFinite::kError` the error
  // "json: unsupported type".
  // A value nested deeper than this (the top-level value is at depth 0) is refused:
  // "json: value nested too deeply".
  std::size_t maxDepth = std::numeric_limits<std::size_t>::max();
  // Multi-line output: each line after the first starts with `prefix` and one `indent` per level.
  bool indented = false;
  std::string_view prefix = "";
  std::string_view indent = "";
};

// Appends `v` to `out` by `opt`. Fails only on a value `opt` refuses; `out` then holds the text
// written before it.
Error JsonAppend(std::string& out, const OJson& v, const JsonWriteOptions& opt = {});
Error JsonAppend(std::string& out, const Json& v, const JsonWriteOptions& opt = {});
// Appends `s` as a JSON string (quotes included) with the writer's escaping: '"' and '\' with a
// backslash, \n \r \t by name, other bytes below 0x20 as \u00XX, invalid UTF-8 as \ufffd, and with
// `htmlSafe` "<", ">", "&", U+2028 and U+2029 as \u escapes.
void JsonAppendString(std::string& out, std::string_view s, bool htmlSafe = true);

std::string JsonMarshal(const OJson& v);
std::string JsonMarshal(const Json& v);
// Each line after the first starts with `prefix`, followed by one `indent` per nesting level.
std::string JsonMarshalIndent(const OJson& v, std::string_view prefix, std::string_view indent);
std::string JsonMarshalIndent(const Json& v, std::string_view prefix, std::string_view indent);

// Rewrites "<", ">", "&", U+2028 and U+2029 in the output of nlohmann's dump() as \u escapes (these
// characters can only occur inside strings there). For callers that must use dump() themselves.
std::string JsonEscapeHtml(std::string_view dumped);

// ---- Parsing ------------------------------------------------------------------------------------

// A JSON reader's error text without the text it had read ("; last read: '...'"), which may be
// a token whose closing quote is missing and everything after it: line, column and reason stay.
// Every parse error that can reach a log, standard error or an answer goes through it.
std::string JsonErrorText(std::string_view what);

// Parses one JSON text (objects keep document order). The error text starts with "json: ". A NUL
// byte anywhere is refused: it is never valid JSON, and nlohmann's reader would take it as the end
// of the input and accept "{}\0junk".
Result<OJson> JsonParse(std::string_view text);

// Nesting depth (arrays and objects; a top-level [] is depth 1) that `JsonParseDocument` accepts.
// A value this deep costs the recursive writers, copies and comparisons of nlohmann a few hundred
// bytes of stack per level, well inside the stack of any thread of the program.
inline constexpr std::size_t kJsonMaxDocumentDepth = 512;

// Checks the raw text of a document from outside without building anything: refuses a NUL byte
// and nesting deeper than `maxDepth`. `document` names it in the error:
//     json: configuration file nested deeper than 512 levels
//     json: NUL byte in agent configuration file at offset 120 of 2048
// It does not check the syntax (the parse does); brackets inside strings are not counted.
Error JsonCheckDocument(std::string_view text, std::string_view document,
                        std::size_t maxDepth = kJsonMaxDocumentDepth);

// Parses one document that comes from outside the process (a file, a control-plane answer, RPC
// parameters): `JsonCheckDocument`, then `JsonParse`. Nothing here recurses, whatever the depth of
// the text. J is OJson or Json.
template <class J = OJson>
Result<J> JsonParseDocument(std::string_view text, std::string_view document,
                            std::size_t maxDepth = kJsonMaxDocumentDepth);

// ---- Records ------------------------------------------------------------------------------------

// The validation rules of one member (see the file comment).
// Build one with the chained setters: JsonRule().Required().Gte(1).Lte(255).
struct JsonRule {
  bool required = false;
  std::optional<double> gte;
  std::optional<double> lte;
  bool dive = false;

  JsonRule Required() const {
    JsonRule r = *this;
    r.required = true;
    return r;
  }
  JsonRule Gte(double v) const {
    JsonRule r = *this;
    r.gte = v;
    return r;
  }
  JsonRule Lte(double v) const {
    JsonRule r = *this;
    r.lte = v;
    return r;
  }
  JsonRule Dive() const {
    JsonRule r = *this;
    r.dive = true;
    return r;
  }
};

namespace json_detail {

template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct IsMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};
// A std::map whose keys already come in byte order.
template <class T>
struct IsByteOrderedMap : std::false_type {};
template <class T, class A>
struct IsByteOrderedMap<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <class T, class A>
struct IsByteOrderedMap<std::map<std::string, T, std::less<>, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsAtomic : std::false_type {};
template <class T>
struct IsAtomic<std::atomic<T>> : std::true_type {};

// Go-style type names used in decoding errors.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>)
    return "float" + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (IsVector<T>::value)
    return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value)
    return "map[string]" + TypeName<typename T::mapped_type>();
  else if constexpr (IsOptional<T>::value)
    return TypeName<typename T::value_type>();
  else
    return "object";
}

std::string KindName(const OJson& j);  // "string", "number 1.5", "bool", "array", "object"
Error TypeError(const OJson& j, const std::string& path, const std::string& type);
bool KeyEqualFold(std::string_view a, std::string_view b);  // ASCII letters without regard to case
inline std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

class Writer;
class Reader;
class Validator;

}  // namespace json_detail

template <class T>
OJson ToJson(const T& v);

// Decodes `j` over `out` (see the file comment). `path` names `out` in error texts.
template <class T>
Error JsonDecodeOver(const OJson& j, T& out, const std::string& path = "");

// Checks the rules of a record and of its nested records (see the file comment).
template <class T>
Error JsonValidate(const T& record, const std::string& path = "");
// Checks every record element of a list or map by its rules.
template <class C>
Error JsonValidateDive(const C& container, const std::string& path = "");

// Parses the document `text` with `JsonParseDocument` and decodes it over `out`. A top-level null
// leaves `out` unchanged, as for members.
template <class T>
Error JsonDecodeDocument(std::string_view text, std::string_view document, T& out) {
  auto parsed = JsonParseDocument(text, document);
  if (!parsed.ok()) return parsed.error();
  return JsonDecodeOver(*parsed, out, "");
}

// `JsonDecodeDocument` of a text that needs no name of its own (RPC parameters).
template <class T>
Error JsonDecodeOver(std::string_view text, T& out) {
  return JsonDecodeDocument(text, "document", out);
}

namespace json_detail {

// Visitor that builds the ordered object of a record.
class Writer {
 public:
  template <class T>
  void operator()(std::string_view key, const T& member, const JsonRule& = {}) {
    obj_[std::string(key)] = ToJson(member);
  }
  template <class T>
  void OmitEmpty(std::string_view key, const std::optional<T>& member, const JsonRule& = {}) {
    if (member) obj_[std::string(key)] = ToJson(*member);
  }
  OJson Take() { return std::move(obj_); }

 private:
  OJson obj_ = OJson::object();
};

// Visitor that decodes the members of a record from one JSON object.
class Reader {
 public:
  Reader(const OJson& obj, std::string path) : obj_(obj), path_(std::move(path)) {}
  template <class T>
  void operator()(std::string_view key, T& member, const JsonRule& = {}) {
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (!KeyEqualFold(it.key(), key)) continue;
      Error e = JsonDecodeOver(it.value(), member, Join(path_, key));
      if (!e.ok() && err_.ok()) err_ = std::move(e);
    }
  }
  template <class T>
  void OmitEmpty(std::string_view key, std::optional<T>& member, const JsonRule& = {}) {
    (*this)(key, member);
  }
  Error Take() { return std::move(err_); }

 private:
  const OJson& obj_;
  std::string path_;
  Error err_;
};

template <class T>
Error CheckRule(const T& m, const JsonRule& r, const std::string& path);

// Visitor that checks the rules of a record's members.
class Validator {
 public:
  explicit Validator(std::string path) : path_(std::move(path)) {}
  template <class T>
  void operator()(std::string_view key, const T& member, const JsonRule& rule = {}) {
    if (!err_.ok()) return;
    err_ = CheckRule(member, rule, Join(path_, key));
  }
  template <class T>
  void OmitEmpty(std::string_view key, const std::optional<T>& member, const JsonRule& rule = {}) {
    (*this)(key, member, rule);
  }
  Error Take() { return std::move(err_); }

 private:
  std::string path_;
  Error err_;
};

template <class T>
constexpr bool IsRecord() {
  return requires(T & t, Validator & v) {
    t.JsonFields(v);
  };
}

inline Error RuleError(const std::string& path, const char* tag) {
  return Error("Key: '" + path + "' Error:Field validation for '" + path + "' failed on the '" +
               tag + "' tag");
}

template <class T>
Error CheckRule(const T& m, const JsonRule& r, const std::string& path) {
  if constexpr (IsOptional<T>::value) {
    if (!m) return r.required ? RuleError(path, "required") : Error();
    JsonRule inner = r;
    inner.required = false;
    return CheckRule(*m, inner, path);
  } else {
    double len = 0;
    bool measurable = true;
    bool zero = false;
    if constexpr (std::is_same_v<T, bool>) {
      zero = !m;
      measurable = false;
    } else if constexpr (std::is_arithmetic_v<T>) {
      len = static_cast<double>(m);
      zero = m == T{};
    } else if constexpr (std::is_same_v<T, std::string>) {
      std::size_t runes = 0;
      for (unsigned char c : m) runes += (c & 0xC0) != 0x80;
      len = static_cast<double>(runes);
      zero = m.empty();
    } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
      len = static_cast<double>(m.size());
    } else if constexpr (IsArray<T>::value) {
      zero = m == T{};
      measurable = false;
    } else {
      measurable = false;
    }
    if (r.required && zero) return RuleError(path, "required");
    if (measurable && r.gte && len < *r.gte) return RuleError(path, "gte");
    if (measurable && r.lte && len > *r.lte) return RuleError(path, "lte");
    if constexpr (IsRecord<T>()) return JsonValidate(m, path);
    if constexpr (IsVector<T>::value || IsMap<T>::value) {
      if (r.dive) return JsonValidateDive(m, path);
    }
    return {};
  }
}

}  // namespace json_detail

template <class T>
Error JsonValidate(const T& record, const std::string& path) {
  json_detail::Validator v(path);
  const_cast<T&>(record).JsonFields(v);  // the validator only reads the members
  return v.Take();
}

template <class C>
Error JsonValidateDive(const C& container, const std::string& path) {
  using namespace json_detail;
  if constexpr (IsVector<C>::value) {
    for (std::size_t i = 0; i < container.size(); ++i) {
      if constexpr (IsRecord<typename C::value_type>()) {
        if (Error e = JsonValidate(container[i], path + "[" + std::to_string(i) + "]"); !e.ok())
          return e;
      }
    }
  } else {
    for (const auto& [k, e] : container) {
      if constexpr (IsRecord<typename C::mapped_type>()) {
        if (Error err = JsonValidate(e, Join(path, k)); !err.ok()) return err;
      }
    }
  }
  return {};
}

template <class T>
OJson ToJson(const T& v) {
  using namespace json_detail;
  if constexpr (std::is_same_v<T, OJson>)
    return v;
  else if constexpr (std::is_same_v<T, Json>)
    return OJson::parse(v.dump());
  else if constexpr (std::is_same_v<T, bool>)
    return OJson(v);
  else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>)
    return OJson(v);
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return OJson(std::string(std::string_view(v)));
  else if constexpr (IsAtomic<T>::value)
    return ToJson(v.load(std::memory_order_relaxed));
  else if constexpr (IsOptional<T>::value)
    return v ? ToJson(*v) : OJson(nullptr);
  else if constexpr (requires { v.ToJsonValue(); })
    return v.ToJsonValue();
  else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    OJson a = OJson::array();
    for (const auto& e : v) a.push_back(ToJson(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    // The keys are unique and come in sorted order: they are appended to the object's vector
    // directly, since operator[] of an ordered object searches it linearly (quadratic for a
    // map of 10,000 exporters).
    OJson o = OJson::object();
    auto& items = static_cast<OJson::object_t::Container&>(o.get_ref<OJson::object_t&>());
    items.reserve(v.size());
    if constexpr (IsByteOrderedMap<T>::value) {
      for (const auto& [k, e] : v) items.emplace_back(k, ToJson(e));
    } else {
      std::map<std::string_view, const typename T::mapped_type*> sorted;
      for (const auto& [k, e] : v) sorted.emplace(k, &e);
      for (const auto& [k, e] : sorted) items.emplace_back(std::string(k), ToJson(*e));
    }
    return o;
  } else {
    Writer w;
    const_cast<T&>(v).JsonFields(w);  // the writer only reads the members
    return w.Take();
  }
}

template <class T>
Error JsonDecodeOver(const OJson& j, T& out, const std::string& path) {
  using namespace json_detail;
  if constexpr (std::is_same_v<T, OJson>) {
    out = j;
    return {};
  } else if constexpr (std::is_same_v<T, Json>) {
    out = Json::parse(j.dump());
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return JsonDecodeOver(j, *out, path);
  } else if constexpr (requires { out.DecodeJsonValue(j, path); }) {
    return out.DecodeJsonValue(j, path);
  } else {
    if (j.is_null()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return TypeError(j, path, TypeName<T>());
      out = j.template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (j.is_number_unsigned()) {
        auto u = j.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return TypeError(j, path, TypeName<T>());
        out = static_cast<T>(u);
      } else if (j.is_number_integer()) {
        auto s = j.template get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max())
            return TypeError(j, path, TypeName<T>());
        } else {
          if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max())
            return TypeError(j, path, TypeName<T>());
        }
        out = static_cast<T>(s);
      } else {
        return TypeError(j, path, TypeName<T>());
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return TypeError(j, path, TypeName<T>());
      out = j.template get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return TypeError(j, path, TypeName<T>());
      out = j.template get<std::string>();
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return TypeError(j, path, TypeName<T>());
      out.clear();
      Error first;
      for (std::size_t i = 0; i < j.size(); ++i) {
        typename T::value_type e{};
        Error err = JsonDecodeOver(j[i], e, path + "[" + std::to_string(i) + "]");
        if (!err.ok() && first.ok()) first = std::move(err);
        out.push_back(std::move(e));
      }
      return first;
    } else if constexpr (IsArray<T>::value) {
      if (!j.is_array()) return TypeError(j, path, TypeName<T>());
      Error first;
      for (std::size_t i = 0; i < out.size(); ++i) {
        typename T::value_type e{};
        if (i < j.size()) {
          Error err = JsonDecodeOver(j[i], e, path + "[" + std::to_string(i) + "]");
          if (!err.ok() && first.ok()) first = std::move(err);
        }
        out[i] = std::move(e);
      }
      return first;
    } else if constexpr (IsMap<T>::value) {
      if (!j.is_object()) return TypeError(j, path, TypeName<T>());
      Error first;
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type e{};
        Error err = JsonDecodeOver(it.value(), e, Join(path, it.key()));
        if (!err.ok() && first.ok()) first = std::move(err);
        out[it.key()] = std::move(e);
      }
      return first;
    } else {
      if (!j.is_object()) return TypeError(j, path, TypeName<T>());
      Reader r(j, path);
      out.JsonFields(r);
      return r.Take();
    }
    return {};
  }
}

}  // namespace emu
