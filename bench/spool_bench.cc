// The disk spool: writing 1 MiB batches of 1400-byte datagram records crash-safely (write,
// fdatasync, rename, directory fsync), and replaying them (take: read, checksum, decode; then
// remove). The spool lives in a fresh directory under $VEXA_BENCH_DIR, or the current directory
// when it is unset; keep it off a tmpfs, where a sync costs nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emu/plugins/vexa_proxy/batch_spool.h"
#include "emu/plugins/vexa_proxy/pkt_msg_header.h"
#include "emu/plugins/vexa_proxy/pkts_batch.h"

namespace {

// A batch framed the way a per-exporter receiver frames it: 32 KiB chunks up to 1 MiB.
const vexa::BatchBuffer& Batch() {
  static const vexa::BatchBuffer b = [] {
    constexpr uint32_t kChunk = 32768;
    constexpr size_t kBatch = size_t{1} << 20;
    const std::vector<uint8_t> payload(1400, 0x5A);
    vexa::BatchBuffer batch;
    vexa::PktMsgHeader h;
    h.netDeviceName = "edge-router-17";
    bool open = false;
    while (batch.size() + payload.size() + vexa::PktMsgHeader::GetHeaderMaxSize() <= kBatch) {
      const bool newChunk = !open || h.GetChunkTotalSize(batch) + payload.size() +
                                             vexa::PktMsgHeader::GetHeaderMaxSize() >
                                         kChunk;
      if (newChunk && open) h.UpdateChunkTotalSize(batch);
      h.isNewChunk = newChunk;
      h.isInit = true;
      if (h.AppendRecord(batch, payload) != vexa::PktFrameRc::Ok) std::abort();
      open = true;
    }
    h.UpdateChunkTotalSize(batch);
    return batch;
  }();
  return b;
}

vexa::SpoolEntry Entry() {
  vexa::SpoolEntry e;
  e.tenant = "tenant-1";
  e.fileName = "edge-router-17_1700000000.gz";
  e.deviceName = "edge-router-17";
  e.deviceIP = {192, 0, 2, 17};
  e.deviceIPLen = 4;
  e.creationTime = std::chrono::system_clock::now();
  e.attempts = 5;
  e.records = static_cast<uint32_t>(vexa::CountRecords(Batch()));
  e.compress = true;
  return e;
}

// A fresh directory, removed with its files when the benchmark ends.
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("VEXA_BENCH_DIR");
    std::string tmpl = std::string(base != nullptr ? base : ".") + "/spool_bench_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<vexa::BatchSpool> OpenSpool(const std::string& dir, uint64_t maxBytes,
                                            vexa::SpoolCounters* c) {
  auto s = vexa::BatchSpool::Open(vexa::SpoolOptions{dir + "/spool", maxBytes, {}}, c);
  if (!s.ok()) std::abort();
  return std::move(*s);
}

// One batch per iteration. The budget holds 256 batches, so the steady state also drops the
// oldest file for every one written (a long outage).
void BM_SpoolWrite(benchmark::State& state) {
  BenchDir dir;
  vexa::SpoolCounters c;
  auto spool = OpenSpool(dir.path(), (uint64_t{256} << 20) + 256 * 4096, &c);
  const vexa::SpoolEntry e = Entry();
  for (auto _ : state) {
    emu::Error err = spool->Write(e, Batch());
    if (!err.ok()) state.SkipWithError(err.What().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Batch().size()));
  state.counters["dropped"] = static_cast<double>(c.dropped.load());
}
BENCHMARK(BM_SpoolWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// One batch taken (read whole, checked, decoded) and removed per iteration; the spool is refilled
// with 64 batches, untimed, whenever it runs empty. Arg 1 drops the files from the page cache
// after writing them, so that the take reads the disk.
void BM_SpoolReplay(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  BenchDir dir;
  vexa::SpoolCounters c;
  auto spool = OpenSpool(dir.path(), uint64_t{1} << 40, &c);
  const vexa::SpoolEntry e = Entry();
  const auto refill = [&] {
    for (int i = 0; i < 64; ++i) {
      if (!spool->Write(e, Batch()).ok()) std::abort();
    }
    if (!cold) return;
    for (const auto& f : std::filesystem::directory_iterator(spool->Dir())) {
      const int fd = ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  };
  const auto any = [](const std::string&) { return true; };
  for (auto _ : state) {
    auto t = spool->Take(any);
    if (!t) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
      t = spool->Take(any);
    }
    if (!t || t->entry.body.size() != Batch().size()) {
      state.SkipWithError("the batch did not come back");
      break;
    }
    spool->Remove(t->id);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Batch().size()));
  state.counters["torn"] = static_cast<double>(c.torn.load());
}
BENCHMARK(BM_SpoolReplay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
