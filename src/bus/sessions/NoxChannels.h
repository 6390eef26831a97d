// The channel multiplexer: many data channels over one link to the channel
// server. A channel is named by a channel address (ChannelValue) whose
// 32-bit selector identifies it; a selector with bit 23 set is a broadcast
// channel every process hears, any other a point-to-point channel whose
// address the server assigns. The multiplexer subscribes to channels at the
// server, keeps per selector the local clients (callback, user data) in
// order of addition, delivers arriving data to every client of its
// selector, publishes, and reports link status and per-message server
// errors to registered handlers.
//
// Two channel protocols, chosen when the link connects:
//  1 binary: every message a fragment vector, little-endian words
//      0-3 fragments beyond the third | 4-35 four (length, offset) pairs |
//      36.. fragments, each padded to 4 bytes
//    fragment 0 the sender's address, 1 the address concerned, 2 a control
//    record (514 subscribe, 1026 unsubscribe, 4098 publish; 257 status
//    reply, 769 address reply, 4356 channel data, 5380 pipe error), 3 data.
//  2 message (links of version 1.4 and later): one packed NoxMsg per message
//    ("msgClass" 1 subscribe, 2 unsubscribe, 3 publish; 3 or 5 status, 4 data).
//
// Everything runs on the thread of the process session's loop; a subscribe
// that needs the server's reply blocks it until the answer (bounded by the
// link's call time-out). The flat chan_* functions work on the process
// default multiplexer.
#pragma once

#include <cstdint>

#include "bus/sessions/NoxDirect.h"
#include "busbase/NoxChannel.h"
#include "busmsg/containers/NoxList.h"
#include "busmsg/containers/NoxPtrList.h"

namespace qmx {
namespace nox {

class NoxMsg;

using ChanSel = uint32_t;
using ChanCallback = void (*)(void* data, unsigned len, void* user);
using ChanStatusCallback = void (*)(void* user, int stack, int code);
using ChanPipeErrProc = void (*)(unsigned clientRef, int code);

enum ChanReturns : int {
  CHAN_OK = 0,
  CHAN_ERR_SEND = -248,            // the link could not send (not connected)
  CHAN_ERR_NULL = -250,            // a required argument is null
  CHAN_ERR_SESSION_EXISTS = -251,  // chan_InitSession after the session exists
  CHAN_ERR_BAD_ADDRESS = -253,     // the address fails cv_QuickCheck
  CHAN_ERR_BAD_REPLY = -255,       // an unexpected or incomplete reply
  CHAN_ERR_UNKNOWN_STATUS = -256,  // a server status with no mapping
};

// Status codes given to status handlers.
enum { CHAN_STATUS_LINK_LOST = 24, CHAN_STATUS_REREGISTERED = 76 };

constexpr int CHAN_CTL_SUBSCRIBE = 514;
constexpr int CHAN_CTL_UNSUBSCRIBE = 1026;
constexpr int CHAN_CTL_PUBLISH = 4098;
constexpr int CHAN_CTL_STATUS = 257;
constexpr int CHAN_CTL_ADDRESS = 769;
constexpr int CHAN_CTL_DATA = 4356;
constexpr int CHAN_CTL_PIPE_ERROR = 5380;
constexpr unsigned CHAN_MSG_BUFFER = 20000;
constexpr int CHAN_MAX_SERVICE_NAME = 43;

struct IFragment {
  unsigned length;
  const void* data;
};

// A received fragment vector: up to four fragments, each checked to lie
// within the message.
struct ChanFragments {
  int count = 0;
  const char* data[4] = {nullptr, nullptr, nullptr, nullptr};
  unsigned length[4] = {0, 0, 0, 0};
};

// Packs 3 or 4 fragments (directory and padded fragments) into `out` of
// `room` bytes: the message length, or the length needed when it is above
// `room` (nothing written then).
unsigned NoxChanPackFragments(const IFragment* frags, int count, char* out, unsigned room);
// Reads a fragment vector; false when the directory or a fragment lies
// outside the `len` bytes or fewer than 3 fragments are given.
bool NoxChanParseFragments(const char* msg, unsigned len, ChanFragments* out);
uint32_t NoxChanGetLE32(const char* p);
void NoxChanPutLE32(char* p, uint32_t v);
// The server status to ChanReturns table.
int PeToChanReturns(int status);
// Reads a service token text: pairs "<number> <name>", numbers 1 to 255 kept
// (a later pair replaces an earlier one), others skipped. Stops at a word
// where a number belongs or a name longer than 43 characters; the pairs
// before it stay. `names` holds 256 strdup'ed names (null when absent).
// Returns the number of pairs kept.
int NoxChanParseTokens(const char* text, size_t len, char* names[256]);

class ChanHandle : public NoxListItem {
 public:
  ChannelValue* address = nullptr;  // the client's own copy
  ChanCallback callback = nullptr;
  void* user = nullptr;
};

class ChanTable : public NoxListItem {
 public:
  ChanSel selector = 0;
  NoxList clients;
};

class ChanStatusHandler : public NoxListItem {
 public:
  void* user = nullptr;
  ChanStatusCallback callback = nullptr;
};

class NoxChannels : public NoxDirect {
 public:
  static constexpr int kBuckets = 101;

