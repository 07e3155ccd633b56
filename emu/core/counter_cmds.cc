/*
 * Turns a counters request into an answer: the raw JSON parameters are decoded into an
 * ApiCntParams, whose flags then select the tree method that runs. Decoding works on a copy and
 * assigns it once every known key has passed. Failures travel as Error values up to
 * GeneralCounters, which maps them to code -32600; the parser's exceptions are caught inside the
 * decoder.
 */
#include "emu/core/counter_cmds.h"

#include <fmt/core.h>

#include "emu/util/json_text.h"

namespace emu {

namespace {

const char* JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    // Signed, unsigned and floating-point numbers land here; parsed text yields no other remaining
    // type.
    default:
      return "number";
  }
}

Error TypeError(const nlohmann::json& v, const char* field, const char* want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonTypeName(v),
                           field, want));
}

Error DecodeBool(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  // A null counts as an absent key, so `out` keeps its default; a 0 or 1 in place of a boolean is
  // a type error.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return TypeError(*it, key, "bool");
  out = it->get<bool>();
  return {};
}

}  // namespace

Error DecodeApiCntParams(std::string_view params, ApiCntParams& p) {
  // Blank text has to be caught here, since the JSON parser rejects it as an error.
  if (params.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(params);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view w = e.what();
    if (auto pos = w.find("] "); w.starts_with("[json.exception") && pos != w.npos)
      w.remove_prefix(pos + 2);
    return Error(JsonErrorText(w));
  }
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return Error(
        fmt::format("json: cannot unmarshal {} into value of type ApiCntParams", JsonTypeName(j)));
  }
  // Decode into a copy so that a failure leaves `p` unchanged.
  ApiCntParams q = p;
  if (Error e = DecodeBool(j, "meta", q.Meta); !e.ok()) return e;
  if (Error e = DecodeBool(j, "zero", q.Zero); !e.ok()) return e;
  if (auto it = j.find("mask"); it != j.end()) {
    if (it->is_null()) {
      // Unlike the flags, a null mask overrides the default: it empties the list, while a missing
      // key keeps it.
      q.Mask.clear();
    } else if (!it->is_array()) {
      return TypeError(*it, "mask", "[]string");
    } else {
      q.Mask.clear();
      for (const auto& e : *it) {
        if (!e.is_string()) return TypeError(e, "mask", "string");
        q.Mask.push_back(e.get<std::string>());
      }
    }
  }
  if (Error e = DecodeBool(j, "clear", q.Clear); !e.ok()) return e;
  p = std::move(q);
  return {};
}

CntCmdAnswer GeneralCounters(const Error& err, CCounterDbVec& tree,
                             std::optional<std::string_view> params, ApiCntParams& p,
                             const CntParamsDecoder& decode) {
  CntCmdAnswer a;
  if (!err.ok()) {
    a.code = -32600;
    a.message = err.What();
    return a;
  }
  if (params) {
    if (Error e = decode(*params, p); !e.ok()) {
      a.code = -32600;
      a.message = e.What();
      return a;
    }
  }
  // The flags are read from `p` even when no parameters were sent, so values the caller preset
  // there take effect.
  if (p.Clear) {
    tree.ClearValues();
    return a;
  }
  if (p.Meta) {
    a.result = tree.MarshalMeta();
  } else if (!p.Mask.empty()) {
    a.result = tree.MarshalValuesMask(p.Zero, p.Mask);
  } else {
    a.result = tree.MarshalValues(p.Zero);
  }
  return a;
}

}  // namespace emu
