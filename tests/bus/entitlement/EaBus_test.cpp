// The agent on a real bus: qzd on 127.0.0.1, entlpub publishing the records
// of an entitlement system, the agent's main session on the test event
// manager, and a listener session of the test checking what the agent
// publishes; the not-found timers of groups nobody publishes, on the test
// clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <map>
#include <string>
#include <vector>

#include "../client/QzTestHelpers.h"
#include "bus/entitlement/Ea.h"
#include "bus/entitlement/EaQz.h"
#include "busmsg/msg/NoxMsg.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

namespace {

using qmx::nox::NoxField;
using qmx::nox::NoxMsg;

// entlpub as a child process, with its control lines on a pipe; its
// standard error joins its output.
class Entlpub {
 public:
  Entlpub(const std::string& daemon, const std::string& file, long intervalMs)
      : child_(ENTLPUB_PROGRAM,
               {"--daemon", daemon, "--interval", std::to_string(intervalMs), file}, ".") {
    started_ = !child_.readyLine("published").empty();
  }
  bool started() const { return started_; }
  bool command(const std::string& line) {
    if (!child_.say(line)) return false;
    // One answer a line: "entlpub: WORD done", or what was wrong.
    return child_.lineWith("", 10000) == "entlpub: " + line.substr(0, line.find(' ')) + " done";
  }

 private:
  qmx::test::ChildProcess child_;
  bool started_ = false;
};

// What the listener heard: subject and the packed message's fields as text.
struct Heard {
  std::string subject;
  std::map<std::string, std::string> fields;
};

void fieldsOf(NoxMsg& msg, const std::string& prefix, std::map<std::string, std::string>* out) {
  NoxField f;
  for (qmx::nox::NoxErr e = f.First(&msg); e.ok(); e = f.Next()) {
    std::string name = prefix + (f.name ? f.name : "");
    if (f.value.type == qmx::nox::NOXMSG_MESSAGE && f.value.val.msg) {
      fieldsOf(*f.value.val.msg, name + ".", out);
    } else if (f.value.type == qmx::nox::NOXMSG_STRING) {
      (*out)[name] = std::string(f.value.val.ptr ? f.value.val.ptr : "");
    } else {
      int32_t v = 0;
      if (f.Convert(v).ok()) (*out)[name] = std::to_string(v);
    }
  }
}

void hear(qz_SessionHandle, const void* subject, const void*, int, uint32_t size, const void* data,
          void* closure) {
  Heard h;
  h.subject = static_cast<const char*>(subject);
  std::vector<char> copy(static_cast<const char*>(data), static_cast<const char*>(data) + size);
  NoxMsg msg;
  msg.given_length = size;
  if (size >= 8 && msg.UnPack(nullptr, nullptr, copy.data()).ok()) fieldsOf(msg, "", &h.fields);
  static_cast<std::vector<Heard>*>(closure)->push_back(h);
}

void onChange(void* closure) { ++*static_cast<int*>(closure); }

struct BusAgent : qmx::test::TempDirTest {
  qztest::QzdProcess qzd;
  qmx::test::QzEventLoop loop;
  qz_SessionHandle session = nullptr;
  qz_SessionHandle listener = nullptr;
  std::vector<Heard> heard;
  _Ea_Lib_struct* lib = nullptr;
  std::string station;

