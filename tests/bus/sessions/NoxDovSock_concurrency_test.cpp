// The concentrator client against real peers on 127.0.0.1: the sdovd
// stand-in as a child process (discovery on a multicast group of the
// loopback interface, handshake, dictionaries, snapshots, views, retries,
// reconnection) and a byte-scripted concentrator on a thread of this test for
// what sdovd never sends. Discovery runs threads of its own, so every test
// here does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/sessions/NoxDovDisc.h"
#include "bus/sessions/NoxDovReqSock.h"
#include "bus/sessions/NoxDovSock.h"
#include "busmsg/msg/NoxMsg.h"
#include "dov_bytes.h"
#include "foundation/Plat/ByteOrder.h"
#include "support/FreePort.h"
#include "support/SdovdProcess.h"
#include "support/SilentListener.h"
#include "support/Watchdog.h"

namespace qmx {
namespace nox {
namespace {

using dovtest::Bytes;
using dovtest::Fields;
using test::SdovdProcess;
using test::SilentListener;

// Discovery threads live as long as the process and are shared by port, so
// each test takes ports of its own; the group keeps other processes' tests
// apart.
int nextDiscPort() {
  static std::atomic<int> next{20000 + static_cast<int>(getpid() % 6000) * 2};
  return next.fetch_add(1);
}

std::string groupAddress() {
  unsigned pid = static_cast<unsigned>(getpid());
  return "239.255." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff);
}

std::string etc(const char* name) { return std::string(QMX_SOURCE_DIR) + "/etc/" + name; }

// The process has the concentrator's data dictionary, so connecting downloads
// nothing: installed afresh, since another test of the process may have left
// none or one of its own.
void haveDataDictionary() {
  NoxMsg::SetDataDictionary(static_cast<const NoxDataDict*>(nullptr));
  ASSERT_EQ(NoxMsg::ReadDataDictionary(etc("wqt_fields.cf").c_str()), NoxMsg_OK);
}

struct Entry {
  std::string subject;
  unsigned status, substatus;
  std::string recordSubject;
  void* tag;
};

std::vector<Entry> entries(NoxMsg* reply) {
  std::vector<Entry> out;
  NoxDovReply r;
  for (NoxErr e = r.First(reply); e.ok(); e = r.Next()) {
    char subject[128] = "";
    if (r.record) r.record->Get("SUBJECT", subject, sizeof subject);
    out.push_back({r.subject, r.status, r.substatus, subject, r.Tag()});
  }
  reply->Activate(static_cast<const char*>(nullptr));
  return out;
}

bool anyPending(NoxMsg* reply) {
  for (const Entry& e : entries(reply))
    if (e.substatus == 26) return true;
  return false;
}

std::vector<std::string> sdovdArgs(int discPort, std::vector<std::string> more) {
  std::vector<std::string> a = {"--disc-port",   std::to_string(discPort),
                                "--group",       groupAddress(),
                                "--announce-ms", "100",
                                "--update-ms",   "0"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

class DovSockTest : public ::testing::Test {
 protected:
  void SetUp() override { haveDataDictionary(); }
  test::Watchdog dog{std::chrono::seconds(60) + qmx::test::kChildReady, "concentrator client"};
};

TEST_F(DovSockTest, DiscoversTheConcentratorAndTakesASnapshotWithTags) {
  haveDataDictionary();
  int dport = nextDiscPort();
  SdovdProcess sd(SDOVD_PROGRAM, sdovdArgs(dport, {"--subjects", "3"}));
  ASSERT_GT(sd.port(), 0);
  std::string group = groupAddress();
  // Up to 40 tries 50 ms apart: the constructor returns once it is known.
  NoxDovSock c(dport, 1, group.c_str(), 40, 50000, "127.0.0.1");
  ASSERT_NE(c.ReqSock()->GetDiscThread(), nullptr);
  std::vector<NoxDiscServer> servers = c.ReqSock()->GetDiscThread()->Servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].port, sd.port());
  EXPECT_EQ(servers[0].host, "127.0.0.1");
  ASSERT_EQ(c.Connect().errCode, NoxSock_OK);
  EXPECT_TRUE(c.ReqSock()->discovered);

  int first = 0, second = 0;
  NoxMsg request, reply;
  ASSERT_EQ(c.AddSubject(&request, "SDOV.ITEM.0", &first, reinterpret_cast<void*>(5)).errCode, 0);
  ASSERT_EQ(c.AddSubject(&request, "SDOV.ITEM.2", &second, nullptr).errCode, 0);
  ASSERT_EQ(c.AddSubject(&request, "NO.SUCH.SUBJECT", nullptr, nullptr).errCode, 0);
  EXPECT_EQ(c.AddSubject(nullptr, "X", nullptr, nullptr).errCode, NoxSock_BadArgument);
  EXPECT_EQ(c.AddSubject(&request, nullptr, nullptr, nullptr).errCode, NoxSock_BadArgument);

  // The request as the table gives it: VERSION once, then one opaque 4-byte
  // tag per subject with the hint number as an unsigned hint.
  char version[16] = "";
  ASSERT_TRUE(request.Get("VERSION", version, sizeof version).ok());
  EXPECT_STREQ(version, "1.5.0");
  ASSERT_TRUE(request.Activate("SUBJECTS").ok());
  NoxField f;
  std::vector<std::string> names;
  for (NoxErr e = f.First(&request); e.ok(); e = f.Next()) {
    names.push_back(f.name);
    EXPECT_EQ(f.value.type, NOXMSG_OPAQUE);
    EXPECT_EQ(f.value.size, 4u);
    EXPECT_EQ(f.hint.type, NOXMSG_UINT);
    EXPECT_EQ(f.hint.size, 4u);
  }
  request.Activate(static_cast<const char*>(nullptr));
  EXPECT_EQ(names, (std::vector<std::string>{"SDOV.ITEM.0", "SDOV.ITEM.2", "NO.SUCH.SUBJECT"}));

  ASSERT_EQ(c.Request(&request, &reply).errCode, NoxSock_OK);
  std::vector<Entry> got = entries(&reply);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].subject, "SDOV.ITEM.0");
  EXPECT_EQ(got[0].status, 0u);
  EXPECT_EQ(got[0].recordSubject, "SDOV.ITEM.0");
  EXPECT_EQ(got[0].tag, &first);
  EXPECT_EQ(got[1].subject, "SDOV.ITEM.2");
  EXPECT_EQ(got[1].tag, &second);
  EXPECT_EQ(got[2].subject, "NO.SUCH.SUBJECT");
  EXPECT_EQ(got[2].recordSubject, "");
  EXPECT_EQ(got[2].tag, nullptr);

