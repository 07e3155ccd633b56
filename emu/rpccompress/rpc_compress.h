// The compressed JSON-RPC envelope, used for requests and answers alike. Thread-safe (pure
// functions).
//
//   offset  size  content
//   0       4     magic 0xABE85CEA, big-endian (bytes AB E8 5C EA)
//   4       4     length of the uncompressed payload, big-endian unsigned 32-bit
//   8       rest  the payload as a zlib stream (RFC 1950), default level, no preset dictionary
//
// A body is compressed when it is at least 8 bytes long and begins with the magic. The length field
// is written but not trusted on reading: the inflated size is capped instead (kMaxInflatedSize).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "emu/util/error.h"

namespace emu::rpccompress {

inline constexpr uint32_t kMagic = 0xABE85CEA;
inline constexpr size_t kHeaderSize = 8;
// A compressed body never inflates beyond this many bytes; larger ones are refused.
inline constexpr size_t kMaxInflatedSize = size_t{64} << 20;

// True when `body` is a compressed envelope (at least 8 bytes, starts with the magic).
bool IsCompressed(std::string_view body);

// Packs `payload` into a compressed envelope.
std::string Compress(std::string_view payload);

// Unpacks a compressed envelope.
// - Not an envelope: the input is returned unchanged.
// - The zlib header is invalid: the zlib reader's message goes to `headerError` (when given; the
//   caller logs it, nothing is printed) and the input is returned unchanged (it then fails to
//   parse as JSON).
// - The stream fails zlib's checks later on: an error, and nothing of what was inflated is used
//   ("zlib: invalid checksum", "unexpected EOF" for a truncated stream, "zlib: corrupt stream: ..."
//   for bad deflate data).
// - The stream inflates beyond `limit` bytes: an error ("compressed body inflates beyond N bytes").
Result<std::string> Uncompress(std::string_view body, size_t limit = kMaxInflatedSize,
                               std::string* headerError = nullptr);

}  // namespace emu::rpccompress
