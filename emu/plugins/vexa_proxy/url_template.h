// The "{{.A.B}}" URL templates of the collector, control-plane and reverse-proxy URLs.
//
// Written by hand: no Debian library renders this template form. A template is text with
// placeholders {{.Path}} (blanks inside the braces allowed), where Path is a dotted field path
// such as .Tenant or .Base.Config.DeviceId. The caller resolves a path to its text (texts as they
// are, numbers in decimal); any other action is a parse error. Error texts name the template:
//   template: url:1: unclosed action
//   template: url:1: unexpected "x" in command
//   template: url:1:7: executing "url" at <.Foo>: can't evaluate field Foo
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

// Renders `tmpl`, named `name` in error texts.
emu::Result<std::string> RenderUrlTemplate(std::string_view name, std::string_view tmpl,
                                           const UrlTemplateLookup& lookup);

// Checks that `url` is an absolute URL with a scheme and a host ("scheme://host[:port][/...]");
// the error text names what is wrong.
emu::Error CheckUrl(std::string_view url);

}  // namespace vexa
