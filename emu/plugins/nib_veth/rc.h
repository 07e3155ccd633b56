// The result code a collector callback returns for each datagram.
#pragma once

#include <cstdint>

namespace emu {

// Thread-safe (plain values). A datagram the callback took, or one it refused because it was too
// long to frame (counted by the receiver as a parse error).
enum class RC : uint8_t {
  RCOk = 0,
  RCErrBadLength = 3,
};

}  // namespace emu
