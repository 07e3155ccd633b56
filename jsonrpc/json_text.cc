#include "jsonrpc/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace jsonrpc {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsWs(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void SkipWs(std::string_view t, size_t& pos) {
  while (pos < t.size() && IsWs(t[pos])) ++pos;
}

// The character as the reader's messages quote it.
std::string QuoteChar(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + ch + "'";
  std::string s = "'\\x";
  s += kHex[c >> 4];
  s += kHex[c & 15];
  return s + "'";
}

std::string InvalidChar(char c, std::string_view context) {
  return "invalid character " + QuoteChar(c) + " " + std::string(context);
}

const std::string kEof = "unexpected end of JSON input";

// Scans a string starting at its opening quote.
std::optional<std::string> ScanString(std::string_view t, size_t& pos) {
  ++pos;
  const size_t n = t.size();
  while (true) {
    while (pos < n) {
      auto c = static_cast<unsigned char>(t[pos]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos;
    }
    if (pos >= n) return kEof;
    char c = t[pos];
    if (c == '"') {
      ++pos;
      return std::nullopt;
    }
    if (c != '\\') return InvalidChar(c, "in string literal");
    ++pos;
    if (pos >= n) return kEof;
    char e = t[pos];
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++pos;
        break;
      case 'u':
        ++pos;
        for (int i = 0; i < 4; ++i, ++pos) {
          if (pos >= n) return kEof;
          if (!IsHex(t[pos])) return InvalidChar(t[pos], "in \\u hexadecimal character escape");
        }
        break;
      default:
        return InvalidChar(e, "in string escape code");
    }
  }
}

std::optional<std::string> ScanNumber(std::string_view t, size_t& pos) {
  const size_t n = t.size();
  if (t[pos] == '-') {
    ++pos;
    if (pos >= n) return kEof;
    if (!IsDigit(t[pos])) return InvalidChar(t[pos], "in numeric literal");
  }
  if (t[pos] == '0') {
    ++pos;
  } else {
    while (pos < n && IsDigit(t[pos])) ++pos;
  }
  if (pos < n && t[pos] == '.') {
    ++pos;
    if (pos >= n) return kEof;
    if (!IsDigit(t[pos])) return InvalidChar(t[pos], "after decimal point in numeric literal");
    while (pos < n && IsDigit(t[pos])) ++pos;
  }
  if (pos < n && (t[pos] == 'e' || t[pos] == 'E')) {
    ++pos;
    if (pos < n && (t[pos] == '+' || t[pos] == '-')) ++pos;
    if (pos >= n) return kEof;
    if (!IsDigit(t[pos])) return InvalidChar(t[pos], "in exponent of numeric literal");
    while (pos < n && IsDigit(t[pos])) ++pos;
  }
  return std::nullopt;
}

std::optional<std::string> ScanLiteral(std::string_view t, size_t& pos, std::string_view lit) {
  for (size_t i = 0; i < lit.size(); ++i, ++pos) {
    if (pos >= t.size()) return kEof;
    if (t[pos] != lit[i]) {
      return InvalidChar(
          t[pos], "in literal " + std::string(lit) + " (expecting " + QuoteChar(lit[i]) + ")");
    }
  }
  return std::nullopt;
}

// Decodes one UTF-8 sequence at p (n bytes available). Returns its length, 0 when invalid.
size_t DecodeRune(const unsigned char* p, size_t n, uint32_t& r) {
  unsigned char c = p[0];
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    r = (r << 6) | (p[i] & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

uint32_t Hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (IsDigit(c))
      v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<uint32_t>(c - 'a' + 10);
    else
      v |= static_cast<uint32_t>(c - 'A' + 10);
  }
  return v;
}

void AppendUnicodeEscape(std::string& out, unsigned c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void AppendFloat(std::string& out, double f) {
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <class J>
emu::Error AppendValue(std::string& out, const J& v, size_t depth) {
  if (depth > kMaxJsonDepth) return emu::Error("json: value nested too deeply");
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return {};
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return {};
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float: {
      double f = v.template get<double>();
      if (std::isnan(f)) return emu::Error("json: unsupported value: NaN");
      if (std::isinf(f))
        return emu::Error(f > 0 ? "json: unsupported value: +Inf"
                                : "json: unsupported value: -Inf");
      AppendFloat(out, f);
      return {};
    }
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return {};
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto err = AppendValue(out, e, depth + 1)) return err;
      }
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        if (auto err = AppendValue(out, it.value(), depth + 1)) return err;
      }
      out += '}';
      return {};
    }
    default:
      return emu::Error("json: unsupported type");
  }
}

}  // namespace

