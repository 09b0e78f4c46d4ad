// Go-compatible JSON at the byte level. Raw JSON passes through this program undecoded (payloads,
// broker answers, store entries), so instead of a DOM this module offers the few byte-level passes
// that keep a value exactly as written: validate, compact, indent, member spans, and the string
// escaping every writer in the program shares.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tellwyn::json {

using base::Result;
using base::Status;

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// Validate checks that raw is exactly one JSON value (RFC 8259, strict) with optional white space
// (space, tab, LF, CR) around it. The error text says what is wrong and where, in the manner of
// "invalid character 'x' looking for beginning of value" or "unexpected end of JSON input".
Status Validate(std::string_view raw);
inline bool Valid(std::string_view raw) { return Validate(raw).has_value(); }

// KindOf names the kind of a value that is already known to be valid (leading white space allowed).
Kind KindOf(std::string_view valid);
// KindName is Go's word for a kind in decode errors: "null", "bool", "number", "string", "array",
// "object".
std::string_view KindName(Kind k);

// AppendCompact validates raw and appends it with white space between tokens removed. Inside
// strings '<' '>' '&' become \u003c \u003e \u0026 and U+2028 U+2029 become \u2028 \u2029; every
// other byte and every escape is kept exactly as written ("\u0041" stays, 1.50 stays). On an
// invalid value nothing is appended and the validation error is returned.
Status AppendCompact(std::string& out, std::string_view raw);
Result<std::string> Compact(std::string_view raw);

// AppendIndent appends valid JSON laid out with `indent` per level: "key": value, one member or
// element per line, empty {} and [] kept on one line. No final line feed. Raw is validated first.
Status AppendIndent(std::string& out, std::string_view raw, std::string_view indent = "  ");

// AppendString appends text as a JSON string: '"' and '\' escaped, \n \r \t, other control bytes
// as \u00XX (lower-case hex), '<' '>' '&' as \u003c \u003e \u0026, U+2028 U+2029 escaped, every
// byte that is not part of valid UTF-8 as \ufffd, all other non-ASCII as raw UTF-8.
void AppendString(std::string& out, std::string_view text);
std::string Quote(std::string_view text);

// Unquote decodes one JSON string token (with its quotes, no surrounding white space): escapes
// resolved, invalid UTF-8 and lone surrogates become U+FFFD.
Result<std::string> Unquote(std::string_view token);

// Members splits a valid-or-not JSON object into its members in document order, duplicates
// included; each value is the exact byte span of the member's value in raw (no surrounding white
// space). The literal null gives no members. Any other kind is an error:
// "json: cannot unmarshal array into Go value of type map[string]json.RawMessage".
struct Member {
  std::string name;        // decoded key
  std::string_view value;  // exact bytes of the value inside raw
};
Result<std::vector<Member>> Members(std::string_view raw);

// ObjectMap is Members with the last duplicate winning, keyed by decoded name.
Result<std::map<std::string, std::string_view>> ObjectMap(std::string_view raw);

// Elements splits a JSON array into the exact byte spans of its elements; null gives none; any
// other kind is an error.
Result<std::vector<std::string_view>> Elements(std::string_view raw);

// FieldIndex picks the record field that an object key fills, the way Go's decoder does: an exact
// match first, else a case-insensitive one (Unicode simple folding as Go's EqualFold); -1 when no
// field matches.
int FieldIndex(std::string_view key, std::span<const std::string_view> fields);

// DecodeText reads one member value into a text field: a string gives its decoded text, null gives
// the empty text, any other kind is an error naming `field`
// ("json: cannot unmarshal number into Go struct field Envelope.req_id of type string").
Result<std::string> DecodeText(std::string_view value, std::string_view field);

// DecodeInt64 reads a member value into a signed 64-bit field: null gives 0; a number with a
// fraction or exponent, one out of range, or any other kind is an error naming `field`.
Result<std::int64_t> DecodeInt64(std::string_view value, std::string_view field);

}  // namespace tellwyn::json