  NoxMsg list;
  ASSERT_EQ(c.SubjectList("SDOV.ITEM.*", &list).errCode, NoxSock_OK);
  EXPECT_EQ(entries(&list).size(), 3u);
  EXPECT_EQ(c.SubjectList(nullptr).errCode, NoxSock_BadArgument);
}

TEST_F(DovSockTest, MissingDictionariesAreDownloadedOnce) {
  // No dictionaries in this process: the connection fetches both.
  NoxMsg::SetDataDictionary(static_cast<const NoxDataDict*>(nullptr));
  NoxMsg::SetTlineDictionary(static_cast<const NoxTlineDict*>(nullptr));
  int dport = nextDiscPort();
  SdovdProcess sd(SDOVD_PROGRAM,
                  sdovdArgs(dport, {"--data-dict", etc("wqt_fields.cf"), "--tline-fields",
                                    etc("appendix_a"), "--tline-enums", etc("enumtype.def")}));
  ASSERT_GT(sd.port(), 0);
  std::string group = groupAddress();
  NoxDovSock c(dport, 1, group.c_str(), 0, 0, "127.0.0.1");
  ASSERT_EQ(c.Connect(sd.port(), "127.0.0.1").errCode, NoxSock_OK);
  NoxMsg_dict* d = nullptr;
  uint16_t highest = 0;
  EXPECT_EQ(NoxMsg::GetDataDictionary(d, highest), NoxMsg_OK);
  EXPECT_GT(highest, 0);
  NoxMsg_tline* t = nullptr;
  uint16_t count = 0, positive = 0;
  EXPECT_EQ(NoxMsg::GetTlineDictionary(t, count, positive), NoxMsg_OK);
  EXPECT_GT(count, 0);
  EXPECT_EQ(sd.counts().requests, 2);
  // Already there: a second connection asks for nothing.
  ASSERT_EQ(c.Connect(sd.port(), nullptr).errCode, NoxSock_OK);
  EXPECT_EQ(sd.counts().requests, 2);
}

TEST_F(DovSockTest, RetryPolicyResendsUntilNothingIsPending) {
  haveDataDictionary();
  struct Row {
    int line;
    unsigned tries;
    long wantRequests;
    bool wantPending;
  };
  // The first subject is "not there yet" for two snapshots.
  const Row rows[] = {
      {__LINE__, 1, 1, true},   // one try: the reply as received
      {__LINE__, 2, 2, true},   // tries used up while still pending
      {__LINE__, 3, 3, false},  // the third reply is complete
      {__LINE__, 5, 3, false},  // complete ends it before the tries run out
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    int dport = nextDiscPort();
    SdovdProcess sd(SDOVD_PROGRAM, sdovdArgs(dport, {"--subjects", "2", "--pending", "1",
                                                     "--pending-times", "2", "--no-complete"}));
    ASSERT_GT(sd.port(), 0);
    std::string group = groupAddress();
    NoxDovSock c(dport, 1, group.c_str(), 0, 0, "127.0.0.1");
    ASSERT_EQ(c.Connect(sd.port(), "127.0.0.1").errCode, NoxSock_OK);
    ASSERT_EQ(c.SetRequestTimeout(r.tries, 20000).errCode, NoxSock_OK);
    EXPECT_EQ(c.SetRequestTimeout(0, 5).errCode, NoxSock_BadArgument);  // refused, policy kept
    unsigned tries = 0, pause = 0;
    ASSERT_EQ(c.GetRequestTimeout(&tries, &pause).errCode, NoxSock_OK);
    EXPECT_EQ(tries, r.tries);
    EXPECT_EQ(pause, 20000u);
    NoxMsg request, reply;
    c.AddSubject(&request, "SDOV.ITEM.0", nullptr, nullptr);
    c.AddSubject(&request, "SDOV.ITEM.1", nullptr, nullptr);
    ASSERT_EQ(c.Request(&request, &reply).errCode, NoxSock_OK);
    EXPECT_EQ(anyPending(&reply), r.wantPending);
    EXPECT_EQ(sd.counts().requests, r.wantRequests);
  }
}

