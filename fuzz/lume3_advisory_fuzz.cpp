// Fuzzes the reading of a bus error advisory: byte 0 picks the subject and
// the field type the advisory claims, the rest is its data. The source must
// read nothing beyond the data and the helper report either a forced down or
// one text.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "adapters/lume3/LUME3_StatusHelper.h"
#include "bus/sessions/NoxQz5Advisories.h"
#include "logger/ComponentLogger.h"

namespace {

struct Client : qmx::sessionLayer::LUME3_StatusHelperClient {
  int calls = 0;
  void LUME3_StatusHelper_processConnectionForceDown(const qmx::common::QMX_String&) override {
    ++calls;
  }
  void LUME3_StatusHelper_processConnectionInfo(const qmx::common::QMX_String& t) override {
    if (t.length() == 0) abort();
    ++calls;
  }
};

// The helper only logs when its listen is refused; with no source it never
// does.
struct NullLogger : qmx::logger::ComponentLogger {
  void destroy() override {}
  bool log(uint32_t, qmx::common::CommonErrorSeverityType, const char*, const char*, const char*,
           const char*, const char*, const char*, const char*, const char*, const char*,
           const char*) override {
    return false;
  }
  const qmx::common::QMX_String& getName() const override { return name; }
  qmx::common::QMX_String name;
};

void toHelper(const qmx::nox::NoxAdvisory& advisory, void* closure) {
  static_cast<qmx::sessionLayer::LUME3_StatusHelper*>(closure)->processAdvisory(advisory);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const subjects[] = {
      "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST", "_QZ.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP",
      "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.PTP",   "_QZ.ERROR.SYSTEM.DATALOSS.OUTBOUND.BCAST",
      "_QZ.ERROR.SYSTEM.CLIENT.SLOWCONSUMER",    "_QZ.ERROR.OTHER"};
  const int subject = data[0] % 6;
  const int type = (data[0] & 0x40) ? QZMSG_STRING : QZMSG_MSG;
  const bool dataLoss = (data[0] & 0x80) != 0;
  std::vector<uint8_t> body(data + 1, data + size);
  Client client;
  NullLogger logger;
  qmx::sessionLayer::LUME3_StatusHelper helper(&client, nullptr, qmx::common::QMX_String("fuzz"),
                                               false, dataLoss, true, logger);
  qmx::nox::NoxQz5Advisories::Sort(subjects[subject], type, static_cast<uint32_t>(body.size()),
                                   body.empty() ? nullptr : body.data(), &toHelper, &helper);
  if (client.calls > 1) abort();
  return 0;
}
