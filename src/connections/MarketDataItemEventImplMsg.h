// The pooled item event message: one market-data update (image, update,
// status, rename) for one item, made at the data rate.
//
// An adapter takes one with create(), sized for the texts and data it is
// about to set, fills it in its own thread and hands it to the session with
// ConnectionClient::putResponse(); the same object reaches the application's
// event queue as a MarketDataItemEvent and goes back to its pool, cleared,
// when its last holder lets go. It is never copied.
//
// Every text and the record data live in one heap buffer per message, kept
// across uses and replaced only when a layout needs more than it holds, or
// when it is more than the resize threshold too large; every allocation adds
// the extra space so small growth does not allocate again. A message given
// back to its pool keeps a buffer of up to 2 KB beyond the extra space; one
// with a larger buffer (or a wide status copy of more than 256 characters)
// is not kept, and is freed whole by a thread that makes messages or by the
// session's timer (freeHandedBack()), not by the thread that gave it back:
//
//   +------+---+---------+---+---------+---+------+---+--------+---+--------+---+-------------+----+
//   | data | 0 | subject | 0 | service | 0 | item | 0 | sector | 0 | status | 0 | wide status | L0
//   |
//   +------+---+---------+---+---------+---+------+---+--------+---+--------+---+-------------+----+
//   each region as long as its capacity; the wide region holds 4-byte
//   characters and is not aligned (it is read and written with memcpy).
//
// Setters copy at most the capacity their region was laid out with, so a
// text or data longer than the caller announced is cut, never written past
// its region.
#pragma once

#include <cstddef>
#include <cstdint>

#include "connections/ConnectionMsgs.h"
#include "connections/Events.h"
#include "foundation/Support/OS/DynamicMessagePool.h"

namespace qmx {
namespace sessionLayer {

class MarketDataItemEventImplMsg : public MarketDataItemEvent, public ConnectionReplyEventMsg {
 public:
  using Pool = support::DynamicMessagePool<MarketDataItemEventImplMsg>;

  // Built by the pool; take messages with create().
  MarketDataItemEventImplMsg();
  ~MarketDataItemEventImplMsg() override;

  // A message from the pool with its buffer laid out for these sizes
  // (negative sizes count as 0); a subject capacity of 0 means service +
  // item + sector capacity + 40. Null only when memory runs out. The event
  // is stamped with `arrivalNs` (monotonic nanoseconds) when it is not 0,
  // else with a clock read of its own: an adapter that reads many events
  // from one input passes the time it read them once.
  static MarketDataItemEventImplMsg* create(int dataLength, int subjectCapacity,
                                            int serviceCapacity, int itemCapacity,
                                            int sectorCapacity, int statusCapacity,
                                            int wideStatusCapacity, int64_t arrivalNs = 0);
  // The same layout for a message in hand; its texts and data are lost.
  // Null only when memory runs out (the message is then left empty).
  MarketDataItemEventImplMsg* set(int dataLength, int subjectCapacity, int serviceCapacity,
                                  int itemCapacity, int sectorCapacity, int statusCapacity,
                                  int wideStatusCapacity);

  // Copy the text (null: empty) into its region, cut to the capacity. The
  // event's getter of the same name reads the new text from then on.
  void setSubjectRaw(const char* text);
  void setServiceNameRaw(const char* text);
  void setItemNameRaw(const char* text);
  void setSectorRaw(const char* text);
  // Also points the item status's text at the region.
  void setStatusTextRaw(const char* text);
  // The same with the text's length known (the text need not be
  // terminated): no scan for its end, which under a stream over many items
  // is a read of a text out of the cache before the copy reads it again.
  void setSubjectRaw(const char* text, size_t length);
  void setServiceNameRaw(const char* text, size_t length);
  void setItemNameRaw(const char* text, size_t length);
  void setStatusTextRaw(const char* text, size_t length);
  void setStatusTextWRaw(const wchar_t* text);
  // Copies at most the data length laid out, terminates it, and makes the
  // event's buffer refer to the region.
  void setData(const unsigned char* data, long length);

  void setQualityOfService(const common::QualityOfService& qos) { qos_ = qos; }
  void setNewSubject(const QMX_String& subject);
  void setNewItemName(const QMX_String& name);
  void setAuthorizationLockBuffer(const unsigned char* lock, long length, bool first, bool second);
  void setMarketDataMsgType(MarketDataMessageType type) { msgType_ = type; }
  void setGroupID(long id) { groupId_ = id; }
  void setDataFormat(long format) { dataFormat_ = format; }
  MarketDataItemStatus& getStatusRef() { return status_; }

  const common::Buffer& getAuthorizationLockBuffer() const { return lock_; }
  bool getAuthorizationLockFirstFlag() const { return lockFirst_; }
  bool getAuthorizationLockSecondFlag() const { return lockSecond_; }
  // The texts as their regions hold them now (null before a layout); no
  // string is built, so these suit the per-update path.
  const char* getSectorRaw() const { return sectorRegion_; }
  const char* getSubjectRaw() const { return subjectRegion_; }
  const char* getServiceNameRaw() const { return serviceRegion_; }
  const char* getItemNameRaw() const { return itemRegion_; }
  const char* getStatusTextRaw() const { return statusRegion_; }
  // The message owns the records it is given and deletes them at its next
  // layout (create() or set()) or its end, not when it goes back to its
  // pool: that is on the consumer's thread.
  void addPermissionData(const PermissionDataInfo* record) { permissions_.push_back(record); }
  const QMX_Vector<const PermissionDataInfo*>& getPermissionData() const { return permissions_; }
  long getBufferSize() const { return bufferSize_; }
  int getSubjectCapacity() const { return subjectCap_; }
  int getServiceCapacity() const { return serviceCap_; }
  int getItemCapacity() const { return itemCap_; }
  int getSectorCapacity() const { return sectorCap_; }
  int getStatusCapacity() const { return statusCap_; }
  int getDataCapacity() const { return dataLength_; }