TEST_F(DovSockTest, ViewNumbersAreTheClientsTableIndexes) {
  haveDataDictionary();
  int dport = nextDiscPort();
  SdovdProcess sd(SDOVD_PROGRAM, sdovdArgs(dport, {}));
  ASSERT_GT(sd.port(), 0);
  std::string group = groupAddress();
  NoxDovSock c(dport, 1, group.c_str(), 0, 0, "127.0.0.1");
  ASSERT_EQ(c.Connect(sd.port(), "127.0.0.1").errCode, NoxSock_OK);
  NoxMsg view;
  ASSERT_EQ(c.AddField(&view, "BID").errCode, NoxSock_OK);
  ASSERT_EQ(c.AddField(&view, "ASK").errCode, NoxSock_OK);
  EXPECT_EQ(c.AddField(nullptr, "ASK").errCode, NoxSock_BadArgument);
  void* one = nullptr;
  void* two = nullptr;
  void* again = nullptr;
  ASSERT_EQ(c.CreateView(&view, &one).errCode, NoxSock_OK);
  ASSERT_EQ(c.CreateView(&view, &two).errCode, NoxSock_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(one), 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(two), 2u);
  EXPECT_EQ(c.DestroyView(one).errCode, NoxSock_OK);
  ASSERT_EQ(c.CreateView(&view, &again).errCode, NoxSock_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(again), 1u);  // the freed number first
  EXPECT_EQ(c.DestroyView(reinterpret_cast<void*>(0)).errCode, NoxSock_BadArgument);
  EXPECT_EQ(c.DestroyView(reinterpret_cast<void*>(3)).errCode, NoxSock_BadArgument);
  EXPECT_EQ(c.DestroyView(two).errCode, NoxSock_OK);
  EXPECT_EQ(c.DestroyView(two).errCode, NoxSock_BadArgument);  // already gone
  EXPECT_EQ(c.CreateView(nullptr, &again).errCode, NoxSock_BadArgument);
  EXPECT_EQ(c.CreateView(&view, nullptr).errCode, NoxSock_BadArgument);
  // The definition message lists the field names under "CREATE_VIEW".
  ASSERT_TRUE(view.Activate("CREATE_VIEW").ok());
  NoxField f;
  std::vector<std::string> fields;
  for (NoxErr e = f.First(&view); e.ok(); e = f.Next()) fields.push_back(f.name);
  view.Activate(static_cast<const char*>(nullptr));
  EXPECT_EQ(fields, (std::vector<std::string>{"BID", "ASK"}));
}

TEST_F(DovSockTest, LostConnectionReconnectsOnceAndRemakesOnlyLiveViews) {
  haveDataDictionary();
  int dport = nextDiscPort();
  // The connection's fourth request is dropped unanswered.
  SdovdProcess sd(SDOVD_PROGRAM, sdovdArgs(dport, {"--subjects", "1", "--drop-after", "4"}));
  ASSERT_GT(sd.port(), 0);
  std::string group = groupAddress();
  NoxDovSock c(dport, 1, group.c_str(), 0, 0, "127.0.0.1");
  ASSERT_EQ(c.Connect(sd.port(), "127.0.0.1").errCode, NoxSock_OK);
  NoxMsg view;
  c.AddField(&view, "BID");
  void* one = nullptr;
  void* two = nullptr;
  ASSERT_EQ(c.CreateView(&view, &one).errCode, NoxSock_OK);  // request 1
  ASSERT_EQ(c.CreateView(&view, &two).errCode, NoxSock_OK);  // 2
  ASSERT_EQ(c.DestroyView(one).errCode, NoxSock_OK);         // 3
  NoxMsg request, reply;
  c.AddSubject(&request, "SDOV.ITEM.0", nullptr, nullptr);
  // 4 is dropped; the client reconnects, makes view 2 again (1 of the new
  // connection) and sends the snapshot again (2).
  ASSERT_EQ(c.Request(&request, &reply).errCode, NoxSock_OK);
  EXPECT_EQ(entries(&reply).size(), 1u);
  EXPECT_EQ(sd.counts().requests, 6);
  EXPECT_EQ(c.NumViews(), 3);
  EXPECT_EQ(c.View(1), nullptr);
  EXPECT_NE(c.View(2), nullptr);
}

TEST_F(DovSockTest, ConcentratorKilledAndRestartedMidStream) {
  haveDataDictionary();
  int dport = nextDiscPort();
  // The concentrator comes back on its port while the client reconnects to
  // it: a port the kernel never hands out by itself.
  const int port = test::freePort();
  auto sd = std::make_unique<SdovdProcess>(
      SDOVD_PROGRAM, sdovdArgs(dport, {"--subjects", "1", "--port", std::to_string(port)}));
  ASSERT_EQ(sd->port(), port);
  std::string group = groupAddress();
  NoxDovSock c(dport, 1, group.c_str(), 0, 0, "127.0.0.1");
  ASSERT_EQ(c.Connect(port, "127.0.0.1").errCode, NoxSock_OK);
  NoxMsg request, reply;
  c.AddSubject(&request, "SDOV.ITEM.0", nullptr, nullptr);
  ASSERT_EQ(c.Request(&request, &reply).errCode, NoxSock_OK);

  sd->kill();
  sd = std::make_unique<SdovdProcess>(
      SDOVD_PROGRAM, sdovdArgs(dport, {"--subjects", "1", "--port", std::to_string(port)}));
  ASSERT_EQ(sd->port(), port);
  NoxMsg again;
  ASSERT_EQ(c.Request(&request, &again).errCode, NoxSock_OK);
  EXPECT_EQ(entries(&again).size(), 1u);
  EXPECT_EQ(sd->counts().connections, 1);

  // Gone for good: the one reconnection fails.
  sd->kill();
  NoxMsg lost;
  EXPECT_EQ(c.Request(&request, &lost).errCode, NoxSock_NotConnected);
  EXPECT_EQ(c.Connect(port, nullptr).errCode, NoxSock_ConnectFailed);
}

TEST_F(DovSockTest, AnnouncementsComeAndGo) {
  int dport = nextDiscPort();
  SdovdProcess sd(SDOVD_PROGRAM, sdovdArgs(dport, {}));
  ASSERT_GT(sd.port(), 0);
  std::string group = groupAddress();
  NoxDovReqSock r(dport, 1, group.c_str(), 40, 50000, "127.0.0.1");
  DiscThread* d = r.GetDiscThread();
  ASSERT_NE(d, nullptr);
  auto waitFor = [&](int n) {
    for (int i = 0; i < 500 && d->NumServers() != n; i++) usleep(10000);
    return d->NumServers();
  };
  EXPECT_EQ(waitFor(1), 1);
  ASSERT_TRUE(sd.say("quiet"));  // LIVE 0
  EXPECT_EQ(waitFor(0), 0);
  ASSERT_TRUE(sd.say("announce"));
  EXPECT_EQ(waitFor(1), 1);
  // Our requests reached the concentrator, which answered them.
  EXPECT_GE(sd.counts().discovery, 1);
}

