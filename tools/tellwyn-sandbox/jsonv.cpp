/*
 * Turns text into RapidJSON documents and back, and reads and edits object members in between.
 * Parse builds a document through DepthLimit; the readers and Set look members up with Find, while
 * Builder appends without looking. Strings made by Str are copied into the allocator passed in, so
 * it should be the one of the document that will hold them. Lookups accept a value that is not an
 * object, but adding a member requires one.
 */
#include "jsonv.hpp"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace tellwyn::sandbox {

std::string Write(const Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

std::string WritePretty(const Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
  w.SetIndent(' ', 2);
  v.Accept(w);
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

namespace {

// DepthLimit hands the reader's events to a document and stops the reader, before it recurses
// any further, at the first array or object nested deeper than its limit.
struct DepthLimit {
  Doc& doc;
  int max;
  // Counts the arrays and objects now open; a bare scalar has depth 0.
  int depth = 0;
  bool tooDeep = false;

  bool Open() {
    // With max 2, "[[1]]" passes, while the third bracket of "[[[" makes depth 3. Returning false
    // makes the reader stop with a termination error, and tooDeep tells Parse the cause.
    tooDeep = ++depth > max;
    return !tooDeep;
  }
  bool Null() { return doc.Null(); }
  bool Bool(bool b) { return doc.Bool(b); }
  bool Int(int i) { return doc.Int(i); }
  bool Uint(unsigned i) { return doc.Uint(i); }
  bool Int64(std::int64_t i) { return doc.Int64(i); }
  bool Uint64(std::uint64_t i) { return doc.Uint64(i); }
  bool Double(double d) { return doc.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
    return doc.RawNumber(s, n, copy);
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc.Key(s, n, copy); }
  bool StartObject() { return Open() && doc.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    // Closing lowers the count, so siblings do not add up: "[[],[]]" never goes beyond 2.
    --depth;
    return doc.EndObject(n);
  }
  bool StartArray() { return Open() && doc.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth;
    return doc.EndArray(n);
  }
};

}  // namespace

base::Result<Doc> Parse(std::string_view text, int maxDepth) {
  Doc d;
  DepthLimit limit{d, maxDepth};
  rapidjson::ParseResult result;
  // Populate takes the finished root off the document's stack only when this returns true. The
  // events reach d through limit, so the parameter is not needed.
  auto generate = [&](Doc&) {
    rapidjson::MemoryStream ms(text.data(), text.size());
    // This stream skips a leading UTF-8 byte order mark, and MemoryStream stops at the given size,
    // so text needs no terminating zero.
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
    rapidjson::Reader reader;
    result = reader.Parse(in, limit);
    return !result.IsError();
  };
  d.Populate(generate);
  if (result.IsError()) {
    // The reader's own message for a stop by the handler would not mention depth.
    std::string why = limit.tooDeep ? "nested deeper than " + std::to_string(maxDepth) + " levels"
                                    : rapidjson::GetParseError_En(result.Code());
    return base::Fail(
        base::MakeError("invalid JSON at byte " + std::to_string(result.Offset()) + ": " + why));
  }
  return d;
}

Value Str(std::string_view s, Alloc& a) {
  return Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
}

Value Copy(const Value& v, Alloc& a) { return Value(v, a); }

const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.IsObject()) return nullptr;
  // StringRef borrows key without allocating, which is enough for the length of the lookup. Of
  // duplicate keys the first is found.
  auto it = obj.FindMember(Value(rapidjson::StringRef(key.data(), key.size())));
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

Value* Find(Value& obj, std::string_view key) {
  if (!obj.IsObject()) return nullptr;
  auto it = obj.FindMember(Value(rapidjson::StringRef(key.data(), key.size())));
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

std::string Text(const Value& obj, std::string_view key) {
  const Value* v = Find(obj, key);
  if (!v || !v->IsString()) return "";
  // The explicit length keeps text after an embedded zero character.
  return std::string(v->GetString(), v->GetStringLength());
}

std::int64_t Int(const Value& obj, std::string_view key, std::int64_t def) {
  const Value* v = Find(obj, key);
  // A number stored as a double, such as 3.0, or one beyond the int64 range gives def, as a string
  // does.
  if (!v || !v->IsInt64()) return def;
  return v->GetInt64();
}

bool IsNull(const Value& obj, std::string_view key) {
  const Value* v = Find(obj, key);
  return !v || v->IsNull();
}

void Set(Value& obj, std::string_view key, Value v, Alloc& a) {
  // Replacing leaves the member in its place. If obj is not an object, Find gives nullptr and
  // AddMember below asserts.
  if (Value* old = Find(obj, key)) {
    *old = std::move(v);
    return;
  }
  obj.AddMember(Str(key, a), v, a);
}

void SetStr(Value& obj, std::string_view key, std::string_view s, Alloc& a) {
  Set(obj, key, Str(s, a), a);
}

void SetInt(Value& obj, std::string_view key, std::int64_t n, Alloc& a) {
  Set(obj, key, Value(static_cast<int64_t>(n)), a);
}

void Erase(Value& obj, std::string_view key) {
  if (!obj.IsObject()) return;
  auto it = obj.FindMember(Value(rapidjson::StringRef(key.data(), key.size())));
  // EraseMember keeps the order of the remaining members, which RemoveMember would not.
  if (it != obj.MemberEnd()) obj.EraseMember(it);
}

Value& Member(Value& obj, std::string_view key, Alloc& a) {
  // An existing member is returned whatever its type, so it may be something other than an object.
  if (Value* v = Find(obj, key)) return *v;
  obj.AddMember(Str(key, a), Value(rapidjson::kObjectType), a);
  // The new member is the last one. Adding can move the member array, so references taken into obj
  // earlier, or this one after another add, may dangle.
  return (obj.MemberEnd() - 1)->value;
}

// Like the other Builder methods it does not check for the key: writing one twice leaves two
// members.
Builder& Builder::S(std::string_view k, std::string_view s) {
  v_.AddMember(Str(k, a_), Str(s, a_), a_);
  return *this;
}
Builder& Builder::SOrNull(std::string_view k, std::string_view s) {
  return s.empty() ? Null(k) : S(k, s);
}
Builder& Builder::I(std::string_view k, std::int64_t n) {
  v_.AddMember(Str(k, a_), Value(static_cast<int64_t>(n)), a_);
  return *this;
}
Builder& Builder::D(std::string_view k, double d) {
  v_.AddMember(Str(k, a_), Value(d), a_);
  return *this;
}
Builder& Builder::B(std::string_view k, bool b) {
  v_.AddMember(Str(k, a_), Value(b), a_);
  return *this;
}
Builder& Builder::Null(std::string_view k) {
  v_.AddMember(Str(k, a_), Value(rapidjson::kNullType), a_);
  return *this;
}
// v is moved in, not copied, so its memory must live as long as the object; C copies a value that
// belongs to another document.
Builder& Builder::V(std::string_view k, Value v) {
  v_.AddMember(Str(k, a_), v, a_);
  return *this;
}
Builder& Builder::C(std::string_view k, const Value& v) {
  v_.AddMember(Str(k, a_), Value(v, a_), a_);
  return *this;
}

}  // namespace tellwyn::sandbox
