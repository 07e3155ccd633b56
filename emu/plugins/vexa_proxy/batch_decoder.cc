/*
 * Walks a batch with two nested loops, chunks outside and records inside, checking each header
 * before using the sizes it holds. Names and payloads are handed to the callback as views, without
 * copying, so they last only as long as the batch bytes.
 */
#include "emu/plugins/vexa_proxy/batch_decoder.h"

#include "emu/plugins/vexa_proxy/pkt_msg_header.h"

namespace vexa {
namespace {

uint32_t Be32(const uint8_t* p) {
  // Widened before shifting: a plain byte promotes to int, and 0x80 << 24 would not fit in one.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

emu::Error DecodeBatch(std::span<const uint8_t> batch,
                       const std::function<void(const BatchRecord&)>& fn, bool open) {
  if (batch.empty()) return emu::Error("empty batch");
  const uint8_t* p = batch.data();
  const size_t total = batch.size();
  size_t off = 0;
  for (size_t chunk = 0; off < total; ++chunk) {
    if (total - off < kChunkHeaderSize) return emu::Error("truncated chunk header");
    size_t size = Be32(p + off);
    if (open && size == 0) size = total - off;
    if (p[off + 4] != kChunkMarker[0] || p[off + 5] != kChunkMarker[1]) {
      return emu::Error("bad chunk marker");
    }
    // Compared with the bytes left, not as off + size, so a huge size cannot wrap around.
    if (size < kChunkHeaderSize || size > total - off) return emu::Error("bad chunk size");
    if (size == kChunkHeaderSize) return emu::Error("empty chunk");
    const size_t end = off + size;
    size_t r = off + kChunkHeaderSize;
    while (r < end) {
      if (end - r < kRecordHeaderFixedSize) return emu::Error("truncated record header");
      const uint16_t len = Be16(p + r);
      if (p[r + 2] != kRecordMarker[0] || p[r + 3] != kRecordMarker[1]) {
        return emu::Error("bad record marker");
      }
      const uint8_t n = p[r + 4];
      // The lower bound keeps the payload length below from going negative and makes each pass
      // advance by at least 5 bytes.
      if (len < kRecordHeaderFixedSize + n || len > end - r) return emu::Error("bad record length");
      const size_t nameAt = r + kRecordHeaderFixedSize;
      fn(BatchRecord{std::string_view(reinterpret_cast<const char*>(p + nameAt), n),
                     batch.subspan(nameAt + n, len - kRecordHeaderFixedSize - n), chunk});
      r += len;
    }
    off = end;
  }
  return {};
}

}  // namespace vexa
