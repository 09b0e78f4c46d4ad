/*
 * Turns the JSON help document into a catalog of methods, then renders that catalog as a list, a
 * description, name suggestions or tool schemas. ParseCatalog reads the document row by row, and
 * each row is joined with its contract, whose type and required flag replace those in the
 * document's text. BuiltinCatalog gets the document from the help handler and keeps the parsed
 * result. The remaining public functions only read the catalog passed to them, so a caller gets a
 * catalog first, picks an entry from it, and passes both on where class texts are needed.
 */
#include "catalog.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "base/text.hpp"
#include "ipc/envelope.hpp"
#include "json/json.hpp"
#include "methods/help.hpp"

namespace tellwyn::tools {
namespace {

using base::Fail;
using base::Result;

constexpr std::string_view kDash = " \xe2\x80\x94 ";  // " — "

// Splits at the first dash, so later dashes stay in the description. For "number (required) — How
// many" the head is "number (required)", which gives type number, required set, and description
// "How many". Text with no dash becomes the description of an optional string.
ParamDoc parseParam(std::string name, std::string_view text) {
  ParamDoc p;
  p.name = std::move(name);
  p.type = "string";
  std::size_t dash = text.find(kDash);
  if (dash == std::string_view::npos) {
    p.description = std::string(text);
    return p;
  }
  std::string_view head = text.substr(0, dash);
  p.description = std::string(text.substr(dash + kDash.size()));
  if (head.ends_with(" (required)")) {
    p.required = true;
    // 11 is the length of " (required)" with its leading space. The suffix must go before the loop
    // below, which compares the whole head with each type name.
    head.remove_suffix(11);
  }
  // A head that equals none of these names leaves the type at "string", so free wording before the
  // dash is not an error.
  for (std::string_view t : {"string", "number", "boolean", "array", "object"}) {
    if (head == t) p.type = std::string(t);
  }
  return p;
}

// Fails on the first member that can't be read. Fields absent from the row stay empty, which later
// code handles: an empty kind or roundtrip is left out of the describe text, and an empty cost
// makes costNote search the summary.
Result<MethodEntry> parseMethod(std::string_view raw) {
  auto members = json::Members(raw);
  if (!members) return Fail(members.error());
  MethodEntry m;
  for (const auto& mem : *members) {
    if (mem.name == "params") {
      auto params = json::Members(mem.value);
      if (!params) return Fail(params.error());
      for (const auto& p : *params) {
        auto text = json::DecodeText(p.value, "params");
        if (!text) return Fail(text.error());
        m.params.push_back(parseParam(p.name, *text));
      }
      continue;
    }
    std::string* field = mem.name == "method"              ? &m.method
                         : mem.name == "plane"             ? &m.plane
                         : mem.name == "kind"              ? &m.kind
                         : mem.name == "summary"           ? &m.summary
                         : mem.name == "duration"          ? &m.duration
                         : mem.name == "cost"              ? &m.cost
                         : mem.name == "typical_roundtrip" ? &m.roundtrip
                                                           : nullptr;
    // Unknown members are skipped before their value is decoded, so the document can gain new
    // fields of any JSON type without breaking this parser.
    if (field == nullptr) continue;
    auto text = json::DecodeText(mem.value, mem.name);
    if (!text) return Fail(text.error());
    *field = std::move(*text);
  }
  // The contract is the truth about a parameter's type and whether it is required; the document
  // still gives the words that describe it.
  m.contract = methods::ContractFor(m.method);
  // This runs after the loop because the lookup needs the method name, and "method" may come after
  // "params" in the row. Without a contract, or without a rule for a parameter, the type and
  // required flag from parseParam stand.
  if (m.contract != nullptr) {
    for (ParamDoc& p : m.params) {
      p.rule = methods::ParamFor(*m.contract, p.name);
      if (p.rule == nullptr) continue;
      p.type = std::string(methods::PayloadType(*p.rule));
      p.required = p.rule->required;
    }
  }
  return m;
}

// number writes a bound as JSON: whole numbers without a fraction or exponent.
std::string number(double d) {
  // Below 1e15 a whole double fits a long long exactly, so the cast loses nothing: 365.0 gives
  // "365". Other values, such as 0.5, take the shortest form that reads back as the same double,
  // which fits in 32 bytes.
  if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, ec == std::errc() ? end : buf);
}

// The lo and hi of a rule are read only for these two forms; ruleText and appendRule both ask
// here, so the words and the schema agree on when a range applies.
bool bounded(const methods::Param& p) {
  return p.form == methods::Form::kWhole || p.form == methods::Form::kRange;
}

// ruleText is the contract's rule in words for describe: ", one of a | b, 1 to 365, an https://
// URL".
std::string ruleText(const methods::Param& p) {
  std::string out;
  if (!p.oneOf.empty()) {
    out += ", one of ";
    for (std::size_t i = 0; i < p.oneOf.size(); ++i) {
      if (i > 0) out += " | ";
      out += p.oneOf[i];
    }
  }
  if (bounded(p)) out += ", " + number(p.lo) + " to " + number(p.hi);
  if (auto words = methods::Describe(p.form).words; !words.empty())
    out += ", " + std::string(words);
  if (p.type == methods::Type::kArray) {
    auto words = methods::Describe(p.itemForm).words;
    out += ", each " +
           (words.empty() ? "a " + std::string(methods::TypeName(p.items)) : std::string(words));
  }
  return out;
}

// appendShape writes the schema keywords of a form: the pattern and the format that say it.
void appendShape(std::string& out, methods::Form form) {
  methods::FormInfo info = methods::Describe(form);
  if (!info.pattern.empty()) {
    out += R"(,"pattern":)";
    json::AppendString(out, info.pattern);
  }
  if (!info.format.empty()) {
    out += R"(,"format":)";
    json::AppendString(out, info.format);
  }
}

// appendRule writes the schema keywords of a contract rule after its "type".
void appendRule(std::string& out, const methods::Param& p) {
  if (!p.oneOf.empty()) {
    out += R"(,"enum":[)";
    for (std::size_t i = 0; i < p.oneOf.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendString(out, p.oneOf[i]);
    }
    out += ']';
  }
  if (bounded(p)) out += R"(,"minimum":)" + number(p.lo) + R"(,"maximum":)" + number(p.hi);
  appendShape(out, p.form);
  if (p.type == methods::Type::kArray) {
    out += R"(,"items":{"type":)";
    json::AppendString(out, methods::TypeName(p.items));
    appendShape(out, p.itemForm);
    out += '}';
  }
}

// Levenshtein distance in bytes, kept in a single row. Before row i is worked out, row[j] holds
// the distance from the first i-1 bytes of a to the first j bytes of b. "lst" against "list" gives
// 1, and an empty a gives the length of b.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // row[j] is about to be overwritten, but the next column needs the old value as its
      // diagonal, so it is saved here and moved to diag afterwards.
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string_view verb(std::string_view name) {
  if (name.starts_with("tellwyn.")) name.remove_prefix(8);
  return name;
}

// firstSentence cuts at the first ". " that a capital letter follows: "e.g. a" goes on.
std::string firstSentence(std::string_view s) {
  for (std::size_t end = s.find(". "); end != std::string_view::npos; end = s.find(". ", end + 1)) {
    std::size_t next = s.find_first_not_of(' ', end + 1);
    // Nothing but spaces after the period also counts as the end. The cut keeps the period and
    // drops the space; if no cut is found, the whole text is returned.
    if (next == std::string_view::npos || std::isupper(static_cast<unsigned char>(s[next]))) {
      return std::string(s.substr(0, end + 1));
    }
  }
  return std::string(s);
}

// costNote picks the sentences of a summary that speak of money: the table sets no cost field, so
// the summaries carry the cost note ("Read-only.", "Free.", "COSTS $3.00 ...").
std::string costNote(const MethodEntry& m) {
  if (!m.cost.empty()) return m.cost;
  std::string out;
  std::string_view s = m.summary;
  while (!s.empty()) {
    // Unlike firstSentence, this cuts at every ". " whatever follows. The dot in "$3.00" has no
    // space after it, so a price stays whole.
    std::size_t end = s.find(". ");
    std::string_view sentence = s.substr(0, end == std::string_view::npos ? s.size() : end + 1);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end + 2);
    std::string l = base::AsciiLower(sentence);
    for (std::string_view key : {"costs", "free", "read-only", "no charge"}) {
      if (l.find(key) != std::string::npos) {
        if (!out.empty()) out += ' ';
        out.append(sentence);
        // One key is enough; without the break, a sentence holding both "free" and "read-only"
        // would be added twice.
        break;
      }
    }
  }
  return out.empty() ? "not stated" : out;
}

}  // namespace

