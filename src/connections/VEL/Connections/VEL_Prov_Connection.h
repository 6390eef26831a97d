// The interactive provider connection ("LYNX_PROV") as the VEL provider sees
// it: the client sessions of its listening port, reached through the values
// the application holds (a client session handle, a request token) and
// never through pointers the provider would have to trust. Each call looks
// the client up in the connection's own tables under the connection's lock
// and refuses what it does not find, so a client that went away, or a token
// that was deleted, is reported instead of followed.
#pragma once

#include <cstdint>
#include <functional>

#include "common/QMX_String.h"
#include "connections/Connection.h"
#include "events/Event/Handle.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace sessionLayer {

class LYNXRequestToken;

// One consumer stream while its connection holds it for an answer: valid
// only inside VEL_Prov_Connection::withRequestToken.
class VEL_Prov_Stream {
 public:
  virtual LYNXRequestToken& token() = 0;
  // The application handle of the client session that owns the stream.
  virtual const common::Handle* clientSessionHandle() const = 0;
  // The client's channel is gone.
  virtual bool clientDisconnected() = 0;
  // True the first time it is asked after the client disconnected; the
  // answers after that are dropped without a report.
  virtual bool takeDisconnectReport() = 0;
  // The client's id for a service name of the directory the application
  // announced to it; 0 when the name is not there.
  virtual uint16_t serviceIdFor(const common::QMX_String& name) = 0;
  // Writes one answer on the stream; false with the reason in `error`.
  virtual bool send(XnlMsg* msg, common::QMX_String& error) = 0;

 protected:
  virtual ~VEL_Prov_Stream() = default;
};

class VEL_Prov_Connection {
 public:
  enum ClientSessionAnswer {
    AcceptClientSession = 1,
    RefuseClientSession = 2,
    // The application unregisters an accepted client session: refused
    // unless the client has already gone.
    UnregisterClientSession = 3,
  };

  virtual ~VEL_Prov_Connection() = default;

  // Finds the client session whose application handle is `handle`, runs
  // `fill` on its handle (when given) and carries out `answer`. False when
  // no client session of this connection has that handle or the answer
  // could not be carried out.
  virtual bool answerClientSession(const common::Handle* handle, ClientSessionAnswer answer,
                                   const std::function<void(common::HandleSetInt&)>& fill) = 0;
  // Runs `work` on the stream of `token` while the connection holds its
  // client and the token; false (nothing run) when no client of this
  // connection owns the token.
  virtual bool withRequestToken(const RequestToken* token,
                                const std::function<void(VEL_Prov_Stream&)>& work) = 0;

  // The interface of `connection` when it is an interactive provider
  // connection; null otherwise.
  static VEL_Prov_Connection* of(Connection* connection) {
    return dynamic_cast<VEL_Prov_Connection*>(connection);
  }
};

}  // namespace sessionLayer
}  // namespace qmx
