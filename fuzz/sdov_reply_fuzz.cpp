// Fuzzes the SDOV adapter's answer to a snapshot: the input is unpacked as a
// concentrator reply and every entry of its "DATA" becomes an item event
// (status conversion of the entry's type and record status, the entry's
// text, its record bytes), which is checked and handed back to its pool.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "adapters/sdov/SDOV_ReplyEvents.h"
#include "busmsg/msg/NoxMsg.h"
#include "connections/AdapterUtils/NOX_Converter.h"
#include "connections/MarketDataItemEventImplMsg.h"

using namespace qmx;
using namespace qmx::sessionLayer;

namespace {

// Looks at every event and lets it go at once.
class CheckingClient : public ConnectionClient {
 public:
  void incrementCount() override {}
  void decrementCount() override {}
  bool isConnectionClientExiting() override { return false; }
  void putResponse(common::Message* msg) override {
    support::SmartPtr<common::Message> gone(msg);
    auto* e = static_cast<MarketDataItemEventImplMsg*>(msg);
    const common::Buffer& b = e->getBuffer();
    if (b.getSize() > static_cast<long>(limit)) abort();
    if (b.getSize() > 0 && b.getData() == nullptr) abort();
    const int32_t type = e->getMarketDataMsgType();
    if (type < 1 || type > 7) abort();
    if (e->getDataFormat() != 2) abort();
    sink = sink + strlen(e->getStatusTextRaw()) + static_cast<size_t>(b.getSize());
  }
  size_t limit = 0;
  volatile size_t sink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  std::vector<char> bytes(data, data + size);
  nox::NoxMsg reply;
  reply.given_length = static_cast<uint32_t>(size);
  if (!reply.UnPack(nullptr, nullptr, bytes.data()).ok()) return 0;
  static NOX_Converter converter;
  CheckingClient client;
  client.limit = size;
  SDOV_ReplyTarget target;
  target.client = &client;
  target.serviceName = "SVC";
  target.itemName = "ABC.L";
  target.requestedServiceNameLength = 3;
  target.finalAlways = (size & 1) != 0;
  SDOV_processMarketDataReply(reply, converter, target);
  return 0;
}