// Function-calling APIs commonly refuse dots in tool names. The change can't be undone by swapping
// back, since method names may hold underscores of their own: "tellwyn.get_agent" becomes
// "tellwyn_get_agent".
std::string ToolName(std::string_view method) {
  std::string n(method);
  std::replace(n.begin(), n.end(), '.', '_');
  return n;
}

std::string ToolDescription(const Catalog& c, const MethodEntry& m) {
  std::string d = m.summary;
  d += " Duration class: " + m.duration;
  // A class with no entry in the table is still named, just without the explanation in
  // parentheses.
  if (auto it = c.durationClasses.find(m.duration); it != c.durationClasses.end()) {
    d += " (" + it->second + ")";
  }
  d += '.';
  return d;
}

// Builds the JSON by hand, so the order of steps matters: "type" opens each property, and the rule
// keywords and description follow with leading commas. Names and texts go through AppendString for
// quoting.
std::string InputSchema(const MethodEntry& m) {
  std::string out = R"({"type":"object","properties":{)";
  bool first = true;
  for (const auto& p : m.params) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, p.name);
    out += R"(:{"type":)";
    json::AppendString(out, p.type);
    if (p.rule != nullptr) {
      appendRule(out, *p.rule);
    } else if (p.type == "array") {
      // An array with no "items" is refused by some function-calling APIs; without a rule
      // nothing is known of the elements, so any element is allowed.
      out += R"(,"items":{})";
    }
    out += R"(,"description":)";
    json::AppendString(out, p.description);
    out += '}';
  }
  out += '}';
  // Collected apart from the output so that the keyword is left out when no parameter is required,
  // rather than written as an empty array, which older JSON Schema drafts don't allow.
  std::string required;
  for (const auto& p : m.params) {
    if (!p.required) continue;
    required += required.empty() ? "[" : ",";
    json::AppendString(required, p.name);
  }
  if (!required.empty()) out += R"(,"required":)" + required + "]";
  // Members beyond the parameters are refused by the broker (unknown field), unless the method
  // passes them on; a local method takes none.
  if (m.contract == nullptr || !m.contract->passThrough) out += R"(,"additionalProperties":false)";
  out += '}';
  return out;
}

