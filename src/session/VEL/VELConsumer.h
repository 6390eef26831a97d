// The VEL consumer: the event source through which an application uses the
// open message model on a session. It logs in once over all of the
// session's "LYNX" connections, requests directories, dictionaries and
// items, re-issues and closes them and submits generic messages on open
// streams. Created by Session::createVELConsumer; released with destroy().
#pragma once

#include "events/Event/EventSource.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace common {
class Client;
class EventQueue;
}  // namespace common
namespace sessionLayer {

class Session;
class VELCmd;
class VELIntSpec;

class VELConsumer : public common::EventSource {
 public:
  // Item (120), command-error (123) and connection (124) interests.
  // InvalidUsageException for a refused registration.
  virtual common::Handle* registerClient(common::EventQueue* queue, const VELIntSpec* interestSpec,
                                         common::Client& client, void* closure) = 0;
  // A null handle closes every registration.
  virtual void unregisterClient(common::Handle* handle, const VELIntSpec* interestSpec) = 0;
  virtual void reissueClient(common::Handle* handle, const VELIntSpec* interestSpec) = 0;
  virtual const Session& getSession() const = 0;
  // Returns the command's id; a command that cannot be carried out is
  // reported as a command error event carrying that id.
  virtual unsigned submit(const VELCmd* cmd, void* closure) = 0;

 protected:
  VELConsumer();
  virtual ~VELConsumer();
};

}  // namespace sessionLayer
}  // namespace qmx
