// fuzz-libs: jsonrpc
// fuzz-dict: jsonrpc.dict

// The JSON-RPC envelope and dispatch: one body, plain or batch, served by a method table with a few
// harmless methods. The answer must be one valid JSON text shaped like the request (one object for
// one request, an array of as many answers for a batch), each answer carrying its request's id and
// exactly one of "result" and "error".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/harmless_methods.h"
#include "jsonrpc/envelope.h"
#include "jsonrpc/json_text.h"
#include "jsonrpc/method_repository.h"

namespace {

// The members of one answer object that the checks look at.
struct Answer {
  bool hasResult = false;
  bool hasError = false;
  std::optional<std::string> id;  // compacted raw text
};

Answer ReadAnswer(std::string_view raw) {
  fuzz::Check(jsonrpc::RawKind(raw) == "object", "an answer is not an object", raw);
  Answer a;
  jsonrpc::ForEachMember(raw, [&](const std::string& key, std::string_view v) {
    if (key == "result") a.hasResult = true;
    if (key == "error") a.hasError = true;
    if (key == "id") a.id = jsonrpc::Compact(v);
  });
  fuzz::Check(a.hasResult != a.hasError, "an answer needs exactly one of result and error", raw);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  jsonrpc::MethodRepository repo;
  fuzz::FillHarmlessMethods(repo);
  const std::string out = repo.ServeBytes(body);
  if (auto err = jsonrpc::CheckJson(out)) fuzz::Fail("the answer is not valid JSON", out);

  const jsonrpc::ParsedRequests parsed = jsonrpc::ParseRequestBytes(body);
  if (parsed.error) {
    const Answer a = ReadAnswer(out);
    fuzz::Check(a.hasError && !a.id, "a refused body is answered by one error without id", out);
    return 0;
  }
  std::vector<std::string_view> answers;
  if (parsed.batch) {
    fuzz::Check(jsonrpc::RawKind(out) == "array", "a batch is answered by an array", out);
    jsonrpc::ForEachElement(out, [&](std::string_view v) { answers.push_back(v); });
  } else {
    answers.push_back(out);
  }
  fuzz::Check(answers.size() == parsed.requests.size(), "one answer per request", out);
  for (size_t i = 0; i < answers.size(); ++i) {
    const Answer a = ReadAnswer(answers[i]);
    fuzz::Check(a.id == parsed.requests[i].ID, "an answer carries its request's id", out);
  }
  return 0;
}
