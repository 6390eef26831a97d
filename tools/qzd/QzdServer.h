// The bus daemon stand-in: accepts bus client sessions on a TCP port,
// negotiates the socket-queue transport (protocol 4, or 3 by option),
// answers init messages, routes data messages to the sessions whose listens
// match, pings idle sessions and answers goodbyes. Commands drop every
// session, stop listening, or stall its reads so a client's back-pressure can
// be seen.
//
// A session that takes its data slower than it comes (a slow consumer) is
// held to a bound on the bytes waiting for it: at the bound the daemon
// sends it the slow-consumer advisory (_QZ.ERROR.SYSTEM.CLIENT.SLOWCONSUMER)
// and drops the data routed to it; once what waits for it is below half the
// bound it sends the data-loss advisory
// (_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST, with "host" and the count
// "lost") and routes to it again. Each advisory goes to a session that
// listens on it, after what was queued before it; each is said on standard
// error too.
//
// Single-threaded: run() (or step()) polls the listening socket, the
// sessions and an optional control descriptor. A client that has not
// finished the transport handshake within a bound is dropped. Out of
// descriptors, the listening socket is left alone for a short pause at a
// time (the sessions are served meanwhile), and the shortage is told on
// standard error once as it starts and once as it ends.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/Plat/AcceptPause.h"

namespace qzd {

struct Options {
  std::string bind = "127.0.0.1";
  uint16_t port = 7500;                  // 0: any free port
  uint32_t version = 4;                  // the protocol announced: 3 or 4
  int32_t initError = 0;                 // nonzero: every init is answered with this error code
  uint32_t pingMs = 60000;               // idle time after which a session is pinged
  uint32_t maxOutput = 1 << 26;          // bytes queued for one session before it is dropped
  uint32_t slowConsumerBytes = 1 << 24;  // bytes waiting for a session before its data is
                                         // dropped (see above); 0: no bound
  int socketBuffer = 0;          // the kernel's send buffer of each session's socket (0: its own)
  uint32_t handshakeMs = 30000;  // a client's transport handshake within this
};

class Server {
 public:
  explicit Server(const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; false with a message in error() on failure.
  bool start();
  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

  // One pass of the loop: waits up to `waitMs` for activity and serves it.
  void step(int waitMs);

  void dropAll();
  void stopListening();
  bool resumeListening();
  void stall(bool on) { stalled_ = on; }
  size_t sessions() const;
  // Handles one control line (drop, stop, listen, stall, resume, quit:
  // quit is the caller's to carry out); false for an unknown one, and for
  // one it could not carry out, with the reason in *why when given
  // ("listen" on a port another program took meanwhile).
  bool command(const std::string& line, std::string* why = nullptr);

 private:
  struct Session;
  void accept();
  void serve(Session& s, short revents);
  void handshake(Session& s);
  void handleFrame(Session& s, const std::vector<unsigned char>& frame);
  void route(const std::vector<unsigned char>& frame, const unsigned char* subject,
             uint32_t subjectSize);
  void queue(Session& s, const void* bytes, size_t size);
  // A data message routed to `s`: queued, or dropped while s is a slow consumer.
  void queueData(Session& s, const std::vector<unsigned char>& frame);
  // Queues an advisory of `name` (class ERROR, source SYSTEM) when s listens on it.
  void advise(Session& s, const char* name, uint64_t lost);
  void flush(Session& s);
  void close(Session& s);
  void maybeConnectedAdvisory(Session& s);

  Options options_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
  bool stalled_ = false;
  qmx::support::AcceptPause acceptPause_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

// Parses a daemon string "tcp:<port>" or "tcp:<host>:<port>" into a port;
// false for anything else (trailing text included).
bool parseListen(const std::string& spec, uint16_t* port);

}  // namespace qzd