// One bad row fails the whole document. The two sections may come in either order, because a
// method keeps only the name of its duration class and the text is looked up when rendering. Other
// top-level members are ignored, and a missing section just stays empty.
Result<Catalog> ParseCatalog(std::string_view document) {
  auto top = json::Members(document);
  if (!top) return Fail(base::Wrap("help document", top.error()));
  Catalog c;
  for (const auto& mem : *top) {
    if (mem.name == "duration_classes") {
      auto classes = json::Members(mem.value);
      if (!classes) return Fail(base::Wrap("help document", classes.error()));
      for (const auto& k : *classes) {
        auto text = json::DecodeText(k.value, "duration_classes");
        if (!text) return Fail(text.error());
        c.durationClasses[k.name] = std::move(*text);
      }
    } else if (mem.name == "methods") {
      auto rows = json::Elements(mem.value);
      if (!rows) return Fail(base::Wrap("help document", rows.error()));
      for (std::string_view row : *rows) {
        auto m = parseMethod(row);
        if (!m) return Fail(base::Wrap("help document", m.error()));
        c.methods.push_back(std::move(*m));
      }
    }
  }
  return c;
}

const Catalog& BuiltinCatalog() {
  // Built once from the same handler the app registers, so the two never disagree.
  static const Catalog catalog = [] {
    ipc::Envelope req;
    auto answer = ipc::CallAndWait(methods::helpHandler("", ""), base::Context{}, req);
    auto parsed = ParseCatalog(ipc::PayloadText(answer));
    // If the answer doesn't parse, the error is dropped and the catalog is empty. It is static, so
    // it stays that way for the rest of the run.
    return parsed ? std::move(*parsed) : Catalog{};
  }();
  return catalog;
}

// Needs the exact full name, prefix included. The pointer leads into c.methods, so it is valid
// only while that catalog lives and its vector is unchanged; null means no match.
const MethodEntry* FindMethod(const Catalog& c, std::string_view fullName) {
  for (const auto& m : c.methods) {
    if (m.method == fullName) return &m;
  }
  return nullptr;
}

