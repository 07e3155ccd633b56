/*
 * Maps result codes to their names and to errors through one table.
 */
#include "emu/plugins/nib_veth/rc.h"

#include <array>
#include <string>

#include "emu/util/fatal.h"

namespace emu {

namespace {
// Indexed by the numeric value of RC, so the order and the number of entries must match the enum.
constexpr std::array<std::string_view, 14> kRCNames = {
    "RCOk",
    "RCErrBadBr",
    "RCErrBadFieldSize",
    "RCErrBadLength",
    "RCErrBadPen",
    "RCErrBadTc",
    "RCErrFlowSetId",
    "RCErrNibVersion",
    "RCErrNotEnoughData",
    "RCErrShortHeader",
    "RCErrV9TemplateInvalid",
    "RCErrV9TemplateMissing",
    "RCErrZeroFields",
    "",
};
}  // namespace

std::string_view RCString(RC rc) {
  const auto i = static_cast<size_t>(rc);
  if (i >= kRCNames.size()) Fatal("RC value out of range: " + std::to_string(i));
  return kRCNames[i];
}

Error RCToError(RC rc) {
  // Looked up before the success test, so an out-of-range code ends the process here too.
  std::string_view name = RCString(rc);
  if (rc == RC::RCOk) return Error();
  return Error(std::string(name));
}

}  // namespace emu
