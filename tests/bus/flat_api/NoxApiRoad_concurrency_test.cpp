// The flat API end to end on 127.0.0.1: tools/chansrv and tools/lumesvc as
// programs of their own, the API in this process initialised from a
// "nox_api.cf" whose dictionary request builds the form classes. LUME
// subscriptions deliver the records "Entitle.cf" allows and are refused for
// the others; a publication on subject addressing reaches a second
// subscriber through the channel server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FlatApiFixture.h"
#include "bus/flat_api/LumeInternal.h"
#include "bus/flat_api/NoxApi.h"
#include "bus/flat_api/NoxApiInternal.h"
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

struct Record {
  std::string subject;
  int msgType;
  int32_t volume;
  std::string status;
  std::string data;
};
std::vector<Record> records;

void onRecord(Sub_nox_node*, Nox_msg* m) {
  int32_t v = -1;
  std::string data;
  if (m->format == NOX_FORMAT_FORM && m->form) {
    FIELD_ID fid;
    formclass_get_field_id(formclass_get_handle_by_name("QUOTE"), "VOLUME", fid);
    if (void* d = form_field_get_data(m->form, fid)) memcpy(&v, d, 4);
  } else if (m->form) {
    data.assign(static_cast<const char*>(m->form), static_cast<size_t>(m->size));
  }
  records.push_back(
      {m->subject ? m->subject : "", m->msgType, v, m->statusText ? m->statusText : "", data});
}

class NoxApiRoadTest : public test::FlatApiTest {
 protected:
  void SetUp() override {
    FlatApiTest::SetUp();
    nox_api_reset_for_tests();
    NoxMsg::SetDataDictionary(static_cast<const NoxDataDict*>(nullptr));
    records.clear();
    tmp_.write("service.tokens", "7 lume\n8 dov\n9 msa\n");
    tmp_.write("nox_api.cf", "DISABLE_DQA 1;\nENTITLEMENTS_VERSION 2;\nRPC_DICTIONARY 5000;\n");
    tmp_.write("Entitle.cf",
               "+ {\n"
               "  read_subject { NOX { \"IDX.EQ.XYZ.L\"; \"NEWS.EQ\"; }; };\n"
               "  write_subject { NOX { \"NEWS.EQ\"; }; };\n"
               "  read_domain { GROUP_LAN; };\n"
               "  write_domain { GROUP_LAN; };\n"
               "};\n");
    chan_SetTokenFile(tmp_.file("service.tokens").c_str());
    chan_ResetTokens();
    chansrv_.reset(new ::qmx::test::ChildProcess(CHANSRV_PROGRAM, {"--port", "0"}, tmp_.path()));
    std::string line = chansrv_->readyLine("listening on port ");
    ASSERT_FALSE(line.empty());
    port_ = atoi(line.c_str() + line.find("port ") + 5);
    std::string src = QMX_SOURCE_DIR;
    lumesvc_.reset(new ::qmx::test::ChildProcess(
        LUMESVC_PROGRAM,
        {"--port", std::to_string(port_), "--fields", src + "/etc/lumesvc_fields.cf", "--records",
         src + "/etc/lumesvc_records.cf", "--period-ms", "50"},
        tmp_.path()));
    ASSERT_FALSE(lumesvc_->readyLine("lumesvc ready").empty());
    session_ = NoxProcessSession();
    engine_ = new NoxChannels(session_);
    NoxDirectType t = NOXDIRECT_TCP;
    ASSERT_TRUE(engine_->ConnectToServer("127.0.0.1", port_, 1, &t, nullptr, 0));
    LUME_SetDefaultChannel(engine_);
    previous_ = chan_ToggleNoxChannels(engine_);
    lume_SetUserIdentity("tester", "hostA");
  }
  void TearDown() override {
    nox_api_reset_for_tests();
    // The notification channel stays open after a cancel: forget it before
    // its multiplexer goes.
    notify_reset_for_tests();
    msa_reset_for_tests();
    nrti_reset_for_tests();
    lume_engine_reset_for_tests();
    chan_ToggleNoxChannels(previous_);
    delete engine_;
    lumesvc_.reset();
    chansrv_.reset();
    NoxMsg::SetDataDictionary(static_cast<const NoxDataDict*>(nullptr));
    chan_SetTokenFile(nullptr);
    chan_ResetTokens();
    FlatApiTest::TearDown();
  }
  // Runs the loop (calling `each` once a turn) until `cond` holds; false
  // after `ms` milliseconds.
  bool pump(const std::function<bool()>& cond, const std::function<void()>& each = nullptr,
            int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (each) each();
      _NoxEventId* tick = nullptr;
      session_->AddTimer(
          &tick, 5, [](void*, _NoxEventId*) {}, nullptr);
      session_->MainLoopCycle();
    }
    return true;
  }
  static int countFor(const std::string& subject) {
    int n = 0;
    for (const Record& r : records) n += r.subject == subject;
    return n;
  }

  std::unique_ptr<::qmx::test::ChildProcess> chansrv_, lumesvc_;
  int port_ = 0;
  NoxSession* session_ = nullptr;
  NoxChannels* engine_ = nullptr;
  NoxChannels* previous_ = nullptr;
  ::qmx::test::Watchdog dog_{std::chrono::seconds(90) + qmx::test::kChildReady,
                             "flat API road test"};
};

