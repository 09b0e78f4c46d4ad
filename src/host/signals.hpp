// Binding SIGINT and SIGTERM to the process context: while bound, the first of them cancels the
// context and later ones are ignored; neither ends the process by itself.
#pragma once

#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tellwyn::host {

class SignalBinding {
 public:
  // Bind blocks both signals in the calling thread, and so in every thread started after it,
  // takes them from a descriptor on a relay thread of its own, installs a handler for threads
  // started earlier, and returns the binding whose context() a signal cancels. Only one binding
  // may exist at a time in a process.
  static base::Result<std::unique_ptr<SignalBinding>> Bind(const base::Context& parent);
  ~SignalBinding();  // Release()
  SignalBinding(const SignalBinding&) = delete;
  SignalBinding& operator=(const SignalBinding&) = delete;

  const base::Context& context() const { return cancel_.context(); }
  // Release stops the relay thread, drops signals still held, and restores the earlier
  // dispositions and the binding thread's mask; call it on the thread that bound. The context
  // stays as it is (cancelled only if a signal came).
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