  void SetUp() override {
    ASSERT_TRUE(qzd.running());
    ASSERT_EQ(qz_InitSessionOps(&session, loop.manager(), loop.ops(), "", "", qzd.daemon().c_str()),
              0);
    ASSERT_EQ(
        qz_InitSessionOps(&listener, loop.manager(), loop.ops(), "", "", qzd.daemon().c_str()), 0);
    qz_ListenId id;
    for (const char* s : {"USER.PERM.bob.SYS", "USER.CONFIG.ENTL.SYS", "USER.ENTL.REQUEST"})
      ASSERT_EQ(qz_ListenSubject(listener, &id, s, hear, &heard), 0);
    Ea_SetUsername("alice");
    char* st = Ea_Stationname();
    station = st;
    free(st);
  }
  void TearDown() override {
    if (lib) EXPECT_EQ(Ea_LibDestroy(&lib, 0), EA_OK);
    use_qz_async = 0;
    if (listener) qz_Term(listener);
    if (session) qz_Term(session);
  }
  std::string description(bool alicePlain) {
    return "config recver=1 sysver=4 semantics=110 admins=alice\n"
           "record alice@" +
           station +
           " missing\n"
           "record alice group=traders\n" +
           std::string(alicePlain ? "  grant subscribe NOX A.*\n  revoke subscribe NOX A.SECRET\n"
                                  : "  grant subscribe NOX Z.*\n") +
           "record traders\n"
           "  grant subscribe NOX T.*\n"
           "record +\n"
           "  grant subscribe NOX PUB.>\n"
           "  grant subscribe NOX @GROUP.T.G.X\n"
           "group GROUP.T.G.X\n"
           "  terminal G.ONE\n";
  }
  bool waitFor(const std::function<bool()>& cond) { return loop.runUntil(cond, 10000); }
  int check(const char* subject) { return Ea_IsEntitled(nullptr, "subscribe", "NOX", subject, 0); }
  // The last message on `subject` that has `field` (with `value`, when given).
  const Heard* find(const std::string& subject, const std::string& field,
                    const char* value = nullptr) {
    for (auto it = heard.rbegin(); it != heard.rend(); ++it)
      if (it->subject == subject && it->fields.count(field) &&
          (!value || it->fields.at(field) == value))
        return &*it;
    return nullptr;
  }
};

TEST_F(BusAgent, SynchronousStartThenChangesDropsAndPublishing) {
  std::string file = tmp_.write("entl.txt", description(true));
  std::string file2 = tmp_.write("entl2.txt", description(false));
  Entlpub pub(qzd.daemon(), file, 100);
  ASSERT_TRUE(pub.started());

  // The blocking wait ends on the replies: the station record is missing
  // (status 17), the others and the group arrive.
  ASSERT_EQ(Ea_LibCreate(&lib, EA_PROPERTY_USE_QZ, session, 0), EA_OK);
  ASSERT_EQ(Ea_MyLibrary(), lib);
  EXPECT_EQ(Ea_Cache_Complete(lib->defaultCache, 0), EA_OK);
  ASSERT_TRUE(waitFor([&] { return check("G.ONE") == EA_OK; }));
  struct Case {
    const char* subject;
    int want;
  } cases[] = {{"A.B", EA_OK},   {"A.SECRET", EA_ERR_PERMISSION_DENIED},
               {"T.X", EA_OK},   {"PUB.ANY.THING", EA_OK},
               {"G.ONE", EA_OK}, {"Z.Z", EA_ERR_PERMISSION_DENIED}};
  for (auto& c : cases) EXPECT_EQ(check(c.subject), c.want) << c.subject;
  EXPECT_EQ(Ea_MyLevel(lib), 2);  // alice is an administrator
  std::vector<std::string> chain;
  for (_Ea_Record_struct* r = lib->defaultCache->records; r; r = r->next) chain.push_back(r->name);
  EXPECT_EQ(chain, (std::vector<std::string>{"alice@" + station, "alice", "traders", "+"}));

  // Records change: decisions follow and the cache-change callback fires.
  int changes = 0;
  Ea_SetCacheChangeCb(onChange, &changes);
  ASSERT_TRUE(pub.command("interval 0"));
  ASSERT_TRUE(pub.command("load " + file2));
  EXPECT_TRUE(waitFor([&] { return check("A.B") != EA_OK && check("Z.Q") == EA_OK; }));
  EXPECT_GT(changes, 0);

  // Statuses 67 and 68 are ignored; the same record with status 0 counts.
  ASSERT_TRUE(pub.command("status alice 67"));
  ASSERT_TRUE(pub.command("status alice 68"));
  ASSERT_TRUE(pub.command("status traders 0"));
  ASSERT_TRUE(waitFor([&] { return check("T.X") != EA_OK; }));
  EXPECT_EQ(check("Z.Q"), EA_OK);  // alice's record was left alone
  // Control lines with numbers that are not numbers are refused and
  // publish nothing.
  for (const char* bad : {"interval abc", "interval -5", "status alice 6x", "drop alice maybe"})
    EXPECT_FALSE(pub.command(bad)) << bad;
  EXPECT_EQ(check("Z.Q"), EA_OK);

  // A drop (message type 4) empties the record and listens again.
  ASSERT_TRUE(pub.command("publish"));
  ASSERT_TRUE(waitFor([&] { return check("T.X") == EA_OK; }));
  ASSERT_TRUE(pub.command("drop alice"));
  ASSERT_TRUE(waitFor([&] { return check("Z.Q") != EA_OK; }));
  ASSERT_TRUE(pub.command("publish"));
  ASSERT_TRUE(waitFor([&] { return check("Z.Q") == EA_OK; }));

  // What the agent publishes, as a listener on the bus hears it.
  EXPECT_EQ(Ea_Record_Property_Set(lib, "bob", nullptr, EA_PROPERTY_GROUP, "traders", 0), EA_OK);
  EXPECT_EQ(Ea_Record_Drop(lib, "bob", EA_DROP_UPDATE, 0), EA_OK);
  EXPECT_EQ(Ea_AddEntitlement(lib, "grant", "carol", "subscribe", "NOX", "C.*", EA_PROPERTY_CBE,
                              "P<5", EA_PROPERTY_STATION, "h1", 0),
            EA_OK);
  EXPECT_EQ(Ea_SetEntlConfig(lib, EA_PROPERTY_CONFIG_STICKY_CBE_FLAG, 0, 0), EA_OK);
  ASSERT_TRUE(waitFor([&] {
    return find("USER.PERM.bob.SYS", "USER_PERM_GROUP") && find("USER.PERM.bob.SYS", "DROP") &&
           find("USER.ENTL.REQUEST", "PSPEC.SPEC_SUBJ") &&
           find("USER.CONFIG.ENTL.SYS", "ENTL_SEMANTICS", "100");
  }));
  const Heard* prop = find("USER.PERM.bob.SYS", "USER_PERM_GROUP");
  EXPECT_EQ(prop->fields.at("USER_PERM_GROUP"), "traders");
  EXPECT_EQ(prop->fields.at("REC_TYPE"), "4084");
  EXPECT_EQ(prop->fields.at("MSG_TYPE"), "0");
  const Heard* drop = find("USER.PERM.bob.SYS", "DROP");
  EXPECT_EQ(drop->fields.at("MSG_TYPE"), "4");
  EXPECT_EQ(drop->fields.at("REC_STATUS"), "1");
  EXPECT_EQ(drop->fields.at("DROP").rfind("alice ", 0), 0u);
  const Heard* grant = find("USER.ENTL.REQUEST", "PSPEC.SPEC_SUBJ");
  EXPECT_EQ(grant->fields.at("PSPEC.SPEC_SUBJ"), "C.*");
  EXPECT_EQ(grant->fields.at("PSPEC.SPEC_CBE"), "P<5");
  EXPECT_EQ(grant->fields.at("PSPEC.PERM_USER"), "carol@h1");
  EXPECT_EQ(grant->fields.at("PSPEC.USER_SUB"), "USER.PERM.carol@h1.SYS");
  EXPECT_EQ(grant->fields.at("ENTL_VER"), "1");
  const Heard* config = find("USER.CONFIG.ENTL.SYS", "ENTL_SEMANTICS", "100");
  EXPECT_EQ(config->fields.at("ENTL_ADMIN_UIDS"), "alice");
  EXPECT_EQ(config->fields.at("ENTL_UID_CNT"), "1");
  // The agent applies the configuration when it comes back.
  ASSERT_TRUE(waitFor([&] { return lib->config.semantics[1] == '0'; }));
}

TEST_F(BusAgent, AsynchronousStart) {
  std::string file = tmp_.write("entl.txt", description(true));
  Entlpub pub(qzd.daemon(), file, 100);
  ASSERT_TRUE(pub.started());
  set_use_qz_async();
  ASSERT_EQ(Ea_LibCreate(&lib, EA_PROPERTY_USE_QZ, session, 0), EA_OK);
  // The creation did not wait; the records come through the event loop.
  ASSERT_TRUE(waitFor(
      [&] { return Ea_MyLevel(lib) == 2 && check("G.ONE") == EA_OK && check("T.X") == EA_OK; }));
  EXPECT_EQ(check("A.SECRET"), EA_ERR_PERMISSION_DENIED);
  // An asynchronous cache hears of its completion through its callback.
  struct Seen {
    std::vector<int> codes;
  } seen;
  _Ea_Cache_struct* cache = nullptr;
  auto cb = [](void*, void* closure, int code, int) {
    static_cast<Seen*>(closure)->codes.push_back(code);
  };
  ASSERT_EQ(
      Ea_CacheEntitlements(lib, &cache, "traders", EA_PROPERTY_ASYNC_CALLBACK,
                           static_cast<Ea_StateCallback>(cb), EA_PROPERTY_ASYNC_CLOSURE, &seen, 0),
      EA_OK);
  if (seen.codes.empty()) {
    ASSERT_TRUE(waitFor([&] {
      return std::find(seen.codes.begin(), seen.codes.end(), EA_STATECHANGE_NOW_COMPLETE) !=
             seen.codes.end();
    }));
  } else {
    EXPECT_EQ(seen.codes.front(), EA_STATECHANGE_ALREADY_COMPLETE);
  }
  EXPECT_EQ(Ea_IsEntitled(cache, "subscribe", "NOX", "T.Y", 0), EA_OK);
  seen.codes.clear();
  EXPECT_EQ(Ea_CacheEntitlementsDestroy(&cache, 0), EA_OK);
  EXPECT_EQ(seen.codes, (std::vector<int>{EA_STATECHANGE_DESTROY}));
}

// What a group monitor heard: the number of calls and the last result.
struct NotFound {
  int calls = 0;
  int error = -1;
};

int onGroup(_Group_MonitorHandle_struct*, void* closure, _Group_MsgHandle_struct* msg, ...) {
  auto* n = static_cast<NotFound*>(closure);
  ++n->calls;
  n->error = 0;
  va_list ap;
  va_start(ap, msg);
  for (int code; (code = va_arg(ap, int)) != 0;) {
    int v = va_arg(ap, int);
    if (code == GROUP_PROP_ASYNC_ERROR) n->error = v;
  }
  va_end(ap);
  return GROUP_OK;
}

TEST_F(BusAgent, GroupNotFoundTimersOnTheTestClock) {
  std::string file = tmp_.write("groups.txt",
                                "group GROUP.T.NF.C\n  terminal C.ONE\n"
                                "group GROUP.T.NF.E\n  terminal E.ONE\n");
  Entlpub pub(qzd.daemon(), file, 0);
  ASSERT_TRUE(pub.started());
  qmx::test::ScopedTestClock clock;
  _Group_current_timer_adjustment = 0;
  set_use_qz_async();
  ASSERT_EQ(Ea_LibCreate(&lib, EA_PROPERTY_USE_QZ, session, 0), EA_OK);
  _Group_Instance_struct* g = lib->groups;
  ASSERT_NE(g, nullptr);
  // Moves the clock to `ms` after `start`, a second at a time, running
  // what falls due.
  int64_t start = 0;
  auto at = [&](int64_t ms) {
    for (;;) {
      int64_t left = ms - (qmx::support::monotonicNs() / 1000000 - start);
      if (left <= 0) break;
      clock->advanceMs(left < 1000 ? left : 1000);
      loop.runOnce(0);
    }
    loop.runOnce(0);
  };
  auto open = [&](const char* name, NotFound* seen, bool create) {
    _Group_MonitorHandle_struct* m = nullptr;
    int rc = create ? Group_Monitor(g, &m, onGroup, seen, name, GROUP_PROP_CREATE, 1, 0)
                    : Group_Monitor(g, &m, onGroup, seen, name, 0);
    EXPECT_EQ(rc, GROUP_OK) << name;
    return m;
  };
  auto state = [&](const char* name) {
    _Group_Entry_struct* e = _Group_FindEntry(g, name);
    return e ? e->state : -1;
  };
  // The publisher sends its groups until the monitor hears one.
  auto published = [&](NotFound* seen) {
    for (int i = 0; i < 20 && seen->calls == 0; ++i) {
      if (!pub.command("publish")) return false;
      loop.runUntil([&] { return seen->calls > 0; }, 500);
    }
    return seen->calls > 0;
  };

  // Each timer started adds a second: 31 s for the first, 32 s for the
  // second. A group opened to be created exists when nobody answers.
  start = qmx::support::monotonicNs() / 1000000;
  NotFound a, b;
  _Group_MonitorHandle_struct* ma = open("GROUP.T.NF.A", &a, false);
  _Group_MonitorHandle_struct* mb = open("GROUP.T.NF.B", &b, true);
  EXPECT_EQ(g->pendingGroups, 2);
  at(30900);
  EXPECT_EQ(a.calls, 0);
  at(31100);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.error, GROUP_ERR_NOT_FOUND);
  EXPECT_EQ(state("GROUP.T.NF.A"), 3);
  EXPECT_EQ(b.calls, 0);
  at(32100);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(b.error, GROUP_OK);
  EXPECT_EQ(state("GROUP.T.NF.B"), 2);
  EXPECT_EQ(g->pendingGroups, 0);
  // Timers that fired leave the adjustment where it was.
  EXPECT_EQ(_Group_current_timer_adjustment, 2);

