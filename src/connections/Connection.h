// The contract between a session and the data sources it talks to.
//
// Connection: one object per configured connection name, implemented by an
// adapter. The session creates it through the factory Connection::acquire,
// puts request messages into it with put(), and gets every reply and event
// back through its ConnectionClient::putResponse(). Reference counted; the
// application never deletes one, callers give their reference back with
// release().
//
// The factory reads "connectionType" under Connections\<name> and hands the
// name to the adapter of that type. Adapters sit above this library and are
// reached only through the factory: each registers its acquire function at
// start-up (setAcquireFunction). A type whose adapter is not registered is
// refused like an adapter that could not make the connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Event/PrincipalIdentity.h"
#include "common/Event/Token.h"
#include "common/QMX_String.h"
#include "connections/Statuses.h"
#include "events/Component/Component.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/Message.h"
#include "events/Event/ResponseTaker.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace common {
class HandleInt;
}
namespace sessionLayer {

using common::QMX_String;

// The capability bits a connection advertises in its ConnectionInfo.
enum ConnectionCapability : long {
  MarketDataSubStreamConnCapability = 1,
  MarketDataSubSnapshotConnCapability = 2,
  MarketDataUnmanagedPubConnCapability = 4,
  MarketDataManagedPubConnCapability = 8,
  MarketDataContributorConnCapability = 16,
  RequiresPermissioningConnCapability = 128,
  DataDictLUME3_ConnCapability = 256,
  DataDictTickerLineConnCapability = 512,
  MarketDataItemPauseResumeConnCapability = 1024,
  VELMsgConnCapability = 4096,
  VELPubConnCapability = 8192,
};

class Connection : public common::PassiveComponent {
 public:
  enum ConnectionType : int32_t {
    LUME3 = 1,
    QZ = 2,
    SDOV = 3,
    PEXED = 4,
    PEXED_MP = 5,
    LYNX = 6,
    LYNX_PROV = 7,
    LYNX_CPROV = 9,
  };
  using VELPerfOptimizationEnum = common::EventSourceFactory::VELPerfOptimizationEnum;

  // An adapter's entry point: a new reference to its shared connection of
  // that name (created on first use), or null after logging its own reason.
  // The factory passes only what the adapter takes (see acquire()); the
  // other arguments are null.
  using AcquireFunction = Connection* (*)(const QMX_String& name,
                                          const common::PrincipalIdentity* principal,
                                          void* requestContext,
                                          const common::EventSourceFactory* factory,
                                          VELPerfOptimizationEnum mode);

  Connection(const common::ComponentName& name, const config::ConfigTree* tree, ConnectionType type,
             const common::EventSourceFactory* factory, VELPerfOptimizationEnum mode);
  ~Connection() override;

  // Gives back the caller's reference.
  virtual void release() = 0;
  // Queues a request for the adapter's thread. The base ignores it.
  virtual void put(support::SmartPtr<common::Message>& msg);
  // Handles a request at once in the caller's thread. The base ignores it.
  virtual void processMessage(support::SmartPtr<common::Message>& msg);
  // Wire connections only; the base does nothing or answers false / 0.
  virtual void setChannelDeletion(common::Handle* handle);
  virtual void checkPingsEnable();
  virtual void closeServerPort();
  virtual bool putSync(void* msg, QMX_String& errorText);
  virtual long getWatchListTableSize() const;
  // True while the connection still has an open request of `handle` that
  // it took: waiting in its queue, in hand, or answered so lately that the
  // answer may still be on its way to the session. Such a request is not
  // lost: it is answered, or the connection reports itself Down. Any
  // thread. The base keeps no such record and answers false.
  virtual bool holdsOpenRequest(const common::HandleInt* handle);

  ConnectionType getConnectionType() const { return type_; }
  // Null once the factory went away (factoryGone()).
  const common::EventSourceFactory* getEventSourceFactory() const {
    return factory_.load(std::memory_order_acquire);
  }
  VELPerfOptimizationEnum getPerfOptimizationMode() const { return mode_; }
  void setPerfOptimizationMode(VELPerfOptimizationEnum mode) { mode_ = mode; }
  bool isConnectionUp() const { return up_; }
  void setConnectionUp(bool up) { up_ = up; }
  unsigned char getMajorVersion() const { return majorVersion_; }
  unsigned char getMinorVersion() const { return minorVersion_; }
  void setVersion(unsigned char major, unsigned char minor) {
    majorVersion_ = major;
    minorVersion_ = minor;
  }

  // The factory. `name` is the connection's component name and its node
  // under "Connections"; it must not be empty (InvalidUsageException).
  // `principal` goes to the PEX connections, `requestContext` and `mode` to
  // the wire connections, `factory` to every adapter. Without an event
  // source factory, a wire type needs a request context and any other type
  // must have none: otherwise null, nothing logged. The result is a new
  // reference, or null (logged on the "Connections" logger). An adapter's
  // exception passes through. Throws InvalidUsageException when the
  // package's configuration database or logger cannot be had.
  static Connection* acquire(const QMX_String& name, const common::PrincipalIdentity* principal,
                             void* requestContext, const common::EventSourceFactory* factory,
                             VELPerfOptimizationEnum mode);

