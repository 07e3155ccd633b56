// fuzz-sources: emu/plugins/vexa_proxy/pkt_msg_header.cc
// fuzz-sources: emu/plugins/vexa_proxy/batch_decoder.cc

// The batch record format. The first input byte picks the mode. Odd: the rest describes datagrams
// (name, payload, whether the record opens a chunk) that are framed as a per-exporter receiver
// frames them and read back with the batch decoder: every framed datagram comes back, in order,
// with its name cut to 255 bytes, and only datagrams too long for a record are refused. Even: the
// rest is a posted batch; when the decoder accepts it, framing its records again gives the same
// bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emu/plugins/vexa_proxy/batch_decoder.h"
#include "emu/plugins/vexa_proxy/pkt_msg_header.h"
#include "fuzz/fuzz_support.h"

namespace {

using vexa::BatchBuffer;
using vexa::BatchRecord;
using vexa::PktFrameRc;
using vexa::PktMsgHeader;

struct Datagram {
  std::string name;
  std::vector<uint8_t> payload;
  bool newChunk = false;
};

struct Framed {
  std::string name;
  std::vector<uint8_t> payload;
};

// Frames the datagrams the way a per-exporter receiver does: the chunk in progress is closed
// before a record that opens the next one, and the last one before the batch leaves.
// `lastChunk`, when given, receives the offset of the last chunk.
BatchBuffer Frame(const std::vector<Datagram>& in, std::vector<Framed>* accepted,
                  size_t* lastChunk = nullptr) {
  PktMsgHeader h;
  h.DeInit();
  BatchBuffer b;
  for (const Datagram& d : in) {
    if (d.newChunk) h.UpdateChunkTotalSize(b);
    h.Init(d.newChunk, static_cast<uint32_t>(d.payload.size()), nullptr, d.name, 0);
    const size_t before = b.size();
    const PktFrameRc rc = h.AppendRecord(b, d.payload);
    const size_t n = d.name.size() < vexa::kMaxNameLen ? d.name.size() : vexa::kMaxNameLen;
    const bool fits = vexa::kRecordHeaderFixedSize + n + d.payload.size() <= vexa::kMaxRecordLen;
    fuzz::Check((rc == PktFrameRc::Ok) == fits, "a datagram was refused or framed wrongly");
    if (rc != PktFrameRc::Ok) {
      fuzz::Check(b.size() == before, "a refused datagram left bytes in the batch");
      continue;
    }
    if (accepted) accepted->push_back({d.name.substr(0, n), d.payload});
  }
  if (lastChunk) *lastChunk = static_cast<size_t>(h.chunkHeaderOffset);
  h.UpdateChunkTotalSize(b);
  return b;
}

void RoundTrip(FuzzedDataProvider& in) {
  std::vector<Datagram> datagrams;
  while (in.remaining_bytes() > 0 && datagrams.size() < 64) {
    Datagram d;
    d.newChunk = in.ConsumeBool();
    d.name = in.ConsumeBool() ? std::string(in.ConsumeIntegralInRange<size_t>(250, 300), 'x')
                              : in.ConsumeRandomLengthString(16);
    // Now and then a datagram near the record's limit, made of a repeated byte.
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
      d.payload.assign(in.ConsumeIntegralInRange<size_t>(65000, 66000),
                       in.ConsumeIntegral<uint8_t>());
    } else {
      std::string p = in.ConsumeRandomLengthString(512);
      d.payload.assign(p.begin(), p.end());
    }
    datagrams.push_back(std::move(d));
  }
  std::vector<Framed> accepted;
  size_t lastChunk = 0;
  const BatchBuffer b = Frame(datagrams, &accepted, &lastChunk);
  std::vector<Framed> got;
  emu::Error err = vexa::DecodeBatch(b, [&](const BatchRecord& r) {
    got.push_back({std::string(r.name), {r.payload.begin(), r.payload.end()}});
  });
  if (accepted.empty()) {
    fuzz::Check(b.empty() && err.Message() == "empty batch", "a batch without records");
    return;
  }
  if (!err.ok()) fuzz::Fail("a framed batch does not decode", err.Message());
  fuzz::Check(got.size() == accepted.size(), "records lost or added between framing and reading");
  for (size_t i = 0; i < got.size(); ++i) {
    fuzz::Check(got[i].name == accepted[i].name && got[i].payload == accepted[i].payload,
                "a record changed between framing and reading");
  }
  // The same batch still being filled (its last chunk's size not yet written) reads the same as
  // an open batch.
  BatchBuffer open = b;
  std::fill_n(open.begin() + static_cast<std::ptrdiff_t>(lastChunk), 4, 0);
  size_t n = 0;
  bool same = true;
  err = vexa::DecodeBatch(
      open,
      [&](const BatchRecord& r) {
        same = same && n < accepted.size() && r.name == accepted[n].name &&
               std::equal(r.payload.begin(), r.payload.end(), accepted[n].payload.begin(),
                          accepted[n].payload.end());
        ++n;
      },
      /*open=*/true);
  fuzz::Check(err.ok() && n == accepted.size() && same,
              "an open batch reads differently from the same batch closed");
}

void Decode(std::span<const uint8_t> batch) {
  std::vector<Datagram> records;
  size_t lastChunk = SIZE_MAX;
  emu::Error err = vexa::DecodeBatch(batch, [&](const BatchRecord& r) {
    records.push_back(
        {std::string(r.name), {r.payload.begin(), r.payload.end()}, r.chunk != lastChunk});
    lastChunk = r.chunk;
  });
  if (!err.ok()) return;
  const BatchBuffer again = Frame(records, nullptr);
  fuzz::Check(again.size() == batch.size() && std::equal(again.begin(), again.end(), batch.begin()),
              "a decoded batch framed again differs from the original");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    RoundTrip(in);
  } else {
    Decode({data + 1, size - 1});
  }
  return 0;
}
