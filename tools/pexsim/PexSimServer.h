// The simulated distribution server: sinks mount on it (versions 4.5 and
// AUTO) through the source/sink library's own server channel; it announces
// its services, answers image requests with synthetic Tline images, streams
// updates to every open item at a configured rate, acknowledges or refuses
// inserts, and on command drops every session or stops and resumes
// listening, so a client's recovery can be watched.
//
//   PexSimOptions o;                 // defaults: port 8101, service IDN
//   PexSimServer sim(o);
//   if (sim.start(&error) != 0) ...  // mounts the server channel
//   sim.runThread();                 // serves on a thread of its own
//   ... sim.dropSessions(); sim.setDown(true); sim.setDown(false); ...
//   sim.stop();
//
// Threads: one thread serves (runThread, or a caller's loop of turn()).
// Every piece of server state is touched only under the library's process
// lock, which is also held while the library runs the server's handlers, so
// a client in the same process may dispatch its own channels on its own
// thread, even with channel -1. The control calls (dropSessions, setDown,
// publishNow, sendItemStatus, stop) may come from any thread; they are
// carried out on the serving thread's next turn.
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pex/PexApi.h"
#include "pexsim/PexSimBe.h"
#include "pexsim/PexSimCatalog.h"

struct PEX_EVENT_INFO;

namespace qmx {
namespace pexsim {

struct PexSimOptions {
  // The address both ports listen on: a dotted IPv4 address, "127.0.0.1"
  // (loopback only, the default) or "0.0.0.0" (every interface).
  std::string bindAddress = "127.0.0.1";
  int port = 8101;  // 0: any free port (see PexSimServer::port())
  // Port for sinks of the older big-endian form, the one that downloads
  // dictionaries (see PexSimBe.h); 0: any free port, -1: none.
  int bePort = 8102;
  std::vector<PexSimService> services = pexsimDefaultServices();
  double rate = 1.0;  // update rounds per second (0: no updates; else 1e-06 to 100000)
  // Rounds back to back, as fast as the sessions take them (rate is then
  // ignored): a session gets its next round once the previous one has left
  // its output buffers for the socket, so a slow sink holds the server back
  // instead of filling its buffers. Sessions of the older form get no
  // rounds at full speed.
  bool fullSpeed = false;
  std::string fieldFile = "etc/appendix_a";
  std::string enumFile = "etc/enumtype.def";
  // Inserts whose name begins with refusePrefix are refused (INSERT_NAK,
  // code 2); those beginning with silentPrefix get no answer at all.
  std::string refusePrefix = "NAK";
  std::string silentPrefix = "NORESP";
  int pingInterval = 20;  // seconds, for the sessions the server accepts
  // Output buffers of each accepted session (0: the library's default).
  // When they are full an update cannot be queued: the item is told stale
  // and gets a fresh image once the session's output has drained.
  int outBuffers = 0;
  // The kernel's send buffer of each accepted session's socket, in bytes
  // (0: the system's own, which grows with the traffic). A small one lets a
  // client that reads too slowly fill the session's buffers in moments.
  int sendBuffer = 0;
  std::string user = "pexsim";
};

// Counters of what the server did, for tests and the "status" command.
struct PexSimStats {
  int sessions = 0;            // sessions open now
  int accepted = 0;            // sessions accepted since start
  int openItems = 0;           // item streams open now, over all sessions
  uint64_t images = 0;         // images sent
  uint64_t updates = 0;        // updates sent
  uint64_t rounds = 0;         // update rounds sent (each to every session with room)
  uint64_t updatesFailed = 0;  // updates of a round whose posting failed
  // A session's output buffers full at a rate-driven round: the updates
  // that could not be queued, the stale statuses that told the sink so (one
  // an item and loss), the updates left out meanwhile for items that wait
  // for their fresh image, and those images.
  uint64_t updatesLost = 0;
  uint64_t lossesTold = 0;
  uint64_t updatesWithheld = 0;
  uint64_t refreshes = 0;
  // Updates of full-speed rounds already started and not yet posted: a round
  // that runs out of output buffers stops and goes on where it stopped once
  // the sink has taken what is queued.
  uint64_t updatesPending = 0;
  uint64_t closed = 0;  // requests answered with a closed status
  uint64_t insertsAcked = 0;
  uint64_t insertsRefused = 0;
  uint64_t insertsIgnored = 0;
  uint64_t closes = 0;  // close requests received
  bool listening = false;
  // The older-form port's share of the counts above, and its dictionaries.
  int beSessions = 0;
  int beAccepted = 0;
  uint64_t dictionaries = 0;        // dictionary requests answered
  uint64_t dictionaryRefusals = 0;  // dictionary requests refused
};

enum class PexSimItemState { kOk, kStale, kClosed };

class PexSimServer {
 public:
  explicit PexSimServer(PexSimOptions options);
  ~PexSimServer();
  PexSimServer(const PexSimServer&) = delete;
  PexSimServer& operator=(const PexSimServer&) = delete;

