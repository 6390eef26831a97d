// Shared fixture of the channel tests: the library initialised in a private
// working directory, a recorder of delivered events, a loopback server
// channel of the library itself (pexSrcMount) that accepts sinks and
// answers their requests as a test tells it, and a pump that drives every
// channel through pexDispatchEvent until a condition holds.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pex/PexApi.h"
#include "pex/PexEntries.h"
#include "pex/PexEvents.h"
#include "pex/PexInternal.h"
#include "pex/cpex/Cpex.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

namespace pextest {

// One delivered event, copied out of the library's record.
struct Seen {
  // The fields are shared by all event types and change meaning with them: for a session request
  // `item` is the user name and `tag` the new source channel. copyEvent defines the mapping; a
  // field that it does not set for a type keeps the default given here.
  int channel = -1;
  int type = -1;
  std::string service, item, text, data;
  int32_t tag = 0;
  int code = 0;
  int state = 0;
  int option = -1;
};

using qmx::test::freePort;

// Strings and data are copied into std::string, so a Seen stays usable after the handler has
// returned and the record is gone.
inline Seen copyEvent(int channel, int type, const PEX_EVENT_INFO* e) {
  Seen s;
  s.channel = channel;
  s.type = type;
  // Maps a null pointer to an empty string, since building a std::string from null is undefined.
  auto str = [](const char* p) { return p != nullptr ? std::string(p) : std::string(); };
  switch (type) {
    case PEX_ET_ITEM_IMAGE:
    case PEX_ET_UNSOLICITED_IMAGE:
      s.service = str(e->ItemImage.ServiceName);
      s.item = str(e->ItemImage.ItemName);
      s.tag = e->ItemImage.ClientItemTag;
      s.state = e->ItemImage.ItemState;
      s.code = e->ItemImage.StateInfoCode;
      // The length comes from the record and not from a terminator, so data with embedded zero
      // bytes is copied whole.
      s.data.assign(static_cast<const char*>(e->ItemImage.Data), e->ItemImage.DataLength);
      break;
    case PEX_ET_ITEM_UPDATE:
      s.service = str(e->ItemUpdate.ServiceName);
      s.item = str(e->ItemUpdate.ItemName);
      s.tag = e->ItemUpdate.ClientItemTag;
      s.data.assign(static_cast<const char*>(e->ItemUpdate.Data), e->ItemUpdate.DataLength);
      break;
    // These five types share the ItemStatus record and differ in `type` alone.
    case PEX_ET_ITEM_STATUS_CLOSED: case PEX_ET_ITEM_STATUS_CLOSED_RECOVER:
    case PEX_ET_ITEM_STATUS_INFO: case PEX_ET_ITEM_STATUS_OK: case PEX_ET_ITEM_STATUS_STALE:
      s.service = str(e->ItemStatus.ServiceName);
      s.item = str(e->ItemStatus.ItemName);
      s.tag = e->ItemStatus.ClientItemTag;
      s.code = e->ItemStatus.StateInfoCode;
      s.text = str(e->ItemStatus.Text);
      break;
    case PEX_ET_SESSION_ACCEPTED:
      s.code = e->SessionAccepted.SessionOptions;
      s.state = e->SessionAccepted.SessionQuality;
      break;
    case PEX_ET_SESSION_DISCONNECTED:
      s.text = str(e->SessionDisconnected.Text);
      break;
    case PEX_ET_SESSION_REJECTED:
      s.code = e->SessionRejected.InfoCode;
      s.text = str(e->SessionRejected.Text);
      break;
    case PEX_ET_SESSION_DISMOUNT:
      s.code = e->SessionDismount.SessionStatus;
      s.text = str(e->SessionDismount.Text);
      break;
    case PEX_ET_SESSION_REQ:
    case PEX_ET_SESSION_RESUME_REQ:
      s.item = str(e->SessionReq.UserName);
      // SessionChannel is the channel on which the session has to be answered; serverHandler posts
      // its replies there.
      s.tag = e->SessionReq.SessionChannel;
      s.state = e->SessionReq.SessionQuality;
      s.code = static_cast<int>(e->SessionReq.SessionKey);
      break;
    case PEX_ET_CLOSE_REQ:
      // The tag is not copied for this type, so it stays 0 in the recorded event.
      s.service = str(e->CloseReq.ServiceName);
      s.item = str(e->CloseReq.ItemName);
      break;
    case PEX_ET_IMAGE_REQ:
      s.service = str(e->ImageReq.ServiceName);
      s.item = str(e->ImageReq.ItemName);
      s.tag = e->ImageReq.ClientItemTag;
      s.state = e->ImageReq.OpenRequestType;
      break;
    case PEX_ET_SERVICE_INFO:
      s.service = str(e->ServiceInfo.ServiceName);
      s.state = e->ServiceInfo.SourceStatus;
      s.code = static_cast<int>(e->ServiceInfo.OpenLimit);
      break;
    case PEX_ET_PROPERTY_CHANGE:
      s.option = e->PropertyChange.OptionCode;
      break;
    case PEX_ET_PERMISSION_DATA:
      s.service = str(e->PermissionData.ServiceName);
      s.item = str(e->PermissionData.ItemName);
      s.tag = e->PermissionData.ClientItemTag;
      s.code = e->PermissionData.AcCount;
      // The list is flattened into one string that a test can compare: service S with operator =
      // and the values 1 and 2 becomes "S= 1 2;". Entries follow each other in record order.
      for (int i = 0; i < e->PermissionData.AcCount; ++i) {
        const PEX_AC_ENTRY& a = e->PermissionData.Acs[i];
        s.data += str(a.Service) + a.Operator;
        for (int k = 0; k < a.ValueCount; ++k) s.data += " " + std::to_string(a.Values[k]);
        s.data += ";";
      }
      break;
    case PEX_ET_CRITERIA_INFO:
      s.service = str(e->CriteriaInfo.ServiceName);
      s.code = e->CriteriaInfo.InfoBlockCount;
      // Each block becomes "code=value:text;", so code 3, value 7 and text x give "3=7:x;".
      for (int i = 0; i < e->CriteriaInfo.InfoBlockCount; ++i) {
        const PEX_CRITERIA_INFO_BLOCK& b = e->CriteriaInfo.InfoBlocks[i];
        s.data += std::to_string(b.Code) + "=" + std::to_string(b.Value) + ":" + str(b.Text) + ";";
      }
      break;
    case PEX_ET_INSERT:
      s.service = str(e->Insert.ServiceName);
      s.item = str(e->Insert.InsertName);
      s.tag = e->Insert.InsertTag;
      s.data.assign(static_cast<const char*>(e->Insert.Data), e->Insert.DataLength);
      break;
    // Other types are still recorded, with just their channel and type.
    default:
      break;
  }
  return s;
}

// A test calls mountServer first, then mountSink or acceptedSink, and drives both ends with pump.
// Library and test share one thread: the handlers run inside the dispatch call, so the event
// vectors need no lock.
class ChannelTest : public ::testing::Test {
 protected:
  // Has to stay ahead of cwd_, whose initializer uses its path. Members are destroyed in reverse
  // order, so the guard goes before the directory does.
  qmx::test::TempDir dir_;
  qmx::test::CwdGuard cwd_{dir_.path()};
  qmx::test::EnvGuard cnf_{"PEXAPI_CONFIG", nullptr};
  qmx::test::EnvGuard route_{"IPCROUTE", nullptr};
  PEXInterface_45 api_{};
  std::vector<Seen> sink_events_;
  std::vector<Seen> server_events_;
  // Set by mountServer, as is port_; until then there is no port for mountSink to connect to.
  int server_ = -1;
  int port_ = 0;
  // What the server does on its own: accept every session and announce
  // service "IDN" up; answer image requests with an image ("img:<item>").
  bool auto_accept_ = true;
  // Tests that clear this flag answer image requests themselves, with sendImage or sendStatus on
  // the source channel.
  bool auto_image_ = true;
  int accept_quality_ = 1;

