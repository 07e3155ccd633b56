// fuzz-libs: jsonrpc emu_util
// fuzz-dict: json.dict
// fuzz-args: -max_len=65536

// The JSON reader of documents from outside and the writers. For any text the reader accepts:
// writing the value and reading it back gives the same value, writing that again soon gives the
// same bytes (compact and indented), and the program's two writers (the general one and the
// JSON-RPC answer writer) agree byte for byte. The JSON-RPC syntax checker accepts everything the
// reader accepts and everything the writers write, and compacting a raw value keeps its meaning.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "emu/util/json_text.h"
#include "fuzz/fuzz_support.h"
#include "jsonrpc/json_text.h"

namespace {

// The reader of documents from outside the process.
emu::Result<emu::OJson> Read(std::string_view text) {
  return emu::JsonParseDocument(text, "fuzz input");
}

void CheckWritten(const std::string& written, const emu::OJson& want, const char* what) {
  if (auto err = jsonrpc::CheckJson(written)) fuzz::Fail(what, *err + ": " + written);
  auto back = Read(written);
  if (!back.ok()) fuzz::Fail(what, back.error().What() + ": " + written);
  fuzz::Check(*back == want, what, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const bool rawValid = !jsonrpc::CheckJson(text).has_value();
  if (rawValid) {
    // Compacting keeps the value (when the strict reader can read it at all).
    const std::string compact = jsonrpc::Compact(text);
    if (auto err = jsonrpc::CheckJson(compact)) fuzz::Fail("compacted text is not valid", compact);
    auto before = Read(text);
    if (before.ok()) {
      auto after = Read(compact);
      fuzz::Check(after.ok() && *after == *before, "compacting changed the value", compact);
    }
  }

  auto parsed = Read(text);
  if (!parsed.ok()) return 0;
  const emu::OJson& v = *parsed;
  fuzz::Check(rawValid, "the syntax checker refuses what the reader accepts", text);

  const std::string once = emu::JsonMarshal(v);
  CheckWritten(once, v, "compact output does not read back as the same value");
  // Writing what was read back is stable from the second round on: -0.0 is written "-0", which
  // the reader takes as the integer 0 (an equal value), written "0" from then on.
  auto reread = Read(once);
  fuzz::Check(reread.ok(), "compact output does not read back", once);
  const std::string twice = emu::JsonMarshal(*reread);
  auto third = Read(twice);
  fuzz::Check(third.ok() && emu::JsonMarshal(*third) == twice, "compact output is not stable",
              once + "\n  " + twice);
  // Indented output grows with the square of the nesting; large texts are left to the compact
  // checks so that runs stay fast.
  if (once.size() <= 4096) {
    const std::string indented = emu::JsonMarshalIndent(v, "", "  ");
    CheckWritten(indented, v, "indented output does not read back as the same value");
  }

  std::string answer;
  if (emu::Error e = jsonrpc::AppendJson(answer, v); !e.ok())
    fuzz::Fail("answer writer failed", e.What());
  fuzz::Check(answer == once, "the two writers disagree", once + "\n  " + answer);

  // Objects with sorted keys: both writers again, against the sorted value.
  const emu::Json sorted = emu::Json::parse(once);
  const std::string sortedOnce = emu::JsonMarshal(sorted);
  std::string sortedAnswer;
  if (emu::Error e = jsonrpc::AppendJson(sortedAnswer, sorted); !e.ok())
    fuzz::Fail("answer writer failed");
  fuzz::Check(sortedAnswer == sortedOnce, "the two writers disagree on sorted objects",
              sortedOnce + "\n  " + sortedAnswer);
  fuzz::Check(emu::Json::parse(sortedOnce) == sorted, "sorted output does not read back",
              sortedOnce);
  return 0;
}
