// Fuzzes the consumer watch list's routing of received messages: a watch
// list with an aggregated stream of two clients, a snapshot client and a
// dictionary stream takes the input as a run of messages, each a length
// byte and that many bytes decoded as a wire message; a message's stream id
// is mapped onto the streams in use (or left unknown) by its low bits, so
// refreshes, statuses, updates, generic messages and closes reach the
// entries in any order. Streams may keep the updates that come before
// their refresh.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "adapters/lynx/velutils/LYNX_Cons_WatchList.h"
#include "foundation/Plat/ByteOrder.h"
#include "lynxcons_fuzz_env.h"
#include "session/VEL/VELRequestMsgs.h"
#include "wire/Data/xnl.h"

using namespace lynxconsfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  Connection conn(&w.session);
  // The top bit of the first byte makes the streams keep the updates that
  // come before their refresh.
  conn.depth = size > 0 && (data[0] & 0x80) != 0 ? 2 : 0;
  sl::LYNX_Cons_WatchList wl(&conn, w.logger);
  wl.processConnectionUp();
  auto a = w.handle();
  auto b = w.handle();
  auto s = w.handle();
  auto d = w.handle();
  auto ra = World::request(a, World::requestMsg(XNL_MT_MARKET_PRICE, "X", LYNX_REQUEST_STREAMING));
  auto rb = World::request(b, World::requestMsg(XNL_MT_MARKET_PRICE, "X", LYNX_REQUEST_STREAMING));
  auto rs = World::request(s, World::requestMsg(XNL_MT_MARKET_PRICE, "X", 0));
  auto rd = World::request(d, World::requestMsg(XNL_MT_DICTIONARY, "D", LYNX_REQUEST_STREAMING));
  for (auto* r : {ra.get(), rb.get(), rs.get(), rd.get()}) wl.processVELReqMsg(r, false);
  // The heads of four messages on streams 0 to 3, for asking ahead as the
  // reader does before each message: only entries still there are read.
  unsigned char heads[4][8] = {};
  XnlBuffer ahead[4];
  for (int i = 0; i < 4; ++i) {
    qmx::support::storeBe32(heads[i] + 4, static_cast<uint32_t>(3 - i));
    ahead[i] = XnlBuffer{8, reinterpret_cast<char*>(heads[i])};
  }
  size_t at = 0;
  int n = 0;
  while (at < size && n++ < 16) {
    wl.prefetchRouting(ahead, 4);
    size_t len = data[at++];
    if (len > size - at) len = size - at;
    // An exact copy, so a read past the message shows.
    std::vector<char> bytes(data + at, data + at + len);
    at += len;
    XnlBuffer in{static_cast<uint32_t>(bytes.size()), bytes.data()};
    XnlMsg msg{};
    msg.msgBase.xnlMajorVer = 14;
    if (lynxDecodeMsg(&msg, &in) < 0) continue;
    if (msg.msgBase.mClass < LYNX_MC_REQUEST || msg.msgBase.mClass > LYNX_MC_GENERIC) continue;
    // Streams 1 and 2 are in use; 3 is not.
    msg.msgBase.streamId = static_cast<int32_t>(static_cast<uint32_t>(msg.msgBase.streamId) % 4);
    // Ordering numbers from the input, so kept updates meet refreshes that
    // cover them or not.
    wl.processLynxResponse(&msg, len > 0 ? static_cast<unsigned>(bytes[0] & 3) : 0);
    if (n == 3) {
      // A client leaves half way.
      SmartPtr<sl::VELCloseReqMsg> close(new sl::VELCloseReqMsg);
      close->setHandleIntPtr(SmartPtr<qmx::common::HandleInt>(a.get()));
      wl.processVELCloseReqMsg(close.get());
    }
  }
  wl.cleanup();
  return 0;
}
