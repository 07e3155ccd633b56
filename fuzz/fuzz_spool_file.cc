// fuzz-sources: emu/plugins/vexa_proxy/batch_spool.cc
// fuzz-libs: ZLIB::ZLIB

// The spool's file format (a spool directory holds whatever a crash or another program left). The
// first input byte picks the mode. 0: the rest is a file as it lies on disk; decoding never reads
// past it, and a file it accepts encodes back to the same bytes. 1: the same, with the file's
// checksum made to hold first, so that the header fields behind it are reached. 2: the rest
// composes an entry and a batch; their encoding decodes back to them.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emu/plugins/vexa_proxy/batch_spool.h"
#include "fuzz/fuzz_support.h"

namespace {

using vexa::SpoolEntry;

void DecodeAndEncodeBack(std::span<const uint8_t> bytes) {
  auto e = vexa::DecodeSpoolFile(bytes);
  if (!e.ok()) return;
  const std::vector<uint8_t> again = vexa::EncodeSpoolFile(*e, e->body);
  fuzz::Check(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()),
              "a decoded file encodes back to its bytes");
}

void ComposeEncodeDecode(std::span<const uint8_t> rest) {
  FuzzedDataProvider p(rest.data(), rest.size());
  SpoolEntry e;
  e.tenant = p.ConsumeRandomLengthString(300);
  e.fileName = p.ConsumeRandomLengthString(300);
  e.deviceName = p.ConsumeRandomLengthString(300);
  e.opaqueInfo = p.ConsumeRandomLengthString(300);
  e.deviceIPLen = p.PickValueInArray({size_t{0}, size_t{4}, size_t{16}});
  for (size_t i = 0; i < e.deviceIPLen; ++i) e.deviceIP[i] = p.ConsumeIntegral<uint8_t>();
  e.creationTime =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(p.ConsumeIntegral<int64_t>()));
  e.attempts = p.ConsumeIntegral<uint32_t>();
  e.records = p.ConsumeIntegral<uint32_t>();
  e.compress = p.ConsumeBool();
  const std::vector<uint8_t> batch = p.ConsumeRemainingBytes<uint8_t>();

  auto d = vexa::DecodeSpoolFile(vexa::EncodeSpoolFile(e, batch));
  fuzz::Check(d.ok(), "an encoded entry decodes", d.ok() ? "" : d.error().What());
  fuzz::Check(d->tenant == e.tenant && d->fileName == e.fileName && d->deviceName == e.deviceName &&
                  d->opaqueInfo == e.opaqueInfo,
              "the names come back");
  fuzz::Check(d->deviceIPLen == e.deviceIPLen && d->deviceIP == e.deviceIP,
              "the address comes back");
  fuzz::Check(d->creationTime == e.creationTime && d->attempts == e.attempts &&
                  d->records == e.records && d->compress == e.compress,
              "the numbers come back");
  fuzz::Check(d->body == batch, "the batch comes back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      DecodeAndEncodeBack(rest);
      break;
    case 1: {
      // A buffer of its own, exactly as long as the file, so that a read past it is caught.
      std::vector<uint8_t> b(rest.begin(), rest.end());
      if (b.size() >= 16) {
        const uint32_t crc = static_cast<uint32_t>(crc32_z(0, b.data() + 16, b.size() - 16));
        for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(crc >> (8 * i));
      }
      DecodeAndEncodeBack(b);
      break;
    }
    default:
      ComposeEncodeDecode(rest);
  }
  return 0;
}
