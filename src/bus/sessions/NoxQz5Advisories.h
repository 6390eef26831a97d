// The advisory source of the transport over the bus client library
// (NoxTransportFactory.h): listens to the error advisories ("_QZ.ERROR.>")
// of one bus client session and sorts them: the four data-loss subjects
// (with the host the advisory names), the slow-consumer subject, the rest.
#pragma once

#include <cstdint>
#include <string>

#include "bus/client/qz.h"
#include "bus/sessions/NoxTransportFactory.h"

namespace qmx {
namespace nox {

class NoxQz5Advisories : public NoxAdvisorySource {
 public:
  // Over `session` (not owned; null: a source that never listens).
  explicit NoxQz5Advisories(qz_SessionHandle session) : session_(session) {}
  ~NoxQz5Advisories() override;

  bool Listen(NoxAdvisoryCallback cb, void* closure) override;
  const char* Name() const override { return "QZ"; }

  // One advisory as received: `data` holds `size` bytes of field type
  // `type` (a message for the error advisories); nothing is read beyond
  // them. Hands the sorted advisory to `cb`.
  static void Sort(const char* subject, int type, uint32_t size, const void* data,
                   NoxAdvisoryCallback cb, void* closure);
  // The "host" text of an advisory message, "Unknown" when it has none that
  // is readable within `size` bytes.
  static std::string AdvisoryHost(int type, uint32_t size, const void* data);

 private:
  static void received(qz_SessionHandle, const void* subject, const void*, int type, uint32_t size,
                       const void* data, void* closure);

  qz_SessionHandle session_;
  qz_ListenId listenId_ = nullptr;
  NoxAdvisoryCallback callback_ = nullptr;
  void* closure_ = nullptr;
};

}  // namespace nox
}  // namespace qmx
