// Requests of an event source that cannot be served yet because the
// session's connections are not all there (before the session's connection
// time-out has passed). They are kept here in their order and offered again
// when a short timer of the session thread falls due, instead of going back
// to the head of the request queue on every pass of the session thread,
// which would keep the thread spinning and starve every other request.
//
//   RequestWaitList waiting(session->getNotifier(), 50, [this] { retry(); });
//   waiting.hold(request);                        // kept; the timer is armed
//   ...
//   void retry() { waiting.replay([this](SmartPtr<Message>& m) { serve(m); }); }
//
// The timer is one-shot: it is armed by hold() when it is not armed already
// and falls due once; requests held again by the retry arm it again.
//
// Threads: hold(), takeAll(), clear(), size() and empty() may be called from
// any thread (an event source in latency mode holds requests on the calling
// application thread); the retry callback runs on the notifier's thread.
// The list's lock is never held while a request is served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "events/Event/Message.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/SmartPtr.h"

class KVTEventNotifier;

namespace qmx {
namespace sessionLayer {

class SessionEventSourceHandler;

class RequestWaitList {
 public:
  using Request = support::SmartPtr<common::Message>;

  // `onTimer` runs on `notifier`'s thread each time the timer falls due.
  RequestWaitList(KVTEventNotifier* notifier, int32_t intervalMs, std::function<void()> onTimer);
  // Cancels the timer and drops what is held.
  ~RequestWaitList();
  RequestWaitList(const RequestWaitList&) = delete;
  RequestWaitList& operator=(const RequestWaitList&) = delete;

  // Keeps `request` behind those held already and arms the timer.
  void hold(const Request& request);
  bool empty() const;
  size_t size() const;
  // Takes every held request out, in their order.
  std::deque<Request> takeAll();
  // Cancels the timer and drops every held request.
  void clear();

  // Offers the held requests again, in order: each goes to `serve`, which
  // may hold it again. From the first one held again on, the rest are held
  // behind it without being served, so requests never overtake each other.
  void replay(const std::function<void(Request&)>& serve);
  // Puts every held request back at the head of `handler`'s request queue,
  // in their order (the first held is served first).
  void requeueAtFront(SessionEventSourceHandler& handler);

  int32_t intervalMs() const { return intervalMs_; }
  // For tests: the timer, to fire it by hand.
  KVTTimerCmd& timer() { return *timer_; }

 private:
  class Timer : public KVTTimerCmd {
   public:
    Timer(KVTEventNotifier* notifier, std::function<void()> onTimer)
        : KVTTimerCmd(notifier), onTimer_(std::move(onTimer)) {}
    void processTimerEvent() override { onTimer_(); }

   private:
    std::function<void()> onTimer_;
  };

  const int32_t intervalMs_;
  mutable support::Mutex lock_;
  std::deque<Request> held_;
  std::unique_ptr<Timer> timer_;
};

}  // namespace sessionLayer
}  // namespace qmx
