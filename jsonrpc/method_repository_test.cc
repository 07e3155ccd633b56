/*
 * Drives a MethodRepository with whole HTTP bodies and compares whole answers byte for byte. The
 * fixture registers a handful of small methods that each behave in one particular way, captures
 * the log in memory, and keeps a list of the recorded calls so that tests can prove a refused body
 * ran nothing. The tests go from the plain envelope over the API handle, the table and the traffic
 * output to compressed bodies and batch limits. Expected texts depend on the writer's key order
 * and escaping, so a change there shows up here as well.
 */
#include "jsonrpc/method_repository.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/log/log_test_util.h"
#include "emu/log/logger.h"
#include "emu/rpccompress/rpc_compress.h"

namespace jsonrpc {
namespace {

// A handler made of a function.
class FnHandler : public Handler {
 public:
  // Takes a function so that each test method can be a lambda, capturing the fixture where it
  // needs to look at or change its state.
  explicit FnHandler(std::function<Reply(void*, const RawParams&)> fn) : fn_(std::move(fn)) {}
  Reply ServeJSONRPC(void* ctx, const RawParams& params) override { return fn_(ctx, params); }

 private:
  std::function<Reply(void*, const RawParams&)> fn_;
};

// Has a type name of its own for the listing test; the methods made from lambdas would all be
// listed as FnHandler.
class NamedPingHandler : public Handler {
 public:
  Reply ServeJSONRPC(void*, const RawParams&) override { return Reply::Ok(Json{{"ts", 37.0}}); }
};

// The methods cover the outcomes of a handler: a result, no result, an error, an exception and a
// result that cannot be encoded. Only get_version and api_sync_v2 are exempt from the API handle.
class Repo : public testing::Test {
 protected:
  void SetUp() override {
    // Sends failures to the in-memory sink, so tests can count the log lines and read them.
    repo.SetLogger(&logger);
    repo.SetCtx(&ctxToken);
    Add("ping", false, [](void*, const RawParams&) { return Reply::Ok(Json{{"ts", 37.0}}); });
    Add("get_version", true, [](void*, const RawParams&) {
      return Reply::Ok(Json{{"version", "0.3.0"}});
    });
    Add("api_sync_v2", true, [this](void*, const RawParams&) {
      // Issues the handle on the first call only; later calls answer with the one already stored.
      // The fixed text lets tests spell out the expected answers.
      if (repo.GetAPI().empty()) repo.SetAPI("AbCdEfGhIj");
      return Reply::Ok(Json(ApiSyncResult{repo.GetAPI()}));
    });
    Add("noresult", false, [](void*, const RawParams&) { return Reply::Ok(); });
    Add("fail", false, [](void*, const RawParams&) { return Reply::Fail(-32600, "boom "); });
    Add("record", false, [this](void* ctx, const RawParams& p) {
      EXPECT_EQ(ctx, &ctxToken);
      // Keeps the raw parameter text as the handler received it. The result is the number of calls
      // so far, so an answer also tells in which order the calls ran.
      calls.push_back(p.value_or("<absent>"));
      return Reply::Ok(Json(calls.size()));
    });
    // The return type has to be spelled out: a body that only throws would be deduced as void,
    // which does not fit a function returning Reply.
    Add("throws", false, [](void*, const RawParams&) -> Reply { throw std::runtime_error("bad"); });
    // The handler itself succeeds; the failure comes later, when the response is encoded.
    Add("nan", false, [](void*, const RawParams&) {
      return Reply::Ok(Json{{"v", std::numeric_limits<double>::quiet_NaN()}});
    });
  }

  void Add(const std::string& name, bool noApi, std::function<Reply(void*, const RawParams&)> fn) {
    // A failed ASSERT leaves only this helper, not SetUp, so the remaining methods would still be
    // registered.
    ASSERT_TRUE(repo.RegisterMethod(name, std::make_shared<FnHandler>(std::move(fn)), noApi).ok());
  }

