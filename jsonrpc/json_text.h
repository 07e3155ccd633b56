// Low-level JSON text handling for the envelope: a syntax checker that works on raw text (no
// recursion, nesting capped), member iteration over a raw object, string decoding, compaction of
// raw values, and the writer of answers. Thread-safe (pure functions).
//
// The writer of answers is the program's one JSON writer (emu/util/json_text.h) with these rules:
// compact output; object keys in the order of the value (records in their
// declared order, maps sorted); strings escape '"' and '\' with a backslash, \n \r \t by name,
// other bytes below 0x20 as \u00XX, '<' '>' '&' as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 \u2029 and invalid UTF-8 as \ufffd; integers in decimal; floating-point numbers in their
// shortest round-trip form, plain decimal for magnitudes in [1e-6, 1e21) and exponent form
// ("1e+21", "1e-7") otherwise. NaN, infinities, binary values and nesting deeper than
// `kMaxJsonDepth` cannot be encoded.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "emu/util/error.h"

namespace jsonrpc {

// Deeper nesting of arrays and objects is refused as a syntax error ("exceeded max depth").
inline constexpr size_t kMaxJsonDepth = 10000;

// Checks that `text` is exactly one JSON value with optional white space around it. Returns the
// reader's message on failure, e.g. "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", "exceeded max depth".
std::optional<std::string> CheckJson(std::string_view text);

// Skips white space and one syntactically valid value starting at `pos`; on success `pos` is just
// past the value. Returns the reader's message on failure.
std::optional<std::string> SkipValue(std::string_view text, size_t& pos);

// The kind of a valid raw value, from its first byte: "object", "array", "string", "number",
// "bool" or "null".
std::string_view RawKind(std::string_view raw);

// Calls `fn(key, rawValue)` for each member of the valid raw object `raw`, in order.
void ForEachMember(std::string_view raw,
                   const std::function<void(const std::string& key, std::string_view value)>& fn);

// Calls `fn(rawElement)` for each element of the valid raw array `raw`, in order.
void ForEachElement(std::string_view raw, const std::function<void(std::string_view value)>& fn);

// Decodes a valid raw JSON string (quotes included) to UTF-8; invalid UTF-8 and lone surrogates
// become U+FFFD.
std::string DecodeString(std::string_view raw);

// The valid raw value without insignificant white space, with '<' '>' '&' U+2028 U+2029 inside
// strings escaped as the writer does.
std::string Compact(std::string_view raw);

// Appends `s` as a JSON string with the writer's escaping.
void AppendString(std::string& out, std::string_view s);
// Appends `v` with the writer's rules; fails on NaN, infinities, binary or discarded values.
emu::Error AppendJson(std::string& out, const nlohmann::ordered_json& v);
emu::Error AppendJson(std::string& out, const nlohmann::json& v);

// Parses `text` as generic JSON, with the nesting cap; the error carries the reader's message.
emu::Result<nlohmann::json> ParseJson(std::string_view text);

}  // namespace jsonrpc
