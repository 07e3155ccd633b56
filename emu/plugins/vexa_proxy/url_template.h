// The "{{.A.B}}" URL templates of the collector, control-plane and reverse-proxy URLs.
//
// Written by hand: no Debian library renders this template form. A template is text with
// placeholders {{.Path}} (blanks inside the braces allowed), where Path is a dotted field path
// such as .Tenant or .Base.Config.DeviceId. The caller resolves a path to its text (texts as they
// are, numbers in decimal); any other action is a parse error.
//
// Values come from outside (tenant and device names from the control plane, the host name), so a
// value can never leave its place: each is percent-encoded as one path segment. Bytes other than
// letters, digits, "-._~!$&'()*+,;=:@" and the brackets of an IPv6 host ("[", "]") are written as
// %XX: "/", "\", "?", "#", "%", blanks, control characters and non-ASCII bytes among them. A value
// that is "." or ".." would climb the path and is refused. Plain names ("acme", "10.0.0.1",
// "collector.example", "[::1]") render unchanged. The fields of kUrlPathFields hold paths by
// definition: their "/" stay and each of their segments is encoded as above.
//
// Error texts name the template:
//   template: url:1: unclosed action
//   template: url:1: unexpected "x" in command
//   template: url:1:7: executing "url" at <.Foo>: can't evaluate field Foo
//   template: url:1:7: executing "url" at <.Tenant>: value ".." is not a path segment
//
// Thread-safe: pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "emu/util/error.h"

namespace vexa {

// Resolves a field path without its leading dot ("Base.TxHttpAddr"); nullopt when no such field.
using UrlTemplateLookup = std::function<std::optional<std::string>(std::string_view path)>;

// The fields whose values are paths ("/" kept), not names.
inline constexpr std::string_view kUrlPathFields[] = {"Base.TxHttpLocation"};

// `value` percent-encoded as one path segment (see the file comment); "." and ".." are returned
// unchanged (RenderUrlTemplate refuses them).
std::string EscapeUrlSegment(std::string_view value);

// Renders `tmpl`, named `name` in error texts, every value escaped.
emu::Result<std::string> RenderUrlTemplate(std::string_view name, std::string_view tmpl,
                                           const UrlTemplateLookup& lookup);

// Checks that `url` is an absolute URL with a scheme and a host ("scheme://host[:port][/...]");
// the error text names what is wrong.
emu::Error CheckUrl(std::string_view url);

}  // namespace vexa