  // The sink is declared before the logger that holds its address, and the logger before the
  // repository that points to it. Members are destroyed in reverse, so neither pointer outlives
  // its target.
  emu::logtest::CaptureSink sink;
  emu::Logger logger{"HttpJsonRpc2", emu::Level::Info, &sink};
  MethodRepository repo;
  int ctxToken = 0;
  std::vector<std::string> calls;
};

struct Exchange {
  std::string body;
  std::string answer;
};

TEST_F(Repo, EnvelopeAnswers) {
  // An empty body is an invalid request and not a parse error, and an empty batch is answered with
  // an empty array. A null id is treated like a missing one. The "nan" row loses its id because
  // the whole answer is replaced when encoding fails, whereas "throws" fails inside its own
  // response and keeps it.
  const Exchange cases[] = {
      {"", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})"},
      {"[]", "[]"},
      {R"({"jsonrpc":"2.0","method":"ping","params":{},"id":1})",
       R"({"jsonrpc":"2.0","result":{"ts":37},"id":1})"},
      {R"([{"jsonrpc":"2.0","method":"ping","params":{},"id":1}])",
       R"([{"jsonrpc":"2.0","result":{"ts":37},"id":1}])"},
      {R"({"jsonrpc":"1.0","method":"ping","params":{},"id":1})",
       R"({"jsonrpc":"1.0","error":{"code":-32602,"message":"Invalid params"},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"ping","params":{}})",
       R"({"jsonrpc":"2.0","result":{"ts":37}})"},
      {R"({"jsonrpc":"2.0","method":"ping","params":{},"id":null})",
       R"({"jsonrpc":"2.0","result":{"ts":37}})"},
      {R"({"jsonrpc":"2.0","method":"noresult","params":{},"id":"a"})",
       R"({"jsonrpc":"2.0","result":true,"id":"a"})"},
      {R"({"jsonrpc":"2.0","method":"nope","params":{},"id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":2})"},
      {R"({"jsonrpc":"2.0","method":"","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":2})"},
      {R"({"jsonrpc":"2.0","method":"fail","params":{},"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"boom "},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"throws","params":{},"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"nan","params":{},"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"}})"},
      // A top-level null is an empty request.
      {"null", R"({"jsonrpc":"","error":{"code":-32602,"message":"Invalid params"}})"},
      // Unknown keys are ignored; ids are copied verbatim, compacted and HTML-safe.
      {R"({"x":[1,{}],"jsonrpc":"2.0","method":"ping","params":{},"id":123456789012345678901234567890.5e+300})",
       R"({"jsonrpc":"2.0","result":{"ts":37},"id":123456789012345678901234567890.5e+300})"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"params\":{},\"id\":{ \"a\" :\n[1, \"<&>\"] }}",
       R"({"jsonrpc":"2.0","result":{"ts":37},"id":{"a":[1,"\u003c\u0026\u003e"]}})"},
      {R"({"jsonrpc":"2.0","method":"ping","params":{},"id":-0.0})",
       R"({"jsonrpc":"2.0","result":{"ts":37},"id":-0.0})"},
  };
  // All rows share one repository. That works because none of them issues an API handle, which
  // would make the ordinary methods refuse the later rows.
  for (const auto& c : cases) {
    EXPECT_EQ(repo.ServeBytes(c.body), c.answer) << c.body;
  }
}

