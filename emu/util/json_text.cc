/*
 * Turns nlohmann values into JSON text and guards the way back from text to values. Writing
 * funnels into one recursive value writer, which appends to the caller's string and keeps the
 * first refusal, while string escaping sits apart so that it can also be used alone. Reading looks
 * at the raw text before the parser does: a NUL byte is refused, and for documents from outside
 * the nesting too, so no over-deep value is ever built. Parser exceptions end here as errors,
 * stripped of the input they quote. The last part holds the non-template helpers behind the record
 * decoder's messages and key matching.
 */
#include "emu/util/json_text.h"

#include <charconv>
#include <cmath>

#include "emu/util/utf8.h"

namespace emu {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU00(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The escaping is chosen once per string, so that the loop over its bytes tests no option.
template <bool kHtmlSafe>
void AppendStringAs(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  // Each pass moves `i` forward by a plain run, one byte or one whole UTF-8 sequence, so the loop
  // ends on malformed input too.
  while (i < s.size()) {
    // A run of bytes written as they are goes in one append.
    std::size_t j = i;
    while (j < s.size()) {
      const auto b = static_cast<unsigned char>(s[j]);
      // Bytes from 0x80 up leave the run because they must be checked as UTF-8 first; 0x7F stays
      // in it and is written raw.
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      if (kHtmlSafe && (b == '<' || b == '>' || b == '&')) break;
      ++j;
    }
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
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
        default:  // another control character, or '<' '>' '&' when HTML-safe
          AppendU00(out, c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = Utf8SeqLen(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two separators are valid inside JSON strings but were long line ends in JavaScript,
    // which matters once the text is embedded in a script.
    if (kHtmlSafe && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

// Out of line: its buffer (a plain double can take 309 digits) stays off the stack of the
// recursive writer.
[[gnu::noinline]] void AppendFloat(std::string& out, double f, bool exponent) {
  const double a = std::fabs(f);
  // Zero is excluded because it is below 1e-6 yet must come out as 0, not 0e+00.
  const bool exp = exponent && a != 0 && (a < 1e-6 || a >= 1e21);
  // Fixed notation needs the room: the largest double has 309 digits and the tiniest ones run to
  // more than 320 characters after "0.". The result of `to_chars` is not tested, so a smaller
  // buffer would need a check.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // e-07 -> e-7, as the usual JSON writers print it.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For 1e-07 the length is 5: the 7 moves over the 0 and the length drops to 4, giving 1e-7.
    // 1e-10 has a 1 in that place and stays. Positive exponents start at 21 here, so they have no
    // leading zero to drop.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <class I>
void AppendInt(std::string& out, I v) {
  // The longest 64-bit values, signed minimum and unsigned maximum, take 20 characters; no NUL is
  // written.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Any thread, one object per write: the output, the options and the first refusal.
template <class J>
class ValueWriter {
 public:
  // Output and options are held by reference, so both, and the text behind the option's prefix and
  // indent, must outlive the write.
  ValueWriter(std::string& out, const JsonWriteOptions& opt) : out_(out), opt_(opt) {}

  // The result of `Write` can be dropped because `err_` carries the same answer. It is moved out,
  // which is why an object serves one write only.
  Error Run(const J& v) {
    Write(v, 0);
    return std::move(err_);
  }

 private:
  void Refuse(const char* msg) {
    if (err_.ok()) err_ = Error(msg);
  }

  void String(std::string_view s) { JsonAppendString(out_, s, opt_.htmlSafe); }

  void Newline(std::size_t depth) {
    out_ += '\n';
    out_ += opt_.prefix;
    for (std::size_t k = 0; k < depth; ++k) out_ += opt_.indent;
  }

  void Float(double f) {
    if (std::isfinite(f)) {
      AppendFloat(out_, f, opt_.floatExponent);
      return;
    }
    const bool nan = std::isnan(f);
    switch (opt_.nonFinite) {
      case JsonNonFinite::kNull:
        out_ += "null";
        break;
      case JsonNonFinite::kText:
        out_ += nan ? "\"NaN\"" : f > 0 ? "\"+Inf\"" : "\"-Inf\"";
        break;
      case JsonNonFinite::kError:
        Refuse(nan     ? "json: unsupported value: NaN"
               : f > 0 ? "json: unsupported value: +Inf"
                       : "json: unsupported value: -Inf");
        break;
    }
  }

  // False once a value was refused: the writing stops there.
  bool Write(const J& v, std::size_t depth) {
    // Scalars count as well as containers: with a maximum of 1, [[]] passes (inner array at depth
    // 1), but [[1]] is refused at the number. Testing before the recursion goes on also bounds the
    // stack used.
    if (depth > opt_.maxDepth) {
      Refuse("json: value nested too deeply");
      return false;
    }
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        out_ += "null";
        break;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        AppendInt(out_, v.template get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        // Unsigned values have their own case because those above the signed 64-bit maximum would
        // turn negative if read as signed.
        AppendInt(out_, v.template get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        Float(v.template get<double>());
        break;
      case nlohmann::json::value_t::string:
        String(v.template get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          if (opt_.indented) Newline(depth + 1);
          String(it.key());
          out_ += opt_.indented ? ": " : ":";
          // Returning at once leaves the open brackets unclosed, so after a refusal the output is
          // a fragment, not JSON.
          if (!Write(it.value(), depth + 1)) return false;
        }
        // The closing bracket lines up with the line that opened it, hence `depth` and not `depth
        // + 1`.
        if (opt_.indented) Newline(depth);
        out_ += '}';
        break;
      }
      case nlohmann::json::value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_ += ',';
          first = false;
          if (opt_.indented) Newline(depth + 1);
          if (!Write(e, depth + 1)) return false;
        }
        if (opt_.indented) Newline(depth);
        out_ += ']';
        break;
      }
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded:
        if (opt_.nonFinite == JsonNonFinite::kError) {
          Refuse("json: unsupported type");
        } else {
          out_ += "null";
        }
        break;
    }
    return err_.ok();
  }

  std::string& out_;
  const JsonWriteOptions& opt_;
  Error err_;
};

// Only a refusing option can make a write fail; the marshal functions use none.
template <class J>
std::string Marshal(const J& v, const JsonWriteOptions& opt) {
  // The error is discarded, so options that can refuse a value would yield cut-off text with no
  // sign of it.
  std::string out;
  (void)ValueWriter<J>(out, opt).Run(v);
  return out;
}

}  // namespace

Error JsonAppend(std::string& out, const OJson& v, const JsonWriteOptions& opt) {
  return ValueWriter<OJson>(out, opt).Run(v);
}

Error JsonAppend(std::string& out, const Json& v, const JsonWriteOptions& opt) {
  return ValueWriter<Json>(out, opt).Run(v);
}

void JsonAppendString(std::string& out, std::string_view s, bool htmlSafe) {
  // Picks the template instance at run time, once for the whole string.
  if (htmlSafe) {
    AppendStringAs<true>(out, s);
  } else {
    AppendStringAs<false>(out, s);
  }
}

std::string JsonMarshal(const OJson& v) {
  return Marshal(v, {});
}

std::string JsonMarshal(const Json& v) {
  return Marshal(v, {});
}

std::string JsonMarshalIndent(const OJson& v, std::string_view prefix, std::string_view indent) {
  return Marshal(v, {.indented = true, .prefix = prefix, .indent = indent});
}

std::string JsonMarshalIndent(const Json& v, std::string_view prefix, std::string_view indent) {
  return Marshal(v, {.indented = true, .prefix = prefix, .indent = indent});
}

std::string JsonEscapeHtml(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<' || c == '>' || c == '&') {
      // The text is already escaped JSON, so only these characters are replaced; backslashes and
      // quotes must pass untouched or they would be escaped twice.
      AppendU00(out, static_cast<unsigned char>(c));
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < dumped.size() &&
               static_cast<unsigned char>(dumped[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(dumped[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(dumped[i + 2]) == 0xA9)) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. Adding 2 here and 1 in the
      // loop header passes all three bytes.
      out += static_cast<unsigned char>(dumped[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Reports only the zero-based offset and the total size, never the content of the text.
Error NulError(std::string_view text, std::size_t at, std::string_view document) {
  return Error("json: NUL byte in " + std::string(document) + " at offset " + std::to_string(at) +
               " of " + std::to_string(text.size()));
}

}  // namespace

std::string JsonErrorText(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  // The first match is the reader's own marker; a later one could be part of the quoted input.
  const size_t at = what.find(kLastRead);
  if (at == std::string_view::npos) return std::string(what);
  std::string out(what.substr(0, at));
  // What the reader expected follows the quoted text; when the text runs to the end there is no
  // telling where it stops, and nothing after it is kept.
  constexpr std::string_view kExpected = "'; expected ";
  // Searched from the end, since the quoted input may contain this marker too. "bad; last read:
  // 'x'; expected end of input" becomes "bad; expected end of input": `exp + 1` skips the closing
  // quote.
  const size_t exp = what.rfind(kExpected);
  // An ending such as "; expected ']'" is dropped as well, because its final quote looks like that
  // of quoted input running to the end.
  if (exp != std::string_view::npos && exp >= at + kLastRead.size() && what.back() != '\'') {
    out += what.substr(exp + 1);
  }
  return out;
}

Result<OJson> JsonParse(std::string_view text) {
  if (auto at = text.find('\0'); at != std::string_view::npos) return NulError(text, at, "input");
  try {
    return OJson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error("json: " + JsonErrorText(e.what()));
  }
}

// A single pass with a counter instead of recursion, so hostile depth costs no stack. Bracket
// kinds are not matched against each other; that is left to the parse.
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
      // With a maximum of 2, "[[" passes and the third "[" is refused.
      if (++depth > maxDepth) {
        return Error("json: " + std::string(document) + " nested deeper than " +
                     std::to_string(maxDepth) + " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The guard on `depth` keeps a stray closing bracket from wrapping the unsigned counter
      // round to a huge value.
      --depth;
    }
  }
  return {};
}

template <class J>
Result<J> JsonParseDocument(std::string_view text, std::string_view document,
                            std::size_t maxDepth) {
  // Must come before the parse: a value that was already built too deep would burden whatever
  // recurses over it later.
  if (Error e = JsonCheckDocument(text, document, maxDepth); !e.ok()) return e;
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error("json: " + JsonErrorText(e.what()));
  }
}

// The template's body is visible only in this source file, so these two lines provide the
// instances other files link to. Another value type needs its own line here.
template Result<OJson> JsonParseDocument<OJson>(std::string_view, std::string_view, std::size_t);
template Result<Json> JsonParseDocument<Json>(std::string_view, std::string_view, std::size_t);

namespace json_detail {

// Only numbers show their value, as in "number 70000", so a range error can be understood; string
// contents stay out of the message.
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

// Only ASCII letters are folded, independent of locale; other bytes must match exactly. The length
// test comes first, so indexing `b` by the length of `a` stays in range.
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
