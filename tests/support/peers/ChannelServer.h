// The channel-server peer: a channel server of our own, built on the
// endpoint's server side (NoxDirect::RegisterServer), that speaks both
// channel protocols to its clients: it takes subscribes (answering calls
// with an assigned point-to-point address), unsubscribes and publications,
// and routes published data to every client subscribed to the selector
// (the publisher too). A selector's byte 2 of 0 and of 127 name the same
// channel, as clients subscribe with 127 in place of 0.
//
// What it does besides can be scripted, for tests and for trying a client by
// hand: refuse subscribes of a selector with a server status, answer
// publications to a selector with a pipe error, stay silent on calls, drop
// every client, and send status records or raw messages to every client.
//
// It keeps what each message carried (the statistics' lists) unless told not
// to, as a long-running server is, and can drop a subscriber that does not
// read: one for which more than a set number of bytes wait to be sent.
//
// ChannelServer runs on the thread of its session's loop and takes no lock
// except around its statistics, which other threads may read.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bus/sessions/NoxChannels.h"
#include "bus/sessions/NoxDirect.h"

namespace qmx {
namespace test {

class ChannelServer;

// What the server saw, in order.
struct ChannelServerStats {
  int accepted = 0;
  int live = 0;
  int subscribes = 0;
  int subscribeCalls = 0;
  int unsubscribes = 0;
  int publishes = 0;
  int unknown = 0;
  int slowDropped = 0;  // subscribers dropped for not reading
  // The lists below are kept only while details are recorded.
  std::vector<uint32_t> subscribed;     // selectors as sent
  std::vector<uint32_t> unsubscribed;   // selectors as sent
  std::vector<std::string> published;   // payloads
  std::vector<unsigned> minorVersions;  // of each accepted client
  std::vector<std::string> peerUsers;   // identity user of each client (minor >= 3)
};

class ChannelServerClient : public nox::NoxDirect {
 public:
  ChannelServerClient(nox::NoxSession* session, ChannelServer* server)
      : NoxDirect(session), server_(server) {}
  void OnConnect() override;
  void OnReceive(char* data, unsigned len, void* replyHandle) override;
  void OnError(nox::NoxDirectError code, const char* text) override;

  bool MessageProtocol() { return GetMajorVersion() == 1 && GetMinorVersion() >= 4; }
  bool Subscribed(uint32_t sel) const;
  // Channel data for `dest` (an address record) from `sender`.
  void SendData(const uint8_t* sender, unsigned senderLen, const uint8_t* dest, unsigned destLen,
                const char* data, unsigned len);
  void SendPipeError(unsigned clientRef, int status);
  void SendStatus(unsigned stack, unsigned recStatus);
  bool counted() const { return counted_; }
  bool dead = false;

 private:
  void onBinary(char* data, unsigned len, void* replyHandle);
  void onMessage(char* data, unsigned len, void* replyHandle);
  void replySubscribe(uint32_t sel, void* replyHandle);

  ChannelServer* server_;
  std::set<uint32_t> subs_;
  bool counted_ = false;
};

class ChannelServer : public nox::NoxDirect {
 public:
  explicit ChannelServer(nox::NoxSession* session);
  ~ChannelServer() override;

  // Listens on `port` with each link type; false when none listens. Port 0
  // is any free port, the same for every link type (Port() tells which).
  bool Start(int port, const std::vector<nox::NoxDirectType>& types);
  // The port Start() listens on; 0 before.
  int Port() const { return port_; }
  nox::NoxDirect* OnNewClient() override;
  void OnError(nox::NoxDirectError code, const char* text) override;

  // ---- script ----
  void RefuseSubscribe(uint32_t sel, int status) { refused_[normal(sel)] = status; }
  void PipeErrorOnPublish(uint32_t sel, int status) { pipeErrors_[normal(sel)] = status; }
  void SetSilent(bool silent) { silent_ = silent; }
  // Whether the statistics keep the selectors and payloads of every message
  // and the version and user of every client, besides the counts; on by
  // default. Off, the server keeps nothing per message.
  void SetRecordDetails(bool on) { details_ = on; }
  bool RecordDetails() const { return details_; }
  // A subscriber for which more than `bytes` wait to be sent is dropped
  // (its link closed) as data is routed to it; 0, the default, drops none.
  void SetMaxPending(uint64_t bytes) { maxPending_ = bytes; }
  bool Silent() const { return silent_; }
  // Closes every client's link (each client notices the loss).
  void DropClients();
  void SendStatusToAll(unsigned stack, unsigned recStatus);
  // Sends `bytes` as one message to every client.
  void SendRawToAll(const std::string& bytes);
  // Destroys clients whose link has gone.
  void Sweep();

  ChannelServerStats Stats();
  std::vector<ChannelServerClient*>& Clients() { return clients_; }

  // ---- used by the clients ----
  static uint32_t normal(uint32_t sel) {
    return (sel & 0x00FF0000u) == (127u << 16) ? (sel & ~0x00FF0000u) : sel;
  }
  int RefusedStatus(uint32_t sel) const;
  int PipeErrorStatus(uint32_t sel) const;
  void Route(const uint8_t* sender, unsigned senderLen, const uint8_t* dest, unsigned destLen,
             uint32_t sel, const char* data, unsigned len);
  template <typename F>
  void Record(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f(stats_);
  }

 private:
  std::vector<ChannelServerClient*> clients_;
  std::map<uint32_t, int> refused_;
  std::map<uint32_t, int> pipeErrors_;
  bool silent_ = false;
  bool details_ = true;
  uint64_t maxPending_ = 0;
  int port_ = 0;
  std::mutex mutex_;
  ChannelServerStats stats_;
};

// Parses "LOCAL,TCP,SHMEM" (or "DEFAULT"); false on an unknown word.
bool ParseLinkTypes(const std::string& text, std::vector<nox::NoxDirectType>* out);

}  // namespace test
}  // namespace qmx