TEST_F(DovSockTest, TwoClientsBuiltAtOnceShareOneDiscoveryThread) {
  haveDataDictionary();
  int dport = nextDiscPort();
  SdovdProcess sd(SDOVD_PROGRAM, sdovdArgs(dport, {"--subjects", "4"}));
  ASSERT_GT(sd.port(), 0);
  std::string group = groupAddress();
  std::atomic<int> ready{0};
  DiscThread* seen[2] = {};
  int codes[2] = {-1, -1};
  size_t sizes[2] = {};
  auto client = [&](int i) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    NoxDovSock c(dport, 1, group.c_str(), 40, 50000, "127.0.0.1");
    seen[i] = c.ReqSock()->GetDiscThread();
    if (!c.Connect().ok()) return;
    NoxMsg request, reply;
    for (int s = 0; s < 4; s++)
      c.AddSubject(&request, ("SDOV.ITEM." + std::to_string(s)).c_str(), nullptr, nullptr);
    codes[i] = c.Request(&request, &reply).errCode;
    sizes[i] = entries(&reply).size();
  };
  std::thread a(client, 0), b(client, 1);
  a.join();
  b.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(codes[0], NoxSock_OK);
  EXPECT_EQ(codes[1], NoxSock_OK);
  EXPECT_EQ(sizes[0], 4u);
  EXPECT_EQ(sizes[1], 4u);
}

TEST_F(DovSockTest, LocalFirstTakesTheLocalSocketEvenForARemoteHost) {
  haveDataDictionary();
  int dport = nextDiscPort();
  SdovdProcess sd(SDOVD_PROGRAM, sdovdArgs(dport, {"--local", "--subjects", "1"}));
  ASSERT_GT(sd.port(), 0);
  std::string group = groupAddress();
  NoxDovSock c(dport, 1, group.c_str(), 0, 0, "127.0.0.1");
  // The host does not resolve: only the local socket can answer.
  ASSERT_EQ(c.Connect(sd.port(), "no-such-host.invalid").errCode, NoxSock_OK);
  NoxMsg request, reply;
  c.AddSubject(&request, "SDOV.ITEM.0", nullptr, nullptr);
  ASSERT_EQ(c.Request(&request, &reply).errCode, NoxSock_OK);
  EXPECT_EQ(entries(&reply).size(), 1u);
  EXPECT_EQ(c.Connect(sd.port(), std::string(300, 'h').c_str()).errCode, NoxSock_BadArgument);
}

TEST_F(DovSockTest, ConcatenateAppendsOneReplysEntriesToAnother) {
  NoxDovSock c(nextDiscPort(), 1, groupAddress().c_str(), 0, 0, "127.0.0.1");
  auto unpacked = [](Bytes& b, NoxMsg& m) {
    m.given_length = static_cast<uint32_t>(b.size());
    return m.UnPack(nullptr, nullptr, reinterpret_cast<char*>(b.data())).ok();
  };
  Bytes first = dovtest::packed(
      Fields().str("VERSION", "1.5.0").msg("DATA", Fields().u32("A", 0).u32("B", 1u << 16)));
  NoxMsg from, to, copy;
  ASSERT_TRUE(unpacked(first, from));
  ASSERT_TRUE(copy.Copy(&from).ok());
  to.Append("DATA", static_cast<NoxMsg*>(nullptr));
  to.Activate("DATA");
  to.Append("Z", static_cast<uint32_t>(0));
  to.Activate(static_cast<const char*>(nullptr));
  ASSERT_EQ(c.Concatenate(&from, &to).errCode, NoxSock_OK);
  std::vector<std::string> subjects;
  for (const Entry& e : entries(&to)) subjects.push_back(e.subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"Z", "A", "B"}));
  char version[16] = "";
  EXPECT_TRUE(to.Get("VERSION", version, sizeof version).ok());
  // Into an empty message: "DATA" is made.
  NoxMsg empty;
  ASSERT_EQ(c.Concatenate(&copy, &empty).errCode, NoxSock_OK);
  EXPECT_EQ(entries(&empty).size(), 2u);
  // A first reply without "DATA" changes nothing.
  Bytes none = dovtest::packed(Fields().str("VERSION", "1.5.0"));
  NoxMsg noData;
  ASSERT_TRUE(unpacked(none, noData));
  EXPECT_EQ(c.Concatenate(&noData, &empty).errCode, NoxSock_BadArgument);
  EXPECT_EQ(entries(&empty).size(), 2u);
  EXPECT_EQ(c.Concatenate(nullptr, &empty).errCode, NoxSock_BadArgument);
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.Remove(&empty).errCode, NoxSock_BadArgument);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "NoxDovSock::Remove() not yet implemented\n");
}

TEST_F(DovSockTest, DiscoveryRequestsAreBoundedByTheTries) {
  struct Row {
    int line;
    unsigned tries;
  };
  const Row rows[] = {{__LINE__, 0}, {__LINE__, 1}, {__LINE__, 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // No concentrator answers: every try is used.
    NoxDovReqSock s(nextDiscPort(), 1, groupAddress().c_str(), r.tries, 20000, "127.0.0.1");
    DiscThread* d = s.GetDiscThread();
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 500 && d->RequestsSent() == 0; i++) usleep(10000);
    // The receiver sends one; the waiter the rest, none beyond the tries.
    EXPECT_GE(d->RequestsSent(), 1u);
    EXPECT_LE(d->RequestsSent(), r.tries > 0 ? r.tries : 1u);
    EXPECT_EQ(d->NumServers(), 0);
  }
}

