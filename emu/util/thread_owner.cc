/*
 * Builds the fatal message for a failed owner check from the caller's function, file and line.
 */
#include "emu/util/thread_owner.h"

#include <string>

namespace emu {

#ifndef NDEBUG
void ThreadOwner::FatalAt(SourceLocation where) {
  Fatal(std::string("called off its owner thread: ") + where.function_name() + " (" +
        where.file_name() + ":" + std::to_string(where.line()) + ")");
}
#endif

}  // namespace emu