// Compares names without their prefix, so it makes no difference whether the user typed it.
// Returns at most three names, closest first, with ties in catalog order.
std::vector<std::string> Suggest(const Catalog& c, std::string_view fullName) {
  std::string_view want = verb(fullName);
  struct Scored {
    std::size_t score;
    std::size_t order;
    std::string name;
  };
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < c.methods.size(); ++i) {
    std::string_view have = verb(c.methods[i].method);
    std::size_t d = editDistance(want, have);
    // A typed fragment of a longer name ("agent" in "get_agent") counts as close.
    bool part = want.size() >= 3 && have.find(want) != std::string_view::npos;
    // The allowance grows with the typed name: 5 letters allow 2 edits, 12 allow 4. A fragment's
    // score is capped at this limit, so "agent" for "get_agent", 4 edits away, scores 2 and isn't
    // ranked behind every close typo.
    std::size_t limit = std::max<std::size_t>(2, want.size() / 3);
    if (d <= limit || part)
      scored.push_back({part ? std::min(d, limit) : d, i, std::string(c.methods[i].method)});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score < b.score : a.order < b.order;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < 3; ++i) out.push_back(scored[i].name);
  return out;
}

std::string ListText(const Catalog& c) {
  std::size_t width = 0;
  for (const auto& m : c.methods) width = std::max(width, m.method.size());
  std::string out;
  for (const auto& m : c.methods) {
    out += m.method;
    out.append(width - m.method.size() + 2, ' ');
    out += m.duration;
    // Pads to a column of 6. The test keeps the unsigned subtraction from wrapping, and a longer
    // word still gets one space before the next column. The plane below works the same way with 7.
    out.append(m.duration.size() < 6 ? 6 - m.duration.size() : 1, ' ');
    out += m.plane;
    out.append(m.plane.size() < 7 ? 7 - m.plane.size() : 1, ' ');
    out += firstSentence(m.summary);
    out += '\n';
  }
  return out;
}

std::string DescribeText(const Catalog& c, const MethodEntry& m) {
  std::string out = m.method + "\n\n" + m.summary + "\n\n";
  out += "plane:     " + m.plane + (m.kind.empty() ? "" : " (" + m.kind + ")") + "\n";
  out += "duration:  " + m.duration;
  if (auto it = c.durationClasses.find(m.duration); it != c.durationClasses.end()) {
    out += " (" + it->second + ")";
  }
  out += "\n";
  if (!m.roundtrip.empty()) out += "roundtrip: " + m.roundtrip + "\n";
  out += "cost:      " + costNote(m) + "\n";
  if (m.params.empty()) {
    out += "\nparameters: none\n";
    return out;
  }
  out += "\nparameters:\n";
  std::size_t width = 0;
  for (const auto& p : m.params) width = std::max(width, p.name.size());
  // Two passes over the same list put required parameters first and keep the document's order
  // within each group.
  for (bool required : {true, false}) {
    for (const auto& p : m.params) {
      if (p.required != required) continue;
      out += "  " + p.name;
      out.append(width - p.name.size() + 2, ' ');
      out += p.type + (p.required ? ", required" : "");
      if (p.rule != nullptr) out += ruleText(*p.rule);
      out += " — " + p.description + "\n";
    }
  }
  return out;
}

Result<std::string> SchemaJSON(const Catalog& c, std::string_view format) {
  // Checked before any output, so the final else branches below can only mean "anthropic".
  if (format != "mcp" && format != "openai" && format != "anthropic") {
    return Fail("unknown schema format " + json::Quote(format) + " (mcp, openai or anthropic)");
  }
  std::string out = format == "mcp" ? R"({"tools":[)" : "[";
  for (std::size_t i = 0; i < c.methods.size(); ++i) {
    const MethodEntry& m = c.methods[i];
    if (i > 0) out += ',';
    // Name and description become quoted JSON strings here, while the schema is already JSON text;
    // all three are pasted in as they are, and quoting again would corrupt them.
    std::string name = json::Quote(ToolName(m.method));
    std::string description = json::Quote(ToolDescription(c, m));
    std::string schema = InputSchema(m);
    if (format == "mcp") {
      out += R"({"name":)" + name + R"(,"description":)" + description + R"(,"inputSchema":)" +
             schema + "}";
    } else if (format == "openai") {
      out += R"({"type":"function","function":{"name":)" + name + R"(,"description":)" +
             description + R"(,"parameters":)" + schema + "}}";
    } else {
      out += R"({"name":)" + name + R"(,"description":)" + description + R"(,"input_schema":)" +
             schema + "}";
    }
  }
  // Must match the opening above: mcp wraps the array in an object, the other two are a bare
  // array. An empty catalog gives {"tools":[]} or [].
  out += format == "mcp" ? "]}" : "]";
  return out;
}

}  // namespace tellwyn::tools
