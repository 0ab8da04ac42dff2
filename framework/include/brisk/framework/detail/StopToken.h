// How a call carries its std::stop_token to the worker, for uBriskThread.h.
// Nothing here is for direct use.
#pragma once

#include <stop_token>
#include <utility>

namespace brisk::detail {

// The running call's token, while a call that has one runs on this thread.
const std::stop_token* CurrentStopTokenOf() noexcept;

// Runs a call with its token: a call whose stop was asked for before it
// started does not run, and tells the worker so (NoteStoppedBeforeStart);
// one that runs can read its token (TBriskThread::CurrentStopToken).
class TStopScope {
 public:
  explicit TStopScope(const std::stop_token& AStop) noexcept;
  ~TStopScope();
  TStopScope(const TStopScope&) = delete;
  TStopScope& operator=(const TStopScope&) = delete;

 private:
  const std::stop_token* FOuter;
};
void NoteStoppedBeforeStart() noexcept;
// Whether the call just run on this thread did not start for its stop; clears
// the note. The worker, after each call.
bool TakeStoppedBeforeStart() noexcept;

template <class TToken, class Fn>
void RunUnlessStopped(const TToken& AStop, Fn& ACall) {
  if (AStop.stop_requested()) {
    NoteStoppedBeforeStart();
    return;
  }
  const TStopScope scope(AStop);
  ACall();
}

// A queued call and its token, in one closure: a closure of one pointer
// and its token still fit in the record.
template <class Fn>
struct TStoppable {
  std::stop_token Stop;
  Fn Call;
  void operator()() { RunUnlessStopped(Stop, Call); }
};

}  // namespace brisk::detail
