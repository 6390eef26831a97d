// Watches the advisories of one bus transport (its advisory source, made by
// the bus factory: bus/sessions/NoxTransportFactory.h) for a LUME3
// connection and turns data-loss and slow-consumer advisories into a forced
// connection down or an informational text for its client; a data loss that
// does not force the connection down is also handed on as such, so the
// client can make good what its items lost. The callback
// runs on the thread that serves the transport's session (the LUME3 adapter
// thread).
#pragma once

#include <memory>

#include "bus/sessions/NoxTransportFactory.h"
#include "common/QMX_String.h"

namespace qmx {
namespace logger {
class ComponentLogger;
}
namespace sessionLayer {

class LUME3_StatusHelperClient {
 public:
  virtual ~LUME3_StatusHelperClient() = default;
  // The connection is to be treated as down and brought up again.
  virtual void LUME3_StatusHelper_processConnectionForceDown(const common::QMX_String& reason) = 0;
  // An advisory worth logging.
  virtual void LUME3_StatusHelper_processConnectionInfo(const common::QMX_String& text) = 0;
  // The daemon dropped data for the connection and the connection stays
  // up: what its items lost is to be told and made good (fresh images).
  virtual void LUME3_StatusHelper_processDataLost() {}
};

class LUME3_StatusHelper {
 public:
  // Takes `source` (null: an inert helper) and listens on it; a refused
  // listen is logged (0xC000107B) and leaves the helper inert.
  LUME3_StatusHelper(LUME3_StatusHelperClient* client, nox::NoxAdvisorySource* source,
                     const common::QMX_String& name, bool logAll, bool dataLoss, bool slowConsumer,
                     logger::ComponentLogger& logger);
  LUME3_StatusHelper(const LUME3_StatusHelper&) = delete;
  LUME3_StatusHelper& operator=(const LUME3_StatusHelper&) = delete;

  // One advisory, as the source sorted it.
  void processAdvisory(const nox::NoxAdvisory& advisory);
  bool listening() const { return listening_; }

 private:
  static void received(const nox::NoxAdvisory& advisory, void* closure);

  LUME3_StatusHelperClient* client_;
  std::unique_ptr<nox::NoxAdvisorySource> source_;
  common::QMX_String name_;
  bool logAll_;
  bool dataLoss_;
  bool slowConsumer_;
  bool listening_ = false;
};

}  // namespace sessionLayer
}  // namespace qmx