// The first socket on a port waits for discovery answers (here none come).
// A cancel scope on the constructing thread ends that wait once its check
// answers true, so a caller that is shutting down does not wait it out; one
// that never answers true, or no scope, waits the whole interval.
TEST_F(DovSockTest, ACancelScopeEndsTheDiscoveryWait) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "discovery wait");
  struct Row {
    int line;
    bool scope;
    int cancelAfterMs;  // < 0: the check never answers true
    bool cutShort;
  };
  const Row rows[] = {{__LINE__, true, 0, true},
                      {__LINE__, true, 100, true},
                      {__LINE__, true, -1, false},
                      {__LINE__, false, 0, false}};
  // A wait the scope should cut short is a long one (10 s), so a wait not
  // cut short is far from the bound; the others wait 1.5 s.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const unsigned waitUs = r.cutShort ? 10000000 : 1500000;
    const auto begin = std::chrono::steady_clock::now();
    auto check = [&] {
      return r.cancelAfterMs >= 0 &&
             std::chrono::steady_clock::now() - begin >= std::chrono::milliseconds(r.cancelAfterMs);
    };
    DiscThread* d = nullptr;
    {
      std::unique_ptr<DiscWaitCancelScope> scope;
      if (r.scope) scope = std::make_unique<DiscWaitCancelScope>(check);
      NoxDovReqSock s(nextDiscPort(), 1, groupAddress().c_str(), 2, waitUs, "127.0.0.1");
      d = s.GetDiscThread();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - begin)
                          .count();
    ASSERT_NE(d, nullptr);
    if (r.cutShort)
      EXPECT_LT(took, 5000) << "the wait was not ended by the scope";
    else
      EXPECT_GE(took, 1400) << "the wait ended without a cancel";
    EXPECT_EQ(d->NumServers(), 0);
  }
  // The scopes are gone: a later wait on this thread is not cut short.
  const auto begin = std::chrono::steady_clock::now();
  NoxDovReqSock s(nextDiscPort(), 1, groupAddress().c_str(), 1, 300000, "127.0.0.1");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(280));
}

TEST_F(DovSockTest, ADiscoverySocketThatCannotOpenIsReported) {
  testing::internal::CaptureStderr();
  // Not a multicast group: the receiver cannot open its socket.
  NoxDovSock c(nextDiscPort(), 1, "10.1.2.3", 1, 1000, "127.0.0.1");
  DiscThread* d = c.ReqSock()->GetDiscThread();
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 500 && !d->ReceiverEnded(); i++) usleep(10000);
  EXPECT_TRUE(d->ReceiverEnded());
  EXPECT_EQ(c.Connect().errCode, NoxSock_ConnectFailed);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Concentrator discovery: cannot open UDP port"), std::string::npos) << err;
}

// ---- a byte-scripted concentrator --------------------------------------------------

// Accepts connections on 127.0.0.1 one after another. On each it sends a
// well-formed version record and identification, reads the client's half of
// the handshake and its first frame, then for every request frame it reads
// plays the next step: bytes to send, then maybe a close.
class ScriptedConcentrator {
 public:
  struct Step {
    Bytes bytes;
    bool close = false;
  };
  explicit ScriptedConcentrator(std::vector<Step> steps, Bytes identity = {})
      : steps_(std::move(steps)), identity_(std::move(identity)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 4);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (identity_.empty())
      identity_ = dovtest::packed(Fields().msg("IDENTIFY", Fields().str("app", "scripted")));
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedConcentrator() {
    stop_.store(true);
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int connections() {
    std::lock_guard<std::mutex> l(mutex_);
    return connections_;
  }
  int requests() {
    std::lock_guard<std::mutex> l(mutex_);
    return requests_;
  }
  // What the client sent before its first request: version record,
  // identification, and the first frame's payload.
  Bytes versionRecord, identification, firstFrame;

 private:
  bool readExact(int fd, unsigned char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 100) == 0) {
        if (stop_.load()) return false;
        continue;
      }
      ssize_t r = recv(fd, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  bool readFrame(int fd, Bytes* payload) {
    unsigned char h[5];
    if (!readExact(fd, h, 5)) return false;
    uint32_t n = qmx::support::loadBe32(h);
    payload->resize(n);
    return readExact(fd, payload->data(), n);
  }
  void serve() {
    while (!stop_.load()) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> l(mutex_);
        connections_++;
      }
      const Bytes record = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 13};
      send(c, record.data(), record.size(), MSG_NOSIGNAL);
      send(c, identity_.data(), identity_.size(), MSG_NOSIGNAL);
      Bytes version(12), header(9), body, first;
      bool ok = readExact(c, version.data(), 12) && readExact(c, header.data(), 9);
      if (ok) {
        uint32_t n = qmx::support::loadBe32(&header[5]);
        body.resize(n);
        ok = readExact(c, body.data(), n) && readFrame(c, &first);
      }
      if (ok && versionRecord.empty()) {
        versionRecord = version;
        identification = header;
        identification.insert(identification.end(), body.begin(), body.end());
        firstFrame = first;
      }
      Bytes request;
      bool closing = false;
      while (ok && !closing && next_ < steps_.size() && readFrame(c, &request)) {
        {
          std::lock_guard<std::mutex> l(mutex_);
          requests_++;
        }
        const Step& s = steps_[next_++];
        send(c, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
        closing = s.close;
      }
      // Waits for the client to go, unless the step closed.
      while (ok && !closing && next_ >= steps_.size() && !stop_.load() && readFrame(c, &request)) {
      }
      close(c);
    }
  }

  std::vector<Step> steps_;
  size_t next_ = 0;
  Bytes identity_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  int connections_ = 0;
  int requests_ = 0;
  std::thread thread_;
};

Bytes goodReply() {
  return dovtest::packed(Fields().str("VERSION", "1.5.0").msg("DATA", Fields().u32("S", 0)));
}

