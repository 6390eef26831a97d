// The one handle implementation, pooled by its table (HandleTableImpl).
#pragma once

#include <atomic>
#include <cstdint>

#include "events/Event/EventQueue.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/Util/RecyclableMgr.h"

namespace qmx {
namespace common {

class HandleTableImpl;

class HandleImpl final : public HandleSetInt, public support::RecyclableObject {
 public:
  HandleImpl() = default;
  ~HandleImpl() override;

  // HandleInt
  bool isActive() const override;
  Client& getClient() const override { return *client_; }
  void* getClosure() const override { return closure_; }
  void* getInternalClosure() const override { return internalClosure_; }
  EventQueueInt* getEventQueueInt() const override { return queue_; }
  EventSourceHandler* getEventSourceHandler() const override { return handler_; }
  EventSource& getEventSource() const override;
  const InterestSpec& getInterestSpec() const override { return *spec_; }
  int32_t getInterestSpecType() const override { return specType_; }
  unsigned char getIndicationMask() const override { return indicationMask_; }
  const QMX_String& getItemName() const override { return itemName_; }
  unsigned char getDomainType() override { return domainType_; }
  bool wantsCompletionEvent() const override { return wantsCompletion_; }
  int32_t getClientChannelID() const override { return clientChannelId_; }
  unsigned short getRequestFlags() const override { return requestFlags_; }
  bool isInternalHandle() const override { return internal_ && queue_ == nullptr; }
  bool getPauseRequested() const override { return pauseRequested_; }
  bool needsCopyLynxMsg() const override { return needsCopy_; }
  unsigned short getPriorityClass() const override { return priorityClass_; }
  uint32_t getPriorityCount() const override { return priorityCount_; }
  unsigned char getMajorVersion() const override { return majorVersion_; }
  unsigned char getMinorVersion() const override { return minorVersion_; }
  bool operator==(const HandleInt& other) const override { return this == &other; }
  Handle* getApplicationHandle() const override;

  // HandleSetInt
  // Returns once no check on another thread can still be reading the
  // handler through this handle, so a handler that switches its handles off
  // on its way out may then go.
  void setInactive() override;
  void setClient(const Client& client) override { client_ = const_cast<Client*>(&client); }
  void setClosure(const void* closure) override { closure_ = const_cast<void*>(closure); }
  void setInternalClosure(void* closure) override { internalClosure_ = closure; }
  void setEventQueueInt(const support::SmartPtr<EventQueueInt>& queue) override;
  void setEventSourceHandler(const EventSourceHandler* handler) override {
    handler_ = const_cast<EventSourceHandler*>(handler);
  }
  void setInterestSpec(const InterestSpec& spec) override;
  void setInterestSpecType(int32_t type) override { specType_ = type; }
  void setIndicationMask(unsigned char mask) override { indicationMask_ = mask; }
  void setItemName(const QMX_String& name) override { itemName_ = name; }
  void setDomainType(unsigned char type) override { domainType_ = type; }
  void setWantsCompletionEvents() override { wantsCompletion_ = true; }
  void setClientChannelID(int32_t id) override { clientChannelId_ = id; }
  void setRequestFlags(unsigned short flags) override { requestFlags_ = flags; }
  void setIsInternal(bool internal) override;
  void setPauseRequested(bool pause) override { pauseRequested_ = pause; }
  void setMDHandle() override { marketData_ = true; }
  void setNotMDHandle() override { marketData_ = false; }
  void setPriorityClass(unsigned short c) override { priorityClass_ = c; }
  void setPriorityCount(uint32_t c) override { priorityCount_ = c; }
  void setVersion(unsigned char major, unsigned char minor) override {
    majorVersion_ = major;
    minorVersion_ = minor;
  }

  // Last reference gone: back to the owning table's pool.
  void dispose() override;
  // RecyclableObject
  void cleanUp() override;
  void renew() override { active_.store(true, std::memory_order_release); }

  static support::RecyclableObject* createHandle();

  // Asks for the lines of `handle` (a HandleImpl, the one implementation)
  // that an event's delivery reads, and for its count's line to be changed;
  // changes nothing.
  static void prefetchForDelivery(const HandleInt* handle) {
    const auto* h = static_cast<const HandleImpl*>(handle);
    __builtin_prefetch(h);
    __builtin_prefetch(&h->active_);
    h->prefetchCount();
  }

 private:
  friend class HandleTableImpl;

  // The second half of isActive, with the check named where setInactive
  // looks for it.
  bool readHandler() const;

  // Written by the unregistering thread and the handler's thread, read by
  // every thread an event passes through. First, so that it shares a cache
  // line with the other fields read for every event (the queue, the
  // handler and the client), away from the count.
  std::atomic<bool> active_{true};
  bool marketData_ = false;
  HandleTableImpl* table_ = nullptr;
  EventQueueInt* queue_ = nullptr;
  support::SmartPtr<EventQueueInt> queueRef_;
  EventSourceHandler* handler_ = nullptr;
  Client* client_ = nullptr;
  void* closure_ = nullptr;
  void* internalClosure_ = nullptr;
  InterestSpec* spec_ = nullptr;
  bool internal_ = false;
  // Checks (isActive) reading the handler at this moment that could not
  // name the handle in a check slot of their thread (see isActive);
  // setInactive waits for them and for the slots.
  mutable std::atomic<uint32_t> readers_{0};
  bool wantsCompletion_ = false;
  bool needsCopy_ = false;
  bool pauseRequested_ = false;
  int32_t specType_ = 0;
  int32_t clientChannelId_ = 0;
  unsigned char indicationMask_ = 0;
  unsigned char domainType_ = 0;
  unsigned short requestFlags_ = 0;
  unsigned short priorityClass_ = 1;
  uint32_t priorityCount_ = 1;
  QMX_String itemName_;
  unsigned char majorVersion_ = 0;
  unsigned char minorVersion_ = 0;

  // The table's slot of this object (-1 until first handed out) and the
  // generation of the current hand-out; written under the table lock.
  int32_t slot_ = -1;
  uint32_t generation_ = 0;
};

}  // namespace common
}  // namespace qmx
