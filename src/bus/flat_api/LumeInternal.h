// Records and state the LUME engine's sources share.
#pragma once

#include <cstdint>
#include <vector>

#include "bus/flat_api/LumeEngine.h"
#include "busmsg/containers/NoxListOp.h"

namespace qmx {
namespace nox {

class NoxChannels;
class _NoxEventId;

// One per distinct subject text.
struct Subj_node {
  NOX_listLink link;
  Subj_node* self;
  lume_subject packed;
  NOX_listHead subscribers;
  ChannelValue* dataChannel;
  uint32_t hash;
  int reviewCycles;
  int countdown;
  // Counted wide enough for every subscriber one subject can hold: a count
  // that wrapped would free the record while subscribers still point at it,
  // or stop its refreshes.
  uint32_t subscriberCount;
  uint32_t refreshCount;
  // Changes whenever a subscriber joins or leaves the list, so a delivery
  // knows when it must look again from the head.
  uint32_t listChanges;
  bool serviceRegistered;
  bool channelPending;
  bool channelOpen;
  bool resubscribed;
  char text[LUME_SUBJECT_MAX_TEXT + 2];
  // The subject area of the last data packet that matched, as received, and
  // its printable text: a packet whose area has the same bytes matches
  // again, so a steady stream parses its subject once.
  uint8_t lastAreaLength;
  uint8_t lastPrintableLength;
  unsigned char lastArea[LUME_COMM_SUBJECT_MAX + 3];
  char lastPrintable[LUME_SUBJECT_SIZE + 4];
};

// One per lume_subscribe call.
struct Subsc_node {
  NOX_listLink link;
  Subsc_node* self;
  Subj_node* subject;
  LumeCallback callback;
  void* closure;
  void* batchClosure;
  _NoxEventId* freeTimer;
  uint32_t token;
  uint16_t viewIndex;
  uint8_t flags;
  uint8_t deliver;
  uint8_t imageReceived;
  uint8_t inBatch;
  uint8_t freePending;
};

// One per service query subject ("<service>...QUERY").
struct Svc_member {
  NOX_listLink link;
  Svc_member* self;
  Subj_node* subject;
};

struct Svc_subj_node {
  NOX_listLink link;
  Svc_subj_node* self;
  lume_subject packed;
  NOX_listHead members;
  char text[LUME_SUBJECT_MAX_TEXT + 2];
};

struct BatchRecord {
  uint8_t flags;
  std::vector<Subsc_node*> pending;
  // Subscribers added since the batch opened and those sent: counted wide
  // enough for any batch, so the pending ones (added - sent) are never lost
  // to a wrapped count.
  uint32_t added;
  uint32_t sent;
  std::vector<const void*> viewKeys;
  std::vector<int> viewLengths;
  int viewTotal;
  std::vector<uint16_t> viewBuffer;
};

struct LumeState {
  NOX_listHead buckets[LUME_SUBJECT_BUCKETS];
  NOX_listHead services;
  freeListHead subscribers;
  freeListHead subjects;
  freeListHead serviceRecords;
  freeListHead members;
  // Subscriber tokens: slot i holds the live subscriber and its generation.
  std::vector<Subsc_node*> tokenSlots;
  std::vector<uint16_t> tokenGens;
  std::vector<uint32_t> freeTokens;
  // Batching.
  bool batching = false;
  int batchSize = 400;
  int subBatches = 0;
  LumeBatchProc batchStart = nullptr;
  LumeBatchProc batchEnd = nullptr;
  void* batchClosure = nullptr;
  std::vector<uint32_t> batchChanSels;
  std::vector<Subj_node*> batchSubjNodes;
  std::vector<BatchRecord> batchRecords;
  // The reply channel and the review.
  ChannelValue* replyChannel = nullptr;
  _NoxEventId* reviewTimer = nullptr;
  int reviewNumber = 0;
  int16_t staggerCounter = -1;
  // Delivery copy, reused.
  std::vector<unsigned char> copy;
};

LumeState* lumeState();
NoxChannels* lumeSubSide();
NoxChannels* lumePubSide();

// The service query subject of a subject text ("<first part>...QUERY").
void lumeServiceQuery(const char* subjectText, char* out, size_t size);
// Opens the reply channel when needed; false when it cannot be.
bool lumeOpenReplyChannel();
// Fills a channel value for a selector on this host, port 0.
void lumeChannelValue(uint32_t selector, ChannelValue* out);
// Adds a subscriber to the open batch (110 when memory runs out).
int subsc_batch_add(Subsc_node* subscriber, const void* viewKey, int viewLength);
// The batch has reached a point where it is sent.
void lumeBatchCheck(Subsc_node* subscriber);
// Frees a subscriber at once.
void lumeFreeSubscriber(Subsc_node* s);

}  // namespace nox
}  // namespace qmx
