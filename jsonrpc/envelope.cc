/*
 * Turns JSON-RPC text into records and records back into text. Incoming text passes CheckJson as a
 * whole before the member and element walkers cut it into raw slices, from which the decoders take
 * the keys they know. A wrong type does not stop a walk: the first error is kept and fails the
 * whole text at the end. Answers are appended piece by piece to one string, with ids copied in as
 * raw JSON.
 */
#include "jsonrpc/envelope.h"

#include <charconv>

#include "emu/util/json_text.h"
#include "jsonrpc/json_text.h"

namespace jsonrpc {
namespace {

// Decodes one raw value (known to be valid JSON) into a request. Returns the decoding error.
std::optional<std::string> DecodeRequest(std::string_view raw, Request& req) {
  std::string_view kind = RawKind(raw);
  // A null counts as decoded and leaves the request at its defaults, so the batch [null] gives one
  // request with an empty method.
  if (kind == "null") return std::nullopt;
  if (kind != "object") {
    return "json: cannot unmarshal " + std::string(kind) + " into a value of type Request";
  }
  std::optional<std::string> err;
  ForEachMember(raw, [&](const std::string& key, std::string_view v) {
    std::string_view vk = RawKind(v);
    if (key == "jsonrpc" || key == "method") {
      if (vk == "null") return;
      if (vk != "string") {
        // This return leaves only the current member; the walk goes on, so a later error must not
        // replace the first.
        if (!err) {
          err = "json: cannot unmarshal " + std::string(vk) + " into field Request." + key +
                " of type string";
        }
        return;
      }
      (key == "jsonrpc" ? req.Version : req.Method) = DecodeString(v);
    } else if (key == "params") {
      if (vk == "null")
        req.Params.reset();
      else
        req.Params = std::string(v);
    } else if (key == "id") {
      if (vk == "null")
        req.ID.reset();
      else
        req.ID = Compact(v);
    }
  });
  return err;
}

std::string_view Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Json is ordered_json, a different type from nlohmann::json, so each needs its own overload.
void to_json(nlohmann::json& j, const ApiSyncResult& r) {
  j = nlohmann::json{{"api_h", r.Api}};
}
void to_json(nlohmann::ordered_json& j, const ApiSyncResult& r) {
  j = nlohmann::ordered_json{{"api_h", r.Api}};
}

ParsedRequests ParseRequestBytes(std::string_view body, size_t maxCalls) {
  ParsedRequests out;
  if (body.empty()) {
    out.error = ErrInvalidRequest();
    return out;
  }
  if (auto err = CheckJson(body)) {
    out.error = ErrParse(*err);
    return out;
  }
  std::optional<std::string> err;
  // The test looks at the untrimmed body: " [1]" with a leading blank takes the single-request
  // path, where Trim exposes an array and DecodeRequest refuses it.
  if (body[0] == '[') {
    out.batch = true;
    size_t calls = 0;
    // A first pass only counts, so an oversized batch is refused before any request is built. With
    // the default limit, 1000 calls pass and 1001 fail.
    ForEachElement(body, [&](std::string_view) { ++calls; });
    if (calls > maxCalls) {
      out.error = Error{ErrorCodeInvalidRequest,
                        "Invalid Request: batch of " + std::to_string(calls) +
                            " calls, the limit is " + std::to_string(maxCalls),
                        std::nullopt};
      return out;
    }
    out.requests.reserve(calls);
    ForEachElement(body, [&](std::string_view raw) {
      Request req;
      auto e = DecodeRequest(raw, req);
      if (e && !err) err = std::move(e);
      out.requests.push_back(std::move(req));
    });
  } else {
    Request req;
    err = DecodeRequest(Trim(body), req);
    out.requests.push_back(std::move(req));
  }
  if (err) {
    // One bad element discards its valid neighbours too, so that a caller never sees requests
    // beside an error.
    out.requests.clear();
    out.error = ErrParse(*err);
  }
  return out;
}

namespace {

// Appends one object to what out already holds. On failure out keeps a half-written object, so
// callers return the error and drop the string.
emu::Error AppendResponse(std::string& out, const Response& r) {
  out += "{\"jsonrpc\":";
  AppendString(out, r.Version);
  if (r.Result) {
    out += ",\"result\":";
    if (auto err = AppendJson(out, *r.Result); !err.ok()) return err;
  }
  if (r.Error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(r.Error->Code);
    out += ",\"message\":";
    AppendString(out, r.Error->Message);
    if (r.Error->Data) {
      out += ",\"data\":";
      if (auto err = AppendJson(out, *r.Error->Data); !err.ok()) return err;
    }
    out += '}';
  }
  if (r.ID) {
    out += ",\"id\":";
    // The id is already JSON text; quoting it here would turn the number 7 into the string "7",
    // and the peer could not match its request.
    out += *r.ID;
  }
  out += '}';
  return {};
}

}  // namespace

emu::Result<std::string> EncodeResponse(const Response& r) {
  std::string out;
  if (auto err = AppendResponse(out, r); !err.ok()) return err;
  return out;
}

emu::Result<std::string> GetResponseBytes(const std::vector<Response>& responses, bool batch) {
  std::string out;
  // A single object needs both conditions: two responses become an array even when batch is false,
  // and so does an empty list.
  if (!batch && responses.size() == 1) {
    if (auto err = AppendResponse(out, responses[0]); !err.ok()) return err;
    return out;
  }
  out += '[';
  for (size_t i = 0; i < responses.size(); ++i) {
    if (i) out += ',';
    if (auto err = AppendResponse(out, responses[i]); !err.ok()) return err;
  }
  out += ']';
  return out;
}

// Missing keys are not errors: "{}" decodes to a response with nothing set, and the version is not
// compared with "2.0". Callers must check the members they need.
emu::Result<Response> DecodeResponse(std::string_view text) {
  if (auto err = CheckJson(text)) return emu::Error(*err);
  std::string_view raw = Trim(text);
  if (RawKind(raw) != "object") {
    return emu::Error("json: cannot unmarshal " + std::string(RawKind(raw)) +
                      " into a value of type Response");
  }
  Response r;
  std::optional<std::string> err;
  auto fail = [&](std::string msg) {
    if (!err) err = std::move(msg);
  };
  ForEachMember(raw, [&](const std::string& key, std::string_view v) {
    std::string_view vk = RawKind(v);
    if (key == "jsonrpc") {
      if (vk == "string")
        r.Version = DecodeString(v);
      else if (vk != "null")
        fail("json: cannot unmarshal " + std::string(vk) + " into field Response.jsonrpc");
    } else if (key == "result") {
      // A null result reads like an absent one, so the two cannot be told apart afterwards.
      if (vk == "null") {
        r.Result.reset();
        return;
      }
      // nlohmann throws on a number beyond a double's range, such as 1e999; the catch turns that
      // into the returned error instead of letting it escape the walk.
      try {
        r.Result = Json::parse(v);
      } catch (const nlohmann::json::exception& e) {
        fail(emu::JsonErrorText(e.what()));
      }
    } else if (key == "error") {
      if (vk == "null") {
        r.Error.reset();
        return;
      }
      if (vk != "object") {
        fail("json: cannot unmarshal " + std::string(vk) + " into field Response.error");
        return;
      }
      jsonrpc::Error e;
      ForEachMember(v, [&](const std::string& k, std::string_view ev) {
        std::string_view ek = RawKind(ev);
        if (k == "code") {
          auto [p, ec] = std::from_chars(ev.data(), ev.data() + ev.size(), e.Code);
          // The number must be consumed to its end: for 1.5 from_chars stops at the point and the
          // code is refused, as is one beyond 64 bits. A null code fails too, unlike a null
          // message.
          if (ek != "number" || ec != std::errc() || p != ev.data() + ev.size()) {
            fail("json: cannot decode error code " + std::string(ev));
          }
        } else if (k == "message") {
          if (ek == "string")
            e.Message = DecodeString(ev);
          else if (ek != "null")
            fail("json: cannot unmarshal " + std::string(ek) + " into field Error.message");
        } else if (k == "data" && ek != "null") {
          try {
            e.Data = Json::parse(ev);
          } catch (const nlohmann::json::exception& ex) {
            fail(emu::JsonErrorText(ex.what()));
          }
        }
      });
      r.Error = std::move(e);
    } else if (key == "id") {
      if (vk == "null")
        r.ID.reset();
      else
        r.ID = Compact(v);
    }
  });
  if (err) return emu::Error(*err);
  return r;
}

std::optional<nlohmann::json> ParseParamsJson(const RawParams& params) {
  // Absent and malformed parameters both give no value, which Unmarshal reports as the same error.
  if (!params) return std::nullopt;
  auto j = emu::JsonParseDocument<nlohmann::json>(*params, "params");
  if (!j.ok()) return std::nullopt;
  return std::move(j).value();
}

}  // namespace jsonrpc
