// Fuzzes the VEL consumer's rekeying of a peer's directory from service ids
// to service names: the bytes are the directory payload of a connection
// whose services 1 to 3 are cached (and, as in the consumer, the message
// is cached first); the rekeyed message is walked whole. The input is an
// exact copy, so the sanitizer sees any read past it.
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
  const char* names[] = {"", "ONE", "A much longer service name than any id key"};
  for (unsigned id = 1; id <= 3; ++id) {
    VELSrcInfo* s = table.createSrcInfo(static_cast<unsigned short>(id));
    s->_srcConnectionPtr = &a;
    s->_srcInfoStruct.infoName = names[id - 1];
    s->_mappedServiceName = names[id - 1];
  }
  XnlMsg m{};
  m.msgBase.mClass = (size & 1) ? LYNX_MC_REFRESH : LYNX_MC_UPDATE;
  m.msgBase.mType = 4;
  m.msgBase.xnlMajorVer = 14;
  m.msgBase.dataFormat = LYNX_DF_FMT_MAP;
  m.msgBase.dataBody =
      XnlBuffer{static_cast<uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
  table.cacheSrcInfo(m, &a);
  std::vector<char> scratch;
  XnlMsg out{};
  if (!table.rekeyDirectoryByServiceName(m, &a, scratch, out)) return 0;
  XnlDecIterator it{};
  it.majorVersion = 14;
  XnlMap map{};
  if (lynxDecodeMap(&map, &it, &out.msgBase.dataBody) != 0) __builtin_trap();
  XnlMapEntry e{};
  volatile unsigned sink = 0;
  while (lynxDecodeMapEntry(&e, &it) == 0) {
    for (uint32_t i = 0; i < e.key.length; ++i)
      sink = sink + static_cast<unsigned char>(e.key.data[i]);
  }
  return 0;
}
