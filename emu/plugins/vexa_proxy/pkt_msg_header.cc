/*
 * Frames datagrams as records grouped into chunks at the end of a growing byte buffer. Marshal
 * appends the headers described by the fields, and AppendRecord puts the payload behind them. A
 * chunk's size stays zero until UpdateChunkTotalSize patches it, which has to happen before the
 * next chunk opens because only the latest chunk's offset is kept.
 */
#include "emu/plugins/vexa_proxy/pkt_msg_header.h"

#include <cstring>

namespace vexa {

std::string_view PktFrameRcName(PktFrameRc rc) {
  switch (rc) {
    case PktFrameRc::Ok:
      return "RCOk";
    case PktFrameRc::ErrBadLength:
      return "RCErrBadLength";
  }
  // Reached only when rc holds neither enumerator, as a cast from an integer could give.
  return "RCErrBadLength";
}

void PktMsgHeader::Init(bool newChunk, uint32_t payloadLength, const void* srcAddrIp,
                        std::string_view name, uint16_t srcPort) {
  isNewChunk = newChunk;
  payloadLen = payloadLength;
  udpSrcAddrIp = srcAddrIp;
  if (netDeviceName != name) netDeviceName.assign(name);
  udpSrcPort = srcPort;
  isInit = true;
}

void PktMsgHeader::DeInit() {
  isInit = false;
  chunkHeaderOffset = 0;
  // Enough to make the next record open a chunk, even though isNewChunk and the name keep their
  // values.
  isChunkHeaderSet = false;
  pendingNewChunk_ = false;
}

PktFrameRc PktMsgHeader::Marshal(BatchBuffer& batch) {
  if (!isInit) return PktFrameRc::Ok;
  const size_t n = NameLen();
  // Summed in 64 bits: in 32, a payloadLen of 4294967295 with a 2-byte name would wrap to 6 and
  // pass the limit.
  const uint64_t len = uint64_t{payloadLen} + n + kRecordHeaderFixedSize;
  // A record is never written outside a chunk: the first record of a batch opens one whatever the
  // caller asked, and so does the record after a refused chunk-opening one.
  const bool openChunk = isNewChunk || pendingNewChunk_ || !isChunkHeaderSet;
  if (len > kMaxRecordLen) {
    if (openChunk) pendingNewChunk_ = true;
    return PktFrameRc::ErrBadLength;
  }
  pendingNewChunk_ = false;
  const size_t at = batch.size();
  batch.resize(at + (openChunk ? kChunkHeaderSize : 0) + kRecordHeaderFixedSize + n);
  // Taken after the resize, which may move the storage.
  uint8_t* p = batch.data() + at;
  if (openChunk) {
    chunkHeaderOffset = static_cast<int64_t>(at);
    isChunkHeaderSet = true;
    p[0] = p[1] = p[2] = p[3] = 0;
    p[4] = kChunkMarker[0];
    p[5] = kChunkMarker[1];
    p += kChunkHeaderSize;
  }
  // The length already counts the payload, so the caller must append exactly payloadLen bytes
  // next.
  p[0] = static_cast<uint8_t>(len >> 8);
  p[1] = static_cast<uint8_t>(len);
  p[2] = kRecordMarker[0];
  p[3] = kRecordMarker[1];
  p[4] = static_cast<uint8_t>(n);
  if (n) std::memcpy(p + 5, netDeviceName.data(), n);
  return PktFrameRc::Ok;
}

PktFrameRc PktMsgHeader::AppendRecord(BatchBuffer& batch, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxRecordLen) {
    payloadLen = static_cast<uint32_t>(kMaxRecordLen + 1);  // refused below, never wraps
  } else {
    payloadLen = static_cast<uint32_t>(payload.size());
  }
  // Without this Marshal could return Ok having written nothing, and the payload would land
  // without a header.
  isInit = true;
  const PktFrameRc rc = Marshal(batch);
  if (rc != PktFrameRc::Ok) return rc;
  batch.insert(batch.end(), payload.begin(), payload.end());
  return rc;
}

uint16_t PktMsgHeader::GetHeaderSize() const {
  if (!isInit) return 0;
  const size_t n = NameLen();
  return static_cast<uint16_t>(isNewChunk ? n + kChunkHeaderSize + kRecordHeaderFixedSize
                                          : n + kRecordHeaderFixedSize);
}

uint32_t PktMsgHeader::GetChunkTotalSize(const BatchBuffer& batch) const {
  if (!isInit) return 0;
  return static_cast<uint32_t>(batch.size() - static_cast<size_t>(chunkHeaderOffset));
}

bool PktMsgHeader::UpdateChunkTotalSize(BatchBuffer& batch) {
  if (!isInit || !isChunkHeaderSet) return false;
  const auto off = static_cast<size_t>(chunkHeaderOffset);
  // Runs to the end of the batch, so a repeated call after more records overwrites the size with
  // the larger one.
  const auto size = static_cast<uint32_t>(batch.size() - off);
  uint8_t* p = batch.data() + off;
  p[0] = static_cast<uint8_t>(size >> 24);
  p[1] = static_cast<uint8_t>(size >> 16);
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  return true;
}

}  // namespace vexa
