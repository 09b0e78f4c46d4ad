// Binding SIGINT and SIGTERM to the process context: while bound, the first of them cancels the
// context and later ones are ignored; neither ends the process by itself.
#pragma once

#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tellwyn::host {

class SignalBinding {
 public:
  // Bind installs the handlers and returns the binding whose context() a signal cancels.
  // Only one binding may exist at a time in a process.
  static base::Result<std::unique_ptr<SignalBinding>> Bind(const base::Context& parent);
  ~SignalBinding();  // Release()
  SignalBinding(const SignalBinding&) = delete;
  SignalBinding& operator=(const SignalBinding&) = delete;

  const base::Context& context() const { return cancel_.context(); }
  // Release restores the earlier dispositions of both signals and stops the relay thread. The
  // context stays as it is (cancelled only if a signal came).
  void Release();

 private:
  struct State;
  explicit SignalBinding(base::CancelSource cancel);
  base::CancelSource cancel_;
  std::unique_ptr<State> state_;
};

// IgnoreSIGPIPE makes a write to a peer that went away an error of that write, never a signal.
void IgnoreSIGPIPE();

}  // namespace tellwyn::host
