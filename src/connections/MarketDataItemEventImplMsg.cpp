#include "connections/MarketDataItemEventImplMsg.h"

#include <atomic>
#include <cstring>
#include <new>

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

namespace {
// Written at start-up by the adapter packages, read by every create().
std::atomic<long> gExtraSpace{200};
std::atomic<long> gResizeThreshold{400};
// Bytes of the messages out of the pool.
std::atomic<long> gBytesOut{0};
// Bytes of records in a consumer's batch (see holdDelivered()).
std::atomic<long> gBytesDelivered{0};
// What the allocator adds to each block it hands out (its header and the
// rounding up to its alignment), on average.
constexpr long kAllocatorOverhead = 16;

int atLeastZero(int n) { return n < 0 ? 0 : n; }

// What a message given back to its pool keeps for its next use: a buffer of
// up to this many bytes beyond the extra space, and a wide status copy of up
// to this many characters.
constexpr long kKeptBuffer = 2048;
constexpr int kKeptWideStatus = 256;
// Messages handed back by a consumer that each create() frees.
constexpr long kFreedPerCreate = 16;

// The calling thread's open dispose run, if any.
thread_local MarketDataItemEventImplMsg::DisposeRun* t_disposeRun = nullptr;
}  // namespace

MarketDataItemEventImplMsg::Pool& MarketDataItemEventImplMsg::pool() {
  // Never destroyed: messages may still come back while the process exits.
  // Messages come back on the consumer's thread (q's, inside its callback):
  // those the return rule does not keep are freed by the threads that make
  // messages (create()) and by the session's timer, not by it.
  static Pool* p = [] {
    auto* made = new Pool;
    made->handOffSurplus(true);
    return made;
  }();
  return *p;
}

long MarketDataItemEventImplMsg::freeHandedBack(long max) { return pool().freeHandedOff(max); }
long MarketDataItemEventImplMsg::trimUnusedIdle(int64_t nowNs) {
  return pool().trimUnused(nowNs, kIdlePeriodNs, kIdleFloor, kIdleTrimSlice);
}

long MarketDataItemEventImplMsg::getExtraSpace() {
  return gExtraSpace.load(std::memory_order_relaxed);
}
long MarketDataItemEventImplMsg::getResizeThreshold() {
  return gResizeThreshold.load(std::memory_order_relaxed);
}

MarketDataItemEventImplMsg::MarketDataItemEventImplMsg()
    : ConnectionReplyEventMsg(MarketDataItemEventMsgEnum) {}

MarketDataItemEventImplMsg::~MarketDataItemEventImplMsg() {
  for (unsigned i = 0; i < permissions_.size(); ++i) delete permissions_[i];
  status_.clear();
  data_.setFrom(nullptr, 0, 0, false);
  delete[] buffer_;
  delete[] wideAligned_;
}

MarketDataItemEventImplMsg* MarketDataItemEventImplMsg::create(
    int dataLength, int subjectCapacity, int serviceCapacity, int itemCapacity, int sectorCapacity,
    int statusCapacity, int wideStatusCapacity, int64_t arrivalNs) {
  // A few of the messages a consumer handed back, freed here by a thread
  // that makes them: a burst of creates clears a burst of returns.
  if (pool().handedOffCount() != 0) pool().freeHandedOff(kFreedPerCreate);
  MarketDataItemEventImplMsg* m = pool().getMessage();
  if (m == nullptr) return nullptr;
  if (!m->layout(dataLength, subjectCapacity, serviceCapacity, itemCapacity, sectorCapacity,
                 statusCapacity, wideStatusCapacity, arrivalNs)) {
    pool().returnMessage(m);
    return nullptr;
  }
  m->countedBytes_ = m->footprint();
  gBytesOut.fetch_add(m->countedBytes_, std::memory_order_relaxed);
  return m;
}

long MarketDataItemEventImplMsg::bytesOut() {
  const long n = gBytesOut.load(std::memory_order_relaxed);
  return n < 0 ? 0 : n;
}

void MarketDataItemEventImplMsg::holdDelivered(long bytes) {
  gBytesDelivered.fetch_add(bytes, std::memory_order_relaxed);
}

void MarketDataItemEventImplMsg::releaseDelivered(long bytes) {
  gBytesDelivered.fetch_sub(bytes, std::memory_order_relaxed);
}

long MarketDataItemEventImplMsg::bytesDelivered() {
  const long n = gBytesDelivered.load(std::memory_order_relaxed);
  return n < 0 ? 0 : n;
}

long MarketDataItemEventImplMsg::footprint() const {
  long n = static_cast<long>(sizeof(MarketDataItemEventImplMsg)) + kAllocatorOverhead;
  if (buffer_ != nullptr) n += bufferSize_ + kAllocatorOverhead;
  if (wideAligned_ != nullptr)
    n += static_cast<long>(wideAlignedCap_ * sizeof(wchar_t)) + kAllocatorOverhead;
  return n;
}

