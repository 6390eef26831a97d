// The LUME3 form of the decision over a subscription handle of the test's
// own; a group cancelled with GROUP_PROP_DESTROY on a database with a bus
// binding of the test's own (the monitor is released when the group's drop
// arrives); and the agent's LUME3 mode end to end on 127.0.0.1: qzd, and
// lume3svc serving the configuration, permission and group records that
// the agent's two service tables subscribe to.
#include "bus/entitlement/EaLume3.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bus/client/qz.h"
#include "bus/entitlement/Ea.h"
#include "bus/entitlement/EaQz.h"
#include "bus/sessions/NoxQz5Transport.h"
#include "bus/sessions/NoxSession.h"
#include "busmsg/msg/NoxMsg.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace {

struct Handle : NoxLume3SubHandle {
  std::string subject, user;
  const char* host = nullptr;
  const char* Subject() override { return subject.c_str(); }
  const char* UserName() override { return user.c_str(); }
  const char* HostName() override { return host; }
  qmx::nox::NoxErr CacheData(qmx::nox::NoxMsg*) override {  // no cached image
    return qmx::nox::NoxErr(qmx::nox::NOX_ERR_CLASS_LUME3, 1);
  }
  void* ClosureData() override { return nullptr; }
};

struct Update : NoxLume3SubUpdate {
  std::string subject, text;
  const char* Subject() override { return subject.c_str(); }
  unsigned long DataSize() override { return text.size(); }
  void* UpdateData() override { return &text[0]; }
};

TEST(EaLume3, ChecksOnBehalfOfTheHandleAndRestoresTheNames) {
  Ea_SetUsername("owner");
  _Ea_SetStationname("owner-host:0");
  Handle h;
  h.subject = "ANY.SUBJECT";
  h.user = "someone";
  h.host = "remote";
  // Without a process instance nothing is denied.
  EXPECT_EQ(Lume3_Ea_IsEntitled(&h, nullptr), 1);
  char* user = Ea_Username();
  char* station = Ea_Stationname();
  EXPECT_STREQ(user, "owner");
  EXPECT_STREQ(station, "owner-host:0");
  free(user);
  free(station);
  // A host name that does not fit the station text is refused, not cut.
  std::string longHost(300, 'h');
  h.host = longHost.c_str();
  EXPECT_EQ(Lume3_Ea_IsEntitled(&h, nullptr), 0);
  user = Ea_Username();
  EXPECT_STREQ(user, "owner");
  free(user);
  EXPECT_EQ(Lume3_Ea_IsEntitled(nullptr, nullptr), 0);
  Ea_SetUsername(nullptr);
  _Ea_SetStationname(nullptr);
}

struct BusLog {
  int cancels = 0;
};
BusLog gLog;

int fakeCancel(_Group_Instance_struct*, _Group_Entry_struct*) {
  ++gLog.cancels;
  return GROUP_OK;
}

TEST(GroupDestroy, MonitorReleasedWhenTheDropArrives) {
  gLog = BusLog{};
  _Group_Instance_struct* g = nullptr;
  ASSERT_EQ(Group_Initialize(&g, 0), GROUP_OK);
  g->bus.cancel = fakeCancel;
  _Group_MonitorHandle_struct* m = nullptr;
  ASSERT_EQ(Group_Monitor(g, &m, nullptr, nullptr, "GROUP.D.E.F", _GROUP_PROP_RESTORE, 1, 0),
            GROUP_OK);
  _Group_Entry_struct* e = _Group_FindEntry(g, "GROUP.D.E.F");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Group_Cancel(&m, GROUP_PROP_DESTROY, 1, 0), GROUP_OK);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(gLog.cancels, 1);
  EXPECT_EQ(g->liveMonitors, 1);  // kept until the destruction comes back
  _Group_Dropped(e);
  EXPECT_EQ(g->liveMonitors, 0);
  EXPECT_EQ(_Group_FindEntry(g, "GROUP.D.E.F"), nullptr);
  // And at shutdown when the drop never comes.
  ASSERT_EQ(Group_Monitor(g, &m, nullptr, nullptr, "GROUP.D.E.G", _GROUP_PROP_RESTORE, 1, 0),
            GROUP_OK);
  EXPECT_EQ(Group_Cancel(&m, GROUP_PROP_DESTROY, 1, 0), GROUP_OK);
  EXPECT_EQ(g->liveMonitors, 1);
  EXPECT_EQ(_Group_Shutdown(&g, 0), GROUP_OK);
  EXPECT_EQ(g, nullptr);
}

// ---- LUME3 mode end to end ----------------------------------------------------------------

using qmx::nox::_NoxEventId;
using qmx::nox::NoxMsg;
using qmx::nox::NoxSession;

