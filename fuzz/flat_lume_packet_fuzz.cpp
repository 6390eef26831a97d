// Feeds received bytes to the LUME engine's packet sink as data packets and
// basket updates, on the data channel of a subscribed subject and on the
// reply channel; subscribers are made in a batch, so no channel server is
// needed. Delivered data must lie within a copy the engine owns.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bus/flat_api/LumeEngine.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

namespace {

Subj_node* record = nullptr;
int unsubscribeNext = 0;
Subsc_node* dropMe = nullptr;

void onData(const char*, void* data, uint16_t len, int8_t, void*, uint8_t) {
  // Touch every byte: the sanitizer sees a copy that is too short.
  volatile unsigned char sum = 0;
  for (uint16_t i = 0; i < len; ++i)
    sum = static_cast<unsigned char>(sum + static_cast<unsigned char*>(data)[i]);
  (void)sum;
}

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  NoxOutput.errFile = fopen("/dev/null", "w");
  NoxOutput.outFile = NoxOutput.errFile;
  setenv("NOX_CONNECT", "127.0.0.1:1", 1);
  subsc_init();  // the channel layer cannot connect; the state is made
  subsc_init();
  lume_batch(4000, nullptr, nullptr, nullptr);
  Subsc_node* s = nullptr;
  for (const char* subject : {"IDX.EQ.XYZ.L", "IDX.EQ.XYZ.L", "IDX..XYZ.", "A"})
    lume_subscribe(&s, subject, onData, nullptr, 0, nullptr, 0);
  record = lume_find_subject("IDX.EQ.XYZ.L");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  (void)unsubscribeNext;
  (void)dropMe;
  std::vector<unsigned char> p(data, data + size);
  p.shrink_to_fit();
  lume_reply_channel_sink(p.data(), static_cast<unsigned>(p.size()), nullptr);
  if (record) LUME_PacketSink(p.data(), static_cast<int>(p.size()), record);
  LUME_BasketUpdateSink(p.data(), static_cast<int>(p.size()));
  return 0;
}