  void SetUp() override {
    // Fills the function table, so calls through api_ are valid from here on. A fatal failure in
    // SetUp skips the test body, but TearDown still runs.
    ASSERT_EQ(pexQueryInterface(1, &api_, PEX_INTERFACE_LENGTH), 0) << pexGetErrorText(-1);
    ASSERT_EQ(pex_channel_first, nullptr) << "an earlier test left channels behind";
    // Tests of the core may have released the channel table.
    if (pex_channel_hash.capacity == 0) {
      ASSERT_EQ(pex_channel_table_init(), 0);
    }
    // These counters are global to the process. Starting from zero makes the checks in TearDown
    // speak for this test alone.
    pex_upchans = snk_upchans = 0;
    T2_pex_appl.last_read_chan = -1;
  }

  void TearDown() override {
    pex_lock();
    // Takes the head of the list each time instead of walking it, because a dismount changes the
    // list. The loop ends when the last channel has been unlinked. The lock is held throughout.
    while (pex_channel_first != nullptr) {
      PEX_CHANNEL_RECORD* c = pex_channel_first;
      c->dismounting = 1;
      pex_InternalDismount(&c);
    }
    pex_indispatch = 0;
    pex_unlock();
    // With every channel gone both counters must be back at zero. The checks are non-fatal so that
    // the reset below still runs and a wrong count does not reach later tests.
    EXPECT_EQ(pex_upchans, 0);
    EXPECT_EQ(snk_upchans, 0);
    pex_upchans = snk_upchans = 0;
  }