TEST_F(NoxApiRoadTest, EntitledSubscriptionsAndAPublicationThroughTheChannelServer) {
  ASSERT_EQ(Nox_Init(0), NOX_OK);
  FORMCLASS quote = formclass_get_handle_by_name("QUOTE");
  ASSERT_NE(quote, nullptr) << "the dictionary request of the initialisation";

  Sub_nox_node* allowed = nullptr;
  ASSERT_EQ(Nox_Subscribe(&allowed, "IDX.EQ.XYZ.L", quote, onRecord, nullptr, 0), NOX_OK);
  Sub_nox_node* refused = nullptr;
  EXPECT_EQ(Nox_Subscribe(&refused, "IDX.EQ.SECRET.L", quote, onRecord, nullptr, 0),
            NOX_ERR_PERMISSION_DENIED);
  EXPECT_EQ(refused, nullptr);
  // The image, then updates.
  ASSERT_TRUE(pump([] { return !records.empty() && records.back().volume > 1000; }));
  EXPECT_EQ(records[0].volume, 1000);
  EXPECT_EQ(records[0].status, "OK");
  EXPECT_EQ(records[0].subject, "IDX.EQ.XYZ.L");
  FORM current = nullptr;
  EXPECT_EQ(Nox_Query(&current, allowed), NOX_OK);
  EXPECT_NE(current, nullptr);
  EXPECT_EQ(Nox_UnSubscribe(allowed), NOX_OK);
  EXPECT_EQ(Nox_UnSubscribe(allowed), NOX_ERR_BAD_HANDLE);

  // Subject addressing: a subscriber and a publisher of this process meet
  // at the channel server. The publication is sent once a turn until the
  // subscriber's listen has reached the server.
  records.clear();
  Sub_nox_node* reader = nullptr;
  ASSERT_EQ(Nox_Subscribe(&reader, "NEWS.EQ.IBM.L", nullptr, onRecord, nullptr,
                          NOX_PROPERTY_SERVICE_DISCIPLINE, static_cast<intptr_t>(0),
                          NOX_PROPERTY_DATA_FORMAT, static_cast<intptr_t>(NOX_FORMAT_BUFFER), 0),
            NOX_OK);
  Pub_nox_node* writer = nullptr;
  ASSERT_EQ(Nox_PublishCreate(&writer, "NEWS.EQ", NOX_FORMAT_BUFFER, nullptr,
                              NOX_PROPERTY_SERVICE_DISCIPLINE, static_cast<intptr_t>(0), 0),
            NOX_OK);
  char text[] = "IBM up";
  ASSERT_TRUE(pump([] { return !records.empty(); },
                   [&] { ASSERT_EQ(Nox_Publish(writer, "NEWS.EQ.IBM.L", text, 6, 0), NOX_OK); }));
  EXPECT_EQ(records[0].data, "IBM up");
  EXPECT_EQ(records[0].subject, "NEWS.EQ.IBM.L");
  // Not entitled to write elsewhere; outside the handle's pattern.
  EXPECT_EQ(Nox_Publish(writer, "SPORT.EQ.IBM.L", text, 6, 0), NOX_ERR_BAD_ARGUMENT);
  Pub_nox_node* fx = nullptr;
  ASSERT_EQ(Nox_PublishCreate(&fx, "NEWS.FX", NOX_FORMAT_BUFFER, nullptr,
                              NOX_PROPERTY_SERVICE_DISCIPLINE, static_cast<intptr_t>(0), 0),
            NOX_OK);
  EXPECT_EQ(Nox_Publish(fx, "NEWS.FX.EUR.L", text, 6, 0), NOX_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Nox_PublishDestroy(writer), NOX_OK);
  EXPECT_EQ(Nox_UnSubscribe(reader), NOX_OK);

  // A notification handle answers the API's property calls through the
  // notify layer, and is refused once destroyed.
  void* notify = nullptr;
  ASSERT_EQ(Nox_NotifyCreate(
                &notify, "IDX", 1, [](void*, void*) {}, nullptr, NOX_PROPERTY_NOTIFY_ATTR_MASK,
                static_cast<intptr_t>(3), 0),
            0);
  ASSERT_NE(notify, nullptr);
  intptr_t kind = -1;
  EXPECT_EQ(Nox_GetProp(notify, LUME_PROP_KIND, &kind), 0);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(Nox_NotifyDestroy(notify), 0);
  EXPECT_EQ(Nox_GetProp(notify, LUME_PROP_KIND, &kind), NOX_ERR_BAD_HANDLE);
  EXPECT_EQ(Nox_Terminate(), NOX_OK);
}

