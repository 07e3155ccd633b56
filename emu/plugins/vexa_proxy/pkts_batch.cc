#include "emu/plugins/vexa_proxy/pkts_batch.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "emu/plugins/vexa_proxy/batch_decoder.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older C library headers lack it
#endif

namespace vexa {

namespace {

constexpr int kBatchMmapThreshold = 32 << 20;
constexpr int kBatchTrimThreshold = 256 << 20;

// Batches from the heap rather than one mapping each (see PktsBatchPool). Process-wide, once.
void KeepBatchesInTheHeap() {
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, kBatchMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kBatchTrimThreshold);
    return true;
  }();
  (void)done;
}

}  // namespace

PktsBatchPool::PktsBatchPool(const UdpProxyConfig* config, uint64_t* allocs)
    : config_(config), allocs_(allocs) {
  KeepBatchesInTheHeap();
}

void PktsBatch::PrefaultMore(size_t bytes) {
  const size_t cap = buffer.capacity();
  const size_t want = std::min(cap, bytes * 2);
  if (want <= resident) return;
  // Whole pages around [resident, want): the pages at the ends may be shared with neighbouring heap
  // memory, which a populate leaves as it is.
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  static std::atomic<bool> unsupported{false};
  const auto base = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t from = (base + resident) & ~(page - 1);
  const uintptr_t to = (base + want + page - 1) & ~(page - 1);
  if (!unsupported.load(std::memory_order_relaxed) &&
      madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0 &&
      errno == EINVAL) {
    unsupported.store(true, std::memory_order_relaxed);  // kernel before 5.14: pages fault in
  }
  resident = want;
}

void PktsBatch::setDeviceIP(std::span<const uint8_t> ip) {
  deviceIPLen = std::min(ip.size(), deviceIPBytes.size());
  std::copy_n(ip.begin(), deviceIPLen, deviceIPBytes.begin());
}

size_t CountRecords(std::span<const uint8_t> b) {
  size_t n = 0;
  // The records before a fault are counted; the fault itself has no count to give.
  (void)DecodeBatch(
      b, [&n](const BatchRecord&) { ++n; }, /*open=*/true);
  return n;
}

size_t PktsBatchPool::BatchCapacity() const {
  const int64_t n = config_->PktsBatchMaxChunkSize * config_->PktsBatchMaxChunks;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

std::unique_ptr<PktsBatch> PktsBatchPool::Get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  auto b = std::make_unique<PktsBatch>();
  b->buffer.reserve(BatchCapacity());
  if (allocs_ != nullptr) ++*allocs_;
  return b;
}

void PktsBatchPool::Put(std::unique_ptr<PktsBatch> b) {
  if (!b) return;
  std::lock_guard lk(mu_);
  free_.push_back(std::move(b));
}

void PktsBatchPool::Clear() {
  std::vector<std::unique_ptr<PktsBatch>> old;
  {
    std::lock_guard lk(mu_);
    old.swap(free_);
  }
}

size_t PktsBatchPool::Size() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

}  // namespace vexa
