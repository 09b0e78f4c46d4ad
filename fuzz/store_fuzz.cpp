// The number store through its handlers: an old store file (or none) and a purchase answer go
// through the capture and the reader, and the file that results must be exactly the old entries
// that survive the de-duplication by id, then the answer, laid out two spaces per level. Content
// that contributes no entries must be kept aside, never lost.
//
// Input: old store content, NUL, purchase answer, NUL, a path for the home expansion. Without a
// NUL the whole input is the answer and there is no store file.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.hpp"
#include "check.hpp"
#include "json/json.hpp"
#include "methods/numberstore.hpp"
#include "support.hpp"

namespace {

using namespace tellwyn;

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

std::optional<std::string_view> lastMember(std::string_view object, std::string_view name) {
  auto members = json::Members(object);
  if (!members) return std::nullopt;
  std::optional<std::string_view> out;
  for (const auto& m : *members) {
    if (m.name == name) out = m.value;
  }
  return out;
}

// idOf is the decoded "id" of an object whose last "id" member is a string.
std::optional<std::string> idOf(std::string_view value) {
  if (json::KindOf(value) != json::Kind::kObject) return std::nullopt;
  auto id = lastMember(value, "id");
  if (!id || json::KindOf(*id) != json::Kind::kString) return std::nullopt;
  auto text = json::Unquote(*id);
  FUZZ_CHECK(text.has_value(), *id);
  return *text;
}

// storedEntries is the model of what an old file contributes: the last member whose name folds to
// "entries", when the document is an object and that member an array.
std::optional<std::vector<std::string_view>> storedEntries(std::string_view old) {
  if (!json::Valid(old) || json::KindOf(old) != json::Kind::kObject) return std::nullopt;
  auto members = json::Members(old);
  FUZZ_CHECK(members.has_value(), members.error().text);
  std::optional<std::string_view> value;
  for (const auto& m : *members) {
    if (fuzz::FoldsTo(fuzz::GoText(m.name), "entries")) value = m.value;
  }
  if (!value || json::KindOf(*value) != json::Kind::kArray) return std::nullopt;
  auto elems = json::Elements(*value);
  FUZZ_CHECK(elems.has_value(), elems.error().text);
  return *elems;
}

std::string document(const std::vector<std::string_view>& entries) {
  std::string compact = R"({"entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) compact.push_back(',');
    compact += *json::Compact(entries[i]);
  }
  compact += "]}";
  std::string out;
  FUZZ_CHECK(json::AppendIndent(out, compact).has_value(), compact);
  return out + "\n";
}

// checkLayout looks at the written file line by line, without the indenter's help.
void checkLayout(const std::string& file, std::size_t count) {
  FUZZ_CHECK(file.starts_with("{\n  \"entries\": [\n") && file.ends_with("\n  ]\n}\n"), file);
  std::size_t starts = 0;
  std::size_t pos = file.find('\n') + 1;
  pos = file.find('\n', pos) + 1;  // the element lines follow the first two
  int depth = 0;
  while (pos < file.size()) {
    const std::size_t end = file.find('\n', pos);
    const std::string_view line = std::string_view(file).substr(pos, end - pos);
    pos = end + 1;
    if (line == "  ]") break;
    FUZZ_CHECK(line.starts_with("    "), line);
    if (depth == 0) ++starts;
    // Only lines that open or close a nesting level change the depth: strings cannot end a line.
    if (line.ends_with("{") || line.ends_with("[")) ++depth;
    const std::string_view trimmed = line.substr(line.find_first_not_of(' '));
    if (trimmed.starts_with("}") || trimmed.starts_with("]")) --depth;
  }
  FUZZ_CHECK(depth == 0 && starts == count, file);
#ifdef TELLWYN_FUZZ_ORACLE
  if (auto doc = fuzz::ParseForOracle(file)) {
    FUZZ_CHECK(doc->IsObject() && doc->MemberCount() == 1 && doc->HasMember("entries") &&
                   (*doc)["entries"].IsArray() && (*doc)["entries"].Size() == count,
               file);
  }
#endif
}

std::vector<std::string> keptAside(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  FUZZ_CHECK(d != nullptr, dir);
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.starts_with(".tellwyn.corrupt-")) out.push_back(dir + "/" + std::string(n));
  }
  ::closedir(d);
  return out;
}

ipc::Answer call(const ipc::Handler& h) {
  return ipc::CallAndWait(h, base::Context{}, ipc::Envelope{});
}

ipc::Handler answering(std::string payload, std::optional<base::Error> error = std::nullopt) {
  return ipc::Inline(
      [payload = std::move(payload), error](const base::Context&, const ipc::Envelope&) {
        return ipc::Answer{payload, error};
      });
}

