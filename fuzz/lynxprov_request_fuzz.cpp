// Fuzzes the interactive provider's handling of one client message: the
// input's first byte picks the channel session's state and whether the
// application has named services to it yet; the rest is decoded as a wire
// message and, when it decodes, handed to the session as if read from the
// client: login, token creation, reopening and closing, service names from
// key ids, and the rewrite of a "ConsumerStatus" map keyed by service ids
// (the message is also fed to that rewrite directly). Events that would go
// to the application are made and dropped.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "adapters/lynx/provider/LYNX_Prov_ChannelSession.h"
#include "adapters/lynx/provider/LYNX_Prov_Connection.h"
#include "common/Component/ComponentName.h"
#include "common/Context/Context.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"
#include "logger/ComponentLogger.h"
#include "wire/Data/xnl.h"
#include "wire/messages/xnlMsg.h"

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;

namespace {

class QuietLogger : public qmx::logger::ComponentLogger {
 public:
  void destroy() override {}
  bool log(uint32_t, qmx::common::CommonErrorSeverityType, const char*, const char*, const char*,
           const char*, const char*, const char*, const char*, const char*, const char*,
           const char*) override {
    return true;
  }
  const QMX_String& getName() const override { return name_; }

 private:
  QMX_String name_{"LYNX_Prov_Adapter"};
};

// A directory naming services "A" and "B" (ids 1 and 2 for the session).
std::vector<char> namesDirectory() {
  std::vector<char> out(4096);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  XnlMap map{};
  map.keyDataType = LYNX_DT_ASCII_STRING;
  map.dataFormat = LYNX_DF_FMT_FILTER_LIST;
  lynxEncodeMapInit(&b, &map, &it, 0, 0);
  for (const char* s : {"A", "B"}) {
    XnlMapEntry e{};
    e.action = 2;
    e.key = XnlBuffer{1, const_cast<char*>(s)};
    lynxEncodeMapEntry(&it, &e);
  }
  lynxEncodeMapComplete(&it, 1);
  out.resize(static_cast<size_t>(it.curPos - out.data()));
  return out;
}

struct World {
  World() {
    qmx::common::Context::initialize();
    qmx::common::ComponentName name(QMX_String("FuzzProv"));
    conn = new sl::LYNX_Prov_ConnectionImpl(name, nullptr, logger, {}, nullptr,
                                            qmx::common::EventSourceFactory::Throughput);
    conn->incrementReference();
    // Client session handles come back for reuse at once, so a run that
    // makes and ends a session leaves nothing allocated behind.
    conn->handleTable().setTimeToKeepHandlesActive(5);
    directory = namesDirectory();
  }
  QuietLogger logger;
  sl::LYNX_Prov_ConnectionImpl* conn;
  std::vector<char> directory;
};

World& world() {
  static World* w = new World;
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = world();
  sl::LYNX_Prov_ChannelSession session(w.conn->getComponentName(), w.logger, *w.conn, nullptr);
  if (data[0] & 0x04) {
    XnlMsg dir{};
    dir.msgBase.mClass = LYNX_MC_REFRESH;
    dir.msgBase.mType = XNL_MT_SOURCE;
    dir.msgBase.xnlMajorVer = 14;
    dir.msgBase.dataFormat = LYNX_DF_FMT_MAP;
    dir.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(w.directory.size()), w.directory.data()};
    XnlMsg rewritten{};
    std::vector<char> buffer;
    QMX_String text;
    try {
      session.setupSrcTableInfoEntryInChannelSession(&dir, &rewritten, buffer, text);
    } catch (...) {
    }
  }
  session.setState(data[0] & 0x03);
  // An exact copy, so a read past the input shows.
  std::vector<char> bytes(data + 1, data + size);
  XnlBuffer in{static_cast<uint32_t>(bytes.size()), bytes.data()};
  XnlMsg msg{};
  msg.msgBase.xnlMajorVer = 14;
  if (lynxDecodeMsg(&msg, &in) < 0) return 0;
  if (msg.msgBase.mClass < LYNX_MC_REQUEST || msg.msgBase.mClass > LYNX_MC_GENERIC) return 0;
  XnlMsg again = msg;
  session.processLynxRequest(msg);
  sl::VELSolicitedItemEventImplMsg* event = sl::VELSolicitedItemEventImplMsg::create();
  qmx::support::SmartPtr<qmx::common::Message> hold(event);
  session.processConsumerStatusGenericMsg(&again, event);
  return 0;
}
