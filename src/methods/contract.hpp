// The parameter contract of the 52 cloud methods: for each route, every parameter's JSON type,
// whether it is required, where it travels (path, query, body), the form its value must have,
// its choices and bounds, and the element type of arrays. The local broker enforces it, and the
// client publishes it as tool schemas, so a model that follows a schema is not refused. The names
// are exactly the route table's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellwyn::methods {

enum class Type { kString, kNumber, kBoolean, kArray, kObject };
enum class In { kPath, kQuery, kBody };

// Form is what a value must look like beyond its JSON type.
enum class Form {
  kAny,
  kWhole,            // decimal digits, within [lo, hi]; query texts
  kRange,            // a JSON number within [lo, hi]
  kE164,             // +1 and a North American number (NXX NXX XXXX), or + and 8 to 15 digits
  kDialable,         // kE164 and not an emergency, N11 or crisis number
  kDialableOrGroup,  // kDialable or an iMessage group id grp_...
  kIsoTime,          // 2026-01-02T03:04:05Z (fraction and offset allowed)
  kAreaCode,         // three digits, the first not 0 or 1
  kUrl,              // http:// or https://
  kHttpsUrl,         // https://
  kTimeZone,         // UTC or Area/City
  kEmail,
};

struct Param {
  std::string_view name;
  Type type = Type::kString;
  bool required = false;
  In in = In::kBody;
  Form form = Form::kAny;
  std::vector<std::string_view> oneOf;  // empty: any value of the form
  double lo = 0, hi = 0;
  // For arrays, what every element must be.
  Type items = Type::kString;
  Form itemForm = Form::kAny;
};

struct Contract {
  std::string_view method;  // "tellwyn.usage"
  std::string_view verb;
  std::string_view tmpl;  // "/v1/agents/{agent_id}"
  std::vector<Param> params;
  // passThrough: body members that no parameter names are accepted (the help text says so).
  bool passThrough = false;
};

// Contracts is the table in the order of the route table.
const std::vector<Contract>& Contracts();
const Contract* ContractFor(std::string_view method);
const Param* ParamFor(const Contract& c, std::string_view name);

// TypeName is the JSON word for a type: "string", "number", "boolean", "array", "object".
std::string_view TypeName(Type t);

// PayloadType is the JSON Schema type a caller should give the parameter in a call's payload. It
// differs from the type on the wire for whole-number query parameters: the app turns a payload's
// 30 into the query text "30", so such a parameter is an "integer" to the caller.
std::string_view PayloadType(const Param& p);

// FormInfo is how a form is told to people and to JSON Schema.
struct FormInfo {
  std::string_view words;    // "an E.164 number such as +14155551234"; "" for kAny, kWhole, kRange
  std::string_view pattern;  // an ECMA-262 expression that says the form, or ""
  std::string_view format;   // a JSON Schema format name ("uri", "date-time", "email"), or ""
};
FormInfo Describe(Form f);

// Request is one request as the contract sees it: decoded path parameters, query texts and the
// raw body bytes ("" for a request without a body).
struct Request {
  std::map<std::string, std::string> path;
  std::map<std::string, std::string> query;
  std::string_view body;
};

// Check returns the reason a request breaks the contract, or nothing when it keeps it. The text
// begins with the method name and names the member.
std::optional<std::string> Check(const Contract& c, const Request& r);
// CheckPayload checks a call's payload (a raw JSON object, or "" for none) the way a caller sees
// the method: as the members the published schema names, whole-number query parameters as JSON
// integers, before the app splits it into path, query and body. The texts are Check's.
std::optional<std::string> CheckPayload(const Contract& c, std::string_view payload);
// CheckValue checks one JSON value (already valid) against one parameter; CheckText checks the
// text of a query parameter.
std::optional<std::string> CheckValue(const Param& p, std::string_view json);
std::optional<std::string> CheckText(const Param& p, std::string_view text);

// Blocked is true for numbers the service never calls or texts: 911 and the other N11 codes,
// and crisis lines, with or without +1.
bool Blocked(std::string_view number);
bool IsE164(std::string_view number);

}  // namespace tellwyn::methods
