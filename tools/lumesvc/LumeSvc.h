// lumesvc's core: a procedural LUME service of our own on the channel
// server, written from the packet layouts of the flat API's LUME protocol.
//
// It listens on the request channel of "<service>...QUERY" and answers each
// subscription request: a single request with an image (indicator 2) on the
// subject's data channel, a batched or resubscribe request with one basket
// update per request on the requester's reply channel, naming each item by
// the subscriber token the request carried; a cancel (code 8) drops the
// subject. Watched subjects get an update (indicator 1) every period. It
// answers the dictionary request on "_DOV.REPLY.LUME.DICTIONARY" with the
// field dictionary and the record definitions of its files. Every request
// is read with each length checked against the bytes that remain.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bus/sessions/NoxChannels.h"

namespace lumesvc {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string service = "IDX";
  int periodMs = 1000;  // updates of every watched subject; 0: none
  std::string fieldsFile;
  std::string recordsFile;
  std::string record = "QUOTE";
  int ttlMinutes = 10;
  // Subjects whose first request is not answered (to try the review).
  std::set<std::string> ignoreFirst;
};

struct Stats {
  int requests = 0;
  int refreshes = 0;
  int cancels = 0;
  int images = 0;
  int baskets = 0;
  int updates = 0;
  int dictionaries = 0;
  int malformed = 0;
};

// A subscription request as read from the wire.
struct Request {
  int bodyVersion = 0;
  int kind = 0;
  int code = 0;
  int batched = 0;
  ChannelValue reply{};
  struct Item {
    uint32_t token;
    int viewIndex;
    std::string subject;
  };
  std::vector<Item> items;
  std::vector<std::string> refreshSubjects;
};

// Reads a request packet of `len` bytes; false when malformed.
bool ParseRequest(const unsigned char* p, size_t len, Request* out);

class Service {
 public:
  Service(qmx::nox::NoxSession* session, Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the classes, connects and listens; false with a message on
  // standard error.
  bool Start();
  const Stats& GetStats() const { return stats_; }

  static void OnRequest(void* data, unsigned len, void* self);
  static void OnDictionaryRequest(void* data, unsigned len, void* self);
  static void OnTick(void* self, qmx::nox::_NoxEventId*);

 private:
  struct Watched {
    int sequence = 0;
  };
  bool loadDictionary();
  std::vector<unsigned char> record(const std::string& subject, int msgType, int sequence);
  std::vector<unsigned char> dataPacket(const std::string& subject, int kind, int msgType,
                                        int indicator, const std::vector<unsigned char>& body);
  void sendData(const std::string& subject, const std::vector<unsigned char>& packet);
  void handle(const Request& r);

  qmx::nox::NoxSession* session_;
  Options options_;
  Stats stats_;
  qmx::nox::NoxChannels* channels_ = nullptr;
  std::map<std::string, Watched> watched_;
  std::set<std::string> ignored_;
  std::vector<unsigned char> fids_, rids_;
  qmx::nox::_NoxEventId* tick_ = nullptr;
};

}  // namespace lumesvc