// A reply whose packed size is exactly `size` bytes: DATA holds one opaque pad.
Bytes replyOfSize(size_t size) {
  // Header 9; "DATA" field: 1 + 5 + 1 + 4 = 11; "P" field: 1 + 2 + 1 + 4 = 8.
  size_t pad = size - 9 - 11 - 8;
  return dovtest::packed(Fields().msg("DATA", Fields().raw("P", 3, Bytes(pad, 0x5a))));
}

TEST_F(DovSockTest, HandshakeAsTheConcentratorSeesIt) {
  ScriptedConcentrator peer({{dovtest::frame(goodReply())}});
  int dport = nextDiscPort();
  std::string group = groupAddress();
  NoxDovSock c(dport, 1, group.c_str(), 0, 0, "127.0.0.1");
  ASSERT_EQ(c.Identify("myapp", nullptr, nullptr, nullptr, nullptr).errCode, NoxSock_OK);
  ASSERT_EQ(c.Connect(peer.port(), "127.0.0.1").errCode, NoxSock_OK);
  NoxMsg request, reply;
  c.AddSubject(&request, "X", nullptr, nullptr);
  ASSERT_EQ(c.Request(&request, &reply).errCode, NoxSock_OK);
  EXPECT_EQ(peer.versionRecord, (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4}));
  // The identification goes twice: bare in the handshake, then framed.
  EXPECT_EQ(peer.firstFrame, peer.identification);
  NoxMsg id;
  Bytes copy = peer.identification;
  id.given_length = static_cast<uint32_t>(copy.size());
  ASSERT_TRUE(id.UnPack(nullptr, nullptr, reinterpret_cast<char*>(copy.data())).ok());
  ASSERT_TRUE(id.Activate("IDENTIFY").ok());
  NoxField f;
  std::vector<std::string> names;
  for (NoxErr e = f.First(&id); e.ok(); e = f.Next()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "user", "pid", "app", "ver", "opt"}));
  char text[64] = "";
  id.Get("app", text, sizeof text);
  EXPECT_STREQ(text, "myapp");
  id.Get("ver", text, sizeof text);
  EXPECT_STREQ(text, "");
  uint32_t pid = 0;
  ASSERT_TRUE(id.Get("pid", pid).ok());
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
}

TEST_F(DovSockTest, RepliesTheClientMustRefuseOrAccept) {
  NoxMsg ok;
  ok.Append("DATA", static_cast<NoxMsg*>(nullptr));
  Bytes noData = dovtest::packed(Fields().u32("X", 1));
  Bytes bodyCut = dovtest::frame(goodReply());
  bodyCut.resize(bodyCut.size() - 4);
  struct Row {
    int line;
    Bytes bytes;
    int want;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, dovtest::frame(goodReply(), 0),       NoxSock_OK},        // any type byte
    {__LINE__, dovtest::frame(goodReply(), 2),       NoxSock_OK},
    {__LINE__, dovtest::frame(replyOfSize(32768)),   NoxSock_OK},        // the fixed buffer, full
    {__LINE__, dovtest::frame(replyOfSize(32769)),   NoxSock_OK},        // one byte past it
    {__LINE__, Bytes{0x80, 0, 0, 0x10, 1},           NoxSock_NoNext},    // top bit set
    {__LINE__, Bytes{0, 0, 0},                       NoxSock_NoNext},    // header cut, then closed
    {__LINE__, bodyCut,                              NoxSock_NotConnected},  // body cut, then closed
    {__LINE__, dovtest::frame(noData),               NoxSock_NoData},
    {__LINE__, dovtest::frame(Bytes(20, 0x11)),      NoxSock_BadReply},  // not a packed message
    {__LINE__, Bytes{0, 0x10, 0, 0, 1},              NoxSock_NoNext},    // 1 MB announced: over the limit set below
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ScriptedConcentrator peer({{r.bytes, true}});
    NoxDovReqSock s(nextDiscPort(), 1, groupAddress().c_str(), 0, 0, "127.0.0.1");
    s.SetFrameLimit(65536);
    ASSERT_TRUE(s.CacheConnect(peer.port(), "127.0.0.1", false));
    NoxMsg request;
    request.Append("SUBJECT_LIST", static_cast<NoxMsg*>(nullptr));
    NoxMsg reply;
    reply.Append("KEEP", "me");
    bool got = s.CacheRequest(&request, &reply);
    EXPECT_EQ(got, r.want == NoxSock_OK);
    EXPECT_EQ(s.GetError().errClass, NOX_ERR_CLASS_SOCK);
    EXPECT_EQ(s.GetError().errCode, r.want);
    NoxField f;
    if (r.want == NoxSock_OK) {
      EXPECT_TRUE(reply.Get("DATA", f).ok());
      if (r.line == rows[3].line) {
        ASSERT_TRUE(reply.Get("DATA.P", f).ok());
        EXPECT_EQ(f.value.size, 32769u - 28u);
      }
    } else {
      // A refused reply leaves the caller's message as it was.
      EXPECT_TRUE(reply.Get("KEEP", f).ok());
      EXPECT_FALSE(reply.Get("DATA", f).ok());
    }
  }
}

TEST_F(DovSockTest, AnIdentificationLongerThanTheBufferIsRefused) {
  Bytes huge = {0xCE, 0x13, 0xAA, 0x1F, 1, 0, 0, 0x80, 0};  // 32768 body bytes announced
  ScriptedConcentrator peer({}, huge);
  NoxDovReqSock s(nextDiscPort(), 1, groupAddress().c_str(), 0, 0, "127.0.0.1");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(s.CacheConnect(peer.port(), "127.0.0.1", false));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.GetError().errCode, NoxSock_NotConnected);
  EXPECT_NE(err.find("identification longer than 32768"), std::string::npos) << err;
}