  explicit NoxChannels(NoxSession* session);
  ~NoxChannels() override;

  // ChanReturns codes. `copyOut` receives the client's own copy of the
  // address: the handle for Unsubscribe, freed by it.
  int Subscribe(const ChannelValue* address, ChanCallback cb, void* user, ChannelValue** copyOut);
  int Unsubscribe(ChannelValue* copy);
  int Publish(const ChannelValue* address, const void* data, unsigned len, unsigned clientRef);
  void Flush(bool wait);
  // Connects through ConnectToDuVaroda with "NOX" (and "-p" text): 0 or -248.
  int ConnectClient(const char* connectText);

  void AddPipeErrProc(ChanPipeErrProc proc);
  void AddStatusHandler(void* user, ChanStatusCallback cb);
  void RemoveAllHandlers();
  void ReportStatus(int stack, int code);

  ChanTable* LookupTable(ChanSel sel);
  const ChannelValue* LookupChan(ChanSel sel);
  static ChannelValue* DupChannel(const ChannelValue* address);
  int AddClient(ChannelValue* address, ChanCallback cb, void* user);
  void DeleteClient(ChannelValue* address, bool* last);

  int SendMsg(NoxMsg* msg, NoxMsg* reply, char* replyBuf);
  int SendMsg(const IFragment* frags, int count, char* replyBuf, unsigned* replyLen);
  int SendSubscribe(ChanSel sel, ChannelValue* addressOut);

  void OnConnect() override;
  void OnReceive(char* data, unsigned len, void* replyHandle) override;
  void OnError(NoxDirectError code, const char* text) override;

  int GetProtocol() const { return protocol_; }
  // The protocol OnReceive reads with, for bytes fed by hand (OnConnect sets
  // it from the link's version).
  void SetProtocol(int protocol) { protocol_ = protocol; }
  int GetPendingSubscribes() const { return pendingSubscribes_; }
  const ChannelValue* OwnAddress() const { return own_; }

 private:
  void onReceiveBinary(char* data, unsigned len);
  void onReceiveMessage(char* data, unsigned len);
  void deliver(ChanSel sel, void* data, unsigned len);
  void callPipeErrors(unsigned clientRef, int code);
  int countSubscribe(int result);

  NoxPtrList* ownedList_ = nullptr;
  void* ownedBlock_ = nullptr;
  NoxList tables_[kBuckets];
  NoxList statusHandlers_;
  NoxPtrList pipeErrProcs_;
  uint8_t localAddress_[4] = {0, 0, 0, 0};
  int protocol_ = 1;
  int pendingSubscribes_ = 0;
  ChanHandle* cursor_ = nullptr;
  ChannelValue* own_ = nullptr;
};

extern NoxChannels* noxChannels;
extern NoxChannels* noxCurrChannel;

int chan_Init();
int chan_InitSession(NoxSession* session);
int chan_AddStatusHandler(void* user, ChanStatusCallback cb);
int chan_SetPipeErrorHandler(ChanPipeErrProc proc);
void chan_RemoveAllHandlers();
int chan_CanRestartServer();
int chanL_MakePipe(const ChannelValue* address, ChanCallback cb, void* user,
                   ChannelValue** copyOut);
int chan_Destroy(ChannelValue* copy);
int chanL_Pipe(const ChannelValue* address, const void* data, unsigned len, unsigned clientRef);
int chanL_BatchMakePipe(int n, const ChanSel* selectors, const ChanCallback* callbacks,
                        void* const* users, ChannelValue** copiesOut, int* resultsOut,
                        int* firstFailure);
int chan_GetNumQueued(int* inbound, int* outbound);
void chan_FlushOutQueue(int wait);
NoxChannels* chan_DefaultNoxChannels();
NoxChannels* chan_ToggleNoxChannels(NoxChannels* channels);
// A process-wide record the next call overwrites; null for an unknown
// service or a host that does not resolve.
ChannelValue* chan_MakeChannel(const char* service, const char* host);
void chan_SetTokenFile(const char* path);
const char* chan_TokenName(int number);
int chan_ServiceToken(const char* service);
// Forgets the token table and file name (the next look-up reads again).
void chan_ResetTokens();

}  // namespace nox
}  // namespace qmx
