#include "emu/rpccompress/rpc_compress.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// One deflate and one inflate stream per thread, reset between uses: setting a stream up allocates
// a few hundred KiB, which costs far more in fresh pages than the compression of a small body.
struct Streams {
  z_stream def{};
  z_stream inf{};
  bool defReady = false;
  bool infReady = false;
  ~Streams() {
    if (defReady) deflateEnd(&def);
    if (infReady) inflateEnd(&inf);
  }
};

Streams& ThreadStreams() {
  thread_local Streams s;
  return s;
}

[[noreturn]] void ZlibFailed(const char* what) {
  // Only memory exhaustion gets here.
  std::fprintf(stderr, "rpccompress: zlib %s failed\n", what);
  std::abort();
}

}  // namespace

bool IsCompressed(std::string_view body) {
  return body.size() >= kHeaderSize && static_cast<unsigned char>(body[0]) == 0xAB &&
         static_cast<unsigned char>(body[1]) == 0xE8 &&
         static_cast<unsigned char>(body[2]) == 0x5C && static_cast<unsigned char>(body[3]) == 0xEA;
}

std::string Compress(std::string_view payload) {
  Streams& st = ThreadStreams();
  if (!st.defReady) {
    if (deflateInit(&st.def, Z_DEFAULT_COMPRESSION) != Z_OK) ZlibFailed("deflateInit");
    st.defReady = true;
  } else if (deflateReset(&st.def) != Z_OK) {
    ZlibFailed("deflateReset");
  }
  z_stream& s = st.def;
  uLong bound = deflateBound(&s, static_cast<uLong>(payload.size()));
  std::string out;
  out.reserve(kHeaderSize + bound);
  PutBE32(out, kMagic);
  PutBE32(out, static_cast<uint32_t>(payload.size()));
  out.resize(kHeaderSize + bound);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  s.avail_in = static_cast<uInt>(payload.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data() + kHeaderSize);
  s.avail_out = static_cast<uInt>(bound);
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) ZlibFailed("deflate");
  out.resize(kHeaderSize + s.total_out);
  return out;
}

Result<std::string> Uncompress(std::string_view body, size_t limit, std::string* headerError) {
  if (!IsCompressed(body)) return std::string(body);
  std::string_view z = body.substr(kHeaderSize);
  if (const char* msg = CheckZlibHeader(z)) {
    if (headerError != nullptr) *headerError = msg;
    return std::string(body);
  }
  Streams& st = ThreadStreams();
  if (!st.infReady) {
    if (inflateInit(&st.inf) != Z_OK) ZlibFailed("inflateInit");
    st.infReady = true;
  } else if (inflateReset(&st.inf) != Z_OK) {
    ZlibFailed("inflateReset");
  }
  z_stream& s = st.inf;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());

  // Inflate straight into the answer, growing it as needed; one byte more than the limit tells
  // an oversized stream apart from one that is exactly at the limit.
  std::string out;
  size_t used = 0;
  bool tooLarge = false;
  int rc = Z_OK;
  while (true) {
    if (used == out.size()) {
      if (used > limit) {
        tooLarge = true;
        break;
      }
      size_t grow = std::max<size_t>(used, std::max<size_t>(z.size() * 4, 4096));
      out.resize(std::min(used + grow, limit + 1));
    }
    size_t room = std::min<size_t>(out.size() - used, 1u << 30);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    s.avail_out = static_cast<uInt>(room);
    rc = inflate(&s, Z_NO_FLUSH);
    size_t got = room - s.avail_out;
    used += got;
    if (rc != Z_OK) break;  // the end, or an error
    if (got == 0 && s.avail_in == 0) {
      rc = Z_BUF_ERROR;  // input exhausted without an end marker
      break;
    }
  }
  if (used > limit) tooLarge = true;
  if (tooLarge) {
    return Error("compressed body inflates beyond " + std::to_string(limit) + " bytes");
  }
  // Only a stream that reached its end with a good checksum is used: a partly inflated body could
  // be a prefix that still parses (a shorter batch) and would run.
  if (rc == Z_DATA_ERROR) {
    if (s.msg != nullptr && std::strcmp(s.msg, "incorrect data check") == 0)
      return Error("zlib: invalid checksum");
    return Error(std::string("zlib: corrupt stream: ") + (s.msg != nullptr ? s.msg : "bad data"));
  }
  if (rc == Z_NEED_DICT) return Error("zlib: invalid dictionary");
  if (rc != Z_STREAM_END) return Error("unexpected EOF");
  out.resize(used);
  return out;
}

}  // namespace emu::rpccompress