TEST_F(Repo, BadInputGetsParseError) {
  // The message is pasted in as it is, so it must already be escaped for JSON. That is why the row
  // with byte 0x01 has four backslashes: they are two in the text and one after decoding.
  auto parseError = [](const std::string& msg) {
    return R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: )" + msg + R"("}})";
  };
  // Twice the allowed depth and never closed, so this must fail on depth before the end of the
  // input is noticed. The parameters in the next string are properly closed, which leaves the
  // depth as their only error.
  std::string deep(20000, '[');
  std::string deepParams = R"({"jsonrpc":"2.0","method":"ping","params":)" +
                           std::string(20000, '[') + std::string(20000, ']') + "}";
  const Exchange cases[] = {
      {R"({"jsonrpc":"2.0",)", parseError("unexpected end of JSON input")},
      {"{]", parseError("invalid character ']' looking for beginning of object key string")},
      {R"({"jsonrpc":"2.0","method":"ping"} x)",
       parseError("invalid character 'x' after top-level value")},
      {"\x01", parseError("invalid character '\\\\x01' looking for beginning of value")},
      {R"({"method":"a\q"})", parseError("invalid character 'q' in string escape code")},
      // White space before a batch makes it a single request, which an array is not.
      {R"( [{"jsonrpc":"2.0","method":"ping","params":{},"id":1}])",
       parseError("json: cannot unmarshal array into a value of type Request")},
      {R"({"jsonrpc":2,"method":"ping","id":1})",
       parseError("json: cannot unmarshal number into field Request.jsonrpc of type string")},
      {R"({"jsonrpc":"2.0","method":["ping"],"id":1})",
       parseError("json: cannot unmarshal array into field Request.method of type string")},
      // One bad element fails the whole batch, answered with one object without "id".
      {R"([{"jsonrpc":"2.0","method":"record","params":{},"id":1},5])",
       parseError("json: cannot unmarshal number into a value of type Request")},
      {"\"just a string\"",
       parseError("json: cannot unmarshal string into a value of type Request")},
      {deep, parseError("exceeded max depth")},
      {deepParams, parseError("exceeded max depth")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repo.ServeBytes(c.body), c.answer) << c.body.substr(0, 80);
  }
  // The batch row starts with a valid "record" call ahead of the bad element, so an empty list
  // proves that the batch is parsed completely before anything runs.
  EXPECT_TRUE(calls.empty());
  // Each failure is logged with the error's text form.
  ASSERT_EQ(sink.Lines().size(), std::size(cases));
  EXPECT_NE(sink.Lines()[0].find(R"("msg":"failed parsing request bytes")"), std::string::npos);
  EXPECT_NE(
      sink.Lines()[0].find("jsonrpc: code: -32700, message: Parse error: unexpected end of JSON "
                           "input, data: <nil>"),
      std::string::npos)
      << sink.Lines()[0];
}

TEST_F(Repo, DeepButAllowedParamsReachTheMethod) {
  // The object around the parameters adds one level, which makes 5001 and stays below the cap. The
  // method is exempt from the API handle, so its parameters may be an array.
  std::string nested = std::string(5000, '[') + std::string(5000, ']');
  std::string body =
      R"({"jsonrpc":"2.0","method":"get_version","params":)" + nested + R"(,"id":1})";
  EXPECT_EQ(repo.ServeBytes(body), R"({"jsonrpc":"2.0","result":{"version":"0.3.0"},"id":1})");
}

TEST_F(Repo, BatchRunsEveryRequestInOrder) {
  // The third request has no id and is answered all the same. The fourth has no parameters, so it
  // fails the handle check before its handler runs. An error in the middle does not stop the
  // requests after it.
  std::string body = R"([{"jsonrpc":"2.0","method":"record","params":{"n":1},"id":1},
    {"jsonrpc":"2.0","method":"fail","params":{},"id":2},
    {"jsonrpc":"2.0","method":"record","params":{"n":2}},
    {"jsonrpc":"2.0","method":"record","id":4}])";
  EXPECT_EQ(
      repo.ServeBytes(body),
      R"([{"jsonrpc":"2.0","result":1,"id":1},)"
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"boom "},"id":2},)"
      R"({"jsonrpc":"2.0","result":2},)"
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Method with not a valid API "},"id":4}])");
  // Two entries for three "record" requests: the one refused by the handle check is missing, and
  // the parameters arrive as their original text.
  EXPECT_EQ(calls, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
}

// An empty params leaves the key out altogether, which is different from passing "null" or "{}".
// Both strings are inserted without escaping, so params must be valid JSON text. The id is 7 in
// each request, matching the two constants below.
std::string Call(const std::string& method, const std::string& params) {
  std::string b = R"({"jsonrpc":"2.0","method":")" + method + R"(","id":7)";
  if (!params.empty()) b += R"(,"params":)" + params;
  return b + "}";
}

