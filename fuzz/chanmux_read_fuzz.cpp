// Fuzzes the channel multiplexer's readers: a received message under the
// binary fragment protocol and under the packed-message protocol (with
// clients on a few selectors, so deliveries run), the service-token text,
// and the channel-address readers.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus/sessions/NoxChannels.h"

using namespace qmx::nox;

namespace {

unsigned delivered = 0;
// Reads every delivered byte, so a length larger than the data shows up under a memory checker.
// The sum may wrap, which is harmless for an unsigned value.
void onData(void* data, unsigned len, void*) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (unsigned i = 0; i < len; i++) delivered += p[i];
}
void onPipe(unsigned, int) {}
void onStatus(void*, int, int) {}

// Built once, so the subscriptions and any state left by earlier messages carry over from one
// input to the next.
NoxChannels* channels() {
  static NoxChannels* c = [] {
    auto* ch = new NoxChannels(new NoxSession);
    ch->AddPipeErrProc(onPipe);
    ch->AddStatusHandler(nullptr, onStatus);
    const uint8_t a[4] = {127, 0, 0, 1};
    for (uint32_t sel : {0x15800000u, 0x15810000u, 0x01800000u}) {
      // One static buffer per selector. The lambda runs once, so i goes from 0 to 2; a fourth
      // selector needs a larger array.
      static uint8_t raw[3][NOX_CV_MAX_SIZE];
      static int i = 0;
      auto* cv = reinterpret_cast<ChannelValue*>(raw[i++]);
      cv_CreateInet(2, sel, 3037, a, cv);
      ChannelValue* copy = nullptr;
      ch->Subscribe(cv, onData, nullptr, &copy);
    }
    return ch;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string msg(reinterpret_cast<const char*>(data + 1), size - 1);
  NoxChannels* c = channels();
  // The remainder picks the reader, so a first byte of 6 gives 2, the token text.
  switch (data[0] % 4) {
    case 0:
      c->SetProtocol(1);
      c->OnReceive(&msg[0], static_cast<unsigned>(msg.size()), nullptr);
      break;
    case 1:
      c->SetProtocol(2);
      c->OnReceive(&msg[0], static_cast<unsigned>(msg.size()), nullptr);
      break;
    case 2: {
      // Slots that the parser leaves alone stay null, which the length check skips and free
      // accepts.
      char* names[256] = {nullptr};
      NoxChanParseTokens(msg.data(), msg.size(), names);
      for (char*& n : names) {
        if (n && strlen(n) > CHAN_MAX_SERVICE_NAME) abort();
        free(n);
      }
      break;
    }
    default: {
      uint8_t raw[NOX_CV_MAX_SIZE];
      auto* cv = reinterpret_cast<ChannelValue*>(raw);
      // Only a positive result means that cv was filled; it then has to pass the quick check
      // before the other readers use it.
      if (cv_UnpackCvChecked(msg.data(), msg.size(), cv) > 0) {
        if (!cv_QuickCheck(cv)) abort();
        int lenC;
        cv_PartC(cv, &lenC);
        cv_SameHost(cv, cv);
        cv_EquivCvs(cv, cv);
      }
      break;
    }
  }
  return 0;
}
