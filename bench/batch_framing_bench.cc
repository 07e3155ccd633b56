// Framing one datagram into a batch: record header, payload copy, chunk closing the way a
// per-exporter receiver does it (32 KiB chunks, 32 chunks per 1 MiB batch buffer, reused).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "emu/plugins/vexa_proxy/pkt_msg_header.h"

namespace {

// Times one datagram per iteration while the open chunk and the closed count carry over, so the
// cost of closing chunks and resetting a full batch is spread over the datagrams.
void BM_BatchFramingPerDatagram(benchmark::State& state) {
  const size_t payloadLen = static_cast<size_t>(state.range(0));
  constexpr uint32_t kChunk = 32768;
  constexpr uint32_t kChunks = 32;
  std::vector<uint8_t> payload(payloadLen, 0x5A);
  vexa::BatchBuffer batch;
  batch.reserve(size_t{kChunk} * kChunks);
  vexa::PktMsgHeader h;
  h.netDeviceName = "edge-router-17";
  uint32_t closed = 0;
  bool newBatch = true;
  for (auto _ : state) {
    if (newBatch) {
      batch.clear();
      h.DeInit();
      closed = 0;
      newBatch = false;
    }
    bool openChunk = !h.isInit;
    const uint32_t c = h.GetChunkTotalSize(batch);
    // Allows for the largest header, not the actual one, so the chunk is closed before a record
    // could take it past 32768 bytes.
    if (kChunk < payloadLen + c + vexa::PktMsgHeader::GetHeaderMaxSize()) {
      h.UpdateChunkTotalSize(batch);
      ++closed;
      openChunk = true;
    }
    h.isNewChunk = openChunk;
    if (h.AppendRecord(batch, payload) != vexa::PktFrameRc::Ok) state.SkipWithError("refused");
    // The 32nd close comes before the append, so the batch already holds a 33rd chunk of one
    // record, whose size is written here.
    if (closed >= kChunks) {
      h.UpdateChunkTotalSize(batch);
      benchmark::DoNotOptimize(batch.data());
      newBatch = true;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Counts payload bytes only, without the framing headers.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payloadLen));
}
BENCHMARK(BM_BatchFramingPerDatagram)->Arg(100)->Arg(512)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
