// Fuzzes the reading of a bus error advisory: byte 0 picks the subject and
// the field type the advisory claims, the rest is its data. The helper must
// read nothing beyond the data and report either a forced down or one text.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "adapters/lume3/QzConnectionStatusHelper.h"
#include "logger/ComponentLogger.h"

namespace {

struct Client : qmx::sessionLayer::QzConnectionStatusHelperClient {
  int calls = 0;
  void QzConnectionStatusHelper_processConnectionForceDown(
      const qmx::common::QMX_String&) override {
    ++calls;
  }
  void QzConnectionStatusHelper_processConnectionInfo(const qmx::common::QMX_String& t) override {
    if (t.length() == 0) abort();
    ++calls;
  }
};

// The helper only logs when its listen is refused; with no session it never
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
  qmx::sessionLayer::QzConnectionStatusHelper helper(
      &client, nullptr, qmx::common::QMX_String("fuzz"), false, dataLoss, true, logger);
  helper.processAdvisory(nullptr, qmx::common::QMX_String(subjects[subject]), type,
                         static_cast<uint32_t>(body.size()), body.empty() ? nullptr : body.data());
  if (client.calls > 1) abort();
  return 0;
}
