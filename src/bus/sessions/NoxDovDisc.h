// Concentrator discovery: one DiscThread per discovery port, shared by every
// request socket of the process that uses that port and kept until the
// process ends. Its receiver thread sends a discovery request by UDP (to a
// multicast group, or to the interface's broadcast address) and then keeps the
// list of live concentrators from their announcements; a short-lived waiter
// thread repeats the request at an interval until a concentrator is known or
// the tries are used up, and StartDiscThread waits for the waiter.
//
// Threads: the receiver is the only writer of the server list; every list
// operation and every copy-out holds the thread's own lock, so request sockets
// on other threads read a consistent list. Socket sends (waiter and receiver)
// and receives (receiver) share the socket under another lock held only for
// the call; the receiver waits for data outside it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qmx {
namespace nox {

class NoxSocket;

struct NoxDiscServer {
  int port = 0;
  std::string host;
};

// While one lives on a thread, a discovery wait started from that thread (the
// first socket of the process on a port waits for answers) ends as soon as
// `check` answers true, so the caller's shut-down does not wait it out.
// Scopes nest; the innermost holds.
class DiscWaitCancelScope {
 public:
  explicit DiscWaitCancelScope(std::function<bool()> check);
  ~DiscWaitCancelScope();
  DiscWaitCancelScope(const DiscWaitCancelScope&) = delete;
  DiscWaitCancelScope& operator=(const DiscWaitCancelScope&) = delete;

 private:
  std::function<bool()> check_;
  const std::function<bool()>* outer_;
};

class DiscThread {
 public:
  DiscThread(int port, int ttl, const char* group, unsigned tries, unsigned interval,
             const char* interface);
  ~DiscThread();
  DiscThread(const DiscThread&) = delete;
  DiscThread& operator=(const DiscThread&) = delete;

  // Sends one discovery request; false without a socket or when a send fails.
  bool SendDiscMsg();
  // Waits for one datagram and applies it; false when nothing could be read.
  bool ReceiveDiscMsg();
  // Starts the receiver and the waiter thread and waits for the waiter, which
  // ends early when the calling thread's DiscWaitCancelScope says so.
  void Start();
  // Applies one received datagram to the server list: a live announcement of
  // an unlisted (port, host) appends it, a going-away one removes it; foreign
  // and malformed datagrams change nothing.
  void Apply(const char* data, size_t n);

  int NumServers() const;
  // Copies entry `index` out under the lock; false when there is none.
  bool GetServer(int index, NoxDiscServer* out) const;
  std::vector<NoxDiscServer> Servers() const;

  int Port() const { return port_; }
  int TimeToLive() const { return ttl_; }
  const char* Group() const { return group_.empty() ? nullptr : group_.c_str(); }
  const char* Interface() const { return interface_.empty() ? nullptr : interface_.c_str(); }
  unsigned Tries() const { return tries_; }
  unsigned Interval() const { return interval_; }
  // Whether the receiver has its socket and is still receiving.
  bool Receiving() const { return receiving_.load(); }
  // Whether the receiver ended (its socket could not be opened or broke).
  bool ReceiverEnded() const { return ended_.load(); }
  // Requests sent so far (all threads).
  unsigned RequestsSent() const { return sent_.load(); }

 private:
  static void* RunDiscThread(void* self);
  static void* RunDummyThread(void* self);
  bool startReceiver();
  void receiverBody();
  void waiterBody();

  mutable std::mutex listMutex_;
  std::vector<NoxDiscServer> servers_;
  std::mutex socketMutex_;
  NoxSocket* socket_ = nullptr;
  const int port_;
  const int ttl_;
  const std::string group_;
  const std::string interface_;
  const unsigned tries_;
  const unsigned interval_;
  pthread_t receiver_{};
  pthread_t waiter_{};
  std::atomic<bool> receiving_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> socketReady_{false};
  std::atomic<unsigned> sent_{0};
  // The starting thread's cancel check, read by the waiter while Start waits
  // for it; null outside Start.
  const std::function<bool()>* waitCancel_ = nullptr;

  friend DiscThread* StartDiscThread(int, int, const char*, const char*, unsigned, unsigned);
};

// The discovery thread of `port`: the existing one (nothing else is compared;
// one whose receiver ended is started again), or a new, started one. Call
// with gDiscThreadMutex held.
DiscThread* StartDiscThread(int port, int ttl, const char* group, const char* interface,
                            unsigned tries, unsigned interval);

// Process-wide locks of the concentrator client.
extern std::mutex gDiscThreadMutex;  // the discovery-thread pool
extern std::mutex gNoxSocketMutex;   // socket start-up and creation
extern std::mutex gDiscRandomMutex;  // the choice among discovered concentrators

// Waits `microseconds` as read from the process clock, so a test clock can
// stand in for the wall clock (the wait then follows its advances).
void noxdov_Pause(unsigned microseconds);

}  // namespace nox
}  // namespace qmx
