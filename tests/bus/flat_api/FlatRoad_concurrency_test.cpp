// The flat API's road end to end on 127.0.0.1: tools/chansrv and
// tools/lumesvc as programs of their own, the engine in this process: the
// dictionary request builds the form classes, item subscriptions get their
// image and updates decoded into forms, batched subscriptions are answered
// by basket updates, and the review re-requests a subject whose image never
// came.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FlatApiFixture.h"
#include "bus/flat_api/LumeInternal.h"
#include "bus/flat_api/NoxChannelApi.h"
#include "bus/flat_api/RtiItems.h"
#include "bus/flat_api/Vodad.h"
#include "bus/names/NoxNames.h"
#include "bus/sessions/NoxChannels.h"
#include "bus/sessions/NoxEvm.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/qz/NoxQzWalk.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace qmx {
namespace nox {
namespace {

// A program run as a child (args[0] is the program), its output read line by
// line; ended with SIGTERM (SIGKILL after a second) by the destructor.
class Child : public ::qmx::test::ChildProcess {
 public:
  explicit Child(const std::vector<std::string>& args)
      : ChildProcess(args[0], std::vector<std::string>(args.begin() + 1, args.end()), ".") {}
  ~Child() { stop(SIGTERM); }
};

struct Call {
  std::string subject;
  int32_t volume;
  int msgType;
  int indicator;
};
std::vector<Call> calls;

void onItem(void* closure, FORM form, FORM*, int*, int*, int*, int, int msgType, int indicator) {
  FIELD_ID fid;
  formclass_get_field_id(formclass_get_handle_by_name("QUOTE"), "VOLUME", fid);
  int32_t v = 0;
  if (void* d = form_field_get_data(form, fid)) memcpy(&v, d, 4);
  calls.push_back({static_cast<const char*>(closure), v, msgType, indicator});
}

class FlatRoadTest : public test::FlatApiTest {
 protected:
  void SetUp() override {
    FlatApiTest::SetUp();
    // A dictionary another test left installed must not stand in for the one
    // the dictionary request brings.
    NoxMsg::SetDataDictionary(static_cast<const NoxDataDict*>(nullptr));
    calls.clear();
    tmp_.write("service.tokens", "7 lume\n8 dov\n9 msa\n");
    chan_SetTokenFile(tmp_.file("service.tokens").c_str());
    chan_ResetTokens();
    chansrv_.reset(new Child({CHANSRV_PROGRAM, "--port", "0"}));
    std::string line = chansrv_->readyLine("listening on port ");
    ASSERT_FALSE(line.empty());
    port_ = atoi(line.c_str() + line.find("port ") + 5);
    std::string src = QMX_SOURCE_DIR;
    lumesvc_.reset(
        new Child({LUMESVC_PROGRAM, "--port", std::to_string(port_), "--fields",
                   src + "/etc/lumesvc_fields.cf", "--records", src + "/etc/lumesvc_records.cf",
                   "--period-ms", "50", "--ignore-first", "IDX.EQ.LATE.L"}));
    ASSERT_FALSE(lumesvc_->readyLine("lumesvc ready").empty());
    session_ = NoxProcessSession();
    engine_ = new NoxChannels(session_);
    NoxDirectType t = NOXDIRECT_TCP;
    ASSERT_TRUE(engine_->ConnectToServer("127.0.0.1", port_, 1, &t, nullptr, 0));
    LUME_SetDefaultChannel(engine_);
    lume_SetUserIdentity("tester", "hostA");
    ASSERT_EQ(subsc_init(), 0);
  }
  void TearDown() override {
    nrti_reset_for_tests();
    lume_engine_reset_for_tests();
    delete engine_;
    lumesvc_.reset();
    chansrv_.reset();
    NoxMsg::SetDataDictionary(static_cast<const NoxDataDict*>(nullptr));
    chan_SetTokenFile(nullptr);
    chan_ResetTokens();
    FlatApiTest::TearDown();
  }
  bool pump(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      _NoxEventId* tick = nullptr;
      session_->AddTimer(
          &tick, 2, [](void*, _NoxEventId*) {}, nullptr);
      session_->MainLoopCycle();
    }
    return true;
  }
  static int countFor(const std::string& subject, int indicator) {
    int n = 0;
    for (const Call& c : calls)
      if (c.subject == subject && (indicator < 0 || c.indicator == indicator)) ++n;
    return n;
  }

  std::unique_ptr<Child> chansrv_, lumesvc_;
  int port_ = 0;
  NoxSession* session_ = nullptr;
  NoxChannels* engine_ = nullptr;
  ::qmx::test::Watchdog dog_{std::chrono::seconds(90) + qmx::test::kChildReady, "flat road test"};
};

TEST_F(FlatRoadTest, ItemsBasketsAndTheReviewThroughTheChannelServer) {
  ASSERT_EQ(Nox_RpcDictionary(5000), 0);
  FORMCLASS quote = formclass_get_handle_by_name("QUOTE");
  ASSERT_NE(quote, nullptr);
  EXPECT_EQ(formclass_get(quote, FORMCLASS_ID) & FORM_ID_MASK, 400);

  // A single subscription: the image, then updates.
  Rti_node* item = nullptr;
  const char* xyz = "IDX.EQ.XYZ.L";
  ASSERT_EQ(nrti_subscribe(&item, xyz, NOX_FORMAT_FORM, quote, onItem, const_cast<char*>(xyz), 2,
                           nullptr, 0, 0),
            0);
  ASSERT_TRUE(pump([&] { return countFor(xyz, 2) >= 1 && countFor(xyz, 1) >= 2; }));
  EXPECT_EQ(calls[0].indicator, 2);
  EXPECT_EQ(calls[0].volume, 1000);
  // Updates carry the service's sequence (images, also those answering the
  // engine's re-request, carry 1000).
  for (const Call& c : calls)
    if (c.indicator == 1) EXPECT_GT(c.volume, 1000);

  // Batched subscriptions: answered item by item in a basket update.
  const char* batch[] = {"IDX.EQ.A.L", "IDX.EQ.B.L", "IDX.EQ.C.L"};
  lume_batch(10, nullptr, nullptr, nullptr);
  std::vector<Rti_node*> items(3);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(nrti_subscribe(&items[i], batch[i], NOX_FORMAT_FORM, quote, onItem,
                             const_cast<char*>(batch[i]), 2, nullptr, 0, 0),
              0);
  lume_unbatch();
  ASSERT_TRUE(pump(
      [&] { return countFor(batch[0], 2) && countFor(batch[1], 2) && countFor(batch[2], 2); }));

  // A subject whose first request goes unanswered: the review asks again.
  Rti_node* late = nullptr;
  const char* lateSubject = "IDX.EQ.LATE.L";
  ASSERT_EQ(nrti_subscribe(&late, lateSubject, NOX_FORMAT_FORM, quote, onItem,
                           const_cast<char*>(lateSubject), 2, nullptr, 0, 0),
            0);
  ASSERT_TRUE(pump([&] { return countFor(xyz, 1) >= 4; }));
  EXPECT_EQ(countFor(lateSubject, -1), 0);
  EXPECT_EQ(nrti_getform(late), nullptr);
  review_all_subscs(nullptr, nullptr);
  ASSERT_TRUE(pump([&] { return countFor(lateSubject, 2) >= 1; }));
  EXPECT_NE(nrti_getform(late), nullptr);

  EXPECT_EQ(nrti_unsubscribe(item), 0);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
