// The disk spool of the HTTP transmitter: batches that could not be posted (their retries ran out
// while the collector was unreachable, or the process ended with them unposted) wait here, one
// file per batch, and are replayed oldest first once their tenant's collector answers again.
//
// A file is written crash-safely: to "<seq>.tmp", fsync'ed, renamed to "<seq>.batch" and the
// directory fsync'ed. A file that a kill -9 or a power loss tore (a left-over ".tmp", or a
// ".batch" whose length or checksum does not hold) is counted as torn, removed and never posted.
//
// File layout (little-endian):
//   magic "VXSPOOL1" (8) | u32 header length H | u32 CRC-32 (zlib) of every byte after this field
//   | header: u64 creation time (ns since the epoch, system clock) | u32 attempts made
//           | u32 records | u8 compress | u8 address length (0, 4 or 16) | 16 address bytes
//           | u16+bytes tenant | u16+bytes file name | u16+bytes device name | u32+bytes opaque
//           info
//   | the batch bytes (uncompressed, to the end of the file)
// `seq` is a 20-digit decimal number, one more than the highest in the directory at open, so the
// names sort oldest first.
//
// Bounds: `maxBytes` (file sizes summed): a write that would pass it first removes the oldest
// files not being replayed (counted as dropped); `maxAge`: a file whose batch was created longer
// ago is removed by Expire (counted as expired).
//
// Thread-safe: the index is guarded by a mutex; file reads and writes run outside it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu/util/error.h"
#include "emu/util/mutex.h"

namespace vexa {

// What the spool counts; the transmitter registers them. Gauges are kept current by the spool.
struct SpoolCounters {
  std::atomic<uint64_t> batches{0};      // gauge: files in the spool
  std::atomic<uint64_t> bytes{0};        // gauge: their sizes summed
  std::atomic<uint64_t> pkts{0};         // gauge: their records summed
  std::atomic<uint64_t> written{0};      // batches written
  std::atomic<uint64_t> writeFailed{0};  // batches that could not be written (lost, counted)
  std::atomic<uint64_t> writeFailedPkts{0};
  std::atomic<uint64_t> replayed{0};  // batches removed after their post succeeded (Remove)
  std::atomic<uint64_t> expired{0};   // removed by Expire
  std::atomic<uint64_t> expiredPkts{0};
  std::atomic<uint64_t> dropped{0};  // removed to stay within maxBytes
  std::atomic<uint64_t> droppedPkts{0};
  std::atomic<uint64_t> torn{0};  // files found torn and removed (their records are unknown)
};

// One spooled batch: everything its post needs.
struct SpoolEntry {
  std::string tenant;
  std::string fileName;  // X-Exporter-Filename of the first attempt, kept for every later one
  std::string deviceName;
  std::array<uint8_t, 16> deviceIP{};
  size_t deviceIPLen = 0;  // 0, 4 or 16
  std::string opaqueInfo;
  std::chrono::system_clock::time_point creationTime;
  uint32_t attempts = 0;  // attempts made before it was spooled
  uint32_t records = 0;
  bool compress = false;      // posted as an LZ4 block (the file name ends in ".gz")
  std::vector<uint8_t> body;  // the batch bytes, uncompressed
};

struct SpoolOptions {
  std::string dir;
  uint64_t maxBytes = 0;
  std::chrono::seconds maxAge{0};  // 0: no age limit
};

class BatchSpool {
 public:
  // Creates the directory (0700) if needed, removes left-over ".tmp" files (torn), and indexes the
  // ".batch" files by reading their headers (a file whose header does not read is torn). An error
  // when the directory cannot be created or read.
  static emu::Result<std::unique_ptr<BatchSpool>> Open(SpoolOptions o, SpoolCounters* counters);
  ~BatchSpool();
  BatchSpool(const BatchSpool&) = delete;
  BatchSpool& operator=(const BatchSpool&) = delete;

