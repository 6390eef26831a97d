// The flat API's road end to end on 127.0.0.1: tools/chansrv and
// tools/lumesvc as programs of their own, the engine in this process: the
// dictionary request builds the form classes, item subscriptions get their
// image and updates decoded into forms, batched subscriptions are answered
// by basket updates, and the review re-requests a subject whose image never
// came.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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
#include "support/Watchdog.h"

namespace qmx {
namespace nox {
namespace {

// A program run as a child, its output read line by line; ended with
// SIGTERM (SIGKILL after a second) by the destructor.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      bool reaped = false;
      for (int waited = 0; waited < 1000 && !reaped; waited += 10) {
        reaped = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!reaped) usleep(10000);
      }
      if (!reaped) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (out_ >= 0) close(out_);
  }
  std::string lineWith(const std::string& what, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.find(what) != std::string::npos) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char b[512];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return "";
      buffer_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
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
    std::string line = chansrv_->lineWith("listening on port ");
    ASSERT_FALSE(line.empty());
    port_ = atoi(line.c_str() + line.find("port ") + 5);
    std::string src = QMX_SOURCE_DIR;
    lumesvc_.reset(
        new Child({LUMESVC_PROGRAM, "--port", std::to_string(port_), "--fields",
                   src + "/etc/lumesvc_fields.cf", "--records", src + "/etc/lumesvc_records.cf",
                   "--period-ms", "50", "--ignore-first", "IDX.EQ.LATE.L"}));
    ASSERT_FALSE(lumesvc_->lineWith("lumesvc ready").empty());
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
  ::qmx::test::Watchdog dog_{std::chrono::seconds(90), "flat road test"};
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