const std::string kBadApi =
    R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Method with not a valid API "},"id":7})";
const std::string kPong = R"({"jsonrpc":"2.0","result":{"ts":37},"id":7})";

TEST_F(Repo, ApiHandleBeforeSync) {
  EXPECT_EQ(repo.GetAPI(), "");
  EXPECT_EQ(repo.ServeBytes(Call("ping", "{}")), kPong);
  EXPECT_EQ(repo.ServeBytes(Call("ping", R"({"api_h":""})")), kPong);
  // A null handle counts as an empty one, and other keys are ignored.
  EXPECT_EQ(repo.ServeBytes(Call("ping", R"({"api_h":null,"other":[1]})")), kPong);
  // The first five have no parameters or parameters that are no object, the sixth has a handle of
  // the wrong type, and the last has a readable handle that differs from the empty one. All end in
  // the same error.
  for (const char* p : {"", "null", "[]", "\"x\"", "5", R"({"api_h":5})", R"({"api_h":"zz"})"}) {
    EXPECT_EQ(repo.ServeBytes(Call("ping", p)), kBadApi) << p;
  }
}

TEST_F(Repo, ApiHandleAfterSync) {
  // The sync call carries no handle itself, which is possible only because it is registered as
  // exempt.
  EXPECT_EQ(repo.ServeBytes(Call("api_sync_v2", R"({"name":"EMU","major":1,"minor":1})")),
            R"({"jsonrpc":"2.0","result":{"api_h":"AbCdEfGhIj"},"id":7})");
  EXPECT_EQ(repo.GetAPI(), "AbCdEfGhIj");
  EXPECT_EQ(repo.ServeBytes(Call("ping", R"({"api_h":"AbCdEfGhIj"})")), kPong);
  // The comparison is exact: other letter case or one trailing blank is enough to be refused, and
  // so is the empty handle that was accepted before the sync.
  for (const char* p :
       {"", "{}", R"({"api_h":""})", R"({"api_h":"abcdefghij"})", R"({"api_h":"AbCdEfGhIj "})"}) {
    EXPECT_EQ(repo.ServeBytes(Call("ping", p)), kBadApi) << p;
  }
  // NoApi methods need no handle and no parameters.
  EXPECT_EQ(repo.ServeBytes(Call("get_version", "")),
            R"({"jsonrpc":"2.0","result":{"version":"0.3.0"},"id":7})");
  // The checks before the handle come first.
  EXPECT_EQ(repo.ServeBytes(Call("missing", "")),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":7})");
  // A blanked handle opens ordinary methods again.
  repo.SetAPI("");
  EXPECT_EQ(repo.ServeBytes(Call("ping", "{}")), kPong);
}

TEST_F(Repo, TableOperations) {
  EXPECT_EQ(repo.RegisterMethod("", std::make_shared<NamedPingHandler>(), false).Message(),
            "jsonrpc: method name and function should not be empty");
  EXPECT_EQ(repo.RegisterMethod("x", nullptr, true).Message(),
            "jsonrpc: method name and function should not be empty");
  auto methods = repo.Methods();
  // The eight methods of the fixture; neither failed registration left an entry behind.
  EXPECT_EQ(methods.size(), 8u);
  EXPECT_TRUE(methods.at("get_version").NoApi);
  EXPECT_FALSE(methods.at("ping").NoApi);

  // Fields in order are version, method, parameters and id; the last two are absent, as the
  // look-up does not need them.
  Request r{"2.0", "get_version", std::nullopt, std::nullopt};
  TakenMethod t = repo.TakeMethod(r);
  EXPECT_FALSE(t.error);
  EXPECT_TRUE(t.noApi);
  // Compares pointers: the look-up hands out the registered handler itself and not another object.
  EXPECT_EQ(t.handler, methods.at("get_version").Handler);
  // One request is changed step by step. The version must be put back before the unknown name is
  // tried, because the version check comes first and would hide the look-up error.
  r.Version = "2";
  EXPECT_EQ(repo.TakeMethod(r).error, ErrInvalidParams());
  r.Version = "2.0";
  r.Method = "none";
  EXPECT_EQ(repo.TakeMethod(r).error, ErrMethodNotFound());
}

