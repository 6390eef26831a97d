// The framed link over a stream socket (TCP or a local stream socket). Every
// connection starts with a version negotiation, then a handshake, and then
// carries the headers of the negotiated version:
//
// Version record (12 bytes, big-endian):
//   0-3 reserved 0 | 4-7 major version 1 | 8-11 minor-version mask
//   (bit k set: minor version k + 1 accepted)
//
// The accepting side sends {0, 1, its mask}; the connecting side answers
// {0, 1, 1 << (minor - 1)} with minor = highest common bit + 1 (1 when none);
// the accepting side computes the same from the answer.
//
// Handshake by minor version: 0 or 1: a 64-byte record each way (bytes 0-3
// = 2, 16-19 = 20-23 = 32,768, big-endian; the rest 0), not examined; 2: not
// supported; 3 and above: each side's application identity as one packed
// message (at most 32,768 bytes; a longer one is refused).
//
// Headers: below minor 2 the 44-byte header
//   0-3, 4-7 size + 28 | 8-11 0 | 12-13 1 | 14-15 1 | 16-19 size | 20-23 type |
//   24-43 0
// (a 16-byte short header, told by a non-zero word at bytes 10-11, carries a
// link-internal message of the size in bytes 0-3); from minor 3 the 5-byte
// header of the framed link.
//
// The connecting handshake blocks the loop thread, at most the link's call
// time-out per read. The accepting handshake never blocks the loop: each
// readable event takes what has arrived of the record being read, and a
// client that has not finished its handshake within the link's time-out is
// dropped on its own while the others are served.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "bus/sessions/NoxCom.h"
#include "bus/sessions/NoxSocket.h"

namespace qmx {
namespace nox {

// The minor versions this process accepts (13: 1, 3 and 4); "CIPROTOCOL"
// = "1", "2" or "3" sets 1, 8 or 16 at every socket-link construction.
extern std::atomic<unsigned> minorVersions;

constexpr int NOXCOM_VERSION_RECORD = 12;
constexpr int NOXCOM_HANDSHAKE1_0 = 64;
constexpr int NOXCOM_HEADER1_0 = 44;
constexpr int NOXCOM_SHORT_HEADER1_0 = 16;
constexpr int NOXCOM_IDENTITY_MAX = 32768;

// Version record codec: Read gives true for 12 bytes with the major version
// and mask filled in.
void NoxComWriteVersion(char* out, uint32_t major, uint32_t mask);
bool NoxComReadVersion(const char* in, int avail, uint32_t* major, uint32_t* mask);
// The minor version two masks agree on: highest common bit + 1, else 1.
unsigned NoxComNegotiateMinor(uint32_t peerMask, uint32_t ownMask);
void NoxComMakeHandshake1_0(char* out);
int NoxComGetHeader1_0(const char* buf, int avail, unsigned* size, NoxComMsgType* type);
int NoxComPutHeader1_0(char* buf, int room, unsigned size, NoxComMsgType type);
// Body length announced by the 9 header bytes of an identity message, or -1
// when it is no packed message or the whole would pass 32,768 bytes.
int NoxComIdentityBodyLength(const char* header, int avail);
// Unpacks an identity message into `app`; false when it does not unpack.
bool NoxComReadIdentity(char* data, unsigned len, NoxApplication* app);

class NoxComSocket : public NoxCom {
 public:
  NoxComSocket(NoxSession* session, bool tcp);
  ~NoxComSocket() override;

  const char* GetDescription() override;
  bool IsConnected() override;
  bool DepRegister(int port) override;
  bool DepConnect(const char* host, int port) override;
  bool DepProcessBlock(int timeoutMs) override;
  void DepClose() override;
  static constexpr int kReadPasses = 8;
  bool DepReadsStream() const override { return true; }
  int DepRead(char* buf, unsigned len, NoxComIOError* err) override;
  int DepWrite(const char* buf, unsigned len, NoxComIOError* err) override;
  bool DepWriteWakeupArmed() const override { return writeId_ != nullptr; }
  int DepWritePair(const char* a, unsigned alen, const char* b, unsigned blen,
                   NoxComIOError* err) override;
  void DepSetWriteWakeup(bool on) override;
  int DepGetHeader(const char* buf, int avail, unsigned* size, NoxComMsgType* type) override;
  int DepPutHeader(char* buf, int room, unsigned size, NoxComMsgType type) override;
  int DepPeek(char* buf, unsigned len, NoxComIOError* err) override;

  bool ConnectHandshake();
  bool AcceptHandshake();
  bool Accept(NoxCom* listener, NoxSocket* accepted);
  static void AcceptCallback(void* closure, NoxSocket* accepted, NoxSocket* listener);
  static void ReadCallback(void* closure, int fd, _NoxEventId* id);
  static void WriteCallback(void* closure, int fd, _NoxEventId* id);
  // The accepting handshake ran out of time: the link is destroyed.
  static void HandshakeTimer(void* closure, _NoxEventId* id);

  // The address TCP listening binds (null: every local address).
  void SetListenHost(const char* host) { listenHost_ = host; }
  // The socket buffer sizes, which are also the link's input and output
  // capacities (32,768 by default); accepted links take the listener's.
  void SetBufferSize(int bytes) { bufferSize_ = bytes >= 1024 ? bytes : 1024; }
  // The bound TCP port of a listening link, else 0.
  int GetBoundPort();
  NoxSocket* Socket() { return socket_; }
  int HandshakeStep() const { return step_; }

 private:
  bool readVersion();
  bool writeVersion(uint32_t major, uint32_t mask);
  bool readHandshake1_0();
  bool writeHandshake1_0();
  bool readHandshake1_3();
  bool writeHandshake1_3();
  bool finishConnect();
  // Reads exactly n bytes, waiting at most the call time-out for each part.
  bool readExact(char* buf, int n);
  // Takes, without waiting, what has arrived of the accepting handshake's
  // next n bytes into hsIn_: 1 when all n are there, 0 when more must come,
  // -1 when the peer has gone or the read failed.
  int gather(size_t n);
  // The peer's handshake record (minor 0 and 1) or identity (3 and above),
  // gathered without waiting: as gather.
  int gatherPeerHandshake();
  void stopHandshakeTimer();
  bool writeAll(const char* buf, int n);

  bool tcp_;
  NoxSocket* socket_;
  int step_ = 0;
  std::vector<char> hsIn_;          // accepting handshake bytes gathered so far
  _NoxEventId* hsTimer_ = nullptr;  // the accepting handshake's time-out
  _NoxEventId* writeId_ = nullptr;
  const char* listenHost_ = nullptr;
  int bufferSize_ = NoxSocket::kDefaultBuffer;
};

}  // namespace nox
}  // namespace qmx
