/*
 * Expands `{{.Field}}` actions in a URL template and checks the syntax of a URL. Rendering copies
 * literal text through, resolves each field with the caller's lookup and percent-encodes the value
 * before appending it, so a value cannot add a query, a fragment or a dot segment. The first bad
 * action or value ends rendering with an error and the partial output is dropped. The URL check is
 * independent of rendering: neither calls the other.
 */
#include "emu/plugins/vexa_proxy/url_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace vexa {
namespace {

bool IsIdentChar(char c) {
  // The cast matters: std::isalnum is undefined for negative values other than EOF, which a plain
  // char can hold for non-ASCII bytes.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// A field path: one or more ".Ident" parts.
bool IsFieldPath(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '.') return false;
    size_t j = i + 1;
    while (j < s.size() && IsIdentChar(s[j])) j++;
    // A dot with no identifier after it fails, so ".", ".A." and ".A..B" are all rejected.
    if (j == i + 1) return false;
    i = j;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

// Characters a path segment may carry as they are (RFC 3986 pchar), and the brackets of an IPv6
// host, which cannot end a segment either.
bool KeepInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@[]").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool IsDotSegment(std::string_view s) {
  return s == "." || s == "..";
}

// Appends `value` escaped; false when a segment of it is "." or "..".
bool AppendEscaped(std::string& out, std::string_view value, bool isPath) {
  // Outside path fields the value is one segment: a '/' in it becomes %2F, so only the whole value
  // needs the dot check.
  if (!isPath) {
    if (IsDotSegment(value)) return false;
    out += EscapeUrlSegment(value);
    return true;
  }
  // A path value keeps its slashes and is checked piece by piece: "a/b c" gives "a/b%20c", while
  // "a/../b" fails after "a/" has already been appended to `out`. Empty pieces pass, so leading,
  // trailing and doubled slashes survive.
  size_t pos = 0;
  for (;;) {
    const size_t slash = value.find('/', pos);
    const std::string_view seg =
        value.substr(pos, slash == std::string_view::npos ? value.npos : slash - pos);
    if (IsDotSegment(seg)) return false;
    out += EscapeUrlSegment(seg);
    if (slash == std::string_view::npos) return true;
    out += '/';
    pos = slash + 1;
  }
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. '%' is escaped too:
// "%2E" turns into "%252E", and calling this twice on a value encodes it twice.
std::string EscapeUrlSegment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (KeepInSegment(c)) {
      out += ch;
    } else {
      out += '%';
      // High nibble first: a space, 0x20, gives '2' then '0', hence "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

emu::Result<std::string> RenderUrlTemplate(std::string_view name, std::string_view tmpl,
                                           const UrlTemplateLookup& lookup) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  size_t pos = 0;
  while (pos < tmpl.size()) {
    const size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    // Literal text is copied unescaped, including a stray "}}" that no "{{" precedes.
    out.append(tmpl.substr(pos, open - pos));
    const size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return emu::Error(fmt::format("template: {}:1: unclosed action", name));
    }
    const std::string_view action = Trim(tmpl.substr(open + 2, close - open - 2));
    if (!IsFieldPath(action)) {
      const std::string_view bad = action.empty() ? std::string_view("}}") : action.substr(0, 1);
      return emu::Error(
          action.empty() ? fmt::format("template: {}:1: missing value for command", name)
                         : fmt::format("template: {}:1: unexpected \"{}\" in command", name, bad));
    }
    // IsFieldPath has ensured a leading dot, so dropping one character is valid: ".A.B" is looked
    // up as "A.B". A lookup with no result is an error, whereas an empty value renders as nothing.
    auto v = lookup(action.substr(1));
    if (!v) {
      const size_t lastDot = action.rfind('.');
      return emu::Error(
          fmt::format("template: {}:1:{}: executing \"{}\" at <{}>: can't evaluate field {}", name,
                      open + 2, name, action, action.substr(lastDot + 1)));
    }
    const std::string_view field = action.substr(1);
    const bool isPath = std::find(std::begin(kUrlPathFields), std::end(kUrlPathFields), field) !=
                        std::end(kUrlPathFields);
    if (!AppendEscaped(out, *v, isPath)) {
      return emu::Error(fmt::format(
          "template: {}:1:{}: executing \"{}\" at <{}>: value \"{}\" is not a path segment", name,
          open + 2, name, action, EscapeUrlSegment(*v)));
    }
    pos = close + 2;
  }
  return out;
}

emu::Error CheckUrl(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return emu::Error(fmt::format("parse \"{}\": missing protocol scheme", url));
  }
  for (size_t i = 0; i < sep; i++) {
    const char c = url[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) != 0 ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '+' ||
                               c == '-' || c == '.'));
    if (!ok)
      return emu::Error(
          fmt::format("parse \"{}\": first path segment in URL cannot contain colon", url));
  }
  for (char c : url) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      return emu::Error(fmt::format("parse \"{}\": invalid character in URL", url));
    }
  }
  std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info, so an earlier one counts as part of it.
  std::string_view host = authority.substr(
      authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  // Brackets are handled before the port search, since the colons inside an IPv6 address would
  // otherwise be taken for a port separator.
  if (!host.empty() && host.front() == '[') {
    if (host.find(']') == std::string_view::npos) {
      return emu::Error(fmt::format("parse \"{}\": missing ']' in host", url));
    }
    host = host.substr(0, host.find(']') + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // An empty port, as in "h:", passes because there is no character to refuse.
    for (char c : port) {
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
        return emu::Error(fmt::format("parse \"{}\": invalid port \":{}\" after host", url, port));
      }
    }
    host = host.substr(0, colon);
  }
  if (host.empty()) return emu::Error(fmt::format("parse \"{}\": missing host", url));
  return {};
}

}  // namespace vexa
