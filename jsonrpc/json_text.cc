/*
 * Checks, walks, decodes and compacts JSON as raw text, without building a tree. SkipValue is the
 * core: it moves a caller's position past one value with the Scan helpers, and the full check and
 * both iterators are built on it. The iterators cut keys and values out of the input as views, and
 * those slices are what RawKind, DecodeString and Compact expect to be given. Failures travel as
 * an optional message, where no value means success. Only ParseJson builds a generic value, and it
 * runs the raw check first so that syntax messages and the nesting cap are the ones defined here.
 */
#include "jsonrpc/json_text.h"

#include <cstdint>
#include <vector>

#include "emu/util/json_text.h"
#include "emu/util/utf8.h"

namespace jsonrpc {
namespace {

// The rules of answers: the defaults of the program's writer, except that NaN, infinities, binary
// values and nesting beyond the reader's cap are refused rather than written.
constexpr emu::JsonWriteOptions kAnswerJson{.nonFinite = emu::JsonNonFinite::kError,
                                            .maxDepth = kMaxJsonDepth};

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

// Stops at the end of the text at the latest, so callers must compare pos with the size before
// they read t[pos].
void SkipWs(std::string_view t, size_t& pos) {
  while (pos < t.size() && IsWs(t[pos])) ++pos;
}

// The character as the reader's messages quote it.
std::string QuoteChar(char ch) {
  // The cast keeps bytes from 0x80 up positive where char is signed; otherwise c >> 4 would be a
  // negative index into kHex. Byte 0xAB is quoted as '\xab'.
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
  // The caller has already seen the opening quote, so it is stepped over unchecked. Each pass of
  // the loop then runs over plain characters and deals with the one that stopped it: the end, a
  // closing quote, a control character or a backslash. Bytes from 0x80 up pass here; whether they
  // form UTF-8 is settled only when the string is decoded.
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
        // pos moves together with i, so after four digits it stands just past the escape, and on
        // failure it stands on the offending character.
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

// Needs t[pos] to be '-' or a digit. It stops at the first character that cannot continue the
// number and reports success, leaving that character to the caller. For "01" it consumes only the
// 0, and CheckJson then refuses the '1' as text after the top-level value.
std::optional<std::string> ScanNumber(std::string_view t, size_t& pos) {
  const size_t n = t.size();
  if (t[pos] == '-') {
    ++pos;
    if (pos >= n) return kEof;
    if (!IsDigit(t[pos])) return InvalidChar(t[pos], "in numeric literal");
  }
  // A leading zero is the whole integer part, so no further digits are taken. Any other digit
  // starts a run of digits.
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

// Compares from the first letter again, although the caller chose the literal by it, so pos ends
// just past the word. "trux" fails at its fourth letter with "expecting 'e'", while "tru" runs out
// of input and gets the end-of-input message.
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

// Relies on ScanString having checked the digits, since the last branch takes whatever is left as
// an upper-case letter. "00e9" gives 14 * 16 + 9 = 233.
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

}  // namespace

// A state machine with its own stack of open brackets, so deep nesting uses heap memory rather
// than the call stack. The top of the stack tells whether a comma leads to a key or to a value and
// which bracket closes. On failure pos has moved and no longer marks the start of the value.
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
          // Tested before the push, so kMaxJsonDepth open containers are accepted and the next one
          // is refused.
          if (stack.size() >= kMaxJsonDepth) return std::string("exceeded max depth");
          stack.push_back(c);
          ++pos;
          SkipWs(t, pos);
          if (pos >= n) return kEof;
          // An empty container has to be closed here. The Key and Value states do not accept a
          // closing bracket, which is also why a trailing comma as in "[1,]" is refused.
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
        // Returns before skipping white space, so pos stays right behind the value and slices cut
        // by the iterators carry no trailing blanks.
        if (stack.empty()) return std::nullopt;
        SkipWs(t, pos);
        if (pos >= n) return kEof;
        char c = t[pos];
        if (stack.back() == '{') {
          if (c == ',') {
            ++pos;
            st = State::Key;
          } else if (c == '}') {
            // The state stays AfterValue, because the closed object is itself a finished value of
            // the container around it. With "{}}" style nesting, the next pass looks at the
            // parent's bracket.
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
  // An empty slice counts as null, so callers can ask for the kind without testing for emptiness
  // first.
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

// Starts behind the opening brace without checking it, so raw must begin with '{' and not with
// white space. Keys are decoded before fn sees them, values stay raw views into raw and live only
// as long as its text. Duplicate keys are each reported.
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

// SkipValue steps over a nested container as a whole, so the comma inside [2, 3] does not split
// it.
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
  // Anything too short to hold two quotes decodes to an empty string; beyond that the first and
  // last bytes are dropped without a look.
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
              emu::Utf8Append(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
              break;
            }
          }
          if (r >= 0xD800 && r < 0xE000)
            out += emu::kUtf8Replacement;
          else
            emu::Utf8Append(out, r);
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
      const size_t len = emu::Utf8SeqLen(s, i);
      // A length of 0 marks a byte that starts no valid sequence. Moving on by one byte gives one
      // replacement character per bad byte and picks up again at the next valid one.
      if (len == 0) {
        out += emu::kUtf8Replacement;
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
    const char c = raw[i];
    if (!inString) {
      if (IsWs(c)) continue;
      inString = c == '"';
    } else if (c == '\\' && i + 1 < raw.size()) {
      // The backslash is added here and the character after it by the shared append below, so an
      // escaped quote does not switch inString off.
      out += c;
      ++i;  // the escaped character, a quote included
    } else if (c == '"') {
      inString = false;
    }
    out += raw[i];
  }
  // Outside strings a valid value has none of the characters this escapes.
  return emu::JsonEscapeHtml(out);
}

void AppendString(std::string& out, std::string_view s) {
  emu::JsonAppendString(out, s);
}

emu::Error AppendJson(std::string& out, const nlohmann::ordered_json& v) {
  return emu::JsonAppend(out, v, kAnswerJson);
}

emu::Error AppendJson(std::string& out, const nlohmann::json& v) {
  return emu::JsonAppend(out, v, kAnswerJson);
}

// The catch is still needed after a passed check: the library also refuses input that is fine by
// syntax alone, such as invalid UTF-8 inside a string or a number like 1e999 that no double can
// hold.
emu::Result<nlohmann::json> ParseJson(std::string_view text) {
  if (auto err = CheckJson(text)) return emu::Error(*err);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return emu::Error(emu::JsonErrorText(e.what()));
  }
}

}  // namespace jsonrpc