  // Loads the dictionary and mounts the server channel. 0, or -1 with
  // *error set (dictionary, library or port). After stop() it may be
  // called again: the server comes back on the same ports, as a restarted
  // one would, and clients recover.
  int start(std::string* error);

  // One turn of the serving loop: carry out the commands, wait up to
  // maxWaitMs for traffic or the next update round, dispatch the server's
  // channels, send the round when it is due. Returns false once stop() was
  // asked for.
  bool turn(int maxWaitMs);
  // Serves on a thread of its own until stop().
  void runThread();
  // Ends the serving thread (if any), drops every session and stops
  // listening. Safe to call twice.
  void stop();

  // Commands, from any thread.
  void dropSessions();      // close every session at once, as a lost connection
  void setDown(bool down);  // down: drop and stop listening; up: listen again
  // Listens again, as setDown(false), and waits (up to timeoutMs) for the
  // serving thread to have tried: 0 when it listens (also when it already
  // did), -1 with *error saying why not ("cannot listen on ADDRESS:PORT:
  // REASON", e.g. another program took the port meanwhile). Without a
  // serving thread (no runThread) it takes the turn itself: call it then
  // from the thread that turns.
  int listenAgain(std::string* error, int timeoutMs = 10000);
  void publishNow();  // send one update round on the next turn
  // Switches full speed (see PexSimOptions::fullSpeed) on or off from the
  // next turn; the round being sent is finished first.
  void setFullSpeed(bool on);
  // A status of one item for every session that has it open; a closed
  // status also ends the item's stream (the client may ask again).
  void sendItemStatus(const std::string& service, const std::string& item, PexSimItemState state,
                      const std::string& text);

  // The port listened on (the one bound when the options asked for 0).
  int port() const { return boundPort_.load(); }
  // The older-form port, or -1 when there is none.
  int bePort() const { return bePort_.load(); }
  // The local addresses ("ADDRESS:PORT") of the listening sockets, the main
  // port first; empty while down. From any thread.
  std::vector<std::string> listeningAddresses() const;
  PexSimStats stats() const;
  const PexSimCatalog& catalog() const { return catalog_; }
  const PexSimOptions& options() const { return options_; }

 private:
  // What an item of a session is owed after the server could not queue
  // one of its records: the sink hears of a loss before anything else of
  // the item, and then gets a fresh image; no update goes to it meanwhile.
  enum class Owed : uint8_t { kNothing, kStale, kImage };
  struct OpenItem {
    std::string service;
    std::string item;
    int32_t tag;
    Owed owed = Owed::kNothing;
  };
  struct Session {
    std::vector<OpenItem> items;
    size_t owing = 0;  // items whose owed is not kNothing
    // The round in progress: items [next, roundEnd) are still to be posted
    // with the values of roundTick.
    size_t next = 0;
    size_t roundEnd = 0;
    uint64_t roundTick = 0;
    size_t pending() const { return roundEnd > next ? roundEnd - next : 0; }
  };

