// Handler registration rules and the delivery of one event: type, class
// and default handlers, punts, failures and logging, source channels that
// borrow their server channel's handlers, handlers that dismount their
// channel, and the water-mark events.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PexChannelFixture.h"

namespace {

using pextest::ChannelTest;
using pextest::Seen;

// A bare channel record of the given kind in the channel table.
class EventTest : public ChannelTest {
 protected:
  PEX_CHANNEL_RECORD* make(int kind) {
    pex_lock();
    PEX_CHANNEL_RECORD* ch = pex_channel_create(pex_next_channel_number(), kind);
    pex_unlock();
    return ch;
  }

  struct Call {
    int channel, type, slot;
  };
  std::vector<Call> calls_;
  int answer_[8] = {PEX_EVENT_HANDLED, PEX_EVENT_HANDLED, PEX_EVENT_HANDLED, PEX_EVENT_HANDLED,
                    PEX_EVENT_HANDLED, PEX_EVENT_HANDLED, PEX_EVENT_HANDLED, PEX_EVENT_HANDLED};

  // Handlers told apart by their closure: a slot number into answer_.
  struct Slot {
    EventTest* self;
    int n;
  };
  Slot slots_[8] = {{this, 0}, {this, 1}, {this, 2}, {this, 3},
                    {this, 4}, {this, 5}, {this, 6}, {this, 7}};
  static int recorder(int channel, int type, PEX_EVENT_INFO*, void* closure) {
    auto* s = static_cast<Slot*>(closure);
    s->self->calls_.push_back({channel, type, s->n});
    return s->self->answer_[s->n];
  }

  void deliver(PEX_CHANNEL_RECORD* ch, int type) {
    PEX_EVENT_INFO e{};
    e.GroupStatus.ServiceName = "IDN";
    e.GroupStatus.Text = "";
    pex_lock();
    pex_SendEvent(type, &e, &ch);
    pex_unlock();
  }

  std::string errorOf(PEX_CHANNEL_RECORD* ch) { return pexGetErrorText(ch->channel); }
};

TEST_F(EventTest, RegistrationFollowsTheChannelKindRules) {
  PEX_CHANNEL_RECORD* sink = make(PEX_KIND_SINK);
  PEX_CHANNEL_RECORD* source = make(PEX_KIND_SOURCE);
  PEX_CHANNEL_RECORD* msgch = make(PEX_KIND_MESSAGE);
  PEX_CHANNEL_RECORD* server = make(PEX_KIND_SERVER);
  struct Row {
    int line;
    PEX_CHANNEL_RECORD* ch;
    int type;
    int want;
    const char* text;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, sink,   PEX_ET_ITEM_IMAGE,            0,  ""},
    {__LINE__, sink,   PEX_ET_CLOSE_REQ_BY_TAG,      -2, "Event Code 48 is only a Postable Event."},
    {__LINE__, sink,   PEX_ET_CONFIG_REQ,            -2, "Event Code 50 is Unknown!"},
    {__LINE__, sink,   53,                           -2, "Event Code 53 is Unknown!"},
    {__LINE__, sink,   PEX_ET_PARTIAL_IMAGE_REQ,     -2, "Event Code 38 is Unknown!"},
    {__LINE__, sink,   PEX_ET_MESSAGE,               -2, "Event Code 37 is for Message channels."},
    {__LINE__, msgch,  PEX_ET_MESSAGE,               0,  ""},
    {__LINE__, sink,   PEX_ET_SESSION_REQ,           -2, "Event Code 22 is for Server channels."},
    {__LINE__, server, PEX_ET_SESSION_REQ,           0,  ""},
    {__LINE__, sink,   PEX_ET_IMAGE_REQ,             -2, "Event Code 35 is for Source/Server channels."},
    {__LINE__, source, PEX_ET_IMAGE_REQ,             0,  ""},
    {__LINE__, msgch,  PEX_ET_PROPERTY_CHANGE,       -2, "Event Code 41 is not for Message channels."},
    {__LINE__, msgch,  PEX_ET_SESSION_DISCONNECTED,  0,  ""},
    {__LINE__, server, PEX_ET_ITEM_UPDATE,           -2, "Event Code 1 is for Sink channels."},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(api_.pexRegisterCallBack(r.ch->channel, r.type, recorder, &slots_[0]), r.want);
    if (r.want != 0) {
      EXPECT_NE(errorOf(r.ch).find(r.text), std::string::npos) << errorOf(r.ch);
    }
    EXPECT_EQ(api_.pexDeregisterCallBack(r.ch->channel, r.type), r.want);
  }
  struct ClassRow {
    int line;
    PEX_CHANNEL_RECORD* ch;
    int cls;
    int want;
    const char* text;
  };
  // clang-format off
  const ClassRow classes[] = {
    {__LINE__, sink,   PEX_EC_MESSAGE_STATUS, -2, "Event Class 4 is for Message channels."},
    {__LINE__, msgch,  PEX_EC_ITEM_DATA,      -2, "Event Class 1 is for Sink channels."},
    {__LINE__, sink,   7,                     -2, "Event Class 7 is Unknown!"},
    {__LINE__, server, PEX_EC_SESSION,        0,  ""},
    {__LINE__, msgch,  PEX_EC_DEFAULT,        0,  ""},
  };
  // clang-format on
  for (const ClassRow& r : classes) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(api_.pexRegisterClassCallBack(r.ch->channel, r.cls, recorder, &slots_[0]), r.want);
    if (r.want != 0) {
      EXPECT_NE(errorOf(r.ch).find(r.text), std::string::npos) << errorOf(r.ch);
    }
  }
  EXPECT_EQ(api_.pexRegisterCallBack(32761, PEX_ET_ITEM_IMAGE, recorder, nullptr), -4);
  EXPECT_EQ(api_.pexRegisterCallBack(30000, PEX_ET_ITEM_IMAGE, recorder, nullptr), -4);
}

