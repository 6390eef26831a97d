// Listens to the error advisories ("_QZ.ERROR.>") of one bus session and
// turns data-loss and slow-consumer advisories into a forced connection down
// or an informational text for its client. The callback runs on the bus
// session's event loop (the LUME3 adapter thread).
#pragma once

#include <cstdint>

#include "bus/client/qz.h"
#include "common/QMX_String.h"

namespace qmx {
namespace logger {
class ComponentLogger;
}
namespace sessionLayer {

class QzConnectionStatusHelperClient {
 public:
  virtual ~QzConnectionStatusHelperClient() = default;
  // The connection is to be treated as down and brought up again.
  virtual void QzConnectionStatusHelper_processConnectionForceDown(
      const common::QMX_String& reason) = 0;
  // An advisory worth logging.
  virtual void QzConnectionStatusHelper_processConnectionInfo(const common::QMX_String& text) = 0;
};

class QzConnectionStatusHelper {
 public:
  // Listens when `session` is not null; a refused listen is logged
  // (0xC000107B) and leaves the helper inert.
  QzConnectionStatusHelper(QzConnectionStatusHelperClient* client, qz_SessionHandle session,
                           const common::QMX_String& name, bool logAll, bool dataLoss,
                           bool slowConsumer, logger::ComponentLogger& logger);
  ~QzConnectionStatusHelper();
  QzConnectionStatusHelper(const QzConnectionStatusHelper&) = delete;
  QzConnectionStatusHelper& operator=(const QzConnectionStatusHelper&) = delete;

  // One advisory: `data` holds `size` bytes of field type `type` (a message
  // for the error advisories); nothing is read beyond them.
  void processAdvisory(qz_SessionHandle session, const common::QMX_String& subject, int type,
                       uint32_t size, const void* data);
  bool listening() const { return listenId_ != nullptr; }

  // The "host" text of an advisory message, "Unknown" when it has none that
  // is readable within `size` bytes.
  static common::QMX_String advisoryHost(int type, uint32_t size, const void* data);

 private:
  QzConnectionStatusHelperClient* client_;
  qz_SessionHandle session_;
  common::QMX_String name_;
  bool logAll_;
  qz_ListenId listenId_ = nullptr;
  bool dataLoss_;
  bool slowConsumer_;
  logger::ComponentLogger& logger_;
};

}  // namespace sessionLayer
}  // namespace qmx