std::string packedOf(NoxMsg& m) {
  std::string b(m.PackSize(nullptr), '\0');
  if (b.empty() || !m.Pack(nullptr, &b[0]).ok()) return std::string();
  return b;
}

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// One permission-list entry: type, reserved byte, then four 2-byte-length
// strings, each padded to an even offset.
std::string permEntry(const std::string& subject) {
  std::string l("\0\0", 2);
  for (const std::string& s :
       {std::string("subscribe"), std::string("NOX"), subject, std::string()}) {
    l += static_cast<char>(s.size() >> 8);
    l += static_cast<char>(s.size());
    l += s;
    if (l.size() % 2) l += '\0';
  }
  return l;
}

std::string permRecord(const std::vector<std::string>& subjects) {
  std::string list;
  for (const std::string& s : subjects) list += permEntry(s);
  NoxMsg m;
  m.Append("MSG_TYPE", int32_t{1});
  m.Append("REC_STATUS", int32_t{0});
  m.Append("USER_PERM_VER", int32_t{1});
  m.Append("USER_PERM_LEN", static_cast<uint16_t>(list.size()));
  m.Append("USER_PERM_LIST", qmx::nox::NOXMSG_OPAQUE, static_cast<uint32_t>(list.size()),
           list.data());
  return packedOf(m);
}

std::string missingRecord() {
  NoxMsg m;
  m.Append("MSG_TYPE", int32_t{1});
  m.Append("REC_STATUS", int32_t{17});
  return packedOf(m);
}

std::string configRecord() {
  NoxMsg m;
  m.Append("MSG_TYPE", int32_t{1});
  m.Append("REC_STATUS", int32_t{0});
  m.Append("ENTL_RECORD_VER", int16_t{1});
  m.Append("ENTL_SYSTEM_VER", int16_t{4});
  m.Append("ENTL_SEMANTICS", "110");
  m.Append("ENTL_UID_CNT", int16_t{1});
  m.Append("ENTL_ADMIN_UIDS", "alice");
  return packedOf(m);
}

// A group image of terminal members: 80-byte header, 12-byte item records,
// then the names.
std::string groupRecord(const std::vector<std::string>& members, uint32_t sequence) {
  auto put32 = [](std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  std::string names;
  std::string b(80 + 12 * members.size(), '\0');
  put32(b, 4, sequence);
  put32(b, 8, 99);
  put32(b, 12, 1);
  put32(b, 16, 2);
  put32(b, 20, 5);
  put32(b, 64, static_cast<uint32_t>(members.size()));
  put32(b, 68, static_cast<uint32_t>(80 + 12 * members.size()));
  for (size_t i = 0; i < members.size(); ++i) {
    size_t r = 80 + 12 * i, len = members[i].size() + 1;
    b[r] = static_cast<char>(len >> 8);
    b[r + 1] = static_cast<char>(len);
    b[r + 2] = static_cast<char>(names.size() >> 8);
    b[r + 3] = static_cast<char>(names.size());
    b[r + 4] = 1;  // status
    b[r + 5] = 1;  // terminal
    names.append(members[i].c_str(), len);
  }
  put32(b, 72, static_cast<uint32_t>(names.size()));
  put32(b, 76, 0x1cc1c11c);
  b += names;
  NoxMsg m;
  m.Append("MSG_TYPE", int32_t{1});
  m.Append("REC_STATUS", int32_t{0});
  m.Append("GROUP_ID", int32_t{5});
  m.Append("GROUP_COUNT", "<1>");
  m.Append("GROUP_NAME", "GROUP.T.G.X");
  m.Append("GROUP_DATA", qmx::nox::NOXMSG_OPAQUE, static_cast<uint32_t>(b.size()), b.data());
  return packedOf(m);
}

void onChange(void* closure) { ++*static_cast<int*>(closure); }

class Lume3Agent : public ::testing::Test {
 protected:
  static void OnTick(void* cl, _NoxEventId* id) { static_cast<NoxSession*>(cl)->ResetTimer(id, 5); }

  void SetUp() override {
    qzd.reset(new qmx::test::ChildProcess({QZD_PROGRAM, "--port", "0"}));
    const int port = qzd->readyPort("qzd: listening on 127.0.0.1:");
    ASSERT_NE(port, 0);
    daemon = "tcp:" + std::to_string(port);
    svc.reset(new qmx::test::ChildProcess(
        {LUME3SVC_PROGRAM, "--daemon", daemon, "--service", "USER", "--service", "GROUP", "--rate",
         "0", "--heartbeat", "0", "--verbose", "--etc", QMX_SOURCE_DIR "/etc"}));
    ASSERT_NE(svc->readyLine("lume3svc: joined the bus"), "");
    qmx::nox::NoxQzBridgeRegister();
    savedNoxSession = qmx::nox::noxSession;
    qmx::nox::noxSession = &ns;
    ns.AddTimer(&tick, 5, OnTick, &ns);
    ASSERT_EQ(qz_InitCst(&session, &ns, "", "", daemon.c_str()), 0);
    Ea_SetUsername("alice");
    char* st = Ea_Stationname();
    station = st;
    free(st);
  }
  void TearDown() override {
    if (lib) EXPECT_EQ(Ea_LibDestroy(&lib, 0), EA_OK);
    Ea_SetCacheChangeCb(nullptr, nullptr);
    useLume3 = 0;
    use_qz_async = 0;
    if (session) qz_Term(session);
    if (tick) ns.RemoveTimer(tick);
    qmx::nox::noxSession = savedNoxSession;
    Ea_SetUsername(nullptr);
  }
  // Serves a record and waits for lume3svc to take it.
  void serve(const std::string& subject, const std::string& bytes) {
    size_t from = svc->all().size();
    svc->say("record " + subject + " " + hexOf(bytes));
    ASSERT_TRUE(svc->waitForOutput("lume3svc: record done", from, 8000)) << svc->all();
  }
  template <class F>
  bool cycleUntil(F done, int limitMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done() && std::chrono::steady_clock::now() < end) {
      ns.MainLoopCycle();
      svc->drain();
    }
    return done();
  }
  int check(const char* subject) { return Ea_IsEntitled(nullptr, "subscribe", "NOX", subject, 0); }
  void serveAll() {
    serve("USER.CONFIG.ENTL.SYS", configRecord());
    serve("USER.PERM.alice@" + station + ".SYS", missingRecord());
    serve("USER.PERM.alice.SYS", permRecord({"A.*", "@GROUP.T.G.X"}));
    serve("USER.PERM.+.SYS", permRecord({"PUB.>"}));
    serve("GROUP.T.G.X", groupRecord({"G.ONE"}, 1));
  }

  qmx::test::Watchdog dog{std::chrono::seconds(90) + 2 * qmx::test::kChildReady,
                          "agent in LUME3 mode"};
  std::unique_ptr<qmx::test::ChildProcess> qzd, svc;
  std::string daemon, station;
  NoxSession ns;
  NoxSession* savedNoxSession = nullptr;
  _NoxEventId* tick = nullptr;
  qz_SessionHandle session = nullptr;
  _Ea_Lib_struct* lib = nullptr;
};