MarketDataItemEventImplMsg* MarketDataItemEventImplMsg::set(int dataLength, int subjectCapacity,
                                                            int serviceCapacity, int itemCapacity,
                                                            int sectorCapacity, int statusCapacity,
                                                            int wideStatusCapacity) {
  const bool laidOut = layout(dataLength, subjectCapacity, serviceCapacity, itemCapacity,
                              sectorCapacity, statusCapacity, wideStatusCapacity, 0);
  // A message in hand is out of the pool: its buffers may have changed.
  const long now = footprint();
  gBytesOut.fetch_add(now - countedBytes_, std::memory_order_relaxed);
  countedBytes_ = now;
  return laidOut ? this : nullptr;
}

bool MarketDataItemEventImplMsg::layout(int dataLength, int subjectCapacity, int serviceCapacity,
                                        int itemCapacity, int sectorCapacity, int statusCapacity,
                                        int wideStatusCapacity, int64_t arrivalNs) {
  dataLength = atLeastZero(dataLength);
  serviceCapacity = atLeastZero(serviceCapacity);
  itemCapacity = atLeastZero(itemCapacity);
  sectorCapacity = atLeastZero(sectorCapacity);
  statusCapacity = atLeastZero(statusCapacity);
  wideStatusCapacity = atLeastZero(wideStatusCapacity);
  subjectCapacity = atLeastZero(subjectCapacity);
  if (subjectCapacity == 0) subjectCapacity = serviceCapacity + itemCapacity + sectorCapacity + 40;

  const long needed = static_cast<long>(dataLength) + subjectCapacity + serviceCapacity +
                      itemCapacity + sectorCapacity + statusCapacity + 4L * wideStatusCapacity + 10;
  const long extra = getExtraSpace();
  // The last use's permission records go here, on the thread that lays the
  // message out, not on the consumer's that let go of it.
  releasePermissions();
  if (needed > bufferSize_ || getResizeThreshold() + needed < bufferSize_) {
    // The event's buffer and status may point into the old block.
    data_.setFrom(nullptr, 0, 0, false);
    status_.clear();
    delete[] buffer_;
    buffer_ = new (std::nothrow) unsigned char[static_cast<size_t>(extra + needed)];
    bufferSize_ = buffer_ != nullptr ? extra + needed : 0;
    if (buffer_ == nullptr) {
      dataRegion_ = nullptr;
      subjectRegion_ = serviceRegion_ = itemRegion_ = sectorRegion_ = statusRegion_ = nullptr;
      wideRegion_ = nullptr;
      dataLength_ = subjectCap_ = serviceCap_ = itemCap_ = sectorCap_ = statusCap_ = wideCap_ = 0;
      return false;
    }
  }
  if (wideStatusCapacity >= wideAlignedCap_ && wideStatusCapacity > 0) {
    delete[] wideAligned_;
    wideAligned_ = new (std::nothrow) wchar_t[static_cast<size_t>(wideStatusCapacity) + 1];
    wideAlignedCap_ = wideAligned_ != nullptr ? wideStatusCapacity + 1 : 0;
    if (wideAligned_ == nullptr) return false;
  }

  unsigned char* p = buffer_;
  dataRegion_ = p;
  p += dataLength + 1;
  subjectRegion_ = reinterpret_cast<char*>(p);
  p += subjectCapacity + 1;
  serviceRegion_ = reinterpret_cast<char*>(p);
  p += serviceCapacity + 1;
  itemRegion_ = reinterpret_cast<char*>(p);
  p += itemCapacity + 1;
  sectorRegion_ = reinterpret_cast<char*>(p);
  p += sectorCapacity + 1;
  statusRegion_ = reinterpret_cast<char*>(p);
  p += statusCapacity + 1;
  wideRegion_ = p;
  dataLength_ = dataLength;
  subjectCap_ = subjectCapacity;
  serviceCap_ = serviceCapacity;
  itemCap_ = itemCapacity;
  sectorCap_ = sectorCapacity;
  statusCap_ = statusCapacity;
  wideCap_ = wideStatusCapacity;
  std::memset(
      subjectRegion_, 0,
      static_cast<size_t>(buffer_ + needed - reinterpret_cast<unsigned char*>(subjectRegion_)));
  dataRegion_[dataLength] = 0;
  subjectRaw_ = subjectRegion_;
  serviceNameRaw_ = serviceRegion_;
  itemNameRaw_ = itemRegion_;
  subject_.reset();
  serviceName_.reset();
  itemName_.reset();
  if (arrivalNs != 0)
    setCreationTime(arrivalNs);
  else
    setCreationTime();
  return true;
}