  // Writes one batch (header from `e`, bytes from `batch`, `e.body` is ignored) crash-safely.
  // Makes room first by dropping the oldest files not taken. A failed write is counted
  // (writeFailed) and its error returned.
  emu::Error Write(const SpoolEntry& e, std::span<const uint8_t> batch);
  // Writes several batches as Write does, with fewer waits for the disk: every file is written
  // under its temporary name with its write-back started, then each is synced, all are renamed,
  // and the directory is synced once for the group. One error per batch (ok when it was written).
  struct GroupItem {
    const SpoolEntry* entry;
    std::span<const uint8_t> batch;
  };
  std::vector<emu::Error> WriteGroup(std::span<const GroupItem> group);

  // The oldest file not taken whose tenant `want` accepts; it is taken (no other Take returns it,
  // budget drops skip it) until Remove or Release. A file found torn on the way is counted, removed
  // and skipped. None when there is no such file. `want` runs with the index locked: it must not
  // call into the spool.
  struct Taken {
    uint64_t id = 0;
    SpoolEntry entry;
  };
  std::optional<Taken> Take(const std::function<bool(const std::string& tenant)>& want);
  // The taken file's batch was posted (or must not be posted again): removes it, counts replayed.
  void Remove(uint64_t id);
  // The taken file goes back to the spool (its post failed); the file is not rewritten, so its
  // attempt count stays that of when it was spooled.
  void Release(uint64_t id);

  // Removes the files not taken whose batch is older than maxAge; returns how many.
  size_t Expire(std::chrono::system_clock::time_point now);
  // Creation time of the oldest batch in the spool, or none when it is empty.
  std::optional<std::chrono::system_clock::time_point> Oldest() const;
  // Whether a file of `tenant` is waiting (not taken).
  bool HasWaiting(const std::string& tenant) const;
  const std::string& Dir() const { return o_.dir; }

 private:
  struct Item {
    std::string tenant;
    uint64_t bytes = 0;
    uint32_t records = 0;
    std::chrono::system_clock::time_point creationTime;
    bool taken = false;
  };
  BatchSpool(SpoolOptions o, SpoolCounters* c) : o_(std::move(o)), c_(c) {}
  // "<20 digits>.batch", or ".tmp" while it is written; relative to dirFd_.
  static std::string nameOf(uint64_t id, bool tmp);
  std::string pathOf(uint64_t id, bool tmp) const { return o_.dir + "/" + nameOf(id, tmp); }
  // Removes an indexed file and updates the gauges. Call with mu_ held.
  void eraseLocked(std::map<uint64_t, Item>::iterator it) VEXA_REQUIRES(mu_);
  void setGaugesLocked() VEXA_REQUIRES(mu_);
  // Drops the oldest files not taken until `size` more bytes fit in maxBytes and reserves them;
  // false (nothing dropped) when they cannot fit.
  bool reserveLocked(uint64_t size) VEXA_REQUIRES(mu_);
  // Unlinks a file that was never indexed (a write that failed).
  void unlinkQuiet(const std::string& name) const;

  SpoolOptions o_;
  SpoolCounters* c_;
  int dirFd_ = -1;  // the directory, open for the spool's life (its fsync makes a rename durable)
  mutable emu::Mutex mu_;
  std::map<uint64_t, Item> items_ VEXA_GUARDED_BY(mu_);
  uint64_t nextId_ VEXA_GUARDED_BY(mu_) = 1;
  uint64_t bytes_ VEXA_GUARDED_BY(mu_) = 0;     // sizes of the indexed files
  uint64_t pkts_ VEXA_GUARDED_BY(mu_) = 0;      // records of the indexed files
  uint64_t reserved_ VEXA_GUARDED_BY(mu_) = 0;  // sizes of the files being written
};

// Encodes a spool file's bytes; decodes and checks them (a torn or foreign file is an error).
// Exposed for the tests and the fuzz target. Encoding cuts a name longer than its u16 length and
// writes an address length other than 4 or 16 as 0 (and zeroes the unused address bytes); Write
// refuses such an entry instead.
std::vector<uint8_t> EncodeSpoolFile(const SpoolEntry& e, std::span<const uint8_t> batch);
emu::Result<SpoolEntry> DecodeSpoolFile(std::span<const uint8_t> bytes);

}  // namespace vexa
