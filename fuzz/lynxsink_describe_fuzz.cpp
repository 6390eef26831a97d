// Feeds received bytes to the scripted wire server's description of a
// message: the first byte picks what the rest is (a whole wire message, a
// directory payload, a login request's attributes). Every read stays
// inside the bytes given.
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/peers/WireSink.h"
#include "wire/messages/xnlMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> bytes(data + 1, data + size);
  bytes.shrink_to_fit();
  XnlMsg m;
  memset(&m, 0, sizeof m);
  m.msgBase.xnlMajorVer = 14;
  XnlBuffer b{static_cast<uint32_t>(bytes.size()), bytes.data()};
  switch (data[0] % 3) {
    case 0:
      if (lynxDecodeMsg(&m, &b) < 0) return 0;
      break;
    case 1:
      m.msgBase.mClass = LYNX_MC_REFRESH;
      m.msgBase.mType = XNL_MT_SOURCE;
      m.msgBase.dataFormat = LYNX_DF_FMT_MAP;
      m.msgBase.dataBody = b;
      break;
    default:
      m.msgBase.mClass = LYNX_MC_REQUEST;
      m.msgBase.mType = XNL_MT_LOGIN;
      m.requestMsg.requestKey.flags = LYNX_KEY_HAS_OPAQUE;
      m.requestMsg.requestKey.opaque = b;
      (void)qmx::test::WireSink::role(m);
      break;
  }
  (void)qmx::test::WireSink::describe(m);
  return 0;
}
