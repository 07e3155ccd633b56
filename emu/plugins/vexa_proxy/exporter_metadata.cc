#include "emu/plugins/vexa_proxy/exporter_metadata.h"

#include "emu/util/json_text.h"

namespace vexa {

std::string ExporterMetadata::ToString() const {
  emu::OJson j = emu::OJson::object();
  j["name"] = name;
  j["ip"] = ip;
  if (!info.empty()) {
    // Key order inside the info value is kept as the exporter wrote it.
    emu::OJson v = emu::OJson::parse(info, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return "";
    j["info"] = std::move(v);
  }
  return emu::JsonMarshal(j);
}

}  // namespace vexa