TEST_F(Lume3Agent, SynchronousStartThenUpdatesThroughTheTables) {
  serveAll();
  // The blocking wait ends on the images the second session's table gets.
  ASSERT_EQ(Ea_LibCreate(&lib, EA_PROPERTY_USE_QZ, session, EA_PROPERTY_USE_LUME3, 1, 0), EA_OK);
  EXPECT_EQ(Ea_Cache_Complete(lib->defaultCache, 0), EA_OK);
  EXPECT_EQ(Ea_MyLevel(lib), 2);  // from the configuration record: alice administers
  struct Case {
    const char* subject;
    int want;
  } cases[] = {{"A.B", EA_OK},
               {"PUB.ANY.THING", EA_OK},
               {"Z.Z", EA_ERR_PERMISSION_DENIED},
               {"G.TWO", EA_ERR_PERMISSION_DENIED}};
  for (auto& c : cases) EXPECT_EQ(check(c.subject), c.want) << c.subject;
  ASSERT_TRUE(cycleUntil([&] { return check("G.ONE") == EA_OK; })) << svc->all();

  // Updates reach the main session's table (which listens for updates and
  // asks for none): the decisions follow and the cache-change callback
  // fires.
  int changes = 0;
  Ea_SetCacheChangeCb(onChange, &changes);
  serve("USER.PERM.alice.SYS", permRecord({"Z.*", "@GROUP.T.G.X"}));
  EXPECT_TRUE(cycleUntil([&] { return check("Z.Q") == EA_OK && check("A.B") != EA_OK; }))
      << svc->all();
  serve("GROUP.T.G.X", groupRecord({"G.ONE", "G.TWO"}, 2));
  EXPECT_TRUE(cycleUntil([&] { return check("G.TWO") == EA_OK; })) << svc->all();
  EXPECT_GE(changes, 2);
}

TEST_F(Lume3Agent, AsynchronousStart) {
  serveAll();
  set_use_qz_async();
  ASSERT_EQ(Ea_LibCreate(&lib, EA_PROPERTY_USE_QZ, session, EA_PROPERTY_USE_LUME3, 1, 0), EA_OK);
  // Nothing waited: the images come through the process session's loop.
  ASSERT_TRUE(cycleUntil([&] {
    return Ea_MyLevel(lib) == 2 && check("A.B") == EA_OK && check("G.ONE") == EA_OK &&
           check("PUB.X") == EA_OK;
  })) << svc->all();
  EXPECT_EQ(check("Z.Z"), EA_ERR_PERMISSION_DENIED);
}

}  // namespace
