#include "emu/rpccompress/rpc_compress.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace emu::rpccompress {
namespace {

void PutBE32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Checks the two-byte zlib header the way the zlib reader does; returns its message or null.
const char* CheckZlibHeader(std::string_view z) {
  if (z.size() < 2) return "unexpected EOF";
  auto cmf = static_cast<unsigned char>(z[0]);
  auto flg = static_cast<unsigned char>(z[1]);
  if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
    return "zlib: invalid header";
  }
  if (flg & 0x20) return "zlib: invalid dictionary";  // a preset dictionary is never used
  return nullptr;
}

void PrintLine(const char* msg) {
  std::fputs(msg, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

bool IsCompressed(std::string_view body) {
  return body.size() >= kHeaderSize && static_cast<unsigned char>(body[0]) == 0xAB &&
         static_cast<unsigned char>(body[1]) == 0xE8 &&
         static_cast<unsigned char>(body[2]) == 0x5C &&
         static_cast<unsigned char>(body[3]) == 0xEA;
}

std::string Compress(std::string_view payload) {
  uLongf bound = compressBound(static_cast<uLong>(payload.size()));
  std::string out;
  out.reserve(kHeaderSize + bound);
  PutBE32(out, kMagic);
  PutBE32(out, static_cast<uint32_t>(payload.size()));
  out.resize(kHeaderSize + bound);
  uLongf zlen = bound;
  int rc = compress2(reinterpret_cast<Bytef*>(out.data() + kHeaderSize), &zlen,
                     reinterpret_cast<const Bytef*>(payload.data()),
                     static_cast<uLong>(payload.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) {
    // Only memory exhaustion gets here (the buffer is large enough by construction).
    std::fputs("rpccompress: zlib compression failed\n", stderr);
    std::abort();
  }
  out.resize(kHeaderSize + zlen);
  return out;
}

Result<std::string> Uncompress(std::string_view body, size_t limit) {
  if (!IsCompressed(body)) return std::string(body);
  std::string_view z = body.substr(kHeaderSize);
  if (const char* msg = CheckZlibHeader(z)) {
    PrintLine(msg);
    return std::string(body);
  }
  z_stream s;
  std::memset(&s, 0, sizeof s);
  if (inflateInit(&s) != Z_OK) return Error("rpccompress: cannot start zlib reader");
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());

  std::string out;
  char buf[16384];
  bool tooLarge = false;
  while (true) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    int rc = inflate(&s, Z_NO_FLUSH);
    size_t got = sizeof buf - s.avail_out;
    if (out.size() + got > limit) {
      tooLarge = true;
      break;
    }
    out.append(buf, got);
    // Stream end, or an error later in the stream (truncation, bad data or checksum): the bytes
    // inflated so far are used.
    if (rc != Z_OK) break;
    if (got == 0 && s.avail_in == 0) break;  // input exhausted without an end marker
  }
  inflateEnd(&s);
  if (tooLarge) {
    return Error("compressed body inflates beyond " + std::to_string(limit) + " bytes");
  }
  return out;
}

}  // namespace emu::rpccompress