// A terminated text's length, at most `capacity` (0 for none).
size_t MarketDataItemEventImplMsg::boundedLength(const char* text, int capacity) {
  return text != nullptr ? ::strnlen(text, static_cast<size_t>(capacity)) : 0;
}

void MarketDataItemEventImplMsg::copyText(char* region, int capacity, const char* text,
                                          size_t length) {
  if (region == nullptr) return;
  if (text == nullptr) length = 0;
  if (length > static_cast<size_t>(capacity)) length = static_cast<size_t>(capacity);
  if (length > 0) std::memcpy(region, text, length);
  region[length] = '\0';
}

void MarketDataItemEventImplMsg::setSubjectRaw(const char* text, size_t length) {
  // A text read before keeps no stale copy.
  subject_.reset();
  copyText(subjectRegion_, subjectCap_, text, length);
}
void MarketDataItemEventImplMsg::setServiceNameRaw(const char* text, size_t length) {
  serviceName_.reset();
  copyText(serviceRegion_, serviceCap_, text, length);
}
void MarketDataItemEventImplMsg::setItemNameRaw(const char* text, size_t length) {
  itemName_.reset();
  copyText(itemRegion_, itemCap_, text, length);
}
void MarketDataItemEventImplMsg::setStatusTextRaw(const char* text, size_t length) {
  if (statusRegion_ == nullptr) return;
  copyText(statusRegion_, statusCap_, text, length);
  status_.setStatusTextRaw(statusRegion_);
}

void MarketDataItemEventImplMsg::setSubjectRaw(const char* text) {
  setSubjectRaw(text, boundedLength(text, subjectCap_));
}
void MarketDataItemEventImplMsg::setServiceNameRaw(const char* text) {
  setServiceNameRaw(text, boundedLength(text, serviceCap_));
}
void MarketDataItemEventImplMsg::setItemNameRaw(const char* text) {
  setItemNameRaw(text, boundedLength(text, itemCap_));
}
void MarketDataItemEventImplMsg::setSectorRaw(const char* text) {
  copyText(sectorRegion_, sectorCap_, text, boundedLength(text, sectorCap_));
}
void MarketDataItemEventImplMsg::setStatusTextRaw(const char* text) {
  setStatusTextRaw(text, boundedLength(text, statusCap_));
}

void MarketDataItemEventImplMsg::setStatusTextWRaw(const wchar_t* text) {
  if (wideRegion_ == nullptr) return;
  size_t n = 0;
  if (text != nullptr) {
    while (n < static_cast<size_t>(wideCap_) && text[n] != L'\0') ++n;
  }
  const wchar_t zero = L'\0';
  if (n > 0) std::memcpy(wideRegion_, text, n * sizeof(wchar_t));
  std::memcpy(wideRegion_ + n * sizeof(wchar_t), &zero, sizeof(wchar_t));
  if (wideAligned_ == nullptr) {
    status_.setStatusTextWRaw(L"");
    return;
  }
  if (n > 0) std::memcpy(wideAligned_, text, n * sizeof(wchar_t));
  wideAligned_[n] = L'\0';
  status_.setStatusTextWRaw(wideAligned_);
}

void MarketDataItemEventImplMsg::setData(const unsigned char* data, long length) {
  if (dataRegion_ == nullptr) return;
  if (length < 0 || data == nullptr) length = 0;
  if (length > dataLength_) length = dataLength_;
  if (length > 0) std::memcpy(dataRegion_, data, static_cast<size_t>(length));
  dataRegion_[length] = 0;
  data_.setFrom(dataRegion_, static_cast<int>(length), static_cast<int>(length), false);
}

void MarketDataItemEventImplMsg::setNewSubject(const QMX_String& subject) {
  newSubject_.reset(new QMX_String(subject));
}

void MarketDataItemEventImplMsg::setNewItemName(const QMX_String& name) {
  newItemName_.reset(new QMX_String(name));
}

void MarketDataItemEventImplMsg::setAuthorizationLockBuffer(const unsigned char* lock, long length,
                                                            bool first, bool second) {
  if (lock == nullptr || length < 0) length = 0;
  lock_.setFrom(lock, static_cast<int>(length));
  lockFirst_ = first;
  lockSecond_ = second;
}

common::Event* MarketDataItemEventImplMsg::clone() const {
  auto* self = const_cast<MarketDataItemEventImplMsg*>(this);
  self->incrementReference();
  return self;
}

void MarketDataItemEventImplMsg::destroy() {
  if (decrementReference() == 0) dispose();
}

void MarketDataItemEventImplMsg::setHandleInt(SmartPtr<HandleInt>& handle) {
  handle_ = handle;
  setHandlePtr(handle_.get());
}

