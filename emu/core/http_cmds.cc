/*
 * Answers two small HTTP commands: a fixed greeting, and a ping that echoes an integer beside the
 * local time and a tick count. The ping body is read under a size bound, then its first JSON value
 * is decoded over default parameters. The first failure on that path ends the request with a 400
 * carrying the error text. Registration passes one shared instance of each handler to
 * RegisterHttpCB, so anything kept per request lives in locals.
 */
#include "emu/core/http_cmds.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <sstream>

#include "emu/core/thread_ctx.h"
#include "emu/util/json_text.h"

namespace emu {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Decodes the first JSON value of `body` over `p`; what follows the value is not read.
Error DecodeFirstValue(const std::string& body, ApiHttpPingParams& p) {
  // A blank body is caught before the parser runs, so it gets the short text "EOF" instead of a
  // parse error.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Error("EOF");
  OJson j;
  try {
    std::istringstream in(body);
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return Error("json: " + JsonErrorText(e.what()));
  }
  return JsonDecodeOver(j, p);
}

}  // namespace

std::string PingTimeText(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 need a borrow: -0.5 s gives secs 0 and
  // frac -500000000, corrected to secs -1 and frac 500000000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits before trimming keeps the leading zeros: 1000 ns becomes "000001000",
    // then "000001".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // With the sign already taken, hours and minutes come from a positive number: -12600 s prints as
  // "-0330".
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02}{:02} {}", sign, off / 3600, (off % 3600) / 60,
                     tm.tm_zone ? tm.tm_zone : "");
  return out;
}

void ApiHelloWorldHandler::ServeHTTP(void* /*ctx*/, HttpResponseWriter& w, HttpRequest& /*r*/) {
  (void)w.Respond(200, "Hello World!", kTextPlain);
}

void ApiHttpPingHandler::ServeHTTP(void* ctx, HttpResponseWriter& w, HttpRequest& r) {
  std::string body;
  ApiHttpPingParams p;
  Error e = r.ReadAll(&body, kMaxPingBody);
  if (e.ok()) e = DecodeFirstValue(body, p);
  if (!e.ok()) {
    (void)w.Respond(400, e.What() + "\n", kTextPlain);
    return;
  }
  ApiHttpPingResult res;
  res.Timestamp = PingTimeText(std::chrono::system_clock::now());
  res.Pong = p.Ping;
  // The tick counter is an atomic that the main loop writes with single stores.
  res.Ticks = ctx != nullptr ? static_cast<CThreadCtx*>(ctx)->GetTickSim() : 0;
  (void)w.Respond(200, JsonMarshal(ToJson(res)) + "\n", "application/json");
}

void RegisterHttpCmds() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterHttpCB("/helloworld", std::make_shared<ApiHelloWorldHandler>());
    RegisterHttpCB("/ping", std::make_shared<ApiHttpPingHandler>());
  });
}

}  // namespace emu
