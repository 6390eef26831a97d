// Mount options and their checks, and channel properties: gets and sets
// with the kinds they apply to, their range checks and their effects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>

#include "PexChannelFixture.h"
#include "support/Watchdog.h"

namespace {

using pextest::ChannelTest;
using qmx::test::Watchdog;

// Options come as code and value pairs ended by a zero, with numbers passed by address. The rows
// rely on the defaults: the watchlist is on unless the list turns it off, which is why the first
// two conflict with it without naming it.
TEST_F(ChannelTest, SinkMountOptionsAreCheckedBeforeAnythingConnects) {
  int on = PEX_ON, off = PEX_OFF, three = 3, key = 5, zero = 0, big = 3001, one = 1, two = 2;
  struct Row {
    int line;
    // Held as a function so that the mount runs inside the loop; run while the array is built, the
    // mounts would overwrite each other's error text before it is compared.
    std::function<int()> mount;
    const char* text;
  };
  const char* h = "127.0.0.1";
  // clang-format off
  const Row rows[] = {
    {__LINE__, [&] { return api_.pexSnkMount("u", PEX_SNK_MO_SINGLE_OPEN, &off, PEX_SNK_MO_HOST_LIST, h, 0); },
     "Unable to turn off PEX_SNK_MO_SINGLE_OPEN when watchlist is enabled."},
    {__LINE__, [&] { return api_.pexSnkMount("u", PEX_SNK_MO_SESSION_QUALITY, &three, PEX_SNK_MO_HOST_LIST, h, 0); },
     "The PEX_SNK_MO_WATCHLIST must be PEX_OFF to set the PEX_SNK_MO_SESSION_QUALITY."},
    {__LINE__, [&] { return api_.pexSnkMount("u", PEX_SNK_MO_WATCHLIST, &off, PEX_SNK_MO_SESSION_RESUME, &key, PEX_SNK_MO_HOST_LIST, h, 0); },
     "The PEX_SNK_MO_SESSION_QUALITY must be PEX_SQ_PERSISTENT for the PEX_SNK_MO_SESSION_RESUME to be set."},
    {__LINE__, [&] { return api_.pexSnkMount("u", PEX_SNK_MO_SESSION_RESUME, &zero, 0); },
     "Bad OptionValue for PEX_SNK_MO_SESSION_RESUME. The OptionValue must be a pointer to an integer that is greater than 0"},
    {__LINE__, [&] { return api_.pexSnkMount("u", PEX_SNK_MO_NUM_IPC_OUT_BUF, &big, 0); },
     "Bad OptionValue for PEX_SNK_MO_NUM_IPC_OUT_BUF."},
    {__LINE__, [&] { return api_.pexSnkMount("u", PEX_SNK_MO_NUM_IPC_OUT_BUF, &one, 0); },
     "Bad OptionValue for PEX_SNK_MO_NUM_IPC_OUT_BUF."},
    {__LINE__, [&] { return api_.pexSnkMount("u", PEX_SNK_MO_WATCHLIST, &two, 0); },
     "Bad OptionValue for PEX_SNK_MO_WATCHLIST."},
    {__LINE__, [&] { return api_.pexSnkMount("u", PEX_SNK_MO_HOST_LIST, nullptr, 0); },
     "NULL or missing OptionValue for PEX_SNK_MO_HOST_LIST."},
    {__LINE__, [&] { return api_.pexSnkMount("u", PEX_SNK_MO_CONNECTION_TIMEOUT, &two, 0); },
     "Bad OptionValue for PEX_SNK_MO_CONNECTION_TIMEOUT."},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // A refused mount yields no channel number, so its text is read under -1.
    EXPECT_EQ(r.mount(), -2);
    EXPECT_NE(std::string(pexGetErrorText(-1)).find(r.text), std::string::npos)
        << pexGetErrorText(-1);
  }
  EXPECT_EQ(pex_channel_first, nullptr) << "no refused mount leaves a channel";
  (void)on;
}

TEST_F(ChannelTest, OptionListsAreCountedInWordsAndUnknownCodesSkipOneWord) {
  Watchdog dog(std::chrono::seconds(30), "option words");
  // The lists that pass the word check go on to connect, so a server has to be there.
  ASSERT_GE(mountServer(), 0);
  int on = PEX_ON;
  // 55 words of an unknown code, the host and port options (four words)
  // and the ending zero make 60 words: read, the unknown code ignored.
  // clang-format off
  int sink = api_.pexSnkMount("u", 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, PEX_SNK_MO_HOST_LIST, "127.0.0.1", PEX_SNK_MO_PORT_NUMBER, &port_, 0);
  // clang-format on
  EXPECT_GE(sink, 0) << pexGetErrorText(-1);
  // One word more and the list is refused.
  // clang-format off
  EXPECT_EQ(api_.pexSnkMount("u", 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, PEX_SNK_MO_HOST_LIST, "127.0.0.1", PEX_SNK_MO_PORT_NUMBER, &port_, 0), -2);
  // clang-format on
  EXPECT_NE(std::string(pexGetErrorText(-1)).find("Too Many Arguments."), std::string::npos);
  // An unknown code takes no value: the next word is the next code.
  int traced = api_.pexSnkMount("u", 99, PEX_SNK_MO_TRACE, &on, PEX_SNK_MO_HOST_LIST, "127.0.0.1",
                                PEX_SNK_MO_PORT_NUMBER, &port_, 0);
  ASSERT_GE(traced, 0) << pexGetErrorText(-1);
  // The set bit proves the reader was back in step after 99. Had 99 taken a value,
  // PEX_SNK_MO_TRACE would have been swallowed and the address of on read as a code.
  EXPECT_NE(pex_GetChannelPtr(traced)->options & PEX_OB_TRACE, 0u);
}

TEST_F(ChannelTest, MountsTakeTheirSettingsFromOptionsThenConfiguration) {
  Watchdog dog(std::chrono::seconds(30), "settings");
  // Written ahead of the mounts, since they take from it what their option lists leave out.
  dir_.write("pexapi.cnf",
             "*pingInterval: 0\n"
             "*numOutputBuffers: 1\n"
             "*snkResponseThrottle: 12\n");
  ASSERT_GE(mountServer(), 0);
  int off = PEX_OFF, quality = PEX_SQ_PERSISTENT, out = 3000;
  // Session quality is refused while the watchlist is on, and so is turning single open off; the
  // watchlist therefore goes off in the same call.
  int sink = mountSink("u", PEX_SNK_MO_WATCHLIST, &off, PEX_SNK_MO_SINGLE_OPEN, &off,
                       PEX_SNK_MO_SESSION_QUALITY, &quality);
  ASSERT_GE(sink, 0);
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(sink);
  EXPECT_EQ(ch->ping_interval, 1) << "a configured 0 becomes 1";
  EXPECT_EQ(ch->ping_timeout, 3);
  // The same 1 given as PEX_SNK_MO_NUM_IPC_OUT_BUF is refused, so the option's lower bound does
  // not hold for the file.
  EXPECT_EQ(ch->out_buffers, 1) << "taken as configured";
  EXPECT_EQ(ch->response_throttle, 12);
  EXPECT_EQ(ch->port, port_);
  EXPECT_STREQ(ch->server_name, "ZeroAdmin");
  EXPECT_EQ(ch->host_count, 1);
  int sink2 = mountSink("u", PEX_SNK_MO_NUM_IPC_OUT_BUF, &out);
  ASSERT_GE(sink2, 0);
  // The option wins over the file's 1. The value sits right at the upper bound, as 3001 is
  // refused.
  EXPECT_EQ(pex_GetChannelPtr(sink2)->out_buffers, 3000);
  // Host lists split at blanks and colons; a run of them is one separator,
  // so no name is empty.
  char hosts[PEX_HOST_SLOTS][PEX_HOST_SIZE];
  int n = 0;
  ASSERT_EQ(pex_parse_zAdmin_hostList("a b:c", hosts, &n), 0);
  EXPECT_EQ(n, 3);
  for (const char* list : {"a: b", " a  b ", "a::b:", ":a : b"}) {
    SCOPED_TRACE(list);
    // Cleared so that a count of 2 has to come from this list and not from the one before.
    n = 0;
    ASSERT_EQ(pex_parse_zAdmin_hostList(list, hosts, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(hosts[0], "a");
    EXPECT_STREQ(hosts[1], "b");
  }
  EXPECT_EQ(pex_parse_zAdmin_hostList(" : ", hosts, &n), -1) << "no name at all";
  char server[PEX_HOST_SIZE];
  // The first word is the server name and the rest is a host list, split by the same rules; the
  // two blanks after the name add no empty host.
  ASSERT_EQ(pex_parse_ipcRoute_string("velmora_sink  a b", server, hosts, &n), 0);
  EXPECT_STREQ(server, "velmora_sink");
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(hosts[1], "b");
}

TEST_F(ChannelTest, ServerMountNeedsAServerName) {
  int zero = 0;
  // A missing server name fails with -1, while a bad option value below gives -2, so callers can
  // tell the two apart.
  EXPECT_EQ(api_.pexSrcMount("u", "", 0), -1);
  EXPECT_NE(std::string(pexGetErrorText(-1)).find("IpcServerName not specified"),
            std::string::npos);
  EXPECT_EQ(api_.pexSrcMount("u", "9999", PEX_SRC_MO_MAX_MOUNTS, &zero, 0), -2);
  EXPECT_NE(std::string(pexGetErrorText(-1))
                .find("Bad or missing OptionValue for PEX_SRC_MO_MAX_MOUNTS."),
            std::string::npos);
  // One more than the limit of 999999. Unlike the output buffers, this setting is range-checked
  // when it comes from the file too.
  dir_.write("pexapi.cnf", "*maxMounts: 1000000\n");
  EXPECT_EQ(api_.pexSrcMount("u", "9999", 0), -2);
  EXPECT_NE(std::string(pexGetErrorText(-1)).find("Max sessions: 999999."), std::string::npos);
  EXPECT_EQ(pex_channel_first, nullptr);
}

// The bind address chooses the interface the server listens on; a text
// that is not one dotted address, or a loopback address the socket layer
// would widen to every interface, is refused before anything listens.
TEST_F(ChannelTest, ServerMountListensOnTheAddressItIsGiven) {
  struct Row {
    int line;
    const char* address;    // null: the option is not given
    const char* listening;  // null: the mount is refused
  };
  // The three-part 10.0.0 matters because looser parsers such as inet_aton take it as a full
  // address. A null listening address selects the refusal branch of the loop.
  const Row rows[] = {
      {__LINE__, "127.0.0.1", "127.0.0.1"},
      {__LINE__, "0.0.0.0", "0.0.0.0"},
      {__LINE__, nullptr, "0.0.0.0"},
      {__LINE__, "localhost", nullptr},
      {__LINE__, "127.0.0.2", nullptr},
      {__LINE__, "10.0.0", nullptr},
      {__LINE__, "", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // A fresh port for the row keeps it from depending on how soon the previous row's listener
    // lets go of its port.
    std::string port = std::to_string(pextest::freePort());
    int ch = r.address != nullptr
                 ? api_.pexSrcMount("u", port.c_str(), PEX_SRC_MO_BIND_ADDRESS, r.address, 0)
                 : api_.pexSrcMount("u", port.c_str(), 0);
    if (r.listening == nullptr) {
      EXPECT_EQ(ch, -2);
      EXPECT_NE(std::string(pexGetErrorText(-1)).find("OptionValue for PEX_SRC_MO_BIND_ADDRESS"),
                std::string::npos);
      continue;
    }
    ASSERT_GE(ch, 0) << pexGetErrorText(-1);
    int fd = -1;
    // The address is read back from the listening socket itself, so the check covers what was
    // really bound and not merely what the option stored.
    ASSERT_EQ(api_.pexGetProperty(ch, PEX_OPT_CHANNEL_FD, &fd), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, r.listening);
    EXPECT_EQ(ntohs(a.sin_port), std::stoi(port));
    PEX_EVENT_INFO d{};
    // Dismounts this row's server before the next one mounts; the refused rows skip this because
    // they have no channel.
    d.SessionDismount.SessionStatus = PEX_SS_DELETED;
    api_.pexPostEvent(ch, PEX_ET_SESSION_DISMOUNT, &d);
  }
}

TEST_F(ChannelTest, MessageChannelsMountWithoutAConnectionAndSayWhenTheyCannotSend) {
  // No server is mounted yet, which shows that this kind of channel needs no peer to exist.
  int ch = api_.pexMsgMount("m", PEX_MSG_MO_DELIMITER, "/", 0);
  ASSERT_GE(ch, 0) << pexGetErrorText(-1);
  // Two zeroed bytes: one for the delimiter and one that ends the string even if the call writes a
  // single character.
  char delimiter[2] = {};
  ASSERT_EQ(api_.pexGetProperty(ch, PEX_OPT_MSG_DELIMITER, delimiter), 0);
  EXPECT_STREQ(delimiter, "/");
  // Nothing to send on: a failure, never a silent success.
  EXPECT_LT(api_.pexMsgOpen(ch, "PROTO", "a/b", 1), 0);
  EXPECT_LT(api_.pexMsgClose(ch, "PROTO", "a/b"), 0);
  ASSERT_GE(mountServer(), 0);
  int sink = mountSink("u");
  // A wrong channel kind gives -2 and leaves its text on the channel itself, so it is read with
  // sink and not with -1.
  EXPECT_EQ(api_.pexMsgOpen(sink, "PROTO", "a", 1), -2);
  EXPECT_NE(std::string(pexGetErrorText(sink)).find("is not a Message Channel."),
            std::string::npos);
}

TEST_F(ChannelTest, PropertiesCheckTheirChannelKindsAndValues) {
  Watchdog dog(std::chrono::seconds(30), "properties");
  ASSERT_GE(mountServer(), 0);
  int sink = acceptedSink("u");
  ASSERT_GE(sink, 0);
  int off = PEX_OFF;
  // This sink differs by its watchlist being off. Some properties depend on that: the throttle is
  // refused here, whereas turning service info off is refused on the other sink.
  int plain = mountSink("u", PEX_SNK_MO_WATCHLIST, &off, PEX_SNK_MO_SINGLE_OPEN, &off);
  ASSERT_GE(plain, 0);
  int32_t v = 0;
  struct Get {
    int line, channel, code, want;
    const char* text;
  };
  // clang-format off
  const Get gets[] = {
    {__LINE__, sink,    34, -2, "OptionCode 34 is not implemented."},
    {__LINE__, sink,    4,  -2, "OptionCode 4 is not implemented."},
    {__LINE__, sink,    22, -2, "OptionCode 22 is not implemented."},
    {__LINE__, sink,    PEX_OPT_SESSION_KEY, -2, "Channel must be mounted with a session quality of PEX_SQ_PERSISTENT."},
    {__LINE__, server_, PEX_OPT_IMAGE_ONLY, -2, "is not a Sink Channel."},
    {__LINE__, sink,    PEX_OPT_MAX_SESSIONS, -2, "is not a Source Channel."},
    {__LINE__, 30000,   PEX_OPT_IMAGE_ONLY, -2, "Channel does not exist."},
    {__LINE__, server_, PEX_OPT_MAX_SESSIONS, 0, ""},
  };
  // clang-format on
  for (const Get& g : gets) {
    SCOPED_TRACE(g.line);
    EXPECT_EQ(api_.pexGetProperty(g.channel, g.code, &v), g.want);
    if (g.want != 0) {
      // Errors are looked up by the number used in the call, and this works for 30000 as well,
      // though no channel has it.
      EXPECT_NE(std::string(pexGetErrorText(g.channel)).find(g.text), std::string::npos)
          << pexGetErrorText(g.channel);
    }
  }
  struct Set {
    int line, channel, code, value, want;
    const char* text;
  };
  // clang-format off
  const Set sets[] = {
    {__LINE__, plain, PEX_SNK_RESPONSE_THROTTLE, 10, -2, "is not available if the watchlist is disabled."},
    {__LINE__, sink,  PEX_MSG_BUFFER_HIGH_WATER, 101, -2, "Value not between 0 - 100."},
    {__LINE__, sink,  PEX_MSG_BUFFER_HIGH_WATER, 100, 0, ""},
    {__LINE__, sink,  PEX_OPT_SERVICE_INFO, 0, -2, "Can not disable Service Info Events if the Watch List is enabled"},
    {__LINE__, plain, PEX_OPT_SERVICE_INFO, 0, 0, ""},
    {__LINE__, sink,  PEX_OPT_MOUNT_VERSION, 1, -2, "can not be set with the pexSetProperty() function."},
    {__LINE__, sink,  PEX_OPT_IMAGE_ONLY, 2, -2, "Image Only value 2 is not a legal PEX_BOOL."},
    {__LINE__, sink,  PEX_OPT_MAX_UNCONFIRMED_COUNT, 0, -2, "Maximum Unconfirmed Message Count must be > 0."},
  };
  // clang-format on
  for (const Set& s : sets) {
    SCOPED_TRACE(s.line);
    int32_t value = s.value;
    EXPECT_EQ(api_.pexSetProperty(s.channel, s.code, &value), s.want);
    if (s.want != 0) {
      EXPECT_NE(std::string(pexGetErrorText(s.channel)).find(s.text), std::string::npos)
          << pexGetErrorText(s.channel);
    }
  }
  // 16-bit values: the priority class up to 10.
  int16_t pclass = 10;
  // Both sides of the bound are tried: 10 is still accepted and 11 is refused.
  EXPECT_EQ(api_.pexSetProperty(sink, PEX_OPT_PRIORITY_CLASS, &pclass), 0);
  pclass = 11;
  EXPECT_EQ(api_.pexSetProperty(sink, PEX_OPT_PRIORITY_CLASS, &pclass), -2);
  EXPECT_NE(std::string(pexGetErrorText(sink)).find("Priority Class 11 is greater than 10."),
            std::string::npos);
  // The throttle moves its configured value by the same step.
  int32_t throttle = 45;
  ASSERT_EQ(api_.pexSetProperty(sink, PEX_SNK_RESPONSE_THROTTLE, &throttle), 0);
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(sink);
  EXPECT_EQ(ch->response_throttle, 45);
  EXPECT_EQ(ch->response_throttle_cfg, 45);
  // The unconfirmed-count message reaches a version 4.5 peer.
  int32_t unconfirmed = 25;
  EXPECT_EQ(api_.pexSetProperty(sink, PEX_OPT_MAX_UNCONFIRMED_COUNT, &unconfirmed), 0)
      << pexGetErrorText(sink);
  EXPECT_EQ(ch->max_unconfirmed_cfg, 25);
  // The local setting changes at once, but the source learns of it from a message, so the test
  // pumps until that has arrived. The channel is looked up again on each pass because it may not
  // be there.
  ASSERT_TRUE(pump([&] {
    PEX_CHANNEL_RECORD* src = pex_GetChannelPtr(sourceChannel());
    return src != nullptr && src->max_unconfirmed == 25;
  }));
  // No permission data asked for: an empty text.
  char permissions[257] = "xxxx";
  // The filler shows that the call itself writes the terminator; an untouched buffer would still
  // read xxxx.
  ASSERT_EQ(api_.pexGetProperty(sink, PEX_OPT_PERMISSION_DATA, permissions), 0);
  EXPECT_STREQ(permissions, "");
  // Logging switches need the error log.
  int32_t yes = 1;
  ASSERT_EQ(api_.pexErrorLog(".", 100000), 0);
  // Set under -1 and read back through a sink, so the switch is shared and not kept per channel.
  EXPECT_EQ(api_.pexSetProperty(-1, PEX_OPT_LOG_EVENT_FAIL, &yes), 0);
  EXPECT_EQ(api_.pexGetProperty(sink, PEX_OPT_LOG_EVENT_FAIL, &v), 0);
  EXPECT_EQ(v, 1);
  int32_t no = 0;
  // Turned off again so that the shared switch does not stay on for tests run later in this
  // process.
  EXPECT_EQ(api_.pexSetProperty(-1, PEX_OPT_LOG_EVENT_FAIL, &no), 0);
}

}  // namespace
