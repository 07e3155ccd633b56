// The one reader of the batch record format (see pkt_msg_header.h for the layout): what a
// collector does with a posted batch. Used by collector-sink (the collector of the tests, the
// benchmarks and the demo), by the tests that read back what the proxy framed or posted, and by the
// proxy itself to count the datagrams of a batch it drops. Thread-safe (pure functions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "emu/util/error.h"

namespace vexa {

// One record read from a batch; the views point into the batch.
struct BatchRecord {
  std::string_view name;             // the exporter name (N bytes)
  std::span<const uint8_t> payload;  // the datagram (P bytes)
  size_t chunk = 0;                  // index of the chunk holding the record, from 0
};

// Reads a whole batch and calls `fn` for each record, in order. A batch is well formed when it is
// a non-empty sequence of chunks, each with its marker, a size that covers its 6 header bytes and
// at least one record and stays inside the batch, and records that exactly fill it, each with its
// marker and a length that covers its 5 header bytes and its name. The first fault ends the
// reading (records before it were already passed to `fn`) and is returned as one of:
// "empty batch", "truncated chunk header", "bad chunk marker", "bad chunk size", "empty chunk",
// "truncated record header", "bad record marker", "bad record length".
//
// With `open`, the batch is one still being filled: a chunk whose size field is still 0 (the open
// chunk, always the last) reaches to the end of the batch.
emu::Error DecodeBatch(std::span<const uint8_t> batch,
                       const std::function<void(const BatchRecord&)>& fn, bool open = false);

}  // namespace vexa