  // Event side.
  Event* clone() const override;
  void destroy() override;
  // Message side.
  const Event* getAsEvent() const override { return this; }
  void setHandleInt(SmartPtr<HandleInt>& handle) override;
  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override;
  // Item events are never copied: an internal failure.
  common::EventMsg* cloneEventMsg() const override;
  // Clears the message and gives it back to its pool.
  void dispose() override;

  // The first call configures the pool and fills it; every call applies an
  // extra space within 0..4096 and a resize threshold within 64..4096
  // (-1 or out of range: unchanged). `config` is corrected first.
  static void initMsgPool(const support::DynamicMessagePoolConfig& config, long extraSpace,
                          long resizeThreshold);
  static void clearMsgPool();
  static int getMsgPoolMsgCount();
  static Pool& pool();
  // Frees up to `max` of the messages the return rule did not keep, which
  // the thread that gave them back (the consumer's) left for others to
  // free; each create() frees a few, and the session's timer what is left.
  // The number freed.
  static long freeHandedBack(long max);
  // The pool shrinks when idle: idle messages that no use took for a whole
  // kIdlePeriodNs (on the toolkit's clock, `nowNs`) are deleted, beyond
  // kIdleFloor kept for the next use, at most kIdleTrimSlice a call
  // (Pool::trimUnused). For a thread with a timer (each session's); the
  // number deleted.
  static constexpr int64_t kIdlePeriodNs = 30 * 1000000000LL;
  static constexpr long kIdleFloor = 1000;
  static constexpr long kIdleTrimSlice = 4096;
  static long trimUnusedIdle(int64_t nowNs);
  static long getExtraSpace();
  static long getResizeThreshold();
  // Bytes held by the messages out of the pool (taken with create() and not
  // yet disposed): each message's object and its buffers, as the allocator
  // hands them out. Read without a lock; exact once takes and returns are
  // done.
  static long bytesOut();
  // Bytes of records copied out of item events into the batch a consumer
  // hands on in one piece (the q front's list for `f`) and not yet let go:
  // the adapters' byte bound counts them with bytesOut(), so what waits for
  // q and what q is being handed are bounded together.
  static void holdDelivered(long bytes);
  static void releaseDelivered(long bytes);
  static long bytesDelivered();
  // Bytes one message holds now (its object and its buffers).
  long footprint() const;

  // While one is open on a thread, the item events that thread disposes are
  // cleared at once and go back to the pool together, with the bytes they
  // held, when kCapacity have gathered and when the run closes: one lock of
  // the pool per run instead of one per event. A consumer that lets go of
  // events in a loop opens one around the loop. A run opened while another
  // is open on the same thread joins it. Not for use across threads.
  class DisposeRun {
   public:
    DisposeRun();
    ~DisposeRun();
    DisposeRun(const DisposeRun&) = delete;
    DisposeRun& operator=(const DisposeRun&) = delete;

    static constexpr int32_t kCapacity = 64;

   private:
    friend class MarketDataItemEventImplMsg;
    void giveBack();

    MarketDataItemEventImplMsg* msgs_[kCapacity];
    int32_t count_ = 0;
    long bytes_ = 0;
    bool joined_ = false;
  };

 private:
  void clear();
  void releasePermissions();
  bool layout(int dataLength, int subjectCapacity, int serviceCapacity, int itemCapacity,
              int sectorCapacity, int statusCapacity, int wideStatusCapacity, int64_t arrivalNs);
  static size_t boundedLength(const char* text, int capacity);
  static void copyText(char* region, int capacity, const char* text, size_t length);

  common::Buffer lock_;
  bool lockFirst_ = false;
  bool lockSecond_ = false;
  QMX_Vector<const PermissionDataInfo*> permissions_;
  char* subjectRegion_ = nullptr;
  char* serviceRegion_ = nullptr;
  char* itemRegion_ = nullptr;
  char* sectorRegion_ = nullptr;
  unsigned char* dataRegion_ = nullptr;
  char* statusRegion_ = nullptr;
  unsigned char* wideRegion_ = nullptr;
  wchar_t* wideAligned_ = nullptr;  // aligned copy the status refers to
  int dataLength_ = 0;
  int subjectCap_ = 0;
  int serviceCap_ = 0;
  int itemCap_ = 0;
  int sectorCap_ = 0;
  int statusCap_ = 0;
  int wideCap_ = 0;
  int wideAlignedCap_ = 0;
  long bufferSize_ = 0;
  unsigned char* buffer_ = nullptr;
  // What this message adds to bytesOut() while it is out of the pool.
  long countedBytes_ = 0;
};

}  // namespace sessionLayer
}  // namespace qmx
