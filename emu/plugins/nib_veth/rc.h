// The result code a collector callback returns for each datagram.
#pragma once

#include <cstdint>
#include <string_view>

#include "emu/util/error.h"

namespace emu {

// Thread-safe (plain values). Fourteen codes; a value above 13 given to RCString or RCToError is a
// programming error and ends the process.
enum class RC : uint8_t {
  RCOk = 0,
  RCErrBadBr = 1,
  RCErrBadFieldSize = 2,
  RCErrBadLength = 3,
  RCErrBadPen = 4,
  RCErrBadTc = 5,
  RCErrFlowSetId = 6,
  RCErrNibVersion = 7,
  RCErrNotEnoughData = 8,
  RCErrShortHeader = 9,
  RCErrV9TemplateInvalid = 10,
  RCErrV9TemplateMissing = 11,
  RCErrZeroFields = 12,
  RCLast = 13,  // its name is the empty text
};

// The code's name ("RCOk", "RCErrBadBr", ...; "" for 13).
std::string_view RCString(RC rc);
// No error for RCOk; otherwise an error whose text is the code's name.
Error RCToError(RC rc);

}  // namespace emu