  // Static because the library takes a plain function pointer; the fixture comes back through
  // `closure`. The event is recorded before on_sink_ runs, so the hook finds it as the last entry
  // of sink_events_. The hook's return value goes to the library.
  static int sinkHandler(int channel, int type, PEX_EVENT_INFO* e, void* closure) {
    auto* self = static_cast<ChannelTest*>(closure);
    self->sink_events_.push_back(copyEvent(channel, type, e));
    if (self->on_sink_) return self->on_sink_(channel, type, e);
    return PEX_EVENT_HANDLED;
  }

  static int serverHandler(int channel, int type, PEX_EVENT_INFO* e, void* closure) {
    auto* self = static_cast<ChannelTest*>(closure);
    self->server_events_.push_back(copyEvent(channel, type, e));
    // Plain session requests alone are accepted here; a resume request is recorded and left to the
    // test.
    if (type == PEX_ET_SESSION_REQ && self->auto_accept_) {
      // The answers go to the new source channel named in the request, not to `channel`. The
      // session is accepted first and the service announced after it, which is the pair of events
      // acceptedSink waits for.
      int source = e->SessionReq.SessionChannel;
      PEX_EVENT_INFO a{};
      a.SessionAccepted.SessionQuality = self->accept_quality_;
      a.SessionAccepted.SessionOptions = e->SessionReq.SessionOptions;
      a.SessionAccepted.OpenLimit = 0;
      EXPECT_EQ(pexPostEvent(source, PEX_ET_SESSION_ACCEPTED, &a), 0) << pexGetErrorText(source);
      PEX_EVENT_INFO s{};
      s.ServiceInfo.ServiceName = "IDN";
      s.ServiceInfo.SourceStatus = 1;
      s.ServiceInfo.Format = 7;
      s.ServiceInfo.OpenLimit = 0;
      EXPECT_EQ(pexPostEvent(source, PEX_ET_SERVICE_INFO, &s), 0) << pexGetErrorText(source);
    }
    // The image goes back on the channel that delivered the request and with the request's tag, so
    // the sink can match it. A request for item A is answered with the data "img:A".
    if (type == PEX_ET_IMAGE_REQ && self->auto_image_)
      self->sendImage(channel, e->ImageReq.ItemName, e->ImageReq.ClientItemTag, 0,
                      std::string("img:") + e->ImageReq.ItemName);
    return PEX_EVENT_HANDLED;
  }

