// The sandbox's side of the parameter contract in src/methods: the table and its checker under
// the names the routes use, and the check of one value that a route holds already parsed.
#pragma once

#include <optional>
#include <string>

#include "jsonv.hpp"
#include "methods/contract.hpp"

namespace tellwyn::sandbox {

using methods::Blocked;
using methods::Contract;
using methods::ContractFor;
using methods::Contracts;
using methods::Form;
using methods::In;
using methods::IsE164;
using methods::Param;
using methods::Type;

// CheckValue checks a value of a parsed body against one parameter, as methods::CheckValue does
// for its JSON text.
std::optional<std::string> CheckValue(const Param& p, const Value& v);

}  // namespace tellwyn::sandbox
