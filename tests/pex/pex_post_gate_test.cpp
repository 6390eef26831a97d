// The gate of pexPostEvent: every event type is refused on a kind of channel
// it may not be posted on, the events only the library delivers are refused
// on every kind, and so are types out of range, before anything is built or
// sent.
#include <gtest/gtest.h>

#include <string>

#include "PexChannelFixture.h"

namespace {

using pextest::ChannelTest;

class PostGateTest : public ChannelTest {
 protected:
  PEX_CHANNEL_RECORD* make(int kind) {
    pex_lock();
    PEX_CHANNEL_RECORD* ch = pex_channel_create(pex_next_channel_number(), kind);
    pex_unlock();
    return ch;
  }
};

// Where each event type may be posted.
enum Place { kSource, kSink, kMessage, kAny, kNotMessage, kNowhere };

Place placeOf(int et) {
  switch (et) {
    case PEX_ET_IMAGE_REQ:
    case PEX_ET_PARTIAL_IMAGE_REQ:
    case PEX_ET_CLOSE_REQ:
    case PEX_ET_CLOSE_REQ_BY_TAG:
    case PEX_ET_PRIORITY:
    case PEX_ET_INSERT:
    case PEX_ET_CRITERIA_OPEN:
    case PEX_ET_SRC_SERVER_MODE:
    case PEX_ET_CONFIG_REQ:
      return kSink;
    case PEX_ET_MESSAGE:
    case PEX_ET_MESSAGE_STATUS_CLOSED:
    case PEX_ET_MESSAGE_STATUS_INFO:
      return kMessage;
    case PEX_ET_SESSION_DISMOUNT:
      return kAny;
    case PEX_ET_CRITERIA_CLOSE:
      return kNotMessage;
    case PEX_ET_SESSION_DISCONNECTED:
    case PEX_ET_SESSION_RECONNECTED:
    case PEX_ET_SESSION_REQ:
    case PEX_ET_SESSION_RESUME_REQ:
    case PEX_ET_PROPERTY_CHANGE:
    case PEX_ET_UNCONFIRMED_MSG_COUNT:
      return kNowhere;
    default:
      return kSource;
  }
}

TEST_F(PostGateTest, EachEventTypeIsRefusedWhereItMayNotBePosted) {
  struct Kind {
    int kind;
    PEX_CHANNEL_RECORD* ch;
    const char* refusal;  // the report when the type needs another kind
  };
  Kind kinds[] = {
      {PEX_KIND_SOURCE, make(PEX_KIND_SOURCE), "Channel is not a Source Channel"},
      {PEX_KIND_SINK, make(PEX_KIND_SINK), "Channel is not a Sink Channel"},
      {PEX_KIND_MESSAGE, make(PEX_KIND_MESSAGE), "Channel is not a Message Channel"},
  };
  for (int et = 0; et < PEX_ET_COUNT; ++et) {
    Place place = placeOf(et);
    for (const Kind& k : kinds) {
      SCOPED_TRACE("event type " + std::to_string(et) + " on channel kind " +
                   std::to_string(k.kind));
      bool allowed = place == kAny || (place == kSource && k.kind == PEX_KIND_SOURCE) ||
                     (place == kSink && k.kind == PEX_KIND_SINK) ||
                     (place == kMessage && k.kind == PEX_KIND_MESSAGE) ||
                     (place == kNotMessage && k.kind != PEX_KIND_MESSAGE);
      if (allowed) continue;  // would go on to build and send
      PEX_EVENT_INFO info{};
      EXPECT_EQ(pexPostEvent(k.ch->channel, et, &info), -2);
      std::string text = pexGetErrorText(k.ch->channel);
      const char* want = place == kNowhere      ? "not known"
                         : place == kNotMessage ? "can not be a Message Channel"
                         : place == kSource     ? kinds[0].refusal
                         : place == kSink       ? kinds[1].refusal
                                                : kinds[2].refusal;
      EXPECT_NE(text.find(want), std::string::npos) << text;
    }
  }

  // Types out of range, and a posting without its information.
  PEX_EVENT_INFO info{};
  for (int et : {-1, static_cast<int>(PEX_ET_COUNT), 1000}) {
    EXPECT_EQ(pexPostEvent(kinds[0].ch->channel, et, &info), -2);
    EXPECT_NE(std::string(pexGetErrorText(kinds[0].ch->channel)).find("not known"),
              std::string::npos);
  }
  EXPECT_EQ(pexPostEvent(kinds[0].ch->channel, PEX_ET_ITEM_UPDATE, nullptr), -2);
  EXPECT_NE(std::string(pexGetErrorText(kinds[0].ch->channel)).find("No event information"),
            std::string::npos);
}

}  // namespace
