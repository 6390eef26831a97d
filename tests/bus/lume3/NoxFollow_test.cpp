// One stream per subject: with several publishers of a service, which
// publisher's packets reach a subject's subscriber. Driven through the
// recording transport on the test clock, with the watch of every service
// (1 s x 3) and publishers beating their subject lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/lume3/Lume3Internal.h"
#include "bus/lume3/Lume3TestSupport.h"

namespace qmx {
namespace nox {
namespace {

using namespace lume3test;

const char* const kSubject = "SVC.A.B.C";

std::string Beat(uint32_t id, const std::vector<std::string>& patterns) {
  std::string list;
  for (const std::string& p : patterns) list += Field(p.c_str(), T_BOOL, U8(1));
  return Msg(Field("M", T_UINT, U16(0x5A89)) + Field("U", T_UINT, U32(id)) +
             Field("D", T_MSG, list));
}

// A packet of publisher `id` for the subject: a record, or with `type` and
// `status` a status without one.
std::string From(uint32_t id, const std::string& record, uint8_t type = 1, uint8_t status = 0) {
  std::string header = Field("U", T_UINT, U32(id));
  if (type != 1) header += Field("T", T_UINT, U8(type));
  if (status) header += Field("S", T_UINT, U8(status));
  return Data(header, Field(kSubject, record.empty() ? T_MSG : T_OPQ, record));
}

class Lume3FollowTest : public Lume3Test {
 protected:
  void SetUp() override {
    Lume3Test::SetUp();
    ASSERT_TRUE(Watch(1.0));
  }
  // The watch of every service, with a beat of `seconds` until one is
  // announced.
  bool Watch(double seconds) {
    return table
        ->SetProperty(NOX_PROPERTY_DQA_WATCH_INTERVAL, seconds, NOX_PROPERTY_DQA_WATCH_UNHEARD,
                      (intptr_t)1, 0)
        .ok();
  }
  // A new table in the old one's place, as the fixture makes it.
  void Renew(double seconds) {
    delete table;
    table = new NoxServiceTable(false, &session);
    ASSERT_TRUE(Watch(seconds));
    ASSERT_NO_FATAL_FAILURE(identifyAndActivate());
  }
  // Each publisher in `lists` beats its list.
  void Beats(const std::vector<std::pair<uint32_t, std::vector<std::string>>>& lists) {
    for (const auto& l : lists) tpt.Deliver("_LUME.DQA.DOV.HB", Beat(l.first, l.second));
  }
  void Pass(int64_t ms) {
    clock->advanceMs(ms);
    cycle();
  }
  // The record texts delivered since the last look, and the statuses.
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    for (const Got& g : got)
      if (!g.data.empty()) out.push_back(g.data);
    return out;
  }
  std::vector<int> Statuses() {
    std::vector<int> out;
    for (const Got& g : got)
      if (g.data.empty()) out.push_back(g.status);
    return out;
  }

