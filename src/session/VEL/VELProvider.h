// The VEL provider: the event source through which an application provides
// data with the open message model on a session. Non-interactively it logs
// in on the session's "LYNX_CPROV" connections with the application's login
// request and publishes items (by item tokens) and its source directory
// (keyed by service names, sent keyed by ids of its own). Created by
// Session::createVELProvider; released with destroy().
#pragma once

#include "events/Event/EventSource.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace common {
class Client;
class EventQueue;
}  // namespace common
namespace sessionLayer {

class ItemToken;
class Session;
class VELCmd;
class VELIntSpec;

class VELProvider : public common::EventSource {
 public:
  // Returns the command's id; a command that cannot be carried out is
  // reported as a command error event carrying that id.
  virtual unsigned submit(const VELCmd* cmd, void* closure) = 0;
  virtual common::Handle* registerClient(common::EventQueue* queue, const VELIntSpec* interestSpec,
                                         common::Client& client, void* closure) = 0;
  virtual void unregisterClient(common::Handle* handle) = 0;
  // A new item token (-1, -2, ...) while the login is permitted. The token
  // names its stream until the provider ends it; a submit with an ended one
  // is reported, never followed.
  virtual ItemToken& generateItemToken() = 0;
  virtual const Session& getSession() const = 0;

 protected:
  VELProvider();
  virtual ~VELProvider();
};

}  // namespace sessionLayer
}  // namespace qmx
