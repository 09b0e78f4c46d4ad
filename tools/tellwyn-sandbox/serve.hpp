// Serving the sandbox over HTTP with cpp-httplib: socket settings that keep kept-alive requests
// fast and a second sandbox off a busy port, the raw path handed to routing, and the request log.
#pragma once

#include <string>

#include "base/error.hpp"
#include "sandbox.hpp"

namespace httplib {
class Server;
}

namespace tellwyn::sandbox {

// Configure sets TCP_NODELAY on accepted connections (cpp-httplib writes headers and body in two
// sends, which with the client's delayed ACK costs ~40 ms per kept-alive request) and only
// SO_REUSEADDR on the listener (its default SO_REUSEPORT lets a second server share the port).
void Configure(httplib::Server& srv);

// Bind binds srv to host:port (0: any free port) and returns the port; the error says why,
// "address already in use" when another server holds it.
base::Result<int> Bind(httplib::Server& srv, const std::string& host, int port);

// Mount routes every request of srv to sb; with log, one line per request goes to standard
// error: time, method, raw path, status, latency, request and answer bodies (shortened).
void Mount(httplib::Server& srv, Sandbox& sb, bool log);

// LogLine is that line without the time in front and without the line feed.
std::string LogLine(const std::string& method, const std::string& target, int status, double millis,
                    std::string_view request, std::string_view answer);

}  // namespace tellwyn::sandbox
