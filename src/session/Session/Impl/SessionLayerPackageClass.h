// The session layer's package, "SessionCore Package" (version "6.4",
// shutdown rank 1): one per toolkit context, shared by reference count.
// Every session, every session event-source handler and every service
// router holds one reference while it lives. It keeps what the whole
// session layer shares: the context's configuration database, the
// component logger "SessionCore" every session-layer line goes through,
// the handle table and the identifier generator of publishers and
// contributors.
//
// The slot pointer and its mutex live in the context
// (ContextInt::_sessionLayerPackageClassPtr / _sessionLayerPackageClassMutex).
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "connections/LoggedPackageClass.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace sessionLayer {

// Process-wide identifiers of publications and contributions: the first is 1.
class ID_Generator {
 public:
  long next() {
    support::Guard<support::Mutex> g(mutex_);
    return ++counter_;
  }

 private:
  long counter_ = 0;
  support::Mutex mutex_;
};

class SessionLayerPackageClass : public LoggedPackageClass {
 public:
  // The package with one more reference, created and registered on first
  // use. Null (no reference taken, nothing registered) when the context's
  // configuration database or loggers cannot be had: the toolkit context
  // has not been initialised.
  static SessionLayerPackageClass* initialize();

  // Releases every session, then gives the loggers and the database back;
  // true when nobody holds a reference.
  bool shutdown() override;
  // Shuts every session's thread down; true when there was one.
  bool shutdownThreads() override;
  ~SessionLayerPackageClass() override;

  const support::SmartPtr<common::HandleTable>& getHandleTable() const { return handleTable_; }
  ID_Generator& getIdGenerator() { return idGenerator_; }

  // Logs `text` as message 0x400003E8 (its only insert) with `severity`
  // (1 Information, 2 Warning, 3 Error). Nothing after shutdown().
  void logText(int severity, const char* text);
  void logId(uint32_t id, int severity, const char* insert1 = nullptr,
             const char* insert2 = nullptr);

  static const common::QMX_String& staticName();
  static const common::QMX_String& componentLoggerName();

 private:
  SessionLayerPackageClass(const Resources& resources,
                           const support::SmartPtr<common::HandleTable>& handleTable);
  static SessionLayerPackageClass* make();
  void releaseBeforeDestroy() override { handleTable_ = nullptr; }

  support::SmartPtr<common::HandleTable> handleTable_;
  ID_Generator idGenerator_;
};

// Message ids of the session layer.
enum : uint32_t {
  kSessionTextMsgId = 0x400003E8u,
  kSessionMainLoopTimerMsgId = 0xC00003ECu,
};

}  // namespace sessionLayer
}  // namespace qmx