TEST_F(EventTest, EventsGoToTypeThenClassThenDefaultHandler) {
  PEX_CHANNEL_RECORD* sink = make(PEX_KIND_SINK);
  int c = sink->channel;
  ASSERT_EQ(api_.pexRegisterCallBack(c, PEX_ET_GROUP_STATUS_CLOSED, recorder, &slots_[3]), 0);
  ASSERT_EQ(api_.pexRegisterCallBack(c, PEX_ET_GROUP_STATUS_CLOSED_RECOVER, recorder, &slots_[4]),
            0);
  ASSERT_EQ(api_.pexRegisterClassCallBack(c, PEX_EC_ITEM_DATA, recorder, &slots_[1]), 0);
  deliver(sink, PEX_ET_GROUP_STATUS_CLOSED_RECOVER);
  deliver(sink, PEX_ET_GROUP_STATUS_CLOSED);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].slot, 4);
  EXPECT_EQ(calls_[1].slot, 3);

  // The class handler punts and there is no default: one report.
  calls_.clear();
  answer_[1] = PEX_EVENT_PUNT;
  deliver(sink, PEX_ET_ITEM_UPDATE);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_NE(errorOf(sink).find("Handler PUNTed with nowhere to go!"), std::string::npos);
  // With a default handler the punt goes there.
  ASSERT_EQ(api_.pexRegisterClassCallBack(c, PEX_EC_DEFAULT, recorder, &slots_[0]), 0);
  calls_.clear();
  deliver(sink, PEX_ET_ITEM_UPDATE);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].slot, 0);
  // A type without a class goes from its punting type handler straight to
  // the default.
  ASSERT_EQ(api_.pexRegisterCallBack(c, PEX_ET_BROADCAST, recorder, &slots_[5]), 0);
  answer_[5] = PEX_EVENT_PUNT;
  calls_.clear();
  deliver(sink, PEX_ET_BROADCAST);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].slot, 5);
  EXPECT_EQ(calls_[1].slot, 0);
}

TEST_F(EventTest, HandlerResultsDecideReportsAndDumps) {
  ASSERT_EQ(api_.pexErrorLog(".", 100000), 0);
  PEX_CHANNEL_RECORD* sink = make(PEX_KIND_SINK);
  int c = sink->channel;
  ASSERT_EQ(api_.pexRegisterClassCallBack(c, PEX_EC_DEFAULT, recorder, &slots_[0]), 0);
  struct Row {
    int line;
    int answer;
    const char* report;  // expected in the error text, or "" for none
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, PEX_EVENT_FAIL,    "Handler FAILed!"},
    {__LINE__, PEX_EVENT_LOG,     "Handler requested event logging."},
    {__LINE__, PEX_EVENT_HANDLED, ""},
    {__LINE__, 7,                 ""},  // unknown results count as handled
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    sink->error_text[0] = '\0';
    answer_[0] = r.answer;
    deliver(sink, PEX_ET_GROUP_STATUS_OK);
    if (r.report[0] == '\0') {
      EXPECT_EQ(errorOf(sink), "");
    } else {
      EXPECT_NE(errorOf(sink).find(r.report), std::string::npos) << errorOf(sink);
    }
  }
  // The logged event was dumped in its readable form.
  char path[CPEX_PATH_MAX + 1];
  cpex_errlog_path(path, sizeof path);
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_NE(all.str().find("Event on Sink Channel #" + std::to_string(c) +
                           "\nEvent type: PEX_ET_GROUP_STATUS_OK\n"),
            std::string::npos)
      << all.str();

  // A deregistered default swallows what nobody else takes, silently.
  ASSERT_EQ(api_.pexDeregisterClassCallBack(c, PEX_EC_DEFAULT), 0);
  sink->error_text[0] = '\0';
  calls_.clear();
  deliver(sink, PEX_ET_BROADCAST);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(errorOf(sink), "");
}

