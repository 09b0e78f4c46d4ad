// The sandbox's whole state as one JSON document, so that inspecting, saving, seeding and
// resetting it are the same operation on the same value:
//
//   {"version":1, "now":<Unix seconds of the sandbox clock when written>, "phoneSeq":N,
//    "imessageCapable":["+1..."], "calleeScripts":{"+1...":["line", ...]},
//    "accounts":{"<caller key>":{"budgetCents":500, "spentCents":0, "seq":{"agent":1, ...},
//      "agents":{}, "numbers":{}, "contacts":{}, "conversations":{}, "messages":{}, "calls":{},
//      "cards":{}, "agentHooks":{}, "webhook":null, "deliveries":{}, "events":[]}}}
//
// Collections are objects keyed by id; ids are "<kind>_000001", counted per kind and account,
// so a test can predict them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "jsonv.hpp"

namespace tellwyn::sandbox {

inline constexpr std::int64_t kDefaultBudgetCents = 500;
inline constexpr int kStateVersion = 1;

// EmptyState is a state without accounts; budgetCents is what a new account starts with.
Doc EmptyState(std::int64_t budgetCents);

// Account is the caller's account, made on first use.
Value& Account(Doc& state, std::string_view caller);

// NewId gives the next id of a kind in an account: NewId(acct, "agent") is "agent_000001" first.
std::string NewId(Value& account, std::string_view kind, Alloc& a);

// NewPhoneNumber gives a number no account holds yet, in the given area code.
std::string NewPhoneNumber(Doc& state, std::string_view areaCode);

// CheckState says why a document cannot be a state (used for files and seeds).
base::Status CheckState(const Value& state);

// LoadStateFile reads a state file. A missing file is reported with Cause::kNotFound; a file that
// is no valid state is an error whose text says so (the caller must not overwrite it).
base::Result<Doc> LoadStateFile(const std::string& path);
// SaveStateFile writes the state to a temporary file beside path and renames it into place.
base::Status SaveStateFile(const Value& state, const std::string& path);

// Iso writes Unix seconds as 2026-01-02T03:04:05Z; ParseIso reads it back (-1 when malformed).
std::string Iso(std::int64_t t);
std::int64_t ParseIso(std::string_view s);

}  // namespace tellwyn::sandbox