TEST_F(NoxApiRoadTest, NoxsubPrintsRecordsAndPublishesAFormFile) {
  {
    ::qmx::test::ChildProcess help(NOXSUB_PROGRAM, {"--help"}, tmp_.path());
    EXPECT_FALSE(help.lineWith("usage: noxsub [options] SUBJECT...").empty());
  }
  std::string connect = "127.0.0.1:" + std::to_string(port_);
  {
    ::qmx::test::ChildProcess sub(
        NOXSUB_PROGRAM, {"--connect", connect, "--count", "2", "IDX.EQ.XYZ.L", "IDX.SECRET.A.B"},
        tmp_.path());
    EXPECT_FALSE(
        sub.lineWith("noxsub: subscribe IDX.SECRET.A.B: NOX_ERR_PERMISSION_DENIED", 10000).empty());
    EXPECT_FALSE(sub.lineWith("IDX.EQ.XYZ.L INITIAL OK", 10000).empty());
    EXPECT_FALSE(sub.lineWith("VOLUME = 1000").empty());
    EXPECT_FALSE(sub.lineWith("IDX.EQ.XYZ.L UPDATE OK").empty());
    EXPECT_FALSE(sub.lineWith("noxsub: 2 record(s)").empty());
    // The dictionary's replies at start-up are not reported as errors.
    EXPECT_EQ(sub.all().find("Error on incoming packet"), std::string::npos) << sub.all();
  }

  // A form file published by noxsub reaches this process's subscriber.
  ASSERT_EQ(Nox_Init(0), NOX_OK);
  FORMCLASS quote = formclass_get_handle_by_name("QUOTE");
  ASSERT_NE(quote, nullptr);
  FORM form = form_create(quote);
  FIELD_ID fid;
  formclass_get_field_id(quote, "VOLUME", fid);
  int32_t volume = 4242;
  form_field_set_data(form, fid, &volume, 4);
  FILE* fp = fopen(tmp_.file("quote.form").c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  form_write(fp, form);
  fclose(fp);
  form_destroy(form);
  Sub_nox_node* reader = nullptr;
  ASSERT_EQ(Nox_Subscribe(&reader, "NEWS.EQ.IBM.L", quote, onRecord, nullptr,
                          NOX_PROPERTY_SERVICE_DISCIPLINE, static_cast<intptr_t>(0), 0),
            NOX_OK);
  // Each run publishes once; runs go on until one reaches the subscriber.
  bool received = false;
  for (int run = 0; run < 20 && !received; ++run) {
    ::qmx::test::ChildProcess pub(
        NOXSUB_PROGRAM,
        {"--connect", connect, "--msa", "--publish", tmp_.file("quote.form"), "NEWS.EQ.IBM.L"},
        tmp_.path());
    EXPECT_FALSE(pub.lineWith("published NEWS.EQ.IBM.L", 10000).empty());
    received = pump([] { return !records.empty(); }, nullptr, 1000);
  }
  ASSERT_TRUE(received);
  EXPECT_EQ(records[0].volume, 4242);
  EXPECT_EQ(Nox_UnSubscribe(reader), NOX_OK);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