TEST_F(EventTest, SourceChannelsBorrowTheirServerChannelsHandlers) {
  PEX_CHANNEL_RECORD* server = make(PEX_KIND_SERVER);
  PEX_CHANNEL_RECORD* source = make(PEX_KIND_SOURCE);
  source->source_channel = server->channel;
  ASSERT_EQ(api_.pexRegisterCallBack(server->channel, PEX_ET_IMAGE_REQ, recorder, &slots_[2]), 0);
  ASSERT_EQ(api_.pexRegisterClassCallBack(server->channel, PEX_EC_DEFAULT, recorder, &slots_[0]),
            0);
  deliver(source, PEX_ET_IMAGE_REQ);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].channel, source->channel) << "called with the source channel's number";
  EXPECT_EQ(calls_[0].slot, 2);
  // Types a source channel never delivers, whatever is registered.
  calls_.clear();
  for (int t : {PEX_ET_ITEM_UPDATE, PEX_ET_SESSION_ACCEPTED, PEX_ET_RENAME}) deliver(source, t);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(EventTest, HandlerThatDismountsItsChannelEndsDeliveryQuietly) {
  PEX_CHANNEL_RECORD* sink = make(PEX_KIND_SINK);
  int c = sink->channel;
  auto dismounter = [](int channel, int, PEX_EVENT_INFO*, void*) {
    PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
    ch->dismounting = 1;
    pex_InternalDismount(&ch);
    return static_cast<int>(PEX_EVENT_FAIL);
  };
  ASSERT_EQ(api_.pexRegisterCallBack(c, PEX_ET_ITEM_IMAGE, dismounter, nullptr), 0);
  ASSERT_EQ(api_.pexRegisterClassCallBack(c, PEX_EC_ITEM_DATA, recorder, &slots_[1]), 0);
  pex_Error_Text[0] = '\0';
  PEX_EVENT_INFO e{};
  PEX_CHANNEL_RECORD* ref = sink;
  pex_lock();
  pex_SendEvent(PEX_ET_ITEM_IMAGE, &e, &ref);
  pex_unlock();
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(pex_GetChannelPtr(c), nullptr);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(std::string(pexGetErrorText(-1)).find("FAILed"), std::string::npos);
}

TEST_F(EventTest, DispatchFromAHandlerIsRefused) {
  PEX_CHANNEL_RECORD* sink = make(PEX_KIND_SINK);
  static int inner = 0;
  auto nested = [](int channel, int, PEX_EVENT_INFO*, void*) {
    inner = pexDispatchEvent(channel, 1);
    return static_cast<int>(PEX_EVENT_HANDLED);
  };
  ASSERT_EQ(api_.pexRegisterCallBack(sink->channel, PEX_ET_BROADCAST, nested, nullptr), 0);
  deliver(sink, PEX_ET_BROADCAST);
  EXPECT_EQ(inner, -2);
  EXPECT_NE(errorOf(sink).find("pexDispatchEvent() must not be called from an event handler."),
            std::string::npos);
  EXPECT_EQ(pex_indispatch, 0) << "delivery outside dispatch clears the flag again";
}

TEST_F(EventTest, EachWaterMarkCrossingIsReportedOnce) {
  PEX_CHANNEL_RECORD* sink = make(PEX_KIND_SINK);
  sink->out_buffers = 3000;
  sink->water_flags = 1;
  int c = sink->channel;
  std::vector<int> options;
  static std::vector<int>* seen;
  seen = &options;
  auto onChange = [](int, int, PEX_EVENT_INFO* e, void*) {
    seen->push_back(e->PropertyChange.OptionCode);
    return static_cast<int>(PEX_EVENT_HANDLED);
  };
  ASSERT_EQ(api_.pexRegisterCallBack(c, PEX_ET_PROPERTY_CHANGE, onChange, nullptr), 0);
  int high = 80, low = 20;
  ASSERT_EQ(api_.pexSetProperty(c, PEX_MSG_BUFFER_HIGH_WATER, &high), 0);
  ASSERT_EQ(api_.pexSetProperty(c, PEX_MSG_BUFFER_LOW_WATER, &low), 0);
  pex_lock();
  for (int used : {2400, 2500, 1000, 600, 500, 2400}) pex_CheckBufferWaterLevel(&sink, used);
  pex_unlock();
  EXPECT_EQ(options, (std::vector<int>{26, 27}));
  int level = 0;
  ASSERT_EQ(api_.pexGetProperty(c, PEX_MSG_BUFFER_PERCENTAGE, &level), 0);
  EXPECT_EQ(level, 80);
  // Setting the high mark again re-arms its event.
  ASSERT_EQ(api_.pexSetProperty(c, PEX_MSG_BUFFER_HIGH_WATER, &high), 0);
  pex_lock();
  pex_CheckBufferWaterLevel(&sink, 2700);
  pex_unlock();
  EXPECT_EQ(options, (std::vector<int>{26, 27, 26}));
}

}  // namespace
