// The wire consumer connection ("LYNX", "LYNX_CPROV") as the VEL consumer's
// source directory and the consumer utilities (login handler, watch list,
// request entries, throttle) see it: besides the Connection contract, the
// configured "ServiceList", which decides under which alias its services
// are known and whether its directory refreshes may pass straight through,
// and the operations that send wire messages, hand out stream ids and make
// item event messages for delivery.
#pragma once

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "connections/Connection.h"
#include "wire/messages/xnlMsg.h"

class KVTEventNotifier;

namespace qmx {
namespace sessionLayer {

class VELItemEventImplMsg;

class VEL_Cons_Connection : public Connection, public ConnectionInfo {
 public:
  using Connection::Connection;
  // The configured "ServiceList", or null when the connection has none.
  // Owned by the connection; valid while it is held.
  virtual const common::QMX_Vector<common::QMX_String>* getServiceList() const { return nullptr; }

  // The list of `connection` when it is a wire consumer connection; null
  // for any other connection and for null.
  static const common::QMX_Vector<common::QMX_String>* serviceListOf(const Connection* connection) {
    auto* c = dynamic_cast<const VEL_Cons_Connection*>(connection);
    return c != nullptr ? c->getServiceList() : nullptr;
  }

  // --- What the consumer utilities use (the connection's channel thread) ---
  // Writes one wire message to the channel; when `keep` is false the
  // message is a copy (lynxCopyMsg) the connection frees after writing.
  // False when it was not written.
  virtual bool sendMsg(XnlMsg*, bool, void*) { return false; }
  virtual bool cancelLynxMsg(unsigned) { return false; }
  // Delivers a wire message to every login subscriber.
  virtual void fanoutLynxMsg(XnlMsg*) {}
  // Milliseconds; -1 for none.
  virtual long getRequestTimeout() const { return -1; }
  // The notifier on which the connection's timers run.
  virtual KVTEventNotifier* getNotifier() const { return nullptr; }
  // True turns request aggregation off.
  virtual bool getSimpleWatchList() const { return false; }
  virtual unsigned getBufferDepthConfig() const { return 0; }
  virtual bool closeItem(void*) { return true; }
  // A new stream id that neither the login handler nor the watch list uses.
  virtual int getNextStreamId() { return 0; }
  // A pooled item event message for delivery to a session.
  virtual VELItemEventImplMsg* getMessage() { return nullptr; }
  // The server's "SupportPauseResume" login attribute (1: supported).
  virtual uint32_t serverPauseResume() const { return 0; }
  // The wire version the connection's session asks for, read while the
  // session is sure to be there; false, and nothing stored, when it has
  // none or is gone. A connection whose session may go away while its
  // channel thread runs reads it under the hold it keeps on the session.
  virtual bool getSessionVersion(unsigned char& major, unsigned char& minor) {
    const common::EventSourceFactory* f = getEventSourceFactory();
    if (f == nullptr) return false;
    major = f->getVersionToBeUsed().first;
    minor = f->getVersionToBeUsed().second;
    return true;
  }

  // True while the channel is up with an agreed wire version.
  bool isVersionKnown() const { return versionKnown_; }
  void setVersionKnown(bool known) { versionKnown_ = known; }
  bool requestAttribInfoInUpdates() const { return requestAttribInfoInUpdates_; }
  void setRequestAttribInfoInUpdates(bool on) { requestAttribInfoInUpdates_ = on; }

 private:
  bool versionKnown_ = false;
  bool requestAttribInfoInUpdates_ = false;
};

}  // namespace sessionLayer
}  // namespace qmx
