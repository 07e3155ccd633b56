// The batch record format and its writer.
//
// A batch is a sequence of chunks with nothing before, between or after them. All multi-byte
// integers are unsigned big-endian.
//
//   chunk   = u32 total size (its own 6 header bytes included; 0 until the chunk is closed)
//             2 bytes 0x5A 0x4D
//             one or more records
//   record  = u16 record length L = 5 + N + P (the whole record)
//             2 bytes 0xBE 0xEF
//             u8  N, the exporter name's length
//             N   bytes of the exporter name
//             P   bytes of the datagram's UDP payload, as received
//
// Example: one chunk holding the datagram 01 02 03 of exporter "r1" is the 16 bytes
//   00 00 00 10  5A 4D  00 0A  BE EF  02  72 31  01 02 03
//
// Limits: a name is at most 255 bytes (longer names are cut to their first 255 bytes); a record is
// at most 65535 bytes, so a datagram with 5 + N + P > 65535 cannot be framed: the writer refuses
// it (`PktFrameRc::ErrBadLength`) and writes nothing, and the caller drops the datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// The byte buffer of a batch.
using BatchBuffer = std::vector<uint8_t>;

inline constexpr uint8_t kChunkMarker[2] = {0x5A, 0x4D};
inline constexpr uint8_t kRecordMarker[2] = {0xBE, 0xEF};
inline constexpr size_t kChunkHeaderSize = 6;
inline constexpr size_t kRecordHeaderFixedSize = 5;  // length, marker, name length
inline constexpr size_t kMaxNameLen = 255;
inline constexpr size_t kMaxRecordLen = 65535;

// Result of framing one datagram.
enum class PktFrameRc : uint8_t {
  Ok = 0,
  ErrBadLength = 3,
};
// "RCOk" or "RCErrBadLength".
std::string_view PktFrameRcName(PktFrameRc rc);

// Main loop only (owned by one per-exporter receiver). Writes the chunk and record headers of one
// batch. The owner sets the fields of the record to write (or calls Init), then calls Marshal and,
// when it succeeds, appends the payload bytes; `AppendRecord` does both.
class PktMsgHeader {
 public:
  // Stores the record's values and marks the header as describing a record. Never fails.
  void Init(bool newChunk, uint32_t payloadLength, const void* srcAddrIp, std::string_view name,
            uint16_t srcPort);
  // Forgets the current chunk and record; called when a new batch is taken.
  void DeInit();

  // Appends the chunk header (when this record opens a chunk) and the record header. Does nothing
  // and returns Ok when no record is described. Refuses a record whose length does not fit its
  // 16-bit field: nothing is written, ErrBadLength is returned, and the next record written opens
  // the chunk this one would have opened.
  [[nodiscard]] PktFrameRc Marshal(BatchBuffer& batch);
  // Marshal with payloadLen = payload.size(), then the payload bytes.
  [[nodiscard]] PktFrameRc AppendRecord(BatchBuffer& batch, std::span<const uint8_t> payload);

  // The header allowance of the chunk-size test: 28 bytes.
  static uint16_t GetHeaderMaxSize() { return 28; }
  // 0 when no record is described; else N + 11 for a chunk-opening record, N + 5 otherwise.
  uint16_t GetHeaderSize() const;
  // 0 when no record is described; else the batch length minus the current chunk's offset.
  uint32_t GetChunkTotalSize(const BatchBuffer& batch) const;
  // Writes the current chunk's size into its header; false when no chunk was opened in this batch.
  bool UpdateChunkTotalSize(BatchBuffer& batch);

  // N: the name length actually written (the name cut to 255 bytes).
  size_t NameLen() const {
    return netDeviceName.size() < kMaxNameLen ? netDeviceName.size() : kMaxNameLen;
  }

  // The record being written. The size field of the current chunk is addressed by its position
  // (`chunkHeaderOffset`), so it stays valid when the batch's storage grows.
  uint32_t payloadLen = 0;             // P (wider than the field so that a wrap is caught)
  const void* udpSrcAddrIp = nullptr;  // the sender's address (not written)
  uint16_t udpSrcPort = 0;             // the sender's port (not written)
  std::string netDeviceName;           // the exporter name written into every record
  int64_t chunkHeaderOffset = 0;       // position of the current chunk's header
  bool isChunkHeaderSet = false;       // a chunk was opened in this batch
  bool isNewChunk = false;             // the record being written opens a chunk
  bool isInit = false;                 // the fields describe a record

 private:
  bool pendingNewChunk_ = false;  // a refused record was to open a chunk
};

}  // namespace vexa
