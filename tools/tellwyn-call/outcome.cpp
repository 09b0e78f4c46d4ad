/*
 * Reads a broker status out of an app's error text and writes failures as JSON. The parser starts
 * from the default class and returns it at the first mismatch, so any text gets an answer.
 */
#include "outcome.hpp"

#include "json/json.hpp"

namespace tellwyn::tools {

AppErrorClass ClassifyAppError(std::string_view text) {
  AppErrorClass c;
  constexpr std::string_view kPrefix = "backend: ";
  if (!text.starts_with(kPrefix)) return c;
  std::string_view s = text.substr(kPrefix.size());
  // The method and the escaped URL path hold no blanks, so the arrow follows the second token.
  std::size_t sp1 = s.find(' ');
  if (sp1 == std::string_view::npos) return c;
  std::size_t sp2 = s.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return c;
  s = s.substr(sp2);
  // Four characters of arrow, three digits and the colon make eight, which keeps s[3] in range;
  // the body may be empty.
  if (!s.starts_with(" -> ") || s.size() < 4 + 4) return c;
  s.remove_prefix(4);
  if (s[3] != ':') return c;
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    if (s[i] < '0' || s[i] > '9') return c;
    status = status * 10 + (s[i] - '0');
  }
  // Recorded for every three-digit number: 304 is kept while exit stays 1.
  c.httpStatus = status;
  if (status >= 400 && status <= 499) c.exit = status == 429 ? kExitRetryLater : kExitBroker4xx;
  if (status >= 500 && status <= 599) c.exit = kExitBroker5xx;
  return c;
}

std::string ErrorJSON(std::string_view text, int exit, int httpStatus) {
  std::string out = "{\"error\":";
  json::AppendString(out, text);
  out += ",\"exit\":" + std::to_string(exit);
  if (httpStatus != 0) out += ",\"http_status\":" + std::to_string(httpStatus);
  out += '}';
  return out;
}

}  // namespace tellwyn::tools