  std::vector<Got> got;
};

// Two publishers of the whole service send every update: the subject
// follows the first heard, the other's never reach the subscriber, until
// the followed one is lost (by the watch), drops the subject or refuses
// it (by any refusal code, on a drop or on a record of another type); then
// the other's go on, with nothing told, and the first one's no longer
// reach it.
TEST_F(Lume3FollowTest, ASubjectTakesItsRecordsFromOnePublisherUntilThatOneLeaves) {
  struct Case {
    const char* name;
    uint8_t type, status;  // the followed publisher's packet; 0: it falls silent
    bool group;            // a group status of the followed publisher instead
  };
  const Case cases[] = {{"lost", 0, 0, false},
                        {"dropped (feed down)", NOX_MSG_DROP, NOX_STATUS_FEED_DOWN, false},
                        {"refused (not found)", NOX_MSG_DROP, NOX_STATUS_NOT_FOUND, false},
                        {"refused by a status, not a drop (permission denied)", NOX_MSG_STATUS,
                         NOX_STATUS_PERMISSION_DENIED, false},
                        {"group status (feed down)", 0, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    NoxLume3SubHandle* h = Sub(kSubject, &got);
    ASSERT_NE(h, nullptr);
    cycle();
    Beats({{1, {"SVC..."}}, {2, {"SVC..."}}});
    tpt.Deliver("_INBOX._LUME.SVC.SUB", From(1, "image1"));
    tpt.Deliver("_INBOX._LUME.SVC.SUB", From(2, "image2"));
    tpt.Deliver(kSubject, From(1, "a1"));
    tpt.Deliver(kSubject, From(2, "b1"));
    tpt.Deliver(kSubject, From(1, "a2"));
    tpt.Deliver(kSubject, From(2, "b2"));
    EXPECT_EQ(Records(), (std::vector<std::string>{"image1", "a1", "a2"}));
    got.clear();
    if (c.group) {
      // Group 1 of publisher 1, feed down: its subject follows publisher 2.
      ASSERT_EQ(
          tpt.Deliver("_LUME.GROUP.SVC.*",
                      Msg(Field("M", T_UINT, U16(0x5A89)) + Field("GRP_MSG_TYPE", T_UINT, U8(21)) +
                          Field("OLD_GROUP", T_UINT, U16(0)) + Field("REC_STATUS", T_UINT, U8(12)) +
                          Field("U", T_UINT, U32(1))),
                      "_LUME.GROUP.SVC.0"),
          1);
    } else if (c.type) {
      tpt.Deliver(kSubject, From(1, "", c.type, c.status));
    } else {
      for (int i = 0; i < 4; ++i) {
        Beats({{2, {"SVC..."}}});
        tpt.Deliver(kSubject, From(2, "b"));
        Pass(1000);
      }
    }
    EXPECT_TRUE(Statuses().empty()) << Statuses()[0];
    got.clear();
    tpt.Deliver(kSubject, From(2, "b3"));
    tpt.Deliver(kSubject, From(1, "a3"));
    tpt.Deliver(kSubject, From(2, "b4"));
    EXPECT_EQ(Records(), (std::vector<std::string>{"b3", "b4"}));
    EXPECT_TRUE(Statuses().empty()) << Statuses()[0];
    ASSERT_TRUE(table->Unsubscribe(&h).ok());
    cycle();
    // Both back for the next case, whose subscription is a new one, not
    // one that goes on from this (see the next test).
    for (int i = 0; i < 3; ++i) {
      Beats({{1, {"SVC..."}}, {2, {"SVC..."}}});
      Pass(1000);
    }
  }
}

// A subject subscribed again a moment after its last subscription ended (a
// connection's recovery asks for its items again, and the adapter and the
// session each may, one right after the other) goes on from the publisher
// it followed, whichever answers the new request first; subscribed again
// later, or after the link's loss, it follows the first that answers.
TEST_F(Lume3FollowTest, ASubjectSubscribedAgainAtOnceGoesOnFromThePublisherItFollowed) {
  struct Case {
    const char* name;
    int64_t afterMs;  // from the unsubscription to the new subscription
    bool linkLost;    // the link lost and back in between
    const char* first;
  };
  const Case cases[] = {{"at once", 10, false, "image1"},
                        {"1.5 s later", 1500, false, "image1"},
                        {"2 s later", 2000, false, "image2"},
                        {"at once, the link lost and back between", 10, true, "image2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew(1.0);
    got.clear();
    NoxLume3SubHandle* h = Sub(kSubject, &got);
    ASSERT_NE(h, nullptr);
    cycle();
    Beats({{1, {"SVC..."}}, {2, {"SVC..."}}});
    Pass(1100);  // the first beat's grace is over
    tpt.Deliver("_INBOX._LUME.SVC.SUB", From(1, "image1"));
    tpt.Deliver("_INBOX._LUME.SVC.SUB", From(2, "image2"));
    ASSERT_EQ(Records(), (std::vector<std::string>{"image1"}));
    ASSERT_TRUE(table->Unsubscribe(&h).ok());
    cycle();
    if (c.linkLost) {
      ASSERT_NE(tpt.alertCb, nullptr);
      for (intptr_t code : {NOX_STATUS_TRANSPORT_DISCONNECTED, NOX_STATUS_TRANSPORT_CONNECTED})
        tpt.alertCb(const_cast<char*>("_QZ.WARN"), reinterpret_cast<void*>(code), 1,
                    tpt.alertClosure);
      cycle();
    }
    Beats({{1, {"SVC..."}}, {2, {"SVC..."}}});
    Pass(c.afterMs);
    got.clear();
    h = Sub(kSubject, &got);
    ASSERT_NE(h, nullptr);
    cycle();
    Beats({{1, {"SVC..."}}, {2, {"SVC..."}}});
    tpt.Deliver("_INBOX._LUME.SVC.SUB", From(2, "image2"));
    tpt.Deliver("_INBOX._LUME.SVC.SUB", From(1, "image1"));
    tpt.Deliver(kSubject, From(2, "b1"));
    tpt.Deliver(kSubject, From(1, "a1"));
    const bool one = std::string(c.first) == "image1";
    EXPECT_EQ(Records(), (std::vector<std::string>{c.first, one ? "a1" : "b1"}));
    EXPECT_TRUE(Statuses().empty()) << Statuses()[0];
    ASSERT_TRUE(table->Unsubscribe(&h).ok());
    cycle();
  }
}

// Whom a subject followed is kept for that moment only: subjects
// unsubscribed together with nothing after them (a universe dropped, then
// an idle process) leave no entry once it is over, and none of their
// records of publishers.
TEST_F(Lume3FollowTest, WhomUnsubscribedSubjectsFollowedIsForgottenOnceTheMomentIsOver) {
  const char* const subjects[] = {"SVC.A.B.C", "SVC.A.B.D", "SVC.A.B.E"};
  std::vector<NoxLume3SubHandle*> handles;
  for (const char* s : subjects) {
    handles.push_back(Sub(s, &got));
    ASSERT_NE(handles.back(), nullptr);
  }
  cycle();
  Beats({{1, {"SVC..."}}});
  Pass(1100);  // the first beat's grace is over
  for (const char* s : subjects)
    tpt.Deliver("_INBOX._LUME.SVC.SUB", Data(Field("U", T_UINT, U32(1)), Field(s, T_OPQ, "image")));
  ASSERT_EQ(Records().size(), 3u);
  for (NoxLume3SubHandle*& h : handles) ASSERT_TRUE(table->Unsubscribe(&h).ok());
  cycle();
  const _NoxServiceTable& t = *table->Impl();
  EXPECT_TRUE(t.subjectStates.empty());
  EXPECT_EQ(t.lastFollowed.size(), 3u);
  Pass(_NoxServiceTable::kResumeMs / 2);
  EXPECT_EQ(t.lastFollowed.size(), 3u);
  Pass(_NoxServiceTable::kResumeMs / 2 + 100);
  EXPECT_TRUE(t.lastFollowed.empty()) << t.lastFollowed.size() << " subjects still remembered";
}

// Partitioned publishers: 1 serves A.B.C, 2 serves another item. 2's
// NOT_FOUND for the subject, before or after 1's image, never reaches the
// subscriber, and 1's image does; when both refuse, or only one publisher
// serves the service, the refusal is the answer. A publisher that refused
// the subject does not count as serving it: when 1 is lost the subscriber
// is told.
TEST_F(Lume3FollowTest, ARefusalIsTheAnswerOnlyWhenNoOtherPublisherServesTheSubject) {
  const uint8_t drop = NOX_MSG_DROP, notFound = NOX_STATUS_NOT_FOUND;
  for (bool refusalFirst : {true, false}) {
    SCOPED_TRACE(refusalFirst ? "refusal first" : "image first");
    got.clear();
    NoxLume3SubHandle* h = Sub(kSubject, &got);
    ASSERT_NE(h, nullptr);
    cycle();
    Beats({{1, {kSubject}}, {2, {"SVC.X.Y.Z"}}});
    Pass(10);
    const std::string image = Data(Field("U", T_UINT, U32(1)), Field(kSubject, T_OPQ, "img"));
    if (refusalFirst) tpt.Deliver("_INBOX._LUME.SVC.SUB", From(2, "", drop, notFound));
    tpt.Deliver("_INBOX._LUME.SVC.SUB", image);
    if (!refusalFirst) tpt.Deliver("_INBOX._LUME.SVC.SUB", From(2, "", drop, notFound));
    EXPECT_EQ(Records(), (std::vector<std::string>{"img"}));
    EXPECT_TRUE(Statuses().empty()) << Statuses()[0];
    ASSERT_TRUE(table->Unsubscribe(&h).ok());
    cycle();
  }
  // Nobody serves it: the second refusal is the answer (past the grace
  // after the link came up), once the bus had a beat to say who publishes
  // the service.
  Pass(2000);
  got.clear();
  NoxLume3SubHandle* h = Sub("SVC.Q.R.S", &got);
  cycle();
  Beats({{1, {"SVC..."}}, {2, {"SVC..."}}});
  auto refuse = [&](uint32_t id) {
    tpt.Deliver("_INBOX._LUME.SVC.SUB",
                Data(Field("U", T_UINT, U32(id)) + Field("T", T_UINT, U8(drop)) +
                         Field("S", T_UINT, U8(notFound)),
                     Field("SVC.Q.R.S", T_MSG, "")));
  };
  refuse(1);
  EXPECT_TRUE(Statuses().empty()) << "one refusal while another serves the service";
  refuse(2);
  EXPECT_TRUE(Statuses().empty()) << "not found before the bus said who publishes the service";
  Pass(2000);
  EXPECT_EQ(Statuses(), (std::vector<int>{NOX_STATUS_NOT_FOUND}));
  ASSERT_TRUE(table->Unsubscribe(&h).ok());
  cycle();

  // 1 serves the subject, 2 refused it: 1 lost, the subscriber is told.
  got.clear();
  h = Sub(kSubject, &got);
  cycle();
  Beats({{1, {"SVC..."}}, {2, {"SVC..."}}});
  tpt.Deliver("_INBOX._LUME.SVC.SUB", From(2, "", drop, notFound));
  tpt.Deliver("_INBOX._LUME.SVC.SUB", From(1, "a1"));
  EXPECT_EQ(Records(), (std::vector<std::string>{"a1"}));
  got.clear();
  for (int i = 0; i < 4; ++i) {
    Beats({{2, {"SVC..."}}});
    Pass(1000);
  }
  EXPECT_EQ(Statuses(), (std::vector<int>{NOX_STATUS_TMF_DOWN}));
}

// Right after the link comes up no publisher has been heard yet: a
// refusal waits for the grace to end, so another publisher's image taken
// meanwhile is the answer; refused by all, the subject is told NOT_FOUND
// once, a beat after the grace ends (the bus's answers are waited for).
TEST_F(Lume3FollowTest, RefusalsRightAfterTheLinkComesUpWaitForThemAll) {
  const std::string refusal =
      Data(Field("U", T_UINT, U32(1)) + Field("T", T_UINT, U8(NOX_MSG_DROP)) +
               Field("S", T_UINT, U8(NOX_STATUS_NOT_FOUND)),
           Field(kSubject, T_MSG, ""));
  const std::string refusal2 =
      Data(Field("U", T_UINT, U32(2)) + Field("T", T_UINT, U8(NOX_MSG_DROP)) +
               Field("S", T_UINT, U8(NOX_STATUS_NOT_FOUND)),
           Field(kSubject, T_MSG, ""));
  for (bool served : {true, false}) {
    SCOPED_TRACE(served ? "the second publisher serves it" : "both refuse it");
    got.clear();
    table->Impl()->StartGrace();  // as when the link comes up
    NoxLume3SubHandle* h = Sub(kSubject, &got);
    ASSERT_NE(h, nullptr);
    cycle();
    tpt.Deliver("_INBOX._LUME.SVC.SUB", refusal);
    EXPECT_TRUE(Statuses().empty()) << "a refusal in the grace";
    tpt.Deliver("_INBOX._LUME.SVC.SUB", served ? From(2, "img") : refusal2);
    EXPECT_TRUE(Statuses().empty()) << "the second answer in the grace";
    // Refused by all as the grace ends: the bus is asked, and has a beat to
    // answer.
    const int64_t beat = table->Impl()->GraceMs();
    Pass(beat + 10);
    Pass(beat + 10);
    EXPECT_EQ(Records(), served ? std::vector<std::string>{"img"} : std::vector<std::string>{});
    EXPECT_EQ(Statuses(), served ? std::vector<int>{} : std::vector<int>{NOX_STATUS_NOT_FOUND});
    ASSERT_TRUE(table->Unsubscribe(&h).ok());
    cycle();
  }
}

void OnServiceList(NoxLume3ServiceList*, void*) {}

// Publisher `id`'s refusal (not found) of `subject`, and its image of it.
std::string RefusalOf(uint32_t id, const char* subject) {
  return Data(Field("U", T_UINT, U32(id)) + Field("T", T_UINT, U8(NOX_MSG_DROP)) +
                  Field("S", T_UINT, U8(NOX_STATUS_NOT_FOUND)),
              Field(subject, T_MSG, ""));
}
std::string ImageOf(uint32_t id, const char* subject) {
  return Data(Field("U", T_UINT, U32(id)), Field(subject, T_OPQ, "img"));
}

// A subject whose NOT_FOUND subscribes the item's next sector at once, from
// within the callback, as the connection does; its other updates are
// recorded.
struct SectorWalk {
  NoxServiceTable* table;
  const char* nextSubject;
  intptr_t timeout;
  std::vector<Got>* got;
  void (*record)(NoxLume3SubHandle*, NoxLume3SubUpdate*);
  NoxLume3SubHandle* next = nullptr;
  static void OnUpdate(NoxLume3SubHandle* h, NoxLume3SubUpdate* u) {
    auto* w = static_cast<SectorWalk*>(h->ClosureData());
    Got g;
    g.status = u->MsgStatus();
    if (u->UpdateData()) g.data.assign(static_cast<char*>(u->UpdateData()), u->DataSize());
    w->got->push_back(g);
    if (g.status == NOX_STATUS_NOT_FOUND && !w->next)
      w->table->Subscribe(&w->next, w->nextSubject, w->record, w->got, NOX_PROPERTY_REQUEST_TYPE,
                          (intptr_t)0, NOX_PROPERTY_TIMEOUT, w->timeout, 0);
  }
};

// Two items asked in the first beat after the link came up, the bus asked
// for its service list as it came up (the connection asks then): both
// refused in REC (the publisher's list names REC.ABC.L and PAGE.XYZ.NaE),
// each is closed NOT_FOUND as that beat ends, the bus having had the beat
// to answer, not a beat later, so the subject's own time-out of two beats
// (an item time-out of 5 s rounds down to 4 s against two beats of 2 s)
// cannot close the item first. The next sector, asked as that NOT_FOUND is
// told (as the connection walks them), is closed at its refusal or serves
// at once.
TEST_F(Lume3FollowTest, ItemsRefusedInTheFirstBeatCloseAsItEndsAndTheirNextSectorAtOnce) {
  ASSERT_TRUE(table->SetProperty(NOX_PROPERTY_SERVICE_CALLBACK, (intptr_t)OnServiceList, 0).ok());
  table->Impl()->StartGrace();   // the link comes up
  table->RequestServiceTable();  // and the connection asks for the service list
  const int64_t beat = table->Impl()->GraceMs();
  const intptr_t twoBeats = static_cast<intptr_t>(2 * beat / 1000);
  ASSERT_GE(twoBeats, 1);
  std::vector<Got> xyz, nope;
  // Each REC subject's NOT_FOUND subscribes its PAGE subject from within
  // its callback, as the connection walks the sectors.
  SectorWalk wx{table, "SVC.PAGE.XYZ.NaE", twoBeats, &xyz, &Record};
  SectorWalk wn{table, "SVC.PAGE.NOPE.L", twoBeats, &nope, &Record};
  NoxLume3SubHandle *hx = nullptr, *hn = nullptr;
  ASSERT_TRUE(table
                  ->Subscribe(&hx, "SVC.REC.XYZ.NaE", SectorWalk::OnUpdate, &wx,
                              NOX_PROPERTY_REQUEST_TYPE, (intptr_t)0, NOX_PROPERTY_TIMEOUT,
                              twoBeats, 0)
                  .ok());
  ASSERT_TRUE(table
                  ->Subscribe(&hn, "SVC.REC.NOPE.L", SectorWalk::OnUpdate, &wn,
                              NOX_PROPERTY_REQUEST_TYPE, (intptr_t)0, NOX_PROPERTY_TIMEOUT,
                              twoBeats, 0)
                  .ok());
  ASSERT_TRUE(hx && hn);
  cycle();
  Beats({{1, {"SVC.REC.ABC.L", "SVC.PAGE.XYZ.NaE"}}});
  tpt.Deliver("_INBOX._LUME.SVC.SUB", RefusalOf(1, "SVC.REC.XYZ.NaE"));
  tpt.Deliver("_INBOX._LUME.SVC.SUB", RefusalOf(1, "SVC.REC.NOPE.L"));
  EXPECT_TRUE(xyz.empty() && nope.empty()) << "a refusal in the first beat is held";
  Pass(beat / 2);
  EXPECT_TRUE(xyz.empty() && nope.empty()) << "not found before the beat ended";
  Pass(beat / 2 + 10);
  ASSERT_EQ(xyz.size(), 1u) << "not found as the first beat ended";
  EXPECT_EQ(xyz[0].status, NOX_STATUS_NOT_FOUND);
  ASSERT_EQ(nope.size(), 1u);
  EXPECT_EQ(nope[0].status, NOX_STATUS_NOT_FOUND);
  // The next sector, asked as the NOT_FOUND was told: REC let go.
  ASSERT_TRUE(wx.next && wn.next) << "the next sector not subscribed";
  ASSERT_TRUE(table->Unsubscribe(&hx).ok());
  ASSERT_TRUE(table->Unsubscribe(&hn).ok());
  xyz.clear();
  nope.clear();
  hx = wx.next;
  hn = wn.next;
  cycle();
  tpt.Deliver("_INBOX._LUME.SVC.SUB", RefusalOf(1, "SVC.PAGE.NOPE.L"));
  tpt.Deliver("_INBOX._LUME.SVC.SUB", ImageOf(1, "SVC.PAGE.XYZ.NaE"));
  ASSERT_EQ(nope.size(), 1u) << "the next sector's refusal is final at once";
  EXPECT_EQ(nope[0].status, NOX_STATUS_NOT_FOUND);
  ASSERT_EQ(xyz.size(), 1u);
  EXPECT_EQ(xyz[0].data, "img");
  ASSERT_TRUE(table->Unsubscribe(&hx).ok());
  ASSERT_TRUE(table->Unsubscribe(&hn).ok());
  cycle();
}

// The beat that paces NOT_FOUND is the longest the services' monitors
// announced (kept within 0.1 s and 2 s), the configured one (2 s here)
// until one is heard: an unknown item asked after the first beat is closed
// one such beat after its refusal (the bus's answer wait).
TEST_F(Lume3FollowTest, NotFoundIsPacedByTheLongestAnnouncedBeat) {
  struct Case {
    const char* name;
    std::vector<uint32_t> announced;  // BEAT_INTERVAL of each monitor beat heard, s
    int64_t beatMs;
  };
  const Case cases[] = {{"none announced: the configured beat", {}, 2000},
                        {"1 s announced", {1}, 1000},
                        {"1 s and 2 s announced: the longest", {2, 1}, 2000},
                        {"5 s announced: at most 2 s", {5}, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Renew(2.0));
    Pass(2010);  // past the first beat
    got.clear();
    NoxLume3SubHandle* h = Sub("SVC.Q.R.S", &got);
    ASSERT_NE(h, nullptr);
    cycle();
    for (uint32_t beat : c.announced)
      ASSERT_EQ(tpt.Deliver("DQA.HB.CMON.*", Msg(Field("BEAT_INTERVAL", T_UINT, U32(beat)) +
                                                 Field("MISSED_BEATS", T_UINT, U32(3)))),
                1);
    EXPECT_EQ(table->Impl()->GraceMs(), c.beatMs);
    Beats({{1, {"SVC.A.B.C"}}});
    Pass(10);  // the publisher first heard is asked
    tpt.Deliver("_INBOX._LUME.SVC.SUB", RefusalOf(1, "SVC.Q.R.S"));
    Pass(c.beatMs - 10);
    EXPECT_TRUE(Statuses().empty()) << "not found before the bus had a beat to answer";
    Pass(20);
    EXPECT_EQ(Statuses(), (std::vector<int>{NOX_STATUS_NOT_FOUND}));
    ASSERT_TRUE(table->Unsubscribe(&h).ok());
    cycle();
  }
}

// A publisher `id`'s answer to the bus's service-list request: it serves
// the service, up.
std::string ServiceListOf(uint32_t id, const char* service) {
  const std::string record = Msg(Field(service, T_MSG, Field("STATE", T_STR, Str("UP"))));
  return Msg(Field("M", T_UINT, U16(0x5A89)) + Field("U", T_UINT, U32(id)) +
             Field("D", T_OPQ, record));
}

// The bus's answers to the service list asked for as the link came up are
// fresh for one beat from their arrival, not from the end of that first
// beat: an unknown item asked later than a beat after them waits a beat
// for new answers (with 2 s configured and 1 s announced, asked 2.5 s after
// the link came up, not found 1 s after its refusal, not at once), and a
// publisher without heartbeats that joined since answers then and is asked.
TEST_F(Lume3FollowTest, TheBusAnswersAreFreshForABeatFromTheirArrival) {
  for (bool newcomer : {false, true}) {
    SCOPED_TRACE(newcomer ? "a publisher without heartbeats joins in the first beat"
                          : "asked 2.5 s after the link came up");
    ASSERT_NO_FATAL_FAILURE(Renew(newcomer ? 1.0 : 2.0));
    ASSERT_TRUE(table->SetProperty(NOX_PROPERTY_SERVICE_CALLBACK, (intptr_t)OnServiceList, 0).ok());
    std::vector<Got> held;
    NoxLume3SubHandle* a = Sub("SVC.A.B.C", &held);  // the watch listens from here
    ASSERT_NE(a, nullptr);
    cycle();
    table->Impl()->StartGrace();   // the link comes up
    table->RequestServiceTable();  // and the connection asks for the service list
    ASSERT_EQ(tpt.Deliver("_RPC._LUME.SERVICES.LIST", ServiceListOf(1, "SVC")), 1);
    if (!newcomer)
      ASSERT_EQ(tpt.Deliver("DQA.HB.CMON.*", Msg(Field("BEAT_INTERVAL", T_UINT, U32(1)) +
                                                 Field("MISSED_BEATS", T_UINT, U32(3)))),
                1);
    Beats({{1, {"SVC.A.B.C"}}});
    const int64_t asked = newcomer ? 1200 : 2500;  // after the first beat
    for (int64_t t = 0; t < asked; t += 100) {
      Pass(100);
      if (t % 1000 == 0) Beats({{1, {"SVC.A.B.C"}}});
    }
    ASSERT_EQ(table->Impl()->GraceMs(), 1000u);
    tpt.Take();
    got.clear();
    NoxLume3SubHandle* h = Sub("SVC.Q.R.S", &got);
    ASSERT_NE(h, nullptr);
    cycle();
    tpt.Deliver("_INBOX._LUME.SVC.SUB", RefusalOf(1, "SVC.Q.R.S"));
    EXPECT_TRUE(Statuses().empty()) << "not found at once: the bus's answers were a beat old";
    bool askedBus = false;
    for (const Sent& x : tpt.Take()) askedBus = askedBus || x.subject == "_LUME.SERVICES.LIST";
    EXPECT_TRUE(askedBus) << "the bus not asked who publishes the service";
    if (newcomer) {
      // Publisher 5, without heartbeats, joined meanwhile: it answers, is
      // asked for the item and serves it.
      ASSERT_EQ(tpt.Deliver("_RPC._LUME.SERVICES.LIST", ServiceListOf(5, "SVC")), 1);
      Pass(10);
      bool askedIt = false;
      for (const Sent& x : Requests())
        askedIt = askedIt || x.bytes.find("SVC.Q.R.S") != std::string::npos;
      EXPECT_TRUE(askedIt) << "the newcomer not asked for the item";
      tpt.Deliver("_INBOX._LUME.SVC.SUB", ImageOf(5, "SVC.Q.R.S"));
      EXPECT_EQ(Records(), (std::vector<std::string>{"img"}));
      EXPECT_TRUE(Statuses().empty()) << Statuses()[0];
    } else {
      Pass(980);
      EXPECT_TRUE(Statuses().empty()) << "not found before the bus had a beat to answer";
      Pass(40);
      EXPECT_EQ(Statuses(), (std::vector<int>{NOX_STATUS_NOT_FOUND}));
    }
    ASSERT_TRUE(table->Unsubscribe(&h).ok());
    ASSERT_TRUE(table->Unsubscribe(&a).ok());
    cycle();
  }
}

// An item asked for while its only publisher (1) lists the service DOWN,
// 1's list before it went down covering the item, and another (2) lists
// the service up with a list that does not cover the item: neither's
// refusal closes it. The item stays open, told stale once, and is asked of
// 1 as 1 lists the service up again, whose image it takes.
// When 1 went down before any list of it was heard, its records (of
// A.B.C) say it serves the service.
TEST_F(Lume3FollowTest, AnItemWhoseOnlyPublisherIsDownStaysOpenUntilThatOneIsBack) {
  const std::vector<std::string> list1{"SVC.A.B.C", "SVC.N.E.W"}, list2{"SVC.V.O.D"};
  for (bool listHeard : {true, false}) {
    SCOPED_TRACE(listHeard ? "1's list heard before it went down" : "no list of 1 heard before");
    ASSERT_NO_FATAL_FAILURE(Renew(1.0));
    got.clear();
    std::vector<Got> held;
    NoxLume3SubHandle* a = Sub("SVC.A.B.C", &held);
    ASSERT_NE(a, nullptr);
    cycle();
    if (listHeard) Beats({{1, list1}});
    Beats({{2, list2}});
    tpt.Deliver("_INBOX._LUME.SVC.SUB", ImageOf(1, "SVC.A.B.C"));
    Pass(1100);
    if (listHeard) Beats({{1, list1}});
    Beats({{2, list2}});
    tpt.Deliver(kSubject, From(1, "a1"));
    Pass(1100);  // past the first beat
    // 1 drops the service: its service list says so, and its list leaves it out.
    table->PublisherServiceState(1, "SVC", false);
    Beats({{1, {}}, {2, list2}});
    Pass(10);
    NoxLume3SubHandle* h = Sub("SVC.N.E.W", &got);
    ASSERT_NE(h, nullptr);
    cycle();
    tpt.Deliver("_INBOX._LUME.SVC.SUB", RefusalOf(2, "SVC.N.E.W"));
    tpt.Deliver("_INBOX._LUME.SVC.SUB", RefusalOf(1, "SVC.N.E.W"));
    for (int i = 0; i < 3; ++i) {
      Beats({{1, {}}, {2, list2}});
      Pass(1000);
    }
    EXPECT_EQ(Statuses(), (std::vector<int>{NOX_STATUS_FEED_DOWN}))
        << "closed (or not told stale) while its only publisher is down";
    got.clear();
    tpt.Take();
    // 1 back: asked for the item, which it serves.
    table->PublisherServiceState(1, "SVC", true);
    Beats({{1, list1}, {2, list2}});
    Pass(10);
    bool asked = false;
    for (const Sent& x : Requests())
      asked = asked || x.bytes.find("SVC.N.E.W") != std::string::npos;
    EXPECT_TRUE(asked) << "not asked of its publisher as it came back";
    tpt.Deliver("_INBOX._LUME.SVC.SUB", ImageOf(1, "SVC.N.E.W"));
    EXPECT_EQ(Records(), (std::vector<std::string>{"img"}));
    EXPECT_TRUE(Statuses().empty()) << Statuses()[0];
    ASSERT_TRUE(table->Unsubscribe(&h).ok());
    ASSERT_TRUE(table->Unsubscribe(&a).ok());
    cycle();
  }
}

// The end of an outage a subscriber was told (its only publisher's service
// dropped and restored, the publisher lost and heard again, or the bus
// link lost and back) asks that publisher for the subject with an image, and
// that image reaches the subscriber though it had one before the outage,
// ahead of any update: a publisher sending no updates has nothing else to
// end the outage with. Publisher 2, of another item, beats all along.
TEST_F(Lume3FollowTest, TheEndOfAnOutageBringsThePublishersImageAgain) {
  enum Outage { kDropRestore, kLostHeard, kLinkLostBack };
  for (Outage o : {kDropRestore, kLostHeard, kLinkLostBack}) {
    SCOPED_TRACE(o == kDropRestore ? "dropped and restored"
                 : o == kLostHeard ? "lost and heard again"
                                   : "the link lost and back");
    ASSERT_NO_FATAL_FAILURE(Renew(1.0));
    got.clear();
    NoxLume3SubHandle* h = Sub(kSubject, &got);
    ASSERT_NE(h, nullptr);
    cycle();
    Beats({{1, {kSubject}}, {2, {"SVC.X.Y.Z"}}});
    tpt.Deliver("_INBOX._LUME.SVC.SUB", From(1, "image1"));
    Pass(1100);  // past the first beat
    Beats({{1, {kSubject}}, {2, {"SVC.X.Y.Z"}}});
    EXPECT_EQ(Records(), (std::vector<std::string>{"image1"}));
    got.clear();
    if (o == kDropRestore) {
      table->PublisherServiceState(1, "SVC", false);
    } else if (o == kLostHeard) {
      for (int i = 0; i < 4; ++i) {
        Beats({{2, {"SVC.X.Y.Z"}}});
        Pass(1000);
      }
    } else {
      table->Impl()->LinkState(false, true);
    }
    // (The link's loss is told by the connection, not the table.)
    if (o != kLinkLostBack) ASSERT_FALSE(Statuses().empty()) << "not told the outage";
    got.clear();
    tpt.Take();
    if (o == kDropRestore) table->PublisherServiceState(1, "SVC", true);
    if (o == kLinkLostBack) table->Impl()->LinkState(true, true);
    Beats({{1, {kSubject}}, {2, {"SVC.X.Y.Z"}}});
    Pass(10);
    bool withImage = false;
    for (const Sent& x : Requests())
      withImage = withImage || x.bytes.find(kSubject) != std::string::npos;
    EXPECT_TRUE(withImage) << "not asked of its publisher as the outage ended";
    tpt.Deliver(kSubject, From(1, "update-before-image"));
    tpt.Deliver("_INBOX._LUME.SVC.SUB", From(1, "image2"));
    tpt.Deliver(kSubject, From(1, "a1"));
    EXPECT_EQ(Records(), (std::vector<std::string>{"image2", "a1"}));
    ASSERT_TRUE(table->Unsubscribe(&h).ok());
    cycle();
  }
}

// An item asked for while its only publisher lists the service DOWN stays
// open, stale, past its own time-out (the item time-out closes only an
// item that heard nothing); a down publisher whose list never covered an
// item holds nothing back: that item is told NOT_FOUND only, never stale.
TEST_F(Lume3FollowTest, AnItemHeldOpenByADownPublisherOutlivesItsTimeOut) {
  ASSERT_TRUE(table->SetProperty(NOX_PROPERTY_SERVICE_CALLBACK, (intptr_t)OnServiceList, 0).ok());
  const std::vector<std::string> list1{"SVC.A.B.C", "SVC.N.E.W"}, list2{"SVC.V.O.D"};
  std::vector<Got> held;
  NoxLume3SubHandle* a = Sub("SVC.A.B.C", &held);
  ASSERT_NE(a, nullptr);
  cycle();
  Beats({{1, list1}, {2, list2}});
  tpt.Deliver("_INBOX._LUME.SVC.SUB", ImageOf(1, "SVC.A.B.C"));
  Pass(1100);
  Beats({{1, list1}, {2, list2}});
  Pass(1100);  // past the first beat
  table->PublisherServiceState(1, "SVC", false);
  Beats({{1, {}}, {2, list2}});
  Pass(10);
  std::vector<Got> fresh, nope;
  NoxLume3SubHandle* h = Sub("SVC.N.E.W", &fresh, 0, NOX_PROPERTY_TIMEOUT, 2);
  NoxLume3SubHandle* n = Sub("SVC.N.O.P", &nope, 0, NOX_PROPERTY_TIMEOUT, 2);
  ASSERT_TRUE(h && n);
  cycle();
  // The down one refuses first, as lume3svc does for a dropped service.
  tpt.Deliver("_INBOX._LUME.SVC.SUB", RefusalOf(1, "SVC.N.O.P"));
  tpt.Deliver("_INBOX._LUME.SVC.SUB", RefusalOf(1, "SVC.N.E.W"));
  tpt.Deliver("_INBOX._LUME.SVC.SUB", RefusalOf(2, "SVC.N.O.P"));
  tpt.Deliver("_INBOX._LUME.SVC.SUB", RefusalOf(2, "SVC.N.E.W"));
  for (int i = 0; i < 4; ++i) {
    Beats({{1, {}}, {2, list2}});
    Pass(1000);
  }
  ASSERT_EQ(fresh.size(), 1u) << "closed by its time-out, or told twice";
  EXPECT_EQ(fresh[0].status, NOX_STATUS_FEED_DOWN);
  // (Its own time-out after that is the connection's to ignore: it closes
  // the item at the NOT_FOUND.)
  ASSERT_FALSE(nope.empty());
  EXPECT_EQ(nope[0].status, NOX_STATUS_NOT_FOUND) << "told stale before not found";
  fresh.clear();
  table->PublisherServiceState(1, "SVC", true);
  Beats({{1, list1}, {2, list2}});
  Pass(10);
  tpt.Deliver("_INBOX._LUME.SVC.SUB", ImageOf(1, "SVC.N.E.W"));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].data, "img");
  ASSERT_TRUE(table->Unsubscribe(&h).ok());
  ASSERT_TRUE(table->Unsubscribe(&n).ok());
  ASSERT_TRUE(table->Unsubscribe(&a).ok());
  cycle();
}

// A group status of publisher `id` for group 0 of the service.
std::string GroupStatus(uint32_t id, uint8_t status, const char* text) {
  return Msg(Field("M", T_UINT, U16(0x5A89)) + Field("GRP_MSG_TYPE", T_UINT, U8(21)) +
             Field("MSG_TYPE", T_UINT, U8(status ? NOX_MSG_TRANSIENT : NOX_MSG_UPDATE)) +
             Field("OLD_GROUP", T_UINT, U16(0)) + Field("REC_STATUS", T_UINT, U8(status)) +
             Field("U", T_UINT, U32(id)) + Field("F", T_STR, Str(text)));
}

// A group status is the quality of the publisher's group, whatever record
// status it carries: from the only publisher of the subject it reaches the
// subscriber once as a stale status (never as one that would end the
// subject's stream, such as CACHE_FULL or NOSUBSCRIBERS), with the group's
// text; its recovery is one ok status, and the publisher's records flow on.
// From a publisher the subject does not follow while another serves it, it
// tells nothing.
TEST_F(Lume3FollowTest, AGroupStatusIsTheGroupsQualityNeverAnEndOfTheStream) {
  const uint8_t statuses[] = {NOX_STATUS_CACHE_FULL, NOX_STATUS_NOSUBSCRIBERS,
                              NOX_STATUS_PERMISSION_DENIED, NOX_STATUS_NOT_FOUND,
                              NOX_STATUS_NO_REPLY};
  for (bool alone : {true, false}) {
    for (uint8_t status : statuses) {
      SCOPED_TRACE(testing::Message() << "group status " << int(status)
                                      << (alone ? ", one publisher" : ", the other serves it"));
      got.clear();
      NoxLume3SubHandle* h = Sub(kSubject, &got);
      ASSERT_NE(h, nullptr);
      cycle();
      // Publisher 2 is first heard (and beats) in the cases where it serves
      // the subject.
      Beats({{1, {"SVC..."}}});
      if (!alone) Beats({{2, {"SVC..."}}});
      tpt.Deliver("_INBOX._LUME.SVC.SUB", From(1, "image1"));
      if (!alone) tpt.Deliver("_INBOX._LUME.SVC.SUB", From(2, "image2"));
      tpt.Deliver(kSubject, From(1, "a1"));
      got.clear();
      ASSERT_EQ(tpt.Deliver("_LUME.GROUP.SVC.*", GroupStatus(1, status, "group stale"),
                            "_LUME.GROUP.SVC.0"),
                1);
      if (alone) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].data.empty());
        EXPECT_EQ(got[0].status, NOX_STATUS_FEED_DOWN);
        EXPECT_EQ(got[0].type, NOX_MSG_TRANSIENT);
        EXPECT_EQ(got[0].text, "group stale");
      } else {
        EXPECT_TRUE(got.empty()) << got[0].status;
      }
      got.clear();
      ASSERT_EQ(tpt.Deliver("_LUME.GROUP.SVC.*", GroupStatus(1, 0, "group recovered"),
                            "_LUME.GROUP.SVC.0"),
                1);
      tpt.Deliver(kSubject, From(1, "a2"));
      tpt.Deliver(kSubject, From(2, "b2"));
      if (alone) {
        EXPECT_EQ(Statuses(), (std::vector<int>{NOX_STATUS_OK}));
        EXPECT_EQ(Records(), (std::vector<std::string>{"a2"}));
      } else {
        EXPECT_TRUE(Statuses().empty()) << Statuses()[0];
        EXPECT_EQ(Records(), (std::vector<std::string>{"b2"}));
      }
      ASSERT_TRUE(table->Unsubscribe(&h).ok());
      cycle();
    }
  }
}

}  // namespace
}  // namespace nox
}  // namespace qmx
