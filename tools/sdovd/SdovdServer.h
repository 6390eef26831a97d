// The data concentrator stand-in: announces itself on a UDP multicast group
// and answers discovery requests there, accepts request connections on TCP
// (and, by option, on the local socket "nox<port>" in this user's private
// socket directory), speaks the 12-byte version record and the
// identification messages, and answers the concentrator requests: the data
// and Tline dictionaries (from dictionary files), views, subject lists and
// snapshots of synthetic images that change at a configured rate. By option
// some subjects are answered "not there yet" (substatus 26) a few times
// before their image, a connection can be dropped on its Nth request, and
// every answer can be held back a fixed time (the whole server waits). Each
// subject a snapshot asks for can be written to a request log.
//
// Single-threaded: step() or run() serve every descriptor in one poll loop.
// Every length a client announces is checked against the frame limit and the
// identification buffer before anything is allocated; a client that breaks
// the framing is disconnected, and so is one that has not finished its half
// of the handshake within a bound. Out of descriptors, the listeners are
// left alone for a short pause at a time (the clients are served
// meanwhile), and the shortage is told on standard error once as it starts
// and once as it ends.
//
// The local socket follows the bus runtime's rule: a live server's path is
// never taken, a dead one's socket is, and any other file is left alone.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Plat/AcceptPause.h"

namespace qmx {
namespace nox {
class NoxMsg;
class NoxSocket;
}  // namespace nox
namespace sdovd {

struct Options {
  std::string bind = "127.0.0.1";  // TCP listening address
  uint16_t port = 4568;            // request port; 0: any free port
  bool local = false;              // also listen on the local socket "nox<port>"
  int discPort = 4567;             // discovery UDP port; 0: no discovery
  std::string group = "239.255.45.67";
  std::string interface = "127.0.0.1";  // address whose interface carries the group
  int ttl = 1;
  int announceMs = 2000;    // announcement period
  std::string host;         // HOST announced; empty: the bind address
  std::string dataDict;     // field definition file ("wqt_fields.cf"); empty: none
  std::string tlineFields;  // Tline field file; empty: no Tline dictionary
  std::string tlineEnums;   // Tline enumeration file
  int subjects = 100;       // synthetic subjects <prefix>0 .. <prefix>N-1
  std::string prefix = "SDOV.ITEM.";
  std::vector<std::string> extraSubjects;
  int updateMs = 1000;       // image change period; 0: never
  int pendingSubjects = 0;   // the first N subjects start "not there yet"
  int pendingTimes = 2;      // ... for this many snapshot requests
  bool completeFlag = true;  // a snapshot with nothing pending says COMPLETE
  int dropAfter = 0;         // drop a connection on its Nth request, unanswered
  int replyMs = 0;           // each answer this long after its request (a slow concentrator)
  std::string requestLog;    // each snapshot subject asked for, one a line; empty: none
  std::vector<std::string> omitSubjects;  // served, yet left out of every snapshot reply
  uint32_t maxFrame = 64u * 1024 * 1024;
  int handshakeMs = 30000;  // a client's version record and identification within this
};

class Server {
 public:
  explicit Server(const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens, loads the dictionaries and opens discovery; false with error().
  bool start();
  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

  // One pass of the loop: waits up to waitMs for any descriptor, serves it,
  // changes the images and announces when due.
  void step(int waitMs);
  void stop() { running_ = false; }
  bool running() const { return running_; }

  // Control: "drop" (every connection), "quiet" (stop announcing: LIVE 0),
  // "announce" (again), "stats" (counts on standard output), "stall" (the
  // next snapshot reply stops half-way through its body and its connection
  // stays open and silent), "quit". False for an unknown line, and for one
  // it cannot carry out, with *why (when given) saying why: "announce"
  // without discovery (--disc-port 0).
  bool command(const std::string& line, std::string* why = nullptr);
  void dropAll();
  void setAnnouncing(bool on);

  // Runs bytes a client sent through the request reader of a connection
  // that is on no socket (what the fuzz target drives), as if they arrived
  // in one read after the connection opened; the bytes of the replies it
  // would send go to `replies`. False when the client broke the framing.
  bool feed(const char* data, size_t n, std::string* replies);

  size_t connections() const { return conns_.size(); }
  unsigned long requests() const { return requests_; }
  unsigned long discoveryRequests() const { return discoveryRequests_; }

 private:
  struct Conn;
  void accept(int listenFd, bool local);
  void serve(Conn& c, short revents);
  bool consume(Conn& c);
  void handleRequest(Conn& c, const char* bytes, uint32_t length);
  void queue(Conn& c, const void* bytes, size_t n);
  void sendFrame(Conn& c, nox::NoxMsg& msg);
  void flush(Conn& c);
  void announce(bool live);
  void readDiscovery();
  void updateImages();
  void buildImage(size_t index);
  bool openDiscovery();
  bool loadDictionaries();

  Options options_;
  std::string error_;
  int listenFd_ = -1;
  std::unique_ptr<nox::NoxSocket> local_;
  int localFd_ = -1;
  support::AcceptPause acceptPause_;
  int udpFd_ = -1;
  sockaddr_in groupAddr_{};
  uint16_t port_ = 0;
  bool running_ = true;
  bool announcing_ = true;
  bool stallNext_ = false;
  int64_t nextAnnounceMs_ = 0;
  int64_t nextUpdateMs_ = 0;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::string> subjects_;
  std::vector<std::string> images_;  // packed image per subject
  std::vector<uint32_t> seq_;
  std::map<std::string, size_t> index_;
  std::map<std::string, int> pending_;
  std::string dataDictMsg_;  // packed dictionary message, empty: none
  std::string tlineDictMsg_;
  // The request log, appended to (shared by the servers that name it).
  FILE* requestLog_ = nullptr;
  unsigned long requests_ = 0;
  unsigned long discoveryRequests_ = 0;
};

// Parses the command line into options; false with a message in `error`
// (or with `help` set for --help).
bool parseOptions(int argc, char** argv, Options* options, bool* help, std::string* error);
const char* usageText();

}  // namespace sdovd
}  // namespace qmx