// Uses a repository of its own, since the fixture's is already filled and could not show the
// answer for an empty table.
TEST(RepoDebug, ListsMethodsWithHandlerTypeNames) {
  MethodRepository repo;
  EXPECT_EQ(repo.ServeDebug().status, 404);
  EXPECT_EQ(repo.ServeDebug().body, "");
  ASSERT_TRUE(repo.RegisterMethod("ping", std::make_shared<NamedPingHandler>(), false).ok());
  DebugResponse d = repo.ServeDebug();
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.contentType, "application/json");
  // The type lives in two nested namespaces, one of them unnamed, and neither may appear in the
  // listing.
  EXPECT_EQ(d.body, R"([{"name":"ping","handler":"NamedPingHandler"}])");
}

TEST_F(Repo, VerbosePrintsRequestAndAnswer) {
  repo.Verbose = true;
  // Capturing has to begin before the call and takes away all that is printed until it is read, so
  // each block below starts a fresh capture.
  testing::internal::CaptureStdout();
  std::string answer = repo.ServeBytes(Call("ping", "{}"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[verbose] Got Request to Server:\n" + Call("ping", "{}") +
                     "\n\n[verbose] Sending Response to Client:\n" + answer + "\n\n");
  // A parse failure prints the request only.
  testing::internal::CaptureStdout();
  repo.ServeBytes("{");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[verbose] Got Request to Server:\n{\n\n");
  // A peer's control bytes are printed escaped.
  testing::internal::CaptureStdout();
  repo.ServeBytes("\x1b]0;owned\x07{\r\n}");
  // The newline is printed as it is, while the carriage return before it comes out as \x0d, so
  // line breaks in a request stay readable.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[verbose] Got Request to Server:\n\\x1b]0;owned\\x07{\\x0d\n}\n\n");
}

TEST_F(Repo, CaptureRecordsRequestsAndAnswers) {
  RpcRecorder rec;
  repo.Capture = true;
  // Capture is on here but the recorder is still null, so both conditions are needed for a record.
  repo.ServeBytes(Call("ping", "{}"));  // no recorder yet: nothing to record into
  repo.SetRpcRecorder(&rec);
  repo.ServeBytes(Call("ping", "{}"));
  repo.ServeBytes("not json");
  // Two records for the first recorded exchange and one for the text that is not JSON.
  ASSERT_EQ(rec.size(), 3u);
  // The keys come out sorted because the recorder holds plain json values; the order in which the
  // request was sent is not kept.
  EXPECT_EQ(rec[0].dump(), R"({"rpc-req":{"id":7,"jsonrpc":"2.0","method":"ping","params":{}}})");
  EXPECT_EQ(rec[1].dump(), R"({"rpc-res":{"id":7,"jsonrpc":"2.0","result":{"ts":37}}})");
  // Not JSON: the decoding error is recorded; the parse-error answer is not.
  EXPECT_EQ(rec[2].dump(),
            R"x({"rpc-req":"invalid character 'o' in literal null (expecting 'u')"})x");
  // Switching Capture off stops recording although the recorder is still set.
  repo.Capture = false;
  repo.ServeBytes(Call("ping", "{}"));
  EXPECT_EQ(rec.size(), 3u);
}

// Reads bytes 4 to 7 of the envelope, most significant first: 00 00 01 02 gives 258. The cast to
// unsigned char keeps a byte from 0x80 up from being extended with its sign.
uint32_t LengthField(const std::string& env) {
  return (uint32_t{static_cast<unsigned char>(env[4])} << 24) |
         (uint32_t{static_cast<unsigned char>(env[5])} << 16) |
         (uint32_t{static_cast<unsigned char>(env[6])} << 8) |
         uint32_t{static_cast<unsigned char>(env[7])};
}

TEST_F(Repo, CompressedRoundTrip) {
  std::string batch = "[" + Call("ping", "{}") + "," + Call("noresult", "{}") + "]";
  std::string env = repo.ServeBytesCompress(emu::rpccompress::Compress(batch));
  ASSERT_TRUE(emu::rpccompress::IsCompressed(env));
  std::string plain = emu::rpccompress::Uncompress(env).value();
  // Serves the same batch a second time without compression. Both methods in it are free of state,
  // so the answers can be compared directly.
  EXPECT_EQ(plain, repo.ServeBytes(batch));
  // The length field in the header of the answer holds the size before compression, not the size
  // of the packed data.
  EXPECT_EQ(LengthField(env), plain.size());
  // A plain body is answered plainly.
  EXPECT_EQ(repo.ServeBytesCompress(Call("ping", "{}")), kPong);
}

TEST_F(Repo, CompressedVerboseAndCaptureSeeUnpackedBytes) {
  RpcRecorder rec;
  repo.SetRpcRecorder(&rec);
  repo.Capture = true;
  repo.Verbose = true;
  testing::internal::CaptureStdout();
  repo.ServeBytesCompress(emu::rpccompress::Compress(Call("ping", "{}")));
  std::string out = testing::internal::GetCapturedStdout();
  // The printed text is that of a plain exchange, so unpacking happens before printing and packing
  // after it.
  EXPECT_EQ(out, "[verbose] Got Request to Server:\n" + Call("ping", "{}") +
                     "\n\n[verbose] Sending Response to Client:\n" + kPong + "\n\n");
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_TRUE(rec[1].contains("rpc-res"));
}

TEST_F(Repo, BrokenCompressedBodiesGetCompressedParseErrors) {
  // The explicit length is required because the header contains zero bytes, at which a plain C
  // string would end.
  const std::string magic("\xAB\xE8\x5C\xEA\0\0\0\x10", 8);
  const std::string answer =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid character '\\xab' looking for beginning of value"}})";
  // Each of the three bodies breaks at the start of the zlib stream. The client gets the same
  // answer for all of them, a complaint about the first byte of the envelope, and the cause
  // appears only in the log.
  const std::pair<std::string, std::string> broken[] = {{"not zlib", "zlib: invalid header"},
                                                        {"", "unexpected EOF"},
                                                        {std::string("\x78", 1), "unexpected EOF"}};
  for (const auto& [z, message] : broken) {
    // Empties the sink so that the first line read below belongs to this body and not to the one
    // before.
    sink.Clear();
    testing::internal::CaptureStdout();
    std::string env = repo.ServeBytesCompress(magic + z);
    // The zlib reader's message is logged, never printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(sink.Lines().empty());
    const auto first = nlohmann::json::parse(sink.Lines()[0]);
    EXPECT_EQ(first["level"], "warn");
    EXPECT_EQ(first["msg"], "compressed request");
    EXPECT_EQ(first["err"], message);
    ASSERT_TRUE(emu::rpccompress::IsCompressed(env));
    EXPECT_EQ(emu::rpccompress::Uncompress(env).value(), answer);
  }
  // A stream that fails zlib's checks later on runs nothing, even where the bytes inflated so far
  // would make a whole request.
  std::string env = emu::rpccompress::Compress(Call("record", "{}"));
  std::string badSum = env;
  // A zlib stream ends with a four-byte checksum. Changing one bit of its last byte leaves the
  // data intact and only the checksum wrong.
  badSum.back() ^= 0x01;
  // Without the last four bytes the checksum is gone but the data is complete; without eight, the
  // end of the compressed data is missing as well. Both must count as truncated.
  std::string noSum = env.substr(0, env.size() - 4);
  std::string cut = env.substr(0, env.size() - 8);
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {badSum, "zlib: invalid checksum"}, {noSum, "unexpected EOF"}, {cut, "unexpected EOF"}};
  for (const auto& c : cases) {
    std::string answer = emu::rpccompress::Uncompress(repo.ServeBytesCompress(c.body)).value();
    EXPECT_EQ(answer, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: )" +
                          c.message + R"("}})");
  }
  EXPECT_TRUE(calls.empty());
  // The untouched envelope still works, and its result of 1 confirms that it is the first call to
  // reach the handler.
  EXPECT_EQ(emu::rpccompress::Uncompress(repo.ServeBytesCompress(env)).value(),
            R"({"jsonrpc":"2.0","result":1,"id":7})");
}

