// The exporter description that travels in the "X-Exporter-Metadata" header of every post (the
// UDP transmitter's batches and the HTTP reverse proxy's forwarded requests).
#pragma once

#include <string>

namespace vexa {

// Thread-safe as a value. JSON form, keys in this order: {"name":..,"ip":..,"info":..}; "info" is
// the exporter's opaque description, raw JSON text, left out when empty.
struct ExporterMetadata {
  std::string name;
  std::string ip;
  std::string info;  // raw JSON text ("" = none)

  // Compact, HTML-safe JSON (<, >, & inside texts written as \u003c, \u003e, \u0026), or "" when
  // `info` is not valid JSON.
  std::string ToString() const;
};

}  // namespace vexa
