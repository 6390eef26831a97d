// One listening port of the wire transport, for the interactive provider.
// The owner derives from it: it opens the port with settings from its
// configuration, is called back for every client that connects (and takes
// the channel from there), and for an exception on the listening socket.
// The wrapper keeps no list of clients and takes no lock: every call comes
// on the provider adapter's thread.
//
// Out of descriptors (or memory) an accept fails while the listening socket
// stays readable: the wrapper then stops watching it for a short pause at a
// time (the channels are served meanwhile) and logs the shortage once as it
// starts and once as it ends, with the count of failed tries.
#pragma once

#include <memory>
#include <string>

#include "adapters/lynx/channel/LYNX_WRAPCore.h"
#include "foundation/Plat/AcceptPause.h"

namespace qmx {
namespace sessionLayer {

class LYNX_WRAPServerConnection : public LYNX_WRAPCore {
 public:
  LYNX_WRAPServerConnection(const common::ComponentName& name, LYNX_WRAPCoreType side,
                            logger::ComponentLogger& ownerLogger);
  ~LYNX_WRAPServerConnection() override;

  // Binds the port (options null: built from the configuration); false when
  // a port is open already or the bind fails, with the cause in `why` when
  // it is given (the system's error text, "Address already in use").
  bool openLYNXServerPort(LynxBindOptions* options, std::string* why = nullptr);
  // Closes the port; the server is forgotten even when the close fails.
  void closeLYNXServerPort(bool report = false);
  // Accepts one waiting client without calling the owner; null on failure.
  LynxChannel* doTemporaryLynxAccept();

  void processIORead(int fd) override;
  void processIOException(int fd) override;

  virtual void processClientSessionRequest(LYNX_WRAPInfo* info) = 0;
  virtual void processServerPortClose(LynxServer* server) = 0;

  LynxServer* server() const { return server_; }
  // The bind options the configuration gives.
  LynxBindOptions bindOptions() const;
  // Whether the port is short of descriptors: from an accept that failed
  // for want of them until the clients waiting meanwhile are taken.
  bool acceptShortage() const { return acceptPause_.failures() > 0; }

 private:
  class ResumeTimer;
  // Leaves the listening socket unwatched for the pause; the timer watches
  // it again.
  void pauseAccepting();
  void resumeAccepting();

  LynxServer* server_ = nullptr;
  support::AcceptPause acceptPause_;
  std::unique_ptr<ResumeTimer> resumeTimer_;
  bool readWatched_ = false;  // the listening socket is registered for reads
};

}  // namespace sessionLayer
}  // namespace qmx
