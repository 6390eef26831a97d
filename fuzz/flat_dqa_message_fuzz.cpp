// Feeds received bytes as data-quality heartbeats and alerts to the two
// receivers, with watchers that read every accessor: texts handed on must
// end within the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bus/flat_api/NoxDqa.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

namespace {

const unsigned char* lo = nullptr;
const unsigned char* hi = nullptr;

void within(const char* text) {
  if (!text) return;
  auto* p = reinterpret_cast<const unsigned char*>(text);
  if (p < lo || p >= hi || !memchr(p, 0, static_cast<size_t>(hi - p))) abort();
}

void onMessage(DQAMsg* m) {
  within(DQAMsg_GetHeartbeatMessage(m));
  within(DQAMsg_GetAlertSubject(m));
  if (strnlen(m->service, sizeof m->service) >= sizeof m->service) abort();
  if (strnlen(m->host, sizeof m->host) >= sizeof m->host) abort();
  (void)DQAMsg_GetHeartbeatInterval(m);
  (void)DQAMsg_GetAlertStatus(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DQA_SubHandle* any = [] {
    NoxOutput.errFile = fopen("/dev/null", "w");
    NoxOutput.outFile = NoxOutput.errFile;
    return dqa_record_for_fuzzing("", "", onMessage);
  }();
  static DQA_SubHandle* cmon = dqa_record_for_fuzzing("CMON", "HOSTA", onMessage);
  std::vector<unsigned char> p(data, data + size);
  p.shrink_to_fit();
  lo = p.data();
  hi = p.data() + p.size();
  dqa_receive_alert(p.data(), static_cast<int>(p.size()), any);
  dqa_receive_heartbeat(p.data(), static_cast<int>(p.size()), any);
  dqa_receive_heartbeat(p.data(), static_cast<int>(p.size()), cmon);
  return 0;
}