void checkRead(const std::string& store, const std::optional<std::string>& content) {
  const ipc::Answer a = call(methods::localRead(store));
  FUZZ_CHECK(!a.error, a.error->text);
  if (content && json::Valid(*content)) {
    FUZZ_CHECK(a.payload == *content, a.payload);
  } else {
    FUZZ_CHECK(a.payload == R"({"entries":[]})", a.payload);
  }
}

// checkExpandHome compares the store's home expansion with the host's path cleaning.
void checkExpandHome(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return;
  const std::string home = fuzz::ScratchDir() + "//h/./";
  ::setenv("HOME", home.c_str(), 1);
  const std::string got = methods::expandHome(p);
  if (p.starts_with("~/")) {
    FUZZ_CHECK(got == base::Clean(home + "/" + std::string(p.substr(2))), got);
  } else {
    FUZZ_CHECK(got == p, got);
  }
  ::unsetenv("HOME");
  FUZZ_CHECK(methods::expandHome(p) == p, "no HOME, no expansion");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool hasFile = in.find('\0') != std::string_view::npos;
  const auto parts = fuzz::Parts(in, 3);
  const std::string_view old = hasFile ? parts[0] : std::string_view{};
  const std::string entry(hasFile ? parts[1] : in);
  checkExpandHome(parts[2]);

  const std::string& scratch = fuzz::ScratchDir();
  fuzz::EmptyDir(scratch);
  const std::string dir = scratch + "/home/.karvo";
  const std::string store = dir + "/.tellwyn";
  // An old file is written with a mode of its own; a rewrite makes it private whatever it was.
  const mode_t oldMode = size % 2 ? 0640 : 0600;
  std::optional<std::string> before;
  if (hasFile) {
    FUZZ_CHECK(::mkdir((scratch + "/home").c_str(), 0755) == 0 && ::mkdir(dir.c_str(), 0755) == 0,
               dir);
    fuzz::WriteFile(store, old);
    ::chmod(store.c_str(), oldMode);
    before = std::string(old);
  }
  checkRead(store, before);

  // A failed purchase records nothing and keeps its error.
  const ipc::Answer failed =
      call(methods::captureWrap(store, answering(entry, base::MakeError("boom"))));
  FUZZ_CHECK(failed.error && failed.error->text == "boom", "the capture changed an error");
  FUZZ_CHECK(fuzz::ReadFile(store) == before, "a failed purchase changed the store");

  const ipc::Handler capture = methods::captureWrap(store, answering(entry));
  const ipc::Answer got = call(capture);
  FUZZ_CHECK(!got.error && got.payload == entry, "the capture changed the answer");
  const std::optional<std::string> after = fuzz::ReadFile(store);

  const bool recorded =
      !blank(entry) && json::Valid(entry) &&
      (json::KindOf(entry) == json::Kind::kObject || json::KindOf(entry) == json::Kind::kNull);
  if (!recorded) {
    FUZZ_CHECK(after == before, "an answer that is no object changed the store");
    if (hasFile) FUZZ_CHECK(keptAside(dir).empty(), "an unrecorded answer kept the old file aside");
    checkRead(store, after);
    return 0;
  }

  FUZZ_CHECK(after.has_value(), "a recorded answer left no store file");
  const auto existing = before ? storedEntries(*before) : std::nullopt;
  std::optional<std::string> id = idOf(entry);
  if (id && id->empty()) id.reset();
  std::vector<std::string_view> want;
  if (existing) {
    for (std::string_view e : *existing) {
      if (!id || idOf(e) != id) want.push_back(e);
    }
  }
  want.push_back(entry);
  FUZZ_CHECK(*after == document(want), *after);
  checkLayout(*after, want.size());

  struct stat st {};
  FUZZ_CHECK(::stat(store.c_str(), &st) == 0, store);
  FUZZ_CHECK((st.st_mode & 0777) == 0600, "the store written is not private");

  const auto aside = keptAside(dir);
  if (before && !existing && !blank(*before)) {
    FUZZ_CHECK(aside.size() == 1 && fuzz::ReadFile(aside[0]) == before,
               "content that contributes no entries was not kept aside");
  } else {
    FUZZ_CHECK(aside.empty(), "a usable store was kept aside");
  }
  checkRead(store, after);

  // The same answer again: with an id it replaces itself, without one it adds a second copy.
  const ipc::Answer again = call(capture);
  FUZZ_CHECK(!again.error && again.payload == entry, "the capture changed the answer");
  if (!id) want.push_back(entry);
  FUZZ_CHECK(fuzz::ReadFile(store) == document(want), "a second capture went wrong");
  FUZZ_CHECK(keptAside(dir).size() == aside.size(), "a second capture kept its own file aside");
  return 0;
}