  static int handler(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  int onEvent(int channel, int type, PEX_EVENT_INFO* info);
  void onSessionRequest(int source);
  void onImageRequest(int channel, const PEX_EVENT_INFO* info);
  void onClose(int channel, const PEX_EVENT_INFO* info);
  void onInsert(int channel, const PEX_EVENT_INFO* info);

  int listen(std::string* error);
  // The answer of a listen that failed on `port` (the older form's when
  // `older`), with the system's reason when it can be had.
  std::string listenFailure(int port, bool older, const std::string& libraryText) const;
  void dropAll();
  void goDown();
  void publishRound(bool fullSpeed);
  // The sessions whose output is still waiting for the socket (their
  // descriptors, to wait for), and whether any has room: of the sessions
  // with items (full speed), or of those that owe their items (owingOnly).
  bool sessionsWithRoom(std::vector<pollfd>* waiting, bool owingOnly);
  // Posts the rest of a session's round; false if it stopped for want of an
  // output buffer (full speed only: the round goes on at the next room).
  bool postRound(int channel, Session* session, bool fullSpeed);
  void eraseItem(Session* session, size_t k);
  void owe(Session* session, OpenItem* o, Owed what);
  // Posts what a session's items are owed: the stale statuses as soon as a
  // buffer is free, the fresh images once its output has drained.
  void settleLosses(int channel, Session* session);
  bool postImage(int channel, const OpenItem& o);
  void dropSession(std::map<int, Session>::iterator it);
  bool hasRoom(int channel, int* fd);
  void flush();
  const PexSimService* findService(const char* name) const;
  void wake();

  PexSimOptions options_;
  PexSimCatalog catalog_;
  PEXInterface_45 api_{};
  int server_ = -1;
  std::atomic<int> boundPort_{0};
  std::string portName_;  // in the lines of a shortage of descriptors
  std::atomic<int> bePort_{-1};
  std::unique_ptr<PexSimBeServer> be_;
  std::map<int, Session> sessions_;
  std::string record_;  // reused for every record sent
  uint64_t tick_ = 0;
  int64_t nextRoundNs_ = 0;
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dropAsked_{false};
  std::atomic<int> downAsked_{-1};  // -1 nothing, 0 up, 1 down
  // listenAgain's tickets: asked by callers, answered by the serving
  // thread once it has carried out what was asked before them. Guarded by
  // upMutex_, never held while calling the library.
  std::mutex upMutex_;
  std::condition_variable upAnswer_;
  uint64_t upAsked_ = 0;
  uint64_t upAnswered_ = 0;
  bool upListening_ = false;  // whether it listened when last answered
  std::string upFailure_;     // the last listen's failure ("" once one succeeded)
  std::atomic<bool> publishAsked_{false};
  std::atomic<bool> fullSpeed_{false};
  struct StatusCommand {
    std::string service, item, text;
    PexSimItemState state;
  };
  void applyStatus(const StatusCommand& c);
  std::mutex statusMutex_;  // guards statusAsked_ only; never held while calling the library
  std::vector<StatusCommand> statusAsked_;
  std::atomic<bool> statusPending_{false};
  bool started_ = false;

  // Counters, read by stats() from any thread under the library's lock.
  std::atomic<int> sessionCount_{0}, accepted_{0}, openItems_{0};
  std::atomic<uint64_t> images_{0}, updates_{0}, rounds_{0}, updatesFailed_{0}, updatesPending_{0},
      closed_{0}, acked_{0}, refused_{0}, ignored_{0}, closes_{0}, lost_{0}, lossesTold_{0},
      withheld_{0}, refreshes_{0};
  std::atomic<bool> listening_{false};
};

}  // namespace pexsim
}  // namespace qmx
