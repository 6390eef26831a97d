// The "LYNX" consumer connection against a scripted wire server on
// 127.0.0.1: batches of requests (nested included) routed like single
// ones, and what the server does that our own provider never does.
#include <gtest/gtest.h>

#include <string>

#include "adapters/lynx/consumer/scripted_server_util.h"
#include "connections/VEL/EventsAndMessages/BatchMsg.h"
#include "support/Watchdog.h"

namespace lynxcons {
namespace {

std::string nameOf(const XnlMsg* m) {
  return std::string(m->requestMsg.requestKey.name.data, m->requestMsg.requestKey.name.length);
}

TEST(LynxConsumerScripted, BatchesAreRoutedLikeSingleRequestsToAnyDepth) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "batches");
  ScriptedWorld w;
  ASSERT_NO_FATAL_FAILURE(w.start());
  // Before any consumer logged in an item request in a batch is dropped.
  {
    auto* early = new sl::BatchMsg;
    early->add(w.request(w.handle(), velutils::itemRequest("EARLY")));
    w.put(early);
  }
  HandleSet user = w.loggedIn();

  HandleSet a = w.handle(), b = w.handle(), c = w.handle();
  auto* inner = new sl::BatchMsg;
  inner->add(w.request(a, velutils::itemRequest("A")));
  auto* outer = new sl::BatchMsg;
  outer->add(SmartPtr<qmx::common::Message>(inner));
  outer->add(w.request(b, velutils::itemRequest("B")));
  // A reissue-all has no place in a batch: it is logged and skipped, the
  // rest of the batch goes on.
  outer->add(SmartPtr<qmx::common::Message>(new sl::VELReissueAllReqMsg));
  outer->add(w.request(c, velutils::itemRequest("C")));
  w.put(outer);
  ASSERT_TRUE(
      w.waitFor([&] { return w.serverGot(LYNX_MC_REQUEST, XNL_MT_MARKET_PRICE).size() >= 3; }));
  auto items = w.serverGot(LYNX_MC_REQUEST, XNL_MT_MARKET_PRICE);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(nameOf(items[0]), "A");
  EXPECT_EQ(nameOf(items[1]), "B");
  EXPECT_EQ(nameOf(items[2]), "C");
  const int32_t streamB = items[1]->msgBase.streamId;

  // A close inside a batch inside a batch closes the stream.
  auto* closeInner = new sl::BatchMsg;
  auto* close = new sl::VELCloseReqMsg;
  close->setHandleIntPtr(SmartPtr<qmx::common::HandleInt>(b.get()));
  closeInner->add(SmartPtr<qmx::common::Message>(close));
  auto* closeOuter = new sl::BatchMsg;
  closeOuter->add(SmartPtr<qmx::common::Message>(closeInner));
  w.put(closeOuter);
  ASSERT_TRUE(w.waitFor([&] { return !w.serverGot(LYNX_MC_CLOSE).empty(); }));
  EXPECT_EQ(w.serverGot(LYNX_MC_CLOSE)[0]->msgBase.streamId, streamB);
}

}  // namespace
}  // namespace lynxcons