std::optional<std::string> SkipValue(std::string_view t, size_t& pos) {
  enum class State { Value, AfterValue, Key };
  std::vector<char> stack;
  State st = State::Value;
  const size_t n = t.size();
  while (true) {
    switch (st) {
      case State::Value: {
        SkipWs(t, pos);
        if (pos >= n) return kEof;
        char c = t[pos];
        if (c == '{' || c == '[') {
          if (stack.size() >= kMaxJsonDepth) return std::string("exceeded max depth");
          stack.push_back(c);
          ++pos;
          SkipWs(t, pos);
          if (pos >= n) return kEof;
          if (t[pos] == (c == '{' ? '}' : ']')) {
            stack.pop_back();
            ++pos;
            st = State::AfterValue;
          } else {
            st = c == '{' ? State::Key : State::Value;
          }
          break;
        }
        std::optional<std::string> err;
        if (c == '"')
          err = ScanString(t, pos);
        else if (c == '-' || IsDigit(c))
          err = ScanNumber(t, pos);
        else if (c == 't')
          err = ScanLiteral(t, pos, "true");
        else if (c == 'f')
          err = ScanLiteral(t, pos, "false");
        else if (c == 'n')
          err = ScanLiteral(t, pos, "null");
        else
          return InvalidChar(c, "looking for beginning of value");
        if (err) return err;
        st = State::AfterValue;
        break;
      }
      case State::AfterValue: {
        if (stack.empty()) return std::nullopt;
        SkipWs(t, pos);
        if (pos >= n) return kEof;
        char c = t[pos];
        if (stack.back() == '{') {
          if (c == ',') {
            ++pos;
            st = State::Key;
          } else if (c == '}') {
            ++pos;
            stack.pop_back();
          } else {
            return InvalidChar(c, "after object key:value pair");
          }
        } else {
          if (c == ',') {
            ++pos;
            st = State::Value;
          } else if (c == ']') {
            ++pos;
            stack.pop_back();
          } else {
            return InvalidChar(c, "after array element");
          }
        }
        break;
      }
      case State::Key: {
        SkipWs(t, pos);
        if (pos >= n) return kEof;
        if (t[pos] != '"') return InvalidChar(t[pos], "looking for beginning of object key string");
        if (auto err = ScanString(t, pos)) return err;
        SkipWs(t, pos);
        if (pos >= n) return kEof;
        if (t[pos] != ':') return InvalidChar(t[pos], "after object key");
        ++pos;
        st = State::Value;
        break;
      }
    }
  }
}

std::optional<std::string> CheckJson(std::string_view text) {
  size_t pos = 0;
  if (auto err = SkipValue(text, pos)) return err;
  SkipWs(text, pos);
  if (pos < text.size()) return InvalidChar(text[pos], "after top-level value");
  return std::nullopt;
}

std::string_view RawKind(std::string_view raw) {
  if (raw.empty()) return "null";
  switch (raw[0]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

void ForEachMember(std::string_view raw,
                   const std::function<void(const std::string& key, std::string_view value)>& fn) {
  size_t pos = 1;
  SkipWs(raw, pos);
  if (pos >= raw.size() || raw[pos] == '}') return;
  while (pos < raw.size()) {
    SkipWs(raw, pos);
    size_t keyStart = pos;
    if (SkipValue(raw, pos)) return;  // cannot happen on valid input
    std::string key = DecodeString(raw.substr(keyStart, pos - keyStart));
    SkipWs(raw, pos);
    ++pos;  // ':'
    SkipWs(raw, pos);
    size_t valStart = pos;
    if (SkipValue(raw, pos)) return;
    fn(key, raw.substr(valStart, pos - valStart));
    SkipWs(raw, pos);
    if (pos >= raw.size() || raw[pos] != ',') return;
    ++pos;
  }
}

void ForEachElement(std::string_view raw, const std::function<void(std::string_view value)>& fn) {
  size_t pos = 1;
  SkipWs(raw, pos);
  if (pos >= raw.size() || raw[pos] == ']') return;
  while (pos < raw.size()) {
    SkipWs(raw, pos);
    size_t start = pos;
    if (SkipValue(raw, pos)) return;
    fn(raw.substr(start, pos - start));
    SkipWs(raw, pos);
    if (pos >= raw.size() || raw[pos] != ',') return;
    ++pos;
  }
}

std::string DecodeString(std::string_view raw) {
  std::string out;
  if (raw.size() < 2) return out;
  std::string_view s = raw.substr(1, raw.size() - 2);
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (i + 4 > s.size()) return out;
          uint32_t r = Hex4(s.substr(i));
          i += 4;
          if (r >= 0xD800 && r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            uint32_t lo = Hex4(s.substr(i + 2));
            if (lo >= 0xDC00 && lo < 0xE000) {
              i += 6;
              AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
              break;
            }
          }
          if (r >= 0xD800 && r < 0xE000)
            out += kReplacement;
          else
            AppendRune(out, r);
          break;
        }
        default:
          out += e;
          break;  // '"', '\\', '/'
      }
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      uint32_t r;
      size_t len =
          DecodeRune(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, r);
      if (len == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
    }
  }
  return out;
}

std::string Compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!inString) {
      if (IsWs(c)) continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      out += c;
      out += raw[++i];
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<' || c == '>' || c == '&') {
      AppendUnicodeEscape(out, static_cast<unsigned char>(c));
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  size_t start = 0;  // start of the pending run copied as it stands
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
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
        default:
          AppendUnicodeEscape(out, c);
          break;
      }
      start = ++i;
      continue;
    }
    uint32_t r;
    size_t len = DecodeRune(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, r);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush();
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out += '"';
}

emu::Error AppendJson(std::string& out, const nlohmann::ordered_json& v) {
  return AppendValue(out, v, 0);
}

emu::Error AppendJson(std::string& out, const nlohmann::json& v) {
  return AppendValue(out, v, 0);
}

emu::Result<nlohmann::json> ParseJson(std::string_view text) {
  if (auto err = CheckJson(text)) return emu::Error(*err);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return emu::Error(e.what());
  }
}

}  // namespace jsonrpc