EventSourceHandler* MarketDataItemEventImplMsg::getEventSourceHandlerPtr() const {
  return handle_.isNull() ? nullptr : handle_->getEventSourceHandler();
}

common::EventMsg* MarketDataItemEventImplMsg::cloneEventMsg() const {
  QMX_VERIFY_MSG(0, "MarketDataItemEventImplMsg cannot be cloned");
  return nullptr;
}

void MarketDataItemEventImplMsg::clear() {
  handle_.release();
  setConnectionPtr(nullptr);
  setHandlePtr(nullptr);
  setLastEventFromEventStream(false);
  subject_.reset();
  itemName_.reset();
  serviceName_.reset();
  newSubject_.reset();
  newItemName_.reset();
  subjectRaw_ = itemNameRaw_ = serviceNameRaw_ = nullptr;
  qos_ = common::QualityOfService();
  status_.clear();
  data_.setFrom(nullptr, 0, 0, false);
  // An empty lock the message owns stays as it is (setting it again would
  // change nothing); a borrowed one is let go.
  if (lock_.getSize() != 0 || !lock_.ownsMemory()) lock_.setFrom(nullptr, 0);
  groupId_ = 0;
  dataFormat_ = 0;
  lockFirst_ = lockSecond_ = false;
  dataRegion_ = nullptr;
  subjectRegion_ = serviceRegion_ = itemRegion_ = sectorRegion_ = statusRegion_ = nullptr;
  wideRegion_ = nullptr;
  dataLength_ = subjectCap_ = serviceCap_ = itemCap_ = sectorCap_ = statusCap_ = wideCap_ = 0;
  // The permission records stay until the next layout (or the message's
  // end): clear() runs on the consumer's thread as the event goes back,
  // and the records were made on the adapter's.
}

void MarketDataItemEventImplMsg::releasePermissions() {
  if (permissions_.empty()) return;
  for (unsigned i = 0; i < permissions_.size(); ++i) delete permissions_[i];
  permissions_.clear();
}

void MarketDataItemEventImplMsg::dispose() {
  clear();
  // An idle message keeps an ordinary update's buffer, so its next use
  // allocates nothing; one grown by a large image does not go idle, so that
  // the idle messages, handed out oldest first, do not each keep the largest
  // record they ever carried. It is handed off whole, buffers and all, to be
  // freed by a thread that makes messages: this is the consumer's thread (q's,
  // inside its callback), which frees nothing.
  if (bufferSize_ > kKeptBuffer + getExtraSpace() || wideAlignedCap_ > kKeptWideStatus) {
    gBytesOut.fetch_sub(countedBytes_, std::memory_order_relaxed);
    countedBytes_ = 0;
    pool().handOffMessage(this);
    return;
  }
  if (DisposeRun* run = t_disposeRun) {
    run->bytes_ += countedBytes_;
    countedBytes_ = 0;
    run->msgs_[run->count_++] = this;
    if (run->count_ == DisposeRun::kCapacity) run->giveBack();
    return;
  }
  gBytesOut.fetch_sub(countedBytes_, std::memory_order_relaxed);
  countedBytes_ = 0;
  pool().returnMessage(this);
}

MarketDataItemEventImplMsg::DisposeRun::DisposeRun() {
  if (t_disposeRun != nullptr) {
    joined_ = true;
    return;
  }
  t_disposeRun = this;
}

MarketDataItemEventImplMsg::DisposeRun::~DisposeRun() {
  if (joined_) return;
  t_disposeRun = nullptr;
  giveBack();
}

void MarketDataItemEventImplMsg::DisposeRun::giveBack() {
  if (count_ == 0) return;
  gBytesOut.fetch_sub(bytes_, std::memory_order_relaxed);
  bytes_ = 0;
  const int32_t n = count_;
  count_ = 0;
  pool().returnMessages(msgs_, n);
}

void MarketDataItemEventImplMsg::initMsgPool(const support::DynamicMessagePoolConfig& config,
                                             long extraSpace, long resizeThreshold) {
  if (extraSpace != -1 && extraSpace >= 0 && extraSpace <= 4096) {
    gExtraSpace.store(extraSpace, std::memory_order_relaxed);
  }
  if (resizeThreshold != -1 && resizeThreshold >= 64 && resizeThreshold <= 4096) {
    gResizeThreshold.store(resizeThreshold, std::memory_order_relaxed);
  }
  support::DynamicMessagePoolConfig corrected = config;
  corrected.correct();
  pool().init(corrected);
}

void MarketDataItemEventImplMsg::clearMsgPool() { pool().clearAll(); }

int MarketDataItemEventImplMsg::getMsgPoolMsgCount() { return pool().idleCount(); }

}  // namespace sessionLayer
}  // namespace qmx
