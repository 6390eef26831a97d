// The simulated server's second port: sinks that mount in the older
// big-endian form ("4.0BE", mount version 3), the only form in which a client
// downloads its dictionaries. The library has no server side for this form,
// so this side is written here from the wire layouts.
//
// A session goes: the sink's plain mount request (protocol type 1, version
// byte 6, code 13) -> a plain mount acknowledgement (1:15, version 6) and a
// compact one (code 13); the sink's source table request (15) -> one service
// information message (11) per service and the source table (14). Then, in
// the compact form (5-byte header: length, flags, code, header length, and a
// message-flags byte when flag 0x02 is set):
//
//   sink -> server                         server -> sink
//   19 open: svc(2) id(4) type(1) name     2 image: svc(2) state(1) code(1)
//   20 close: svc(2) name                    group(4) format(2) descr(2) name
//   16 dictionary: req(4) type(2) opt(2)     [id(4) with message flag 1] data
//   24 insert: svc(2) tag(4) name data     1 update: svc(2) name data
//   18 ping answer, 21 priority: ignored   4 status: svc(2) state(1) code(1)
//                                            name text [id(4) flag 1]
//                                          17 dictionary: req(4) type(2) data
//                                          25 refusal: req(4) type(2)
//                                          22/23 insert ack / refusal
//                                          5 ping: id(2), every few seconds
//
// Names carry a 1-byte length, data and texts a 2-byte length; every number
// is big-endian. Data longer than one fragment goes in several, flag 0x01
// on all but the last, each after a 5-byte header. Every length a sink sends
// is checked against the bytes that came; a message that does not fit ends
// the session.
//
// Threads: called only from the server's serving thread.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "pexsim/PexSimCatalog.h"

struct wipcServer;
struct wipcSession;

namespace qmx {
namespace pexsim {

struct PexSimOptions;

// One compact message a sink sent, decoded. The numbers mean, by code:
// open (19): service, id the item id, type the request type, name;
// close (20): service, name; dictionary request (16): id the request id,
// type the configuration type, option; insert (24): service, id the insert
// tag, name, data (a continuing fragment carries only data); source table
// request (15): id; ping (5): type the ping id.
struct PexSimBeRequest {
  uint8_t code = 0;
  bool more = false;  // another fragment of this message follows
  uint16_t service = 0;
  uint32_t id = 0;
  unsigned type = 0;
  unsigned option = 0;
  std::string name;
  std::string data;
};

// Decodes the compact message at the start of p[0..n). `continuation`: an
// insert is being received in fragments, so this must be its next one.
// Returns the message's length, or -1 when the bytes do not hold a whole,
// well-formed message (a length or name running past the end, a header
// shorter than its flags say, another message inside an insert's chain).
int pexsimBeDecode(const uint8_t* p, size_t n, bool continuation, PexSimBeRequest* out);

// The report of a listening port's shortage of descriptors: the line on
// standard error, after "pexsim: " and the std::string that `portName`
// points to (which names the port and outlives the listener).
void pexsimTellShortage(void* portName, const char* line);

class PexSimBeServer {
 public:
  PexSimBeServer(const PexSimOptions& options, const PexSimCatalog& catalog);
  ~PexSimBeServer();
  PexSimBeServer(const PexSimBeServer&) = delete;
  PexSimBeServer& operator=(const PexSimBeServer&) = delete;

  // Listens on `port` of 127.0.0.1 (0: any free port; after a close, 0
  // means the port used before). 0, or -1 with *error set.
  int listen(int port, std::string* error);
  // Drops every session and stops listening.
  void close();
  // Closes every session at once.
  void dropSessions();

  // Descriptors to wait on.
  void addPollFds(std::vector<pollfd>* fds) const;
  // Accepts, completes hand-shakes, reads and answers, pings idle sessions.
  void serve();
  // One update for every open item.
  void publishRound(uint64_t tick);
  // A status (state 0 ok, 1 stale, 2 closed) of one item for every session
  // that has it open; closed ends the stream.
  void itemStatus(const std::string& service, const std::string& item, int state,
                  const std::string& text);

  int port() const { return port_; }
  bool listening() const { return server_ != nullptr; }
  // The listening socket, or -1.
  int listeningFd() const;

  // Counters, read from any thread.
  std::atomic<int> sessions{0}, accepted{0}, openItems{0};
  std::atomic<uint64_t> images{0}, updates{0}, closed{0}, acked{0}, refused{0}, ignored{0},
      dictionaries{0}, dictionaryRefusals{0}, closes{0};

 private:
  struct Item {
    uint16_t service;  // index + 1
    std::string name;
    uint32_t id;
  };
  struct Session {
    wipcSession* session = nullptr;
    bool ready = false;    // transport hand-shake done
    bool mounted = false;  // mount acknowledged
    int64_t lastPingNs = 0;
    uint16_t pingId = 0;
    std::vector<Item> items;
    // An insert arriving in fragments.
    bool inInsert = false;
    uint16_t insertService = 0;
    uint32_t insertTag = 0;
    std::string insertName, insertData;
  };

  bool handle(Session& s, const uint8_t* p, size_t n);
  bool handleMount(Session& s, const uint8_t* p, size_t n);
  bool handleMessage(Session& s, const PexSimBeRequest& m);
  void open(Session& s, uint16_t service, uint32_t id, int type, const std::string& name);
  void answerDictionary(Session& s, uint32_t request, uint16_t type, uint16_t option);
  void answerInsert(Session& s);
  bool send(Session& s, const std::string& message);
  // Sends code `code` with `head` and then `data` in fragments.
  bool sendWithData(Session& s, uint8_t code, int messageFlags, const std::string& head,
                    const std::string& data);
  void end(Session& s);
  void reap();

  const PexSimOptions& options_;
  const PexSimCatalog& catalog_;
  wipcServer* server_ = nullptr;
  int port_ = 0;
  std::string portName_;  // in the lines of a shortage of descriptors
  std::vector<Session> sessions_;
  std::string record_;
};

}  // namespace pexsim
}  // namespace qmx