TEST_F(Repo, BatchesBeyondTheCapRunNothing) {
  // Builds n "record" calls with the same id; repeated ids in a batch are accepted.
  auto batch = [](size_t n) {
    std::string b = "[";
    for (size_t i = 0; i < n; i++) b += (i ? "," : "") + Call("record", "{}");
    return b + "]";
  };
  const std::string refused =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: batch of 1001 calls, the limit is 1000"}})";
  EXPECT_EQ(repo.ServeBytes(batch(1001)), refused);
  // The same batch inside a compressed envelope gets the same refusal, so packing is no way around
  // the cap.
  EXPECT_EQ(
      emu::rpccompress::Uncompress(repo.ServeBytesCompress(emu::rpccompress::Compress(batch(1001))))
          .value(),
      refused);
  EXPECT_TRUE(calls.empty());
  // At the cap every call runs.
  std::string answer = repo.ServeBytes(batch(1000));
  EXPECT_EQ(calls.size(), 1000u);
  EXPECT_EQ(nlohmann::json::parse(answer).size(), 1000u);
  // The cap is the repository's.
  calls.clear();
  // With a cap of 2, three calls are refused and two are served, which shows that the limit is
  // read from the field on each body.
  repo.MaxBatchCalls = 2;
  EXPECT_EQ(
      repo.ServeBytes(batch(3)),
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: batch of 3 calls, the limit is 2"}})");
  // A served batch is answered with an array, a refused one with a single object, so the first
  // character tells them apart.
  EXPECT_EQ(repo.ServeBytes(batch(2)).front(), '[');
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Repo, CompressedBodyBeyond64MiBIsRefused) {
  // A valid request padded with white space to one byte beyond the cap, compressed fast.
  std::string body = Call("ping", "{}");
  // White space behind the value is valid JSON, so the size is the only thing wrong with this
  // body.
  body.resize(emu::rpccompress::kMaxInflatedSize + 1, ' ');
  // An upper bound for the compressed size, used to make enough room. compress2 then replaces zlen
  // with the size it really used, and the envelope is cut down to that.
  uLongf zlen = compressBound(body.size());
  // The length field stays zero here, and the body one byte shorter is still served with it, so
  // the cap is applied to what is actually inflated.
  std::string env("\xAB\xE8\x5C\xEA\0\0\0\0", 8);
  env.resize(8 + zlen);
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(env.data() + 8), &zlen,
                      reinterpret_cast<const Bytef*>(body.data()), body.size(), 1),
            Z_OK);
  env.resize(8 + zlen);
  std::string answer = emu::rpccompress::Uncompress(repo.ServeBytesCompress(env)).value();
  EXPECT_EQ(
      answer,
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: compressed body inflates beyond 67108864 bytes"}})");
  EXPECT_TRUE(calls.empty());
  // One byte less is served.
  body.pop_back();
  // zlen must be set anew: compress2 reads it as the room available, and after the first run it
  // holds the smaller size of that result. The envelope grows back to match.
  zlen = compressBound(body.size());
  env.resize(8 + zlen);
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(env.data() + 8), &zlen,
                      reinterpret_cast<const Bytef*>(body.data()), body.size(), 1),
            Z_OK);
  env.resize(8 + zlen);
  EXPECT_EQ(emu::rpccompress::Uncompress(repo.ServeBytesCompress(env)).value(), kPong);
}

}  // namespace
}  // namespace jsonrpc
