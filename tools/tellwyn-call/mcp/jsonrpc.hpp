// JSON-RPC 2.0 messages as the Model Context Protocol's stdio transport carries them: one JSON
// object per line. Reading sorts a line into a request, a notification or a response to one of
// our own requests, or says which error to answer and under which id; writing gives the lines
// the server sends, each ending in a line feed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tellwyn::tools::mcp::jsonrpc {

// The error codes JSON-RPC reserves.
enum class Code : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kInternalError = -32603,
};

enum class Kind { kRequest, kNotification, kResponse };

// Message is one line read. Raw members keep their exact bytes, so an id goes back as it came.
struct Message {
  Kind kind = Kind::kRequest;
  std::string id;      // raw JSON of the id (a string or a number); empty for a notification
  std::string method;  // decoded; empty for a response
  std::string params;  // raw JSON object or array; empty when absent
  std::string result;  // a response's raw result; empty when it carries an error
  std::optional<std::string> error;  // a response's raw error object
};

// Fault is a line that cannot be taken: the error to answer, and the id to answer it under
// ("null" when the line's id could not be read). A notification that is malformed is answered
// too, as JSON-RPC cannot tell it from a request that lost its id.
struct Fault {
  Code code;
  std::string message;
  std::string id = "null";
};

// Parse reads one line (its line feed removed).
std::expected<Message, Fault> Parse(std::string_view line);

// ResultLine is the response to the request with raw id `id`; result must be valid JSON.
std::string ResultLine(std::string_view id, std::string_view result);
// ErrorLine is an error response; message is text (quoted here).
std::string ErrorLine(std::string_view id, Code code, std::string_view message);
// NotificationLine is a notification; params must be a JSON object, or empty for none.
std::string NotificationLine(std::string_view method, std::string_view params);
// RequestLine is a request of the server's own (elicitation, say) under raw id `id`.
std::string RequestLine(std::string_view id, std::string_view method, std::string_view params);

}  // namespace tellwyn::tools::mcp::jsonrpc
