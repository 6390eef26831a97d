// The framed link between two processes of one machine through two System V
// shared-memory segments, one ring queue per direction. A local stream
// socket carries only the set-up (the two segment ids) and one-byte
// wake-ups, sent only to a side that went to sleep: a reader that found its
// queue empty, or a writer that found it full.
//
// Queue segment (host byte order; created by the accepting side, mode 0600):
//   0-3 magic 0x0295317A (0 once closed) | 4-7 ring size 20,480 |
//   8-11 message count | 12-15 put offset | 16-19 take offset |
//   20-23 reader running | 24-27 writer running | 28-31 segment id |
//   32-35 closed | 36.. the ring
// Ring record: marker 0xBAAD (16 bits), length L (16 bits, signed), L bytes,
// split at the ring's end. A record fits when L + 4 < ring size - used - 4,
// so the ring never fills completely; the longest record is 20,471 bytes.
// Each record is one whole message: a 40-byte header (size at 12-15, type at
// 16-19, the rest 0) and its payload.
//
// Each queue has one writer process (which alone moves the put offset) and
// one reader process (the take offset); the running flags are written by
// both. All shared words are read and written with sequentially consistent
// atomics. The segments are outside input: a bad marker, a length that is
// negative or beyond the bytes written, or an offset outside the ring closes
// the queue, and the link then reports the connection lost. The accepting
// side created the segments and removes them when its link closes, whatever
// state the peer left them in.
#pragma once

#include <cstdint>

#include "bus/sessions/NoxCom.h"
#include "bus/sessions/NoxSocket.h"

namespace qmx {
namespace nox {

constexpr uint32_t NOXSHM_MAGIC = 0x0295317Au;
constexpr int32_t NOXSHM_RING_SIZE = 20480;
constexpr uint32_t NOXSHM_SEGMENT_SIZE = 20518;
constexpr uint16_t NOXSHM_MARKER = 0xBAAD;
constexpr int NOXSHM_HEADER = 40;
constexpr int NOXSHM_MAX_RECORD = 20471;

struct NoxShmQueue {
  int32_t magic;
  int32_t ringSize;
  int32_t count;
  int32_t put;
  int32_t take;
  int32_t readerRunning;
  int32_t writerRunning;
  int32_t id;
  int32_t closed;
  char ring[NOXSHM_RING_SIZE];
};

// Ring results.
enum {
  NOXSHM_BAD_QUEUE = -1,  // null or without the magic
  NOXSHM_FULL = -2,
  NOXSHM_EMPTY = -3,
  NOXSHM_CLOSED = -4,    // closed, or closed now for a corrupt record
  NOXSHM_TOO_LONG = -5,  // longer than an empty ring can hold
};

// Prepares a queue in `q` (magic, ring size, offsets, flags 0, the id).
void queue_init(NoxShmQueue* q, int32_t id);
// L when the record went in, else a result above.
int queue_put(NoxShmQueue* q, const char* data, int len);
// Mode 2: 1 when not empty. Other modes: the next record's length.
int queue_get_next_message_length(NoxShmQueue* q, int mode);
// Copies min(L, len) bytes of the next record and consumes all of it: L.
int queue_take(NoxShmQueue* q, char* buf, int len);

class NoxComShmem : public NoxCom {
 public:
  static constexpr unsigned kBufferSize = 81920;

  explicit NoxComShmem(NoxSession* session);
  ~NoxComShmem() override;

  const char* GetDescription() override;
  bool IsConnected() override;
  bool DepRegister(int port) override;
  bool DepConnect(const char* host, int port) override;
  bool DepProcessBlock(int timeoutMs) override;
  void DepClose() override;
  int DepRead(char* buf, unsigned len, NoxComIOError* err) override;
  int DepWrite(const char* buf, unsigned len, NoxComIOError* err) override;
  int DepGetHeader(const char* buf, int avail, unsigned* size, NoxComMsgType* type) override;
  int DepPutHeader(char* buf, int room, unsigned size, NoxComMsgType type) override;
  int DepPeek(char* buf, unsigned len, NoxComIOError* err) override;
  unsigned DepMaxPayload() override { return NOXSHM_MAX_RECORD - NOXSHM_HEADER; }

  bool Accept(NoxCom* listener, NoxSocket* accepted);
  static void AcceptCallback(void* closure, NoxSocket* accepted, NoxSocket* listener);
  static void WakeupCallback(void* closure, int fd, _NoxEventId* id);
  void ProcessWakeup();
  bool SendWakeup();

  NoxShmQueue* InQueue() { return in_; }
  NoxShmQueue* OutQueue() { return out_; }
  // Wake-up bytes sent so far (the counter of the last one).
  unsigned WakeupsSent() const { return wakeupsSent_; }

 private:
  bool readWakeup();
  void setDescription(const char* text);

  NoxSocket* socket_;
  bool server_ = false;
  unsigned char received_ = 0;
  unsigned char sent_ = 0;
  NoxShmQueue* in_ = nullptr;
  NoxShmQueue* out_ = nullptr;
  // The segment ids this side created (server) or attached: what closing
  // removes. Kept here, as the peer can write the ids in the headers.
  int inId_ = -1;
  int outId_ = -1;
  char* description_ = nullptr;
  bool peerGone_ = false;
  unsigned wakeupsSent_ = 0;
};

}  // namespace nox
}  // namespace qmx
