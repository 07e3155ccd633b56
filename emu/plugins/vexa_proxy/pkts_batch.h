// One batch of an exporter's framed datagrams, and the pool the batches are reused from.
//
// A batch belongs to its per-exporter receiver while it fills, to the HTTP transmitter once the
// transmitter's queue accepted it, and to the pool when it is returned. The queue carries raw
// pointers: whoever holds the pointer owns the batch, and a batch that leaves the queue in any
// other way than through the worker (a queue drained at stop) is deleted by the one who drains it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "emu/plugins/vexa_proxy/pkt_msg_header.h"
#include "emu/plugins/vexa_proxy/udp_proxy_config.h"
#include "emu/util/chan.h"

namespace vexa {

struct PktsBatch {
  BatchBuffer buffer;  // the batch bytes; capacity fixed when the pool made it
  std::chrono::system_clock::time_point creationTime;
  std::string deviceName;
  std::array<uint8_t, 16> deviceIPBytes{};  // the exporter's address: 4 or 16 bytes
  size_t deviceIPLen = 0;
  std::string tenant;
  std::string opaqueInfo;  // raw JSON the filter attached to the exporter ("" when none)
  // Bytes from the start of `buffer`'s memory known to be backed by pages; they stay backed while
  // the batch goes round the pool.
  size_t resident = 0;

  std::span<const uint8_t> deviceIP() const { return {deviceIPBytes.data(), deviceIPLen}; }
  void setDeviceIP(std::span<const uint8_t> ip);

  // Makes sure that the first `bytes` of the buffer's capacity are backed by pages before they are
  // written. New pages are asked for in one call, twice as many as needed (never beyond the
  // capacity): filling a fresh batch then costs a handful of calls instead of a page fault every
  // 4 KiB, which on a virtual machine costs several microseconds each. Owner of the batch only.
  void Prefault(size_t bytes) {
    if (bytes > resident) PrefaultMore(bytes);
  }

 private:
  void PrefaultMore(size_t bytes);
};

// The number of records (datagrams) in a batch's bytes, read as an open batch by `DecodeBatch`: a
// chunk whose size field is still 0 (the open chunk of a batch being filled) runs to the end of the
// bytes; the count stops at the first fault. Thread-safe.
size_t CountRecords(std::span<const uint8_t> batch);

// The transmitter's queue of closed batches (see the ownership rule above).
using HttpTxChan = emu::Chan<PktsBatch*>;

// Main loop only. Where closed batches go (the HTTP transmitter). Offer takes a batch without
// waiting, or refuses it (full, or stopped) and the caller keeps it and counts it as refused.
class BatchOutput {
 public:
  virtual ~BatchOutput() = default;
  virtual bool Offer(PktsBatch* b) = 0;
  // Batches offered and not yet taken by the output's own thread.
  virtual size_t Queued() const = 0;
};

// An output that only queues: tests and benchmarks take the batches from `ch` themselves.
class QueueBatchOutput : public BatchOutput {
 public:
  explicit QueueBatchOutput(size_t cap) : ch(cap) {}
  bool Offer(PktsBatch* b) override { return !stopped && ch.Offer(b); }
  size_t Queued() const override { return ch.Len(); }
  HttpTxChan ch;
  bool stopped = false;  // refuses every offer, as a stopped transmitter does
};

// Thread-safe (Get on the main loop, Put from the main loop and the transmitter's worker). The pool
// holds at most the batches ever made; those are bounded by the transmitter's queue plus one
// current batch per exporter (at most max_exporters).
//
// A batch buffer (1 MiB by default) is above glibc's default mmap threshold, so each would be a
// mapping of its own: with tens of thousands of exporters the process would run into the kernel's
// limit on mappings (vm.max_map_count, 65530 by default), and freeing them at the end costs one
// munmap with a TLB shootdown each (17 s for 60,000 batches on this machine against 0.5 s from
// the heap). The first pool therefore raises the process's mmap threshold to 32 MiB (glibc's
// maximum) and its trim threshold to 256 MiB: batches come from the heap and keep their pages.
class PktsBatchPool {
 public:
  // `config` gives the size of a new batch's buffer (PktsBatchMaxChunkSize x PktsBatchMaxChunks,
  // read when the batch is made); `allocs` counts the batches made (main loop only).
  PktsBatchPool(const UdpProxyConfig* config, uint64_t* allocs);
  PktsBatchPool(const PktsBatchPool&) = delete;
  PktsBatchPool& operator=(const PktsBatchPool&) = delete;

  // A batch from the free list, or a new one when the list is empty. Main loop only.
  std::unique_ptr<PktsBatch> Get();
  void Put(std::unique_ptr<PktsBatch> b);
  void Put(PktsBatch* b) { Put(std::unique_ptr<PktsBatch>(b)); }
  // Releases every batch the pool holds.
  void Clear();
  size_t Size() const;
  // The buffer capacity a new batch gets with the current settings.
  size_t BatchCapacity() const;

 private:
  const UdpProxyConfig* config_;
  uint64_t* allocs_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<PktsBatch>> free_;
};

}  // namespace vexa
