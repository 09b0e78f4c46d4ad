// The sandbox's JSON: RapidJSON documents with a few helpers, so that routes, state and admin
// build and read values without hand-made strings. The sandbox's output need not match the app's
// byte-exact Go-style writer; it only has to be valid JSON.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tellwyn::sandbox {

using Value = rapidjson::Value;
using Doc = rapidjson::Document;
using Alloc = rapidjson::Document::AllocatorType;

// Write gives compact JSON; WritePretty two-space indented JSON ending in a line feed.
std::string Write(const Value& v);
std::string WritePretty(const Value& v);

// kMaxDepth bounds the nesting of a request body: the parser and every walk over a document
// recurse once per level, and a stack holds only so many frames. kMaxStateDepth is for documents
// that hold request bodies further down (the state, the events made from it), so that what the
// sandbox accepted it can always read back.
inline constexpr int kMaxDepth = 512;
inline constexpr int kMaxStateDepth = 2 * kMaxDepth;

// Parse reads one JSON value nested at most maxDepth levels; the error names the offset and the
// reason.
base::Result<Doc> Parse(std::string_view text, int maxDepth = kMaxDepth);

Value Str(std::string_view s, Alloc& a);
// Copy is a deep copy of v owned by a.
Value Copy(const Value& v, Alloc& a);

// Find is the member key of obj, nullptr when obj is no object or lacks it.
const Value* Find(const Value& obj, std::string_view key);
Value* Find(Value& obj, std::string_view key);
// Text is the member key as text, "" when absent or not a string.
std::string Text(const Value& obj, std::string_view key);
std::int64_t Int(const Value& obj, std::string_view key, std::int64_t def = 0);
bool IsNull(const Value& obj, std::string_view key);  // absent counts as null
// Set replaces member key of obj or adds it at the end.
void Set(Value& obj, std::string_view key, Value v, Alloc& a);
void SetStr(Value& obj, std::string_view key, std::string_view s, Alloc& a);
void SetInt(Value& obj, std::string_view key, std::int64_t n, Alloc& a);
void Erase(Value& obj, std::string_view key);
// Member gives member key of obj, adding it as an empty object when it is missing.
Value& Member(Value& obj, std::string_view key, Alloc& a);

// Builder writes one object member by member: Builder(a).S("id", id).I("n", 1).Done().
class Builder {
 public:
  explicit Builder(Alloc& a) : a_(a), v_(rapidjson::kObjectType) {}
  Builder& S(std::string_view k, std::string_view s);
  Builder& SOrNull(std::string_view k, std::string_view s);  // "" written as null
  Builder& I(std::string_view k, std::int64_t n);
  Builder& D(std::string_view k, double d);
  Builder& B(std::string_view k, bool b);
  Builder& Null(std::string_view k);
  Builder& V(std::string_view k, Value v);
  Builder& C(std::string_view k, const Value& v);  // a copy of v
  Value Done() { return std::move(v_); }

 private:
  Alloc& a_;
  Value v_;
};

// ReplyDoc is the document of one reply, with the allocator its values are made with.
struct ReplyDoc {
  Doc doc;
  ReplyDoc() { doc.SetObject(); }
  Alloc& a() { return doc.GetAllocator(); }
};

}  // namespace tellwyn::sandbox
