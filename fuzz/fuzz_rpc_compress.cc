// fuzz-libs: jsonrpc
// fuzz-dict: jsonrpc.dict

// The compressed JSON-RPC envelope. The first input byte picks the mode: odd, the rest is a payload
// that is packed, unpacked (it must come back unchanged) and served packed, so that the fuzzer
// reaches the JSON-RPC layer through valid zlib streams; even, the rest is a raw body, unpacked
// with a small cap (never more than the cap comes out) and served as the listener serves it (a
// packed body gets a packed answer that unpacks to valid JSON).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "emu/rpccompress/rpc_compress.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/harmless_methods.h"
#include "jsonrpc/json_text.h"
#include "jsonrpc/method_repository.h"

namespace {

namespace rc = emu::rpccompress;

constexpr size_t kSmallCap = 4096;

// Serves `body` as the listener does and checks the answer's form.
void Serve(std::string_view body) {
  jsonrpc::MethodRepository repo;
  fuzz::FillHarmlessMethods(repo);
  const std::string out = repo.ServeBytesCompress(body);
  std::string plain = out;
  if (rc::IsCompressed(body)) {
    fuzz::Check(rc::IsCompressed(out), "a packed request got an unpacked answer");
    auto u = rc::Uncompress(out);
    fuzz::Check(u.ok(), "the packed answer does not unpack");
    plain = std::move(u).value();
  }
  if (auto err = jsonrpc::CheckJson(plain)) fuzz::Fail("the answer is not valid JSON", plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::AsText(data + 1, size - 1);
  if (data[0] & 1) {
    const std::string packed = rc::Compress(rest);
    fuzz::Check(rc::IsCompressed(packed), "a packed payload is not recognised as packed");
    auto back = rc::Uncompress(packed);
    fuzz::Check(back.ok() && *back == rest, "packing and unpacking changed the payload");
    Serve(packed);
    return 0;
  }
  auto small = rc::Uncompress(rest, kSmallCap);
  if (!rc::IsCompressed(rest)) {
    fuzz::Check(small.ok() && *small == rest, "an unpacked body must pass unchanged");
  } else if (small.ok() && *small != rest) {
    fuzz::Check(small->size() <= kSmallCap, "unpacking went beyond its cap");
  }
  Serve(rest);
  return 0;
}
