// One listening port of the wire transport, for the interactive provider.
// The owner derives from it: it opens the port with settings from its
// configuration, is called back for every client that connects (and takes
// the channel from there), and for an exception on the listening socket.
// The wrapper keeps no list of clients and takes no lock: every call comes
// on the provider adapter's thread.
#pragma once

#include "adapters/lynx/channel/LYNX_WRAPCore.h"

namespace qmx {
namespace sessionLayer {

class LYNX_WRAPServerConnection : public LYNX_WRAPCore {
 public:
  LYNX_WRAPServerConnection(const common::ComponentName& name, LYNX_WRAPCoreType side,
                            logger::ComponentLogger& ownerLogger);

  // Binds the port (options null: built from the configuration); false when
  // a port is open already or the bind fails.
  bool openLYNXServerPort(LynxBindOptions* options);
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

 private:
  LynxServer* server_ = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
