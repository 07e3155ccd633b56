// The JSON-line form of a log entry and the time texts of the log files. Thread-safe (pure
// functions).
//
// An entry is one JSON object on one line, keys in this order:
//   {"level":"info","ts":"Mar  3 14:22:15.123456","caller":"core/ctx.cc:42","msg":"started",
//    "service":"Proxy","port":4511}
// "caller" is present only for loggers with caller annotation. Strings are escaped like this:
// '"' and '\' with a backslash, \n \r \t by name, other bytes below 0x20 as \u00XX, invalid UTF-8
// as \ufffd; everything else, '<' '>' '&' included, is written as it stands. Floating-point numbers
// are written in plain decimal form (shortest round trip, no exponent); NaN and infinities as the
// strings "NaN", "+Inf", "-Inf".
// (The writer is the program's one JSON writer, emu/util/json_text.h, with these options.)
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "emu/log/logger.h"
#include "emu/util/source_location.h"

namespace emu {

// Appends the entry line (newline included) to `out`. `caller` empty means no "caller" key.
void EncodeLogEntry(std::string& out, Level level, std::chrono::system_clock::time_point ts,
                    std::string_view caller, std::string_view msg, std::string_view service,
                    std::initializer_list<LogField> fields);

// The "ts" text: local time as "Mar  3 14:22:15.123456".
std::string FormatEntryTime(std::chrono::system_clock::time_point tp);

// The time text of log file names, "2024-03-13T14-22-15.123": local time when `utc` is false.
std::string FormatFileTime(std::chrono::system_clock::time_point tp, bool utc);

// The caller text: last directory, "/", file name, ":", line ("log/logger.cc:12").
std::string FormatCaller(const emu::SourceLocation& loc);

// Appends `s` as a JSON string (quotes included) with the escaping above.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a JSON value with the rules above.
void AppendJsonValue(std::string& out, const nlohmann::ordered_json& v);

}  // namespace emu
