// Where the bus code's notices go while the front runs. The bus client and
// the concentrator client write through the bus output (NoxOutput), which
// would print on q's own standard streams; this package takes each notice
// into the application log "QMX" instead, one Warning line under the
// component "BusClient".
//
// Its life is the log's, not one start's: it is a package of the toolkit
// context, ranked after the connection-type adapters (3) and before
// configuration and logging (5). The bus code runs on the adapter threads,
// and a thread there may still report (a connect to a daemon given up)
// while a refused start is torn down; the context's shut-down stops and
// joins those threads first, then removes this redirection, then closes the
// log. So what the bus reports while the log exists reaches the log, and
// nothing reaches q's streams meanwhile; once the toolkit and its log are
// gone, the bus output is its own again (standard error is left to what the
// log cannot carry).
#pragma once

#include "connections/LoggedPackageClass.h"

namespace qmx {
namespace front {

class BusNoticePackage : public sessionLayer::LoggedPackageClass {
 public:
  // The package with one more reference (give it back with uninitialize()),
  // made on first use with the redirection installed; null when the log
  // cannot be had (the bus output is then left as it is).
  static BusNoticePackage* initialize();

  // Removes the redirection (once this returns no notice is being written
  // through the component logger), then gives back the logger.
  bool shutdown() override;
  ~BusNoticePackage() override;

 private:
  explicit BusNoticePackage(const Resources& resources);
  static BusNoticePackage* make();
  // The bus output's sink: runs on any thread, under the bus output lock.
  static void notice(bool isErr, const char* text, void* arg);
  void removeRedirection();
};

}  // namespace front
}  // namespace qmx