  // Optional hook for sink events; while it is empty, sinkHandler reports each event as handled.
  std::function<int(int, int, PEX_EVENT_INFO*)> on_sink_;

  // Posts an image from a source channel.
  int sendImage(int source, const std::string& item, int32_t tag, int state,
                const std::string& data, uint32_t group = 5) {
    // The record points into `item` and `data`, which stay alive until the post returns. The
    // library's result is passed on unchecked, so a test can also expect a failure.
    PEX_EVENT_INFO i{};
    i.ItemImage.ServiceName = "IDN";
    i.ItemImage.ItemName = item.c_str();
    i.ItemImage.Format = 7;
    i.ItemImage.Data = data.data();
    i.ItemImage.DataLength = static_cast<int32_t>(data.size());
    i.ItemImage.ClientItemTag = tag;
    i.ItemImage.ItemState = state;
    i.ItemImage.GroupId = group;
    i.ItemImage.Text = "";
    return pexPostEvent(source, PEX_ET_ITEM_IMAGE, &i);
  }

  int sendUpdate(int source, const std::string& item, int32_t tag, const std::string& data) {
    PEX_EVENT_INFO u{};
    u.ItemUpdate.ServiceName = "IDN";
    u.ItemUpdate.ItemName = item.c_str();
    u.ItemUpdate.Format = 7;
    u.ItemUpdate.Data = data.data();
    u.ItemUpdate.DataLength = static_cast<int32_t>(data.size());
    u.ItemUpdate.ClientItemTag = tag;
    return pexPostEvent(source, PEX_ET_ITEM_UPDATE, &u);
  }

  // `type` selects which of the status events is sent; all of them use the same record.
  int sendStatus(int source, int type, const std::string& item, int32_t tag, int code,
                 const char* text) {
    PEX_EVENT_INFO s{};
    s.ItemStatus.ServiceName = "IDN";
    s.ItemStatus.ItemName = item.c_str();
    s.ItemStatus.ClientItemTag = tag;
    s.ItemStatus.StateInfoCode = code;
    s.ItemStatus.Text = text;
    return pexPostEvent(source, type, &s);
  }

  int mountServer(int ping = 20) {
    port_ = freePort();
    std::string p = std::to_string(port_);
    // Options are passed as pairs of code and value, ended by a 0. Integer values go by address,
    // as with &ping. The server takes its port as text, whereas mountSink passes it as an integer.
    server_ = api_.pexSrcMount("srcuser", p.c_str(), PEX_SRC_MO_PING_INTERVAL, &ping, 0);
    EXPECT_GE(server_, 0) << pexGetErrorText(-1);
    if (server_ >= 0) {
      // Everything a source channel delivers reaches the server channel's
      // default handler.
      EXPECT_EQ(api_.pexRegisterClassCallBack(server_, PEX_EC_DEFAULT, serverHandler, this), 0);
    }
    return server_;
  }

  // A sink on the server of this fixture; extra option pairs come first.
  template <typename... Opts>
  int mountSink(const char* user, Opts... opts) {
    // Options given by the caller go in as code and value pairs too, without a 0 of their own,
    // since that would end the list before the host and port.
    int sink = api_.pexSnkMount(user, opts..., PEX_SNK_MO_HOST_LIST, "127.0.0.1",
                                PEX_SNK_MO_PORT_NUMBER, &port_, 0);
    EXPECT_GE(sink, 0) << pexGetErrorText(-1);
    if (sink >= 0) {
      EXPECT_EQ(api_.pexRegisterClassCallBack(sink, PEX_EC_DEFAULT, sinkHandler, this), 0);
    }
    return sink;
  }

