// A broker that fails below HTTP on demand, for fault tests: it can die and come back on the same
// port (refusing connections meanwhile), reset connections, read a request and never answer, or
// close without an answer. A plain HTTP/1.1 server on raw sockets with one thread per
// connection, so that none of these depends on what an HTTP library allows.
//
//   FaultBroker b;                      // listens on 127.0.0.1, a free port
//   b.SetMode(FaultBroker::Mode::kReset);
//   b.Kill();  ...  b.Start();          // the same port again
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tellwyn::testing {

class FaultBroker {
 public:
  enum class Mode {
    kAnswer,  // 200 with the body that Answer gives, keeping the connection open
    kReset,   // read the request, then reset the connection (RST)
    kSilent,  // read the request and hold the connection without a byte until Kill
    kClose,   // read the request, then close the connection (FIN) without an answer
  };
  // Answer gives the JSON body of a 200 answer for a request line's method and target.
  using Answer = std::function<std::string(const std::string& method, const std::string& target)>;

  // Starts listening at once; the default answer is {"ok":true}.
  FaultBroker();
  ~FaultBroker();
  FaultBroker(const FaultBroker&) = delete;
  FaultBroker& operator=(const FaultBroker&) = delete;

  int Port() const { return port_; }
  // URL is "http://127.0.0.1:<port>".
  std::string URL() const;

  void SetMode(Mode m);
  void SetAnswer(Answer a);
  // SetDelay makes every answer of kAnswer wait d after its request has been read, as a slow
  // broker would; Kill cuts the wait short without an answer.
  void SetDelay(std::chrono::milliseconds d);

  // Kill stops listening and resets every open connection at once, as a broker process that dies
  // would: connects are refused until Start, held requests end without an answer.
  void Kill();
  // Start listens again on the port of the first start; false when it cannot be had in time.
  bool Start();

  // Requests counts the requests read so far, whatever was done with them.
  std::size_t Requests() const;
  // WaitForRequests waits until at least n requests were read; false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serveConn(int fd);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t requests_ = 0;
  Mode mode_ = Mode::kAnswer;
  std::chrono::milliseconds delay_{0};
  Answer answer_;
  bool dying_ = false;   // Kill is under way: held requests end, reads stop
  std::set<int> conns_;  // descriptors of open connections, closed by their own thread
};

}  // namespace tellwyn::testing
