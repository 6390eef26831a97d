// EventSourceFactory: groups the event source handlers whose requests one
// thread processes (a session's thread), and is what they call to get that
// thread woken.
//
// The factory keeps the list of its handlers (not owned), an external
// reference count that tells when nobody needs it any more (the concrete
// factory starts its shutdown in prepareToShutdown() when it falls to 0), the
// pipes that wake its thread (set and used by the concrete factory) and the
// hooks through which handlers report new work.
//
// A handler is on the list at most once: registering it again changes
// nothing, so one unregistration always takes it off. Destroying a factory
// whose list is not empty is a programming error (internal check).
#pragma once

#include <cstdint>

#include "common/QMX_Vector.h"
#include "events/Component/Component.h"
#include "events/Event/ResponseTaker.h"
#include "foundation/Support/OS/Mutex.h"

class KVTEventNotifier;

namespace qmx {
namespace support {
class Pipe;
}  // namespace support

namespace common {

class EventSourceHandler;
class Message;

class EventSourceFactory : public ActiveComponent, public ResponseTaker {
 public:
  // Where responses are handled: in the adapter's thread (latency) or queued
  // to the session thread (throughput, the default).
  enum VELPerfOptimizationEnum : int32_t { Latency = 1, Throughput = 2 };

  struct ConnectionVersionStruct {
    unsigned char first = 0;
    unsigned char second = 0;
  };

  EventSourceFactory(const ComponentName& name, const config::ConfigTree* tree)
      : ActiveComponent(name, tree) {}
  ~EventSourceFactory() override;

  // Called when the external reference count falls to 0, without the
  // reference lock held.
  virtual void prepareToShutdown() = 0;
  // Any thread. A handler already on the list is not added again.
  virtual void registerEventSourceHandler(EventSourceHandler* handler);
  // Any thread. The handlers after it keep their order; one that is not on
  // the list changes nothing.
  virtual void unregisterEventSourceHandler(EventSourceHandler* handler);
  // A handler queued `count` new requests (any thread). The base does
  // nothing; a concrete factory wakes its thread and must be thread-safe.
  virtual void notifyFromEventSourceHandler(int count) { (void)count; }
  // putResponse and putResponses (ResponseTaker): the responses adapter
  // threads make for this factory's handlers.
  // Hook for handlers; the base does nothing.
  virtual void sendFromEventSourceHandler(void* data) { (void)data; }
  virtual void dispatchResponseProcedure() = 0;
  virtual void dispatchRequestProcedure() = 0;
  virtual support::Pipe* getRequestPipe() const { return requestPipe_; }
  virtual support::Pipe* getResponsePipe() const { return responsePipe_; }
  virtual KVTEventNotifier* getNotifier() const = 0;
  virtual const ConnectionVersionStruct& getVersionToBeUsed() const { return version_; }
  virtual void setVersionToBeUsed(unsigned char first, unsigned char second) {
    version_.first = first;
    version_.second = second;
  }

  // "VELAllowMultiVersion": 2 when "NotAllowMultiVer" (one wire version for
  // every channel), 1 otherwise, 0 before the configuration was read.
  int32_t getMultiVersionMode() const { return multiVersionMode_; }

  VELPerfOptimizationEnum getPerfOptimizationMode() const {
    return performanceMode_ == Latency ? Latency : Throughput;
  }

  unsigned getExternalReferenceCount() const;
  void incrementExternalReferenceCount();
  // Reaching 0 calls prepareToShutdown(); a count already at 0 is left alone.
  void decrementExternalReferenceCount();

  // A copy of the handler list, taken under the list lock.
  QMX_Vector<EventSourceHandler*> getEventSourceHandlers() const;
  unsigned getEventSourceHandlerCount() const;

 protected:
  // The list lock is recursive: a thread dispatching the handlers under it
  // may register or unregister handlers.
  support::Mutex& getListMutex() const { return listMutex_; }
  // Read and changed only under getListMutex().
  QMX_Vector<EventSourceHandler*>& handlerList() { return handlers_; }

  int32_t performanceMode_ = 0;
  support::Pipe* requestPipe_ = nullptr;
  support::Pipe* responsePipe_ = nullptr;
  int32_t multiVersionMode_ = 0;

 private:
  QMX_Vector<EventSourceHandler*> handlers_;
  mutable support::Mutex listMutex_;
  mutable support::Mutex referenceMutex_;
  uint32_t externalReferences_ = 0;
  ConnectionVersionStruct version_;
};

}  // namespace common
}  // namespace qmx
