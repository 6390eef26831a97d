// The scripted wire server: a WireChannelPeer server that answers what a
// wire consumer or a non-interactive publisher asks first and describes
// everything it is sent, one line a message. tools/lynxsink is a thin main
// over it; tests and benchmarks run it in process.
//
//   login request      a refresh Open/Ok echoing the request's name, with
//                      the attributes of the options ("SupportPauseResume",
//                      "SingleOpen", "AllowSuspectData"; -1 leaves one out);
//                      a "Role" of 1 in the request marks a publisher
//   directory request  a refresh of the options' services, keyed by ids
//                      1, 2, ... (up and accepting requests)
//   item request       a refresh with a small field list when the options
//                      ask for answers, else a closed status ("lynxsink
//                      publishes no items")
//
// It serves one channel at a time and accepts the next once that one goes.
// It has no thread: step() accepts, reads, answers and pings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/peers/WireChannelPeer.h"

namespace qmx {
namespace test {

struct WireSinkOptions {
  int port = 14002;
  std::string bind = "127.0.0.1";
  long supportPauseResume = 1;
  long singleOpen = 1;
  long allowSuspectData = 1;
  std::vector<std::string> services;  // the directory consumers read
  bool answerItems = false;           // refreshes instead of closed statuses
  bool xml = false;                   // each message's XML form after its line
  uint32_t pingSec = 60;
};

class WireSink {
 public:
  // `print` receives each line (without its end of line); null: none.
  WireSink(const WireSinkOptions& options, std::function<void(const std::string&)> print);

  bool listening() const { return peer_.listening(); }
  int port() const { return peer_.port(); }
  bool connected() const { return peer_.active(); }
  WireChannelPeer& peer() { return peer_; }

  // One pass: accept, handshake, read and answer, ping. False when the
  // server is gone.
  bool step();
  // Steps until `pred` holds or `ms` pass.
  bool stepUntil(const std::function<bool()>& pred, int ms);

  // Sends the publisher a streaming request for `item` of `domain` on a
  // stream of the sink's own (from 1000), for the first service it
  // announced (1 when none); false when no channel is up.
  bool request(const std::string& item, uint8_t domain = 6);

  // Counts since the start.
  uint64_t logins() const { return logins_; }
  uint64_t publisherLogins() const { return publisherLogins_; }
  uint64_t itemRequests() const { return itemRequests_; }
  uint64_t messages() const { return messages_; }

  // One line for a message: its class, domain and stream, its key, state
  // and payload size, and the services of a directory. Reads only inside
  // the message's buffers.
  static std::string describe(const XnlMsg& m);
  // An element list of unsigned numbers (values below 0 left out).
  static std::vector<char> numbers(const std::vector<std::pair<const char*, long>>& values);
  // The login attributes as an element list (values -1 left out).
  static std::vector<char> loginAttributes(long supportPauseResume, long singleOpen,
                                           long allowSuspectData);
  // A directory payload: a map of `services` keyed by ids 1, 2, ... (or by
  // name with `byName`), each entry an info filter naming the service and
  // its domains and a state filter (up, accepting requests).
  static std::vector<char> directory(const std::vector<std::string>& services, bool byName);
  // A field list of synthetic prices that move with `sequence`: 22 and 25
  // (bid and ask, in hundredths) and 3 (the sequence itself).
  static std::vector<char> syntheticFields(uint32_t sequence);
  // The "Role" of a login request's attributes (0 when it has none).
  static uint32_t role(const XnlMsg& request);

 private:
  void handle(const XnlMsg& m);
  void answerLogin(const XnlMsg& m);
  void answerDirectory(const XnlMsg& m);
  void answerItem(const XnlMsg& m);
  void say(const std::string& line);

  WireSinkOptions o_;
  std::function<void(const std::string&)> print_;
  WireChannelPeer peer_;
  bool wasActive_ = false;
  int64_t lastPingMs_ = 0;
  int32_t nextStream_ = 1000;
  uint16_t firstService_ = 0;
  uint64_t logins_ = 0, publisherLogins_ = 0, itemRequests_ = 0, messages_ = 0;
};

}  // namespace test
}  // namespace qmx
