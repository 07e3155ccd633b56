// A method table of a few harmless methods for the JSON-RPC targets: each answers from its
// parameters alone. One thread (the fuzzing loop).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "jsonrpc/envelope.h"
#include "jsonrpc/method_repository.h"

namespace fuzz {

class FnHandler final : public jsonrpc::Handler {
 public:
  explicit FnHandler(std::function<jsonrpc::Reply(const jsonrpc::RawParams&)> fn)
      : fn_(std::move(fn)) {}
  jsonrpc::Reply ServeJSONRPC(void*, const jsonrpc::RawParams& params) override {
    return fn_(params);
  }

 private:
  std::function<jsonrpc::Reply(const jsonrpc::RawParams&)> fn_;
};

struct Pair {
  int64_t a = 0;
  std::string b;
};
inline void from_json(const nlohmann::json& j, Pair& p) {
  // As the service's decoders do: an integer field takes an integer that fits, never a float
  // (nlohmann converts a float to an integer without a range check).
  const nlohmann::json& a = j.at("a");
  if (!a.is_number_integer() || (a.is_number_unsigned() && a.get<uint64_t>() > INT64_MAX)) {
    throw nlohmann::json::type_error::create(302, "a: an integer of 64 bits expected", &a);
  }
  a.get_to(p.a);
  if (j.contains("b")) j.at("b").get_to(p.b);
}

inline void Add(jsonrpc::MethodRepository& repo, const char* name, bool noApi,
                std::function<jsonrpc::Reply(const jsonrpc::RawParams&)> fn) {
  if (!repo.RegisterMethod(name, std::make_shared<FnHandler>(std::move(fn)), noApi).ok()) {
    Fail("RegisterMethod refused a method");
  }
}

// A fresh table per input, so that a handle issued by one input does not change the next.
inline void FillHarmlessMethods(jsonrpc::MethodRepository& repo) {
  repo.SetLogger(&QuietLogger("HttpJsonRpc2"));
  Add(repo, "ping", false, [](const jsonrpc::RawParams&) {
    return jsonrpc::Reply::Ok(jsonrpc::Json{{"ts", 1.5}});
  });
  Add(repo, "api_sync_v2", true, [&repo](const jsonrpc::RawParams&) {
    if (repo.GetAPI().empty()) repo.SetAPI("k1");
    return jsonrpc::Reply::Ok(jsonrpc::Json{{"api_h", repo.GetAPI()}});
  });
  // The raw parameters come back as a text: the writer escapes whatever bytes they hold.
  Add(repo, "echo", true, [](const jsonrpc::RawParams& p) {
    return p ? jsonrpc::Reply::Ok(jsonrpc::Json(*p)) : jsonrpc::Reply::Ok();
  });
  // Decodes the parameters generically and returns them.
  Add(repo, "parse", true, [](const jsonrpc::RawParams& p) {
    auto j = jsonrpc::ParseParamsJson(p);
    if (!j) return jsonrpc::Reply::Fail(jsonrpc::ErrInvalidParams());
    return jsonrpc::Reply::Ok(
        jsonrpc::Json::parse(j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  });
  Add(repo, "pair", true, [](const jsonrpc::RawParams& p) {
    Pair v;
    if (auto e = jsonrpc::Unmarshal(p, v)) return jsonrpc::Reply::Fail(*e);
    return jsonrpc::Reply::Ok(jsonrpc::Json{{"a", v.a}, {"b", v.b}});
  });
  Add(repo, "fail", true, [](const jsonrpc::RawParams&) {
    return jsonrpc::Reply::Fail(jsonrpc::Error{-32000, "boom <&>", jsonrpc::Json{{"x", 1}}});
  });
  Add(repo, "throw", true,
      [](const jsonrpc::RawParams&) -> jsonrpc::Reply { throw std::runtime_error("thrown"); });
}

}  // namespace fuzz
