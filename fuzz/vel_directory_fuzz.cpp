// Fuzzes the VEL consumer's source directory cache with a peer's directory
// payload: the bytes go into a refresh and then an update from two
// connections, so entries are created, reset, updated and deleted; each
// accepted message is then encoded back for an application (full refresh
// and update), which reads every cached value. The input is an exact copy,
// so the sanitizer sees any read past it.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "connections/Connection.h"
#include "session/VEL/Impl/VELSrcTable.h"

using qmx::sessionLayer::Connection;
using qmx::sessionLayer::VELSrcTable;

namespace {

class Stub : public Connection {
 public:
  explicit Stub(const char* name)
      : Connection(qmx::common::ComponentName(name), nullptr, LYNX, nullptr,
                   qmx::common::EventSourceFactory::Throughput) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {}
};

XnlMsg message(uint8_t mClass, const std::vector<char>& bytes) {
  XnlMsg m{};
  m.msgBase.mClass = mClass;
  m.msgBase.mType = 4;
  m.msgBase.xnlMajorVer = 14;
  m.msgBase.dataFormat = LYNX_DF_FMT_MAP;
  m.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(bytes.size()),
                                 bytes.empty() ? nullptr : const_cast<char*>(bytes.data())};
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stub a("a"), b("b");
  std::vector<char> bytes(data, data + size);
  VELSrcTable table(nullptr, "S");
  const uint8_t classes[] = {LYNX_MC_REFRESH, LYNX_MC_UPDATE, LYNX_MC_REFRESH};
  const Connection* conns[] = {&a, &a, &b};
  for (int i = 0; i < 3; ++i) {
    XnlMsg m = message(classes[i], bytes);
    if (!table.cacheSrcInfo(m, conns[i])) continue;
    XnlBuffer payload{};
    table.generateAndEncodeServiceDirectory(payload, 0x3F, "", 0, 14, 0, LYNX_MC_REFRESH, false);
    table.generateAndEncodeServiceDirectory(payload, 0x3F, "", 0, 14, 0, LYNX_MC_UPDATE, false);
    table.resetChangedFilters();
  }
  table.handleConnectionDown(&a, "down");
  table.cleanup(&a);
  return 0;
}
