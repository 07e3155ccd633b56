// fuzz-sources: emu/plugins/vexa_proxy/url_template.cc
// fuzz-libs: fmt::fmt
// fuzz-dict: url_template.dict

// The "{{.A.B}}" URL templates and the URL check. The first input byte picks the mode. Odd: the
// rest composes a template from literal pieces and placeholders with blanks inside the braces;
// rendering must give the literals with each placeholder replaced by its field's text escaped as
// one path segment, and an unknown field must fail naming it. Even: the rest is a template as it
// stands (it may come from the configuration or the control plane); rendering either succeeds or
// fails with an error that names the template, and a rendered URL that passes the check holds no
// blank or control byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "emu/plugins/vexa_proxy/url_template.h"
#include "fuzz/fuzz_support.h"

namespace {

// The fields a template may name, with texts that contain template syntax of their own (a value
// is never expanded again).
const std::map<std::string, std::string, std::less<>>& Fields() {
  static const std::map<std::string, std::string, std::less<>> f = {
      {"Tenant", "t-1"},
      {"UrlScheme", "https"},
      {"Base.TxHttpAddr", "collector.example"},
      {"Base.TxHttpPort", "4511"},
      {"Base.Config.DeviceId", "{{.Tenant}}"},
      {"Empty", ""},
  };
  return f;
}

std::optional<std::string> Lookup(std::string_view path) {
  auto it = Fields().find(path);
  if (it == Fields().end()) return std::nullopt;
  return it->second;
}

void CheckError(const emu::Error& e, std::string_view name) {
  const std::string prefix = "template: " + std::string(name) + ":1";
  fuzz::Check(e.Message().rfind(prefix, 0) == 0, "a template error does not name the template",
              e.Message());
}

void Composed(FuzzedDataProvider& in) {
  std::string tmpl, want;
  std::optional<std::string> unknown;  // the first unknown field named
  while (in.remaining_bytes() > 0) {
    if (in.ConsumeBool()) {
      // A literal: anything without '{' (a '{' next to a placeholder would change the action).
      std::string lit = in.ConsumeRandomLengthString(24);
      std::erase(lit, '{');
      tmpl += lit;
      want += lit;
      continue;
    }
    const bool known = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    std::string path;
    if (known) {
      auto it = Fields().begin();
      std::advance(it, in.ConsumeIntegralInRange<size_t>(0, Fields().size() - 1));
      path = it->first;
      want += vexa::EscapeUrlSegment(it->second);
    } else {
      path = "Base.Nope" + std::to_string(in.ConsumeIntegralInRange<int>(0, 9));
      if (!unknown) unknown = path;
    }
    const std::string blanks[] = {"", " ", "  ", "\t", " \n"};
    tmpl += "{{" + blanks[in.ConsumeIntegralInRange<int>(0, 4)] + "." + path +
            blanks[in.ConsumeIntegralInRange<int>(0, 4)] + "}}";
  }
  auto got = vexa::RenderUrlTemplate("url", tmpl, Lookup);
  if (unknown) {
    fuzz::Check(!got.ok(), "a template naming an unknown field rendered", tmpl);
    const std::string field = unknown->substr(unknown->rfind('.') + 1);
    fuzz::Check(got.error().Message().ends_with("can't evaluate field " + field),
                "the error does not name the unknown field", got.error().Message());
    return;
  }
  if (!got.ok()) fuzz::Fail("a well-formed template failed", got.error().Message() + ": " + tmpl);
  fuzz::Check(*got == want, "rendering is not the literals with the fields' texts", tmpl);
}

void Raw(std::string_view tmpl) {
  auto got = vexa::RenderUrlTemplate("controlConfigUrl", tmpl, Lookup);
  if (!got.ok()) {
    CheckError(got.error(), "controlConfigUrl");
    return;
  }
  if (tmpl.find("{{") == std::string_view::npos) {
    fuzz::Check(*got == tmpl, "a template without actions must render as it stands");
  }
  if (!vexa::CheckUrl(*got).ok()) return;
  fuzz::Check(got->find("://") != std::string::npos, "an accepted URL has no scheme separator");
  for (char c : *got) {
    const auto b = static_cast<unsigned char>(c);
    fuzz::Check(b > 0x20 && b != 0x7f, "an accepted URL holds a blank or a control byte", *got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    Composed(in);
  } else {
    Raw(fuzz::AsText(data + 1, size - 1));
  }
  return 0;
}
