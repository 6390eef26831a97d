// The front's module state and the logic of q's entry points:
//
//   init[x]    x a char vector: field mode; a symbol atom: string mode.
//              Starts the toolkit on the first call (or after a failed
//              start); a later call keeps the running toolkit and its
//              subscriptions and only switches the mode. Any other type is
//              refused with 'type and changes nothing.
//   ssub[s;x]  s a symbol atom (service), x a symbol atom or symbol list
//              (items): subscribes each item in order, starting the toolkit
//              in string mode when no init came first; returns x. Every
//              item is checked first (empty or too long a name): a refused
//              call subscribes none of its items.
//   ussub[s;x] the same, unsubscribing; every item must be held (and named
//              once), else none is dropped.
//   sub[x] / usub[x]  ssub / ussub with the service `WSV_CHOICEWIRE.
//
// Errors are q errors (krr) of one line of at most 499 characters: "type",
// "pipe initialization failure", "fcntl failed", "sd1: the host's event loop
// refused the front's pipe" (the start failed and the pipe is gone: the next
// init starts afresh), the start's error text,
// "ssub: initialization failed on previous attempt" (ussub: likewise), or the
// failing item's text, which names the pair: "ssub: empty service or item
// name in `service`item" (ussub: likewise), "ssub: item name longer than 255
// characters in `service`item" (service name: likewise; ussub: likewise),
// "ussub: no subscription held
// for `service`item", "ussub: `service`item is named twice in one call";
// with nothing subscribed, dropped or kept. Each of these begins with the
// name of the entry point q called: sub and usub say "sub:" and "usub:".
// No exception leaves these functions.
//
// The wake-up pipe: created at the first start, both ends non-blocking, its
// read end registered with the host loop (sd1) with consume() as callback,
// its write end given to the notification client. consume() reads the
// pipe, then dispatches the event queues (each road's, in turn, and the one
// of connection events) within a budget (DispatchBudget: a
// few milliseconds or a count of events), hands the burst's records to q in
// one call of `f` (a status, rec[] or dis[] among them first has the
// records before it handed over), and returns to q's loop; when events are
// left it makes the pipe readable again, so the host calls back at once
// after serving its own clients and timers.
//
// Host thread only. One front is live at a time (the host's, or a test's):
// the host's loop reaches it through a process-wide pointer.
#pragma once

#include <string>

#include "front/ErrorText.h"
#include "front/FrontToolkit.h"
#include "front/KdbDelivery.h"
#include "front/KdbHost.h"
#include "front/KdbNotificationClient.h"
#include "front/PexedClient.h"

namespace qmx {
namespace front {

class KdbFront {
 public:
  // Start states.
  enum InitState { kNotStarted = 0, kReady = 1, kFailed = 2 };

  explicit KdbFront(
      KdbNotificationClient::WakeMode wakeMode = KdbNotificationClient::WakeMode::FirstEvent);
  // Tears the toolkit down and closes the pipe (the host's front is never
  // destroyed). The pipe's registration with the host loop is left as it
  // is: a destroyed front is a test's, whose harness is reset next.
  ~KdbFront();
  KdbFront(const KdbFront&) = delete;
  KdbFront& operator=(const KdbFront&) = delete;

  // The live front, or null.
  static KdbFront* current();

  K init(K x);
  K ssub(K service, K items);
  K ussub(K service, K items);
  K sub(K items);
  K usub(K items);
  // The host loop's callback for the pipe's read end.
  K consume(int fd);

  // Configuration file of the next start (default "./etc/pexed.cfg").
  void setConfigFile(const std::string& path) { configFile_ = path; }
  void setDispatchBudget(const DispatchBudget& budget) { budget_ = budget; }

  InitState state() const { return state_; }
  bool fieldMode() const { return delivery_.fieldMode(); }
  const char* errorText() const { return error_.c_str(); }
  PexedClient* client() const { return toolkit_.client(); }
  // The queue of connection, service and log events (items: see
  // PexedClient::roadQueue()).
  common::EventQueue* queue() const { return toolkit_.queue(); }
  KdbNotificationClient& notifier() { return notifier_; }
  KdbDelivery& delivery() { return delivery_; }
  int readFd() const { return pipe_[0]; }

 private:
  // The start routine: the pipe, its registration, the bring-up. Null on
  // success, else the error text (a literal or the front's error text).
  const char* ini();
  // `entry` is the entry point q called ("ssub", "sub", "ussub" or "usub"):
  // the refusals it makes or passes on begin with its name.
  K subscribeEach(K service, K items, bool unsubscribe, const char* entry);
  // q's error for the refusal in error_, whose text begins with the name of
  // the call the client knows ("ssub:" or "ussub:"): that name becomes
  // `entry`.
  K refuse(const char* entry);

  InitState state_ = kNotStarted;
  ErrorText error_;
  KdbDelivery delivery_;
  KdbNotificationClient notifier_;
  FrontToolkit toolkit_;
  std::string configFile_ = "./etc/pexed.cfg";
  DispatchBudget budget_;
  int pipe_[2] = {-1, -1};
};

}  // namespace front
}  // namespace qmx