TEST_F(DovSockTest, CompleteEndsTheRetriesAtOnce) {
  Bytes pending = dovtest::packed(Fields()
                                      .str("VERSION", "1.5.0")
                                      .msg("DATA", Fields().u32("A", (9u << 16) | 26u))
                                      .boolean("COMPLETE", true));
  ScriptedConcentrator peer({{dovtest::frame(pending)}, {dovtest::frame(pending)}});
  NoxDovSock c(nextDiscPort(), 1, groupAddress().c_str(), 0, 0, "127.0.0.1");
  haveDataDictionary();
  ASSERT_EQ(c.Connect(peer.port(), "127.0.0.1").errCode, NoxSock_OK);
  ASSERT_EQ(c.SetRequestTimeout(3, 1000).errCode, NoxSock_OK);
  NoxMsg request, reply;
  c.AddSubject(&request, "A", nullptr, nullptr);
  ASSERT_EQ(c.Request(&request, &reply).errCode, NoxSock_OK);
  EXPECT_TRUE(anyPending(&reply));
  EXPECT_EQ(peer.requests(), 1);
}

TEST_F(DovSockTest, AConcentratorThatClosesMidRequestIsReconnectedOncePerTry) {
  // The first connection closes on the request; the second answers.
  ScriptedConcentrator peer({{Bytes{}, true}, {dovtest::frame(goodReply())}});
  NoxDovSock c(nextDiscPort(), 1, groupAddress().c_str(), 0, 0, "127.0.0.1");
  haveDataDictionary();
  ASSERT_EQ(c.Connect(peer.port(), "127.0.0.1").errCode, NoxSock_OK);
  NoxMsg request, reply;
  c.AddSubject(&request, "S", nullptr, nullptr);
  ASSERT_EQ(c.Request(&request, &reply).errCode, NoxSock_OK);
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(peer.requests(), 2);
}

// ---- time-outs -------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST_F(DovSockTest, AConcentratorThatAcceptsAndStaysSilentFailsTheConnectInTime) {
  SilentListener peer;
  ASSERT_GT(peer.port(), 0);
  NoxDovSock c(nextDiscPort(), 1, groupAddress().c_str(), 0, 0, "127.0.0.1");
  EXPECT_EQ(c.SetReplyTimeout(0).errCode, NoxSock_BadArgument);
  ASSERT_EQ(c.SetReplyTimeout(300).errCode, NoxSock_OK);
  testing::internal::CaptureStderr();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(c.Connect(peer.port(), "127.0.0.1").errCode, NoxSock_ConnectFailed);
  const long took = msSince(start);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 5000);
  EXPECT_EQ(peer.accepted(), 1);
  EXPECT_NE(err.find("no version record within 300 ms"), std::string::npos) << err;
  // The request socket's own error, and a request finds it unconnected.
  EXPECT_EQ(c.ReqSock()->GetError().errCode, NoxSock_NotConnected);
  EXPECT_TRUE(c.ReqSock()->TimedOut());
  EXPECT_FALSE(c.ReqSock()->IsConnected());
}

TEST_F(DovSockTest, AReplyThatStopsMidBodyTimesOutAndTheRequestGoesOnANewConnection) {
  Bytes half = dovtest::frame(goodReply());
  half.resize(half.size() - 6);
  {
    // The request socket alone: code 3 after the time, the connection gone.
    ScriptedConcentrator peer({{half}});
    NoxDovReqSock s(nextDiscPort(), 1, groupAddress().c_str(), 0, 0, "127.0.0.1");
    s.SetReplyTimeoutMs(300);
    ASSERT_TRUE(s.CacheConnect(peer.port(), "127.0.0.1", false));
    NoxMsg request, reply;
    request.Append("SUBJECT_LIST", static_cast<NoxMsg*>(nullptr));
    testing::internal::CaptureStderr();
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(s.CacheRequest(&request, &reply));
    const long took = msSince(start);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(s.GetError().errCode, NoxSock_NotConnected);
    EXPECT_TRUE(s.TimedOut());
    EXPECT_FALSE(s.IsConnected());
    EXPECT_NE(err.find("no whole reply within 300 ms"), std::string::npos) << err;
  }
  // The client: the lost connection is made again once and the request sent
  // again there, as after any lost connection; the time-out goes with it.
  ScriptedConcentrator peer({{half}, {dovtest::frame(goodReply())}});
  NoxDovSock c(nextDiscPort(), 1, groupAddress().c_str(), 0, 0, "127.0.0.1");
  haveDataDictionary();
  ASSERT_EQ(c.SetReplyTimeout(300).errCode, NoxSock_OK);
  ASSERT_EQ(c.Connect(peer.port(), "127.0.0.1").errCode, NoxSock_OK);
  NoxMsg request, reply;
  c.AddSubject(&request, "S", nullptr, nullptr);
  testing::internal::CaptureStderr();
  ASSERT_EQ(c.Request(&request, &reply).errCode, NoxSock_OK);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(peer.requests(), 2);
  EXPECT_EQ(c.ReqSock()->GetReplyTimeoutMs(), 300);
  std::vector<Entry> got = entries(&reply);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, "S");
}