  // A timer removed before it fires (the group's image came) takes its
  // second back: the next one runs 33 s, not 34 s.
  NotFound c, d;
  _Group_MonitorHandle_struct* mc = open("GROUP.T.NF.C", &c, false);
  EXPECT_EQ(_Group_current_timer_adjustment, 3);
  ASSERT_TRUE(published(&c));
  EXPECT_EQ(c.error, GROUP_OK);
  EXPECT_EQ(state("GROUP.T.NF.C"), 2);
  EXPECT_EQ(_Group_current_timer_adjustment, 2);
  start = qmx::support::monotonicNs() / 1000000;
  _Group_MonitorHandle_struct* md = open("GROUP.T.NF.D", &d, false);
  at(32900);
  EXPECT_EQ(d.calls, 0);
  at(33100);
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.error, GROUP_ERR_NOT_FOUND);
  EXPECT_NE(c.error, GROUP_ERR_NOT_FOUND);

  // A removal caps the adjustment at 120: after it the next timer runs
  // 30 + 121 s.
  _Group_current_timer_adjustment = 130;
  NotFound e, f;
  _Group_MonitorHandle_struct* me = open("GROUP.T.NF.E", &e, false);
  ASSERT_TRUE(published(&e));
  EXPECT_EQ(_Group_current_timer_adjustment, 120);
  start = qmx::support::monotonicNs() / 1000000;
  _Group_MonitorHandle_struct* mf = open("GROUP.T.NF.F", &f, false);
  at(150900);
  EXPECT_EQ(f.calls, 0);
  at(151100);
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(f.error, GROUP_ERR_NOT_FOUND);
  EXPECT_NE(e.error, GROUP_ERR_NOT_FOUND);

  for (auto* m : {ma, mb, mc, md, me, mf}) EXPECT_EQ(Group_Cancel(&m, 0), GROUP_OK);
  _Group_current_timer_adjustment = 0;
}

}  // namespace