  // Registers the adapter that serves `type` (null unregisters); returns the
  // one registered before. LYNX and LYNX_CPROV share one entry: the wire
  // consumer serves both and tells them apart itself. Any thread.
  static AcquireFunction setAcquireFunction(ConnectionType type, AcquireFunction function);
  static AcquireFunction getAcquireFunction(ConnectionType type);
  // The "connectionType" values a session starts itself (all but the wire
  // types) whose adapter is registered now, in the factory's order, as one
  // text: "LUME3, QZ, SDOV and PEXED"; empty when none is. Any thread.
  static std::string registeredSessionTypes();
  // True when `type` (in any case, as the factory compares it) is one of
  // those.
  static bool isRegisteredSessionType(const char* type);

  // Why the last acquire() on the calling thread gave no connection, when
  // that is known: the factory's own reason (no configuration, a type it
  // does not know or has no adapter for, a wire type asked for without its
  // request context), or the key an adapter refused as it started the
  // connection (noteRefusedKey). Empty after a connection was made, and
  // when the adapter gave no reason of its own (its log line says it).
  static std::string lastAcquireFailure();
  // An adapter's side, on the thread that runs acquire(): the connection
  // cannot work with the value of `key` as configured, for the reason `why`
  // (the texts its log line gives). The last note before acquire() returns
  // null is the one lastAcquireFailure() tells.
  static void noteRefusedKey(const char* key, const char* why);
  // The same for a cause that is no key's (the adapter ran out of
  // descriptors as it started): `why` is told as it is.
  static void noteAcquireFailure(const std::string& why);

  // Told when an event source factory goes away; the adapter takes back
  // every pointer its connections and threads hold to it before this
  // returns. One per type (LYNX_CPROV shares LYNX's entry); returns the one
  // registered before. Any thread.
  using FactoryGoneFunction = void (*)(const common::EventSourceFactory* factory);
  static FactoryGoneFunction setFactoryGoneFunction(ConnectionType type,
                                                    FactoryGoneFunction function);
  // Called by a factory before it is freed: every registered adapter
  // forgets it. Any thread.
  static void factoryGone(const common::EventSourceFactory* factory);

  // The relative configuration path of connection nodes.
  static const QMX_String& getConfigRelPath();

 protected:
  // The adapter's side of factoryGone(), under its own lock.
  void forgetEventSourceFactory() { factory_.store(nullptr, std::memory_order_release); }

 private:
  std::atomic<const common::EventSourceFactory*> factory_;
  VELPerfOptimizationEnum mode_;
  bool up_ = false;
  ConnectionType type_;
  unsigned char majorVersion_ = 0;
  unsigned char minorVersion_ = 0;
};

// The session's side: the one interface adapters hand replies and events to.
// A client handed to a connection (in an open request, or in any request)
// stays valid until the connection has handed it the close reply of its
// close request, however late that reply comes: a client whose session is
// gone meanwhile drops what it is handed. After the close reply the
// connection keeps no pointer to the client and hands it nothing more.
//
// Adapter threads hand it replies and events through putResponse and
// putResponses (ResponseTaker).
class ConnectionClient : public common::ResponseTaker {
 public:
  virtual void incrementCount() = 0;
  virtual void decrementCount() = 0;
  // True once the session is shutting down.
  virtual bool isConnectionClientExiting() = 0;
  // Called from the adapter thread that handed this client responses when
  // it has nothing more to hand over for now (its sockets are drained): a
  // client that holds responses back to gather more may hand them on at
  // once. Nothing by default.
  virtual void responsesIdle() {}
};

// What a connection tells the session's service router about itself.
class ConnectionInfo {
 public:
  ConnectionInfo() = default;
  // Copies the capability mask, the status and the first flag; the second
  // flag is the target's own (true for a new record).
  ConnectionInfo(const ConnectionInfo& other)
      : capabilities_(other.capabilities_), status_(other.status_), first_(other.first_) {}
  ConnectionInfo& operator=(const ConnectionInfo& other) {
    capabilities_ = other.capabilities_;
    status_ = other.status_;
    first_ = other.first_;
    return *this;
  }
  virtual ~ConnectionInfo() = default;

  long getCapabilities() const { return capabilities_; }
  void setCapabilities(long mask) { capabilities_ = mask; }
  const ConnectionStatus& getConnectionStatus() const { return status_; }
  void setConnectionStatus(const ConnectionStatus& status) { status_ = status; }
  bool getFirstFlag() const { return first_; }
  void setFirstFlag(bool flag) { first_ = flag; }
  bool getSecondFlag() const { return second_; }
  void setSecondFlag(bool flag) { second_ = flag; }

 private:
  long capabilities_ = 0;
  ConnectionStatus status_;
  bool first_ = true;
  bool second_ = true;
};

class ItemToken : public common::Token {
 public:
  ItemToken() = default;
  virtual const common::Handle* getHandle() const { return nullptr; }
};

class RequestToken : public common::Token {
 public:
  RequestToken() = default;
  virtual const common::Handle* getHandle() const { return nullptr; }
};

}  // namespace sessionLayer
}  // namespace qmx