// A caller's check that gives the request up while it waits (its item
// closed): the request ends at once with code 8, long before the reply
// time-out, without a reconnect or a further try, and the half-read
// connection is dropped; the next request connects again and is answered.
// The check set before the connect stays with the socket the connect makes.
TEST_F(DovSockTest, ARequestGivenUpWhileItWaitsEndsAtOnceWithoutAnotherTry) {
  Bytes half = dovtest::frame(goodReply());
  half.resize(half.size() - 6);
  ScriptedConcentrator peer({{half}, {dovtest::frame(goodReply())}});
  NoxDovSock c(nextDiscPort(), 1, groupAddress().c_str(), 0, 0, "127.0.0.1");
  haveDataDictionary();
  bool armed = false;
  int asked = 0;
  c.SetCancelCheck([&] { return armed && ++asked >= 3; });
  ASSERT_EQ(c.Connect(peer.port(), "127.0.0.1").errCode, NoxSock_OK);
  // Three tries would each send again after the reply time-out (30 s).
  ASSERT_EQ(c.SetRequestTimeout(3, 1000).errCode, NoxSock_OK);
  NoxMsg request, reply;
  c.AddSubject(&request, "S", nullptr, nullptr);
  armed = true;
  testing::internal::CaptureStderr();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(c.Request(&request, &reply).errCode, NoxSock_Cancelled);
  const long took = msSince(start);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 3000);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(peer.requests(), 1);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_TRUE(c.ReqSock()->Cancelled());
  EXPECT_FALSE(c.ReqSock()->TimedOut());
  EXPECT_FALSE(c.ReqSock()->IsConnected());
  EXPECT_EQ(err.find("within"), std::string::npos) << err;
  EXPECT_TRUE(entries(&reply).empty());

  armed = false;
  NoxMsg again;
  ASSERT_EQ(c.Request(&request, &again).errCode, NoxSock_OK);
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(peer.requests(), 2);
  std::vector<Entry> got = entries(&again);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, "S");
}

// Another thread's wake 20 ms into a wait: the check says stop from then
// on, and the wake pipe is written.
class LateWake {
 public:
  LateWake(std::atomic<bool>* stop, int wakeFd)
      : thread_([this, stop, wakeFd] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          *stop = true;
          woken_ = Clock::now();
          const char byte = 0;
          EXPECT_EQ(write(wakeFd, &byte, 1), 1);
        }) {}
  ~LateWake() {
    if (thread_.joinable()) thread_.join();
  }
  // How long ago the wake was written (once it was).
  long msSinceWake() {
    thread_.join();
    return msSince(woken_);
  }

 private:
  Clock::time_point woken_{};
  std::thread thread_;
};

// The caller's wake descriptor: a connect waiting for a silent
// concentrator asks the check as soon as another thread wakes it (q's quit
// wakes the adapter thread), not when its 100 ms slice ends. Each round
// wakes 20 ms into the wait, so a wait that looked only after its slice
// would end 80 ms after the wake: 10 rounds, 800 ms. A wake that finds the
// connect still wanted is taken and leaves the wait going, to its time-out.
TEST_F(DovSockTest, AWakeEndsTheWaitAtOnceWhenTheCheckSaysSo) {
  SilentListener peer;
  ASSERT_GT(peer.port(), 0);
  int wake[2];
  ASSERT_EQ(pipe2(wake, O_NONBLOCK | O_CLOEXEC), 0);
  NoxDovSock c(nextDiscPort(), 1, groupAddress().c_str(), 0, 0, "127.0.0.1");
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  c.SetCancelCheck([&] {
    ++asked;
    return stop.load();
  });
  c.SetWakeFd(wake[0]);
  test::Watchdog dog(std::chrono::seconds(30), "waits woken");
  long afterWake = 0;
  for (int round = 0; round < 10; ++round) {
    stop = false;
    LateWake waker(&stop, wake[1]);
    EXPECT_EQ(c.Connect(peer.port(), "127.0.0.1").errCode, NoxSock_Cancelled);
    afterWake += waker.msSinceWake();
    char bytes[8];
    while (read(wake[0], bytes, sizeof bytes) > 0) {
    }
  }
  std::printf("10 waits ended %ld ms after their wakes in all\n", afterWake);
  EXPECT_LT(afterWake, 400);
  // Woken while still wanted: the wait goes on to its time-out.
  stop = false;
  asked = 0;
  ASSERT_EQ(c.SetReplyTimeout(300).errCode, NoxSock_OK);
  const char byte = 0;
  ASSERT_EQ(write(wake[1], &byte, 1), 1);
  testing::internal::CaptureStderr();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(c.Connect(peer.port(), "127.0.0.1").errCode, NoxSock_ConnectFailed);
  const long took = msSince(start);
  testing::internal::GetCapturedStderr();
  EXPECT_GE(took, 250);
  EXPECT_TRUE(c.ReqSock()->TimedOut());
  EXPECT_LT(asked.load(), 10) << "the wake, left readable, was asked about again and again";
  char left;
  EXPECT_EQ(read(wake[0], &left, 1), -1) << "the wake was not taken";
  close(wake[0]);
  close(wake[1]);
}

// A concentrator whose queue of connections is full takes no more: the
// system drops the connect's first packet and tries again only a second
// later. The wake gives that connect up too, at once.
TEST_F(DovSockTest, AWakeEndsAConnectTheConcentratorDoesNotTakeYet) {
  int port = 0;
  const int full = test::listenLoopback(0, 0, &port);  // never accepts
  ASSERT_GE(full, 0);
  // Fill its queue: connects that it keeps, one by one, until one is held.
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)!connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued.push_back(c);
  }
  int wake[2];
  ASSERT_EQ(pipe2(wake, O_NONBLOCK | O_CLOEXEC), 0);
  NoxDovSock c(nextDiscPort(), 1, groupAddress().c_str(), 0, 0, "127.0.0.1");
  std::atomic<bool> stop{false};
  c.SetCancelCheck([&] { return stop.load(); });
  c.SetWakeFd(wake[0]);
  test::Watchdog dog(std::chrono::seconds(30), "a connect not taken, woken");
  LateWake waker(&stop, wake[1]);
  EXPECT_EQ(c.Connect(port, "127.0.0.1").errCode, NoxSock_Cancelled);
  const long afterWake = waker.msSinceWake();
  std::printf("the connect ended %ld ms after its wake\n", afterWake);
  EXPECT_LT(afterWake, 500);  // the system's next try comes a second later
  for (int q : queued) close(q);
  close(full);
  close(wake[0]);
  close(wake[1]);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
