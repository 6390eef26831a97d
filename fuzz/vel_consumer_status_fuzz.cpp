// Fuzzes the VEL consumer's split of an application's "ConsumerStatus"
// generic message into one message per service: the bytes are the
// message's map payload, read against cached services "A" and "B" (both
// accepting consumer status); every part handed on is decoded whole. The
// input is an exact copy, so the sanitizer sees any read past it.
#include <stdint.h>

#include <vector>

#include "connections/Connection.h"
#include "session/VEL/Impl/VELSrcTable.h"

using qmx::sessionLayer::Connection;
using qmx::sessionLayer::VELSrcInfo;
using qmx::sessionLayer::VELSrcTable;

namespace {

class Stub : public Connection {
 public:
  Stub()
      : Connection(qmx::common::ComponentName("a"), nullptr, LYNX, nullptr,
                   qmx::common::EventSourceFactory::Throughput) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stub a;
  std::vector<char> bytes(data, data + size);
  VELSrcTable table(nullptr, "S");
  const char* names[] = {"A", "B"};
  for (unsigned id = 1; id <= 2; ++id) {
    VELSrcInfo* s = table.createSrcInfo(static_cast<unsigned short>(id));
    s->_srcConnectionPtr = &a;
    s->_srcInfoStruct.infoName = names[id - 1];
    s->_mappedServiceName = names[id - 1];
    s->_srcInfoStruct.infoAcceptingConsumerStatus = 1;
  }
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_GENERIC;
  m.msgBase.mType = 4;
  m.msgBase.xnlMajorVer = 14;
  m.msgBase.dataFormat = LYNX_DF_FMT_MAP;
  m.msgBase.dataBody =
      XnlBuffer{static_cast<uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
  std::vector<char> scratch;
  int value = 0;
  table.splitConsumerStatus(
      m, scratch,
      [](const VELSrcInfo&, const XnlMsg& part) {
        XnlDecIterator it{};
        it.majorVersion = 14;
        XnlMap map{};
        if (lynxDecodeMap(&map, &it, &part.msgBase.dataBody) != 0) __builtin_trap();
        XnlMapEntry e{};
        if (lynxDecodeMapEntry(&e, &it) != 0 || e.key.length != 4) __builtin_trap();
        return true;
      },
      &value);
  return 0;
}
