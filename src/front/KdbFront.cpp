#include "front/KdbFront.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "connections/GiveBackGate.h"

namespace qmx {
namespace front {
namespace {

std::atomic<KdbFront*> gCurrent{nullptr};

// The service of sub[] and usub[].
char kDefaultService[] = "WSV_CHOICEWIRE";

// One read of the pipe takes this much; a callback reads at most a few
// times, so a producer writing per event cannot keep it reading.
constexpr size_t kReadChunk = 16383;
constexpr int kReadsPerCall = 4;

bool setFlags(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  // Not inherited by programs q starts.
  int fdFlags = ::fcntl(fd, F_GETFD);
  return fdFlags >= 0 && ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) >= 0;
}

// Reads what the pipe holds, within the per-call limit.
void drainPipe(int fd) {
  static char buffer[kReadChunk];
  for (int reads = 0; reads < kReadsPerCall;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    ++reads;
    if (n < static_cast<ssize_t>(sizeof buffer)) break;  // drained, or an error
  }
}

K consumeCallback(int fd) {
  KdbFront* front = KdbFront::current();
  if (front == nullptr) {
    drainPipe(fd);
    return nullptr;
  }
  // Called from q's loop: nothing may unwind into it.
  try {
    return front->consume(fd);
  } catch (...) {
    std::fprintf(stderr, "consume: unexpected exception\n");
  }
  return nullptr;
}

}  // namespace

KdbFront::KdbFront(KdbNotificationClient::WakeMode wakeMode) : notifier_(wakeMode) {
  gCurrent.store(this, std::memory_order_release);
}

KdbFront::~KdbFront() {
  KdbFront* self = this;
  gCurrent.compare_exchange_strong(self, nullptr);
  toolkit_.tearDown();
  notifier_.setDescriptor(-1);
  for (int& fd : pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

KdbFront* KdbFront::current() { return gCurrent.load(std::memory_order_acquire); }

const char* KdbFront::ini() {
  if (pipe_[0] < 0) {
    int p[2];
    if (::pipe(p) != 0) return "pipe initialization failure";
    if (!setFlags(p[0]) || !setFlags(p[1])) {
      ::close(p[0]);
      ::close(p[1]);
      return "fcntl failed";
    }
    // Without the registration nothing would ever be delivered: a refusal
    // fails the start. The host has then closed the read end itself; the
    // write end goes here, so the next start makes a new pipe.
    K registered = sd1(p[0], &consumeCallback);
    if (registered == nullptr) {
      ::close(p[1]);
      state_ = kFailed;
      return "sd1: the host's event loop refused the front's pipe";
    }
    r0(registered);
    pipe_[0] = p[0];
    pipe_[1] = p[1];
    notifier_.setDescriptor(pipe_[1]);
  }
  if (toolkit_.tkmain(configFile_, delivery_, error_, notifier_) == FrontToolkit::kUp) {
    state_ = kReady;
    // What the session already knew when the client registered (a
    // connection that came up during the start) was queued before the
    // queue had a notification client, so no byte announced it: one byte
    // now, or q would hear of it only with the next event.
    notifier_.wakeAgain();
    return nullptr;
  }
  state_ = kFailed;
  return error_.c_str();
}

K KdbFront::init(K x) {
  if (x == nullptr || (x->t != KQ_CHARS && x->t != KQ_SYMBOL)) return krr("type");
  delivery_.setFieldMode(x->t == KQ_CHARS);
  // A running toolkit is kept, with its subscriptions; only the mode changes.
  if (state_ == kReady) return nullptr;
  const char* failure = ini();
  return failure != nullptr ? krr(failure) : nullptr;
}

K KdbFront::refuse(const char* entry) {
  const std::string text = error_.c_str();
  for (const char* known : {"ssub:", "ussub:"}) {
    const size_t n = std::strlen(known);
    if (text.compare(0, n, known) == 0) {
      error_.set((std::string(entry) + ":" + text.substr(n)).c_str());
      break;
    }
  }
  return krr(error_.c_str());
}

K KdbFront::subscribeEach(K service, K items, bool unsubscribe, const char* entry) {
  if (service == nullptr || service->t != KQ_SYMBOL || items == nullptr ||
      (items->t != KQ_SYMBOLS && items->t != KQ_SYMBOL)) {
    return krr("type");
  }
  switch (state_) {
    case kNotStarted: {
      const char* failure = ini();
      if (failure != nullptr) return krr(failure);
      break;
    }
    case kReady:
      break;
    case kFailed: {
      // q reads the text after the call: literals, and the start's own
      // error text stays as it was.
      static const char* const kFailedBefore[][2] = {
          {"ssub", "ssub: initialization failed on previous attempt"},
          {"sub", "sub: initialization failed on previous attempt"},
          {"ussub", "ussub: initialization failed on previous attempt"},
          {"usub", "usub: initialization failed on previous attempt"},
      };
      for (const auto& f : kFailedBefore)
        if (std::strcmp(f[0], entry) == 0) return krr(f[1]);
      return krr("initialization failed on previous attempt");
    }
  }
  PexedClient* client = toolkit_.client();
  const std::string serviceName = service->s != nullptr ? service->s : "";
  const bool atom = items->t == KQ_SYMBOL;
  const long long count = atom ? 1 : items->n;
  auto nameAt = [&](long long i) {
    const char* item = atom ? items->s : kqSymbols(items)[i];
    return std::string(item != nullptr ? item : "");
  };
  // Every item is checked before any is asked for or dropped: a call that
  // is refused for one of its items changes nothing. An item named twice
  // in one ussub is refused as its second drop would be.
  std::set<std::string> dropped;
  for (long long i = 0; i < count; ++i) {
    const std::string itemName = nameAt(i);
    const int rc = unsubscribe ? client->checkUssub(serviceName, itemName)
                               : client->checkSsub(serviceName, itemName);
    if (rc != 0) return refuse(entry);
    if (unsubscribe && !dropped.insert(itemName).second) {
      error_.set((std::string(entry) + ": `" + serviceName + "`" + itemName +
                  " is named twice in one call")
                     .c_str());
      return krr(error_.c_str());
    }
  }
  for (long long i = 0; i < count; ++i) {
    const std::string itemName = nameAt(i);
    int rc =
        unsubscribe ? client->ussub(serviceName, itemName) : client->ssub(serviceName, itemName);
    if (rc != 0) return refuse(entry);
  }
  return r1(items);
}

K KdbFront::ssub(K service, K items) { return subscribeEach(service, items, false, "ssub"); }

K KdbFront::ussub(K service, K items) { return subscribeEach(service, items, true, "ussub"); }

K KdbFront::sub(K items) {
  K service = ks(ss(kDefaultService));
  K result = subscribeEach(service, items, false, "sub");
  r0(service);
  return result;
}

K KdbFront::usub(K items) {
  K service = ks(ss(kDefaultService));
  K result = subscribeEach(service, items, true, "usub");
  r0(service);
  return result;
}

K KdbFront::consume(int fd) {
  drainPipe(fd);
  PexedClient* client = toolkit_.client();
  if (state_ != kReady || client == nullptr) return nullptr;
  // Cleared before dispatching: an event put from here on wakes the host
  // again, an event put before is found by this dispatch.
  notifier_.rearm();
  // While the toolkit gives memory back to the system (tens of ms under
  // the allocator's locks, after a backlog) nothing is dispatched: q's loop
  // calls again, and this callback waits for no lock.
  if (!sessionLayer::GiveBackGate::enterDispatch()) {
    notifier_.wakeAgain();
    return nullptr;
  }
  struct Leave {
    ~Leave() { sessionLayer::GiveBackGate::leaveDispatch(); }
  } leave;
  if (client->getEvents(budget_)) notifier_.wakeAgain();
  return nullptr;
}

}  // namespace front
}  // namespace qmx
