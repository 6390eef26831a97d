// Fuzzes the consumer login handler's handling of what a server sends: the
// input's first byte picks the path; the rest is
//   0: a wire message decoded and handed to the handler as a login
//      response (two consumers logged in, the login in progress), then a
//      login joining after it and a reconnection;
//   1: the attribute element list of a granted login refresh;
//   2: a permission profile, then the rest of it checked as locks.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "adapters/lynx/velutils/LYNX_Cons_UserContextHandler.h"
#include "lynxcons_fuzz_env.h"
#include "wire/Data/xnl.h"

using namespace lynxconsfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = world();
  Connection conn(&w.session);
  sl::LYNX_Cons_UserContextHandler login(&conn, nullptr, w.logger);
  // An exact copy, so a read past the input shows.
  std::vector<char> bytes(data + 1, data + size);
  const uint8_t path = data[0] % 3;
  if (path == 2) {
    login.updateVoskPermProfile(bytes.data(), bytes.size());
    for (size_t at = 0; at < bytes.size(); at += 8) {
      size_t n = bytes.size() - at < 8 ? bytes.size() - at : 8;
      std::vector<unsigned char> lock(bytes.begin() + static_cast<long>(at),
                                      bytes.begin() + static_cast<long>(at + n));
      login.checkVoskPerm(lock.data(), lock.size());
    }
    login.checkVoskPerm(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return 0;
  }
  auto a = w.handle();
  auto b = w.handle();
  auto ra = World::request(a, World::requestMsg(XNL_MT_LOGIN, "user", LYNX_REQUEST_STREAMING));
  auto rb = World::request(b, World::requestMsg(XNL_MT_LOGIN, "user", LYNX_REQUEST_STREAMING));
  login.processLoginRequest(ra.get());
  login.processConnectionUp();
  login.processLoginRequest(rb.get());
  XnlMsg msg{};
  if (path == 0) {
    XnlBuffer in{static_cast<uint32_t>(bytes.size()), bytes.data()};
    msg.msgBase.xnlMajorVer = 14;
    if (lynxDecodeMsg(&msg, &in) < 0) return 0;
    if (msg.msgBase.mClass < LYNX_MC_REQUEST || msg.msgBase.mClass > LYNX_MC_GENERIC) return 0;
  } else {
    msg.msgBase.mClass = LYNX_MC_REFRESH;
    msg.msgBase.mType = XNL_MT_LOGIN;
    msg.msgBase.streamId = login.loginStreamId();
    msg.msgBase.xnlMajorVer = 14;
    msg.refreshMsg.refreshFlags =
        LYNX_REFRESH_SOLICITED | LYNX_REFRESH_COMPLETE | LYNX_REFRESH_HAS_KEY;
    msg.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
    msg.refreshMsg.state.dataState = LYNX_DATA_OK;
    msg.refreshMsg.refreshKey.flags = LYNX_KEY_HAS_NAME | LYNX_KEY_HAS_OPAQUE;
    static char user[] = "user";
    msg.refreshMsg.refreshKey.name = XnlBuffer{4, user};
    msg.refreshMsg.refreshKey.opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    msg.refreshMsg.refreshKey.opaque =
        XnlBuffer{static_cast<uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
  }
  login.processResponse(&msg);
  auto c = w.handle();
  auto rc = World::request(c, World::requestMsg(XNL_MT_LOGIN, "user", LYNX_REQUEST_STREAMING));
  login.processLoginRequest(rc.get());
  login.handlesRequest(rc.get());
  uint32_t pr = 0;
  login.aggregatedPauseResume(pr);
  login.fanoutConnectionStatus();
  login.processConnectionDown();
  login.processConnectionUp();
  login.cleanup();
  return 0;
}
