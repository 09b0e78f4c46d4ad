// The sandbox's contract: for each of the 52 broker routes, the parameters that the method
// descriptions of tellwyn.help promise (name, kind, required, choices, forms and bounds), and the
// check that refuses a request which the real service would refuse. contract_test walks the help
// document and this table together, so the two cannot drift apart.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonv.hpp"

namespace tellwyn::sandbox {

enum class Type { kString, kNumber, kBoolean, kArray, kObject };
enum class In { kPath, kQuery, kBody };

// Form is what a value must look like beyond its JSON kind.
enum class Form {
  kAny,
  kWhole,            // decimal digits, within [lo, hi]; query texts
  kRange,            // a JSON number within [lo, hi]
  kE164,             // +, then 2 to 15 digits, the first not 0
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

// Fields is one request as the contract sees it: decoded path parameters, query texts, body.
struct Fields {
  std::map<std::string, std::string> path;
  std::map<std::string, std::string> query;
  const Value* body = nullptr;  // an object, or nullptr for a request without a body
};

// Check returns the reason a request breaks the contract, or nothing when it keeps it. The text
// begins with the method name and names the field.
std::optional<std::string> Check(const Contract& c, const Fields& f);
// CheckValue checks one value (JSON or, for query parameters, text) against one parameter.
std::optional<std::string> CheckValue(const Param& p, const Value& v);
std::optional<std::string> CheckText(const Param& p, std::string_view text);

// Blocked is true for numbers the service never calls or texts: 911 and the other N11 codes,
// and crisis lines, with or without +1.
bool Blocked(std::string_view number);
bool IsE164(std::string_view number);

}  // namespace tellwyn::sandbox