  // Dispatches every channel until `done` holds; false after `ms`.
  bool pump(const std::function<bool()>& done, int ms = 5000) {
    // A steady clock keeps the limit unaffected by changes of the system time.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int r = api_.pexDispatchEvent(-1, -1);
      EXPECT_GE(r, 0) << pexGetErrorText(-1);
      // Tested after each dispatch and before the deadline, so at least one dispatch takes place
      // even with `ms` 0, and a condition met in the last round still counts.
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      // Rebuilt in every round because a dispatch can add or remove channels or change their
      // descriptors.
      std::vector<pollfd> fds;
      for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next) {
        int fd = -1;
        if (api_.pexGetProperty(c->channel, PEX_OPT_CHANNEL_FD, &fd) == 0 && fd >= 0)
          fds.push_back(pollfd{fd, POLLIN, 0});
      }
      // Merely a pause that input cuts short, so its result is not needed. The limit of 2 ms keeps
      // timers and channels without a descriptor served.
      poll(fds.data(), fds.size(), 2);
    }
  }

  // Pumps for a while without a condition (lets stray messages arrive).
  void settle(int ms = 100) {
    // The condition never holds, so this runs for the full time and the false from pump is
    // expected. Useful before checking that something did not arrive.
    pump([] { return false; }, ms);
  }

  int count(const std::vector<Seen>& v, int type) const {
    int n = 0;
    for (const Seen& s : v) n += s.type == type;
    return n;
  }

  // `nth` counts from zero and goes down on matching types alone, so 1 returns the second match.
  // The pointer leads into the vector and becomes invalid when a later pump adds events.
  const Seen* find(const std::vector<Seen>& v, int type, int nth = 0) const {
    for (const Seen& s : v)
      if (s.type == type && nth-- == 0) return &s;
    return nullptr;
  }

  // Keeps the order of arrival, which lets a test compare sequences of events.
  std::vector<Seen> only(const std::vector<Seen>& v, std::initializer_list<int> types) const {
    std::vector<Seen> out;
    for (const Seen& s : v)
      for (int t : types)
        if (s.type == t) out.push_back(s);
    return out;
  }

  // A sink mounted, accepted and told that service IDN is up.
  template <typename... Opts>
  int acceptedSink(const char* user, Opts... opts) {
    int sink = mountSink(user, opts...);
    if (sink < 0) return sink;
    // Relies on auto_accept_ being set. The counts cover the events of all sinks together, so
    // clear sink_events_ before waiting for a second sink.
    bool ok = pump([&] {
      return count(sink_events_, PEX_ET_SESSION_ACCEPTED) > 0 &&
             count(sink_events_, PEX_ET_SERVICE_INFO) > 0;
    });
    EXPECT_TRUE(ok) << pexGetErrorText(sink);
    // On a timeout the sink stays mounted, and TearDown dismounts it.
    return ok ? sink : -1;
  }

  // The tag chosen here comes back in the image that serverHandler sends, and so links the answer
  // to this request.
  int openItem(int sink, const char* item, int32_t tag, int request_type = 2) {
    PEX_EVENT_INFO q{};
    q.ImageReq.ServiceName = "IDN";
    q.ImageReq.ItemName = item;
    q.ImageReq.OpenRequestType = request_type;
    q.ImageReq.PriorityClass = 1;
    q.ImageReq.PriorityCount = 1;
    q.ImageReq.ClientItemTag = tag;
    return api_.pexPostEvent(sink, PEX_ET_IMAGE_REQ, &q);
  }

  int closeTag(int sink, const char* item, int32_t tag) {
    PEX_EVENT_INFO c{};
    c.CloseReq.ServiceName = "IDN";
    c.CloseReq.ItemName = item;
    c.CloseReq.ClientItemTag = tag;
    return api_.pexPostEvent(sink, PEX_ET_CLOSE_REQ_BY_TAG, &c);
  }

  // The source channel the server made for the (only) sink.
  int sourceChannel() const {
    // Returns the first source channel in the list, or -1 before a session exists. With several
    // sinks, take the channel from the `tag` of the recorded session request instead.
    for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next)
      if (c->kind == PEX_KIND_SOURCE) return c->channel;
    return -1;
  }
};

}  // namespace pextest
