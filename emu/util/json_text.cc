#include "emu/util/json_text.h"

#include <charconv>
#include <cmath>

#include "emu/util/printable_text.h"

namespace emu {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU00(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of bytes written as they are goes in one append.
    std::size_t j = i;
    while (j < s.size()) {
      const auto b = static_cast<unsigned char>(s[j]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++j;
    }
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendU00(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendU00(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // e-07 -> e-7, as the usual JSON writers print it.
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

template <class J>
void Write(std::string& out, const J& v, bool pretty, std::string_view prefix,
           std::string_view indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int k = 0; k < d; ++k) out += indent;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        AppendString(out, it.key());
        out += pretty ? ": " : ":";
        Write(out, it.value(), pretty, prefix, indent, depth + 1);
      }
      if (pretty) newline(depth);
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        Write(out, e, pretty, prefix, indent, depth + 1);
      }
      if (pretty) newline(depth);
      out += ']';
      break;
    }
  }
}

}  // namespace

std::string JsonMarshal(const OJson& v) {
  std::string out;
  Write(out, v, false, {}, {}, 0);
  return out;
}

std::string JsonMarshal(const Json& v) {
  std::string out;
  Write(out, v, false, {}, {}, 0);
  return out;
}

std::string JsonMarshalIndent(const OJson& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  Write(out, v, true, prefix, indent, 0);
  return out;
}

std::string JsonMarshalIndent(const Json& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  Write(out, v, true, prefix, indent, 0);
  return out;
}

std::string JsonEscapeHtml(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<' || c == '>' || c == '&') {
      AppendU00(out, static_cast<unsigned char>(c));
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < dumped.size() &&
               static_cast<unsigned char>(dumped[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(dumped[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(dumped[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(dumped[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

Error NulError(std::string_view text, std::size_t at, std::string_view document) {
  return Error("json: NUL byte in " + std::string(document) + " at offset " + std::to_string(at) +
               " of " + std::to_string(text.size()));
}

}  // namespace

Result<OJson> JsonParse(std::string_view text) {
  if (auto at = text.find('\0'); at != std::string_view::npos) return NulError(text, at, "input");
  try {
    return OJson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

Error JsonCheckDocument(std::string_view text, std::string_view document, std::size_t maxDepth) {
  if (auto at = text.find('\0'); at != std::string_view::npos) return NulError(text, at, document);
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) {
        return Error("json: " + std::string(document) + " nested deeper than " +
                     std::to_string(maxDepth) + " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

template <class J>
Result<J> JsonParseDocument(std::string_view text, std::string_view document,
                            std::size_t maxDepth) {
  if (Error e = JsonCheckDocument(text, document, maxDepth)) return e;
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

template Result<OJson> JsonParseDocument<OJson>(std::string_view, std::string_view, std::size_t);
template Result<Json> JsonParseDocument<Json>(std::string_view, std::string_view, std::size_t);

namespace json_detail {

std::string KindName(const OJson& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number " + JsonMarshal(j);
    default:
      return "null";
  }
}

Error TypeError(const OJson& j, const std::string& path, const std::string& type) {
  std::string where = path.empty() ? "value" : "field " + path;
  return Error("json: cannot unmarshal " + KindName(j) + " into " + where + " of type " + type);
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace json_detail
}  // namespace emu
