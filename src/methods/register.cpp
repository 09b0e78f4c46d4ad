#include "methods/register.hpp"

#include "loop/loop.hpp"
#include "methods/help.hpp"
#include "methods/numberstore.hpp"
#include "methods/routes.hpp"

namespace tellwyn::methods {

namespace {
constexpr std::string_view kCaptured = "tellwyn.buy_number";
}

base::Status registerHandlers(ipc::Dispatcher& d, std::shared_ptr<const backend::Client> c,
                              const std::string& version, const std::string& backendURL) {
  const std::string store = expandHome(kStorePath);
  // The store's reads and writes wait on the disk and on other processes' locks, off the loops.
  // Purchases that wait together are written together, so the pool may grow to let them queue.
  auto pool = std::make_shared<loop::WorkPool>(16);
  for (const auto& row : CloudRoutes()) {
    auto timeout = internal::dur(row.duration);
    if (!timeout) {
      return base::Fail("bad generated duration " + row.duration + ": " + timeout.error().text);
    }
    ipc::Handler h = forward(c, row.r, *timeout);
    if (row.name == kCaptured) h = captureWrap(store, std::move(h), pool);
    d.Register(row.name, std::move(h));
  }
  d.Register("tellwyn.mynumber", localRead(store, pool));
  d.Register("tellwyn.help", helpHandler(version, backendURL));
  return {};
}

std::chrono::nanoseconds StopPatience() {
  std::chrono::nanoseconds purchase{0};
  for (const auto& row : CloudRoutes()) {
    if (row.name != kCaptured) continue;
    if (auto d = internal::dur(row.duration)) purchase = *d;
  }
  return purchase + kLockPatience + std::chrono::seconds(1);
}

}  // namespace tellwyn::methods
