#include "session/VEL/Impl/VELLoginStatusProvider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VEL/vel_test_util.h"
#include "session/VEL/Impl/LoginMsgAttribInfo.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::Elem;
using test::LoginKey;
using test::StandInConnection;
using test::str;
using test::u32;

struct Recorder : VELLoginStatusClient {
  void processLoginSuccess(const Connection* c, const XnlBuffer&, bool singleOpen,
                           bool allowSuspect) override {
    calls.push_back(std::string("success ") + name(c) + (singleOpen ? " so" : "") +
                    (allowSuspect ? " as" : ""));
  }
  void processLoginFailure(const Connection* c, const XnlBuffer& text) override {
    calls.push_back("failure " + name(c) + " " + std::string(text.data, text.length));
  }
  void processLogout() override { calls.push_back("logout"); }
  static std::string name(const Connection* c) {
    return c ? c->getComponentName().getName().c_str() : "-";
  }
  std::vector<std::string> calls;
};

struct Provider : VELLoginStatusProvider {
  using VELLoginStatusProvider::log;
};

class LoginStatusTest : public ::testing::Test {
 protected:
  test::SessionWorld world_{""};
  StandInConnection a_{"a", Connection::LYNX}, b_{"b", Connection::LYNX}, c_{"c", Connection::LYNX};
};

TEST_F(LoginStatusTest, AggregateFollowsTheRule) {
  // {stream, data} per connection -> aggregate.
  struct Row {
    std::vector<std::pair<uint8_t, uint8_t>> conns;
    uint8_t stream, data;
  } rows[] = {
      {{}, 0, 0},
      {{{1, 1}}, 1, 1},
      {{{1, 2}}, 1, 2},
      {{{3, 2}}, 1, 2},  // ClosedRecover shows as Open/Suspect
      {{{2, 1}}, 0, 0},  // NonStreaming
      {{{5, 1}}, 0, 0},  // Redirected
      {{{4, 2}}, 4, 2},
      {{{1, 1}, {0, 0}}, 1, 1},
      {{{1, 2}, {3, 1}}, 1, 2},
      {{{4, 2}, {1, 1}}, 4, 2},
      {{{1, 1}, {4, 2}}, 4, 2},
      {{{4, 1}, {4, 2}}, 4, 2},  // data of the last Closed record
      {{{0, 0}, {0, 0}}, 0, 0},
      {{{3, 1}, {4, 1}, {1, 1}}, 4, 1},
      {{{1, 2}, {2, 1}, {1, 1}}, 1, 1},
  };
  const Connection* conns[] = {&a_, &b_, &c_};
  for (const Row& r : rows) {
    Provider p;
    for (size_t i = 0; i < r.conns.size(); ++i) {
      p.addNewConnectionToLoginState(conns[i]);
      VELLoginStatusProvider::loginStatus s;
      s.connection = conns[i];
      s.streamState = r.conns[i].first;
      s.dataState = r.conns[i].second;
      p.setConnectionLoginState(s);
    }
    SCOPED_TRACE(r.conns.size());
    EXPECT_EQ(p.getAggregateLoginState().streamState, r.stream);
    EXPECT_EQ(p.getAggregateLoginState().dataState, r.data);
  }
}

TEST_F(LoginStatusTest, RecordsAndStatusText) {
  Provider p;
  EXPECT_EQ(std::string(p.getLoginStatusText().c_str()), "");
  p.addNewConnectionToLoginState(&a_);
  p.addNewConnectionToLoginState(&b_);
  p.addNewConnectionToLoginState(&a_);  // once only
  EXPECT_EQ(p.connectionRecordCount(), 2u);
  VELLoginStatusProvider::loginStatus s;
  s.connection = &a_;
  s.streamState = 1;
  s.dataState = 1;
  p.setConnectionLoginState(s);
  EXPECT_EQ(std::string(p.getLoginStatusText().c_str()),
            " on a StreamState: Open(Accepted) plus DataState: Ok  and on b StreamState: Pending "
            "plus DataState: Pending");
  s.connection = &b_;
  s.streamState = 9;
  s.dataState = 7;
  s.text = "note";
  p.setConnectionLoginState(s);
  EXPECT_NE(std::string(p.getLoginStatusText().c_str())
                .find("on b StreamState: Unknown plus DataState: Unknown  note"),
            std::string::npos);
  p.removeConnectionFromLoginState(&c_);  // no record: nothing
  p.removeConnectionFromLoginState(&a_);
  EXPECT_EQ(p.getConnectionLoginState(&a_), nullptr);
  p.clearConnectionLoginStates();
  EXPECT_EQ(p.connectionRecordCount(), 0u);
  EXPECT_EQ(p.getAggregateLoginState().streamState, 0);
}

TEST_F(LoginStatusTest, AttributeMatching) {
  struct Row {
    const char* what;
    std::vector<Elem> ref, cand;
    std::string refUser, candUser;
    bool nameOk, attrOk;
  } rows[] = {
      {"same", {u32("SingleOpen", 1)}, {u32("SingleOpen", 1)}, "u", "u", true, true},
      {"user differs", {}, {}, "u", "v", false, true},
      {"missing SingleOpen is 1", {u32("SingleOpen", 1)}, {}, "u", "u", true, true},
      {"missing SingleOpen vs 0", {u32("SingleOpen", 0)}, {}, "u", "u", true, false},
      {"AllowSuspectData",
       {u32("AllowSuspectData", 0)},
       {u32("allowsuspectdata", 1)},
       "u",
       "u",
       true,
       false},
      {"PermissionProfile", {}, {u32("ProvidePermissionProfile", 0)}, "u", "u", true, false},
      {"PermissionExpressions",
       {u32("ProvidePermissionExpressions", 2)},
       {},
       "u",
       "u",
       true,
       false},
      {"pause/resume not compared",
       {u32("SupportPauseResume", 1)},
       {u32("supportpauseresume", 0)},
       "u",
       "u",
       true,
       true},
      {"ApplicationId only when both", {str("ApplicationId", "256")}, {}, "u", "u", true, true},
      {"ApplicationId differs",
       {str("ApplicationId", "256")},
       {str("ApplicationId", "1")},
       "u",
       "u",
       true,
       false},
      {"Position differs",
       {str("Position", "h/1")},
       {str("Position", "h/2")},
       "u",
       "u",
       true,
       false},
      {"InstanceId differs",
       {str("InstanceId", "1")},
       {str("InstanceId", "2")},
       "u",
       "u",
       true,
       false},
      {"password ignored", {str("Password", "x")}, {str("Password", "y")}, "u", "u", true, true},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    LoginKey rk{r.refUser, test::elementList(r.ref)};
    LoginKey ck{r.candUser, test::elementList(r.cand)};
    XnlKey k1 = rk.key(), k2 = ck.key();
    LoginMsgAttribInfo ref(&k1, 14, 0), cand(&k2, 14, 0);
    EXPECT_TRUE(ref.isDecoded());
    EXPECT_EQ(ref.matchName(cand), r.nameOk);
    EXPECT_EQ(ref.matchAttributes(cand), r.attrOk);
  }
  // Name type: absent counts as 1.
  LoginKey plain{"u", {}, false};
  LoginKey typed1{"u", {}, false, 1};
  LoginKey typed3{"u", {}, false, 3};
  XnlKey kp = plain.key(), k1 = typed1.key(), k3 = typed3.key();
  LoginMsgAttribInfo ip(&kp, 14, 0), i1(&k1, 14, 0), i3(&k3, 14, 0);
  EXPECT_TRUE(ip.matchName(i1));
  EXPECT_FALSE(ip.matchName(i3));
  // No key at all: empty name, defaults.
  LoginMsgAttribInfo none(nullptr, 14, 0);
  EXPECT_EQ(none._singleOpen, 1u);
  EXPECT_EQ(none._supportPauseResume, 0u);
  EXPECT_FALSE(none._hasName);
}

TEST_F(LoginStatusTest, UndecodableAttributesAreMarked) {
  LoginKey k{"u", {'\x08', '\x00', '\x05', '\x04'}};  // announces 5 elements, holds none
  XnlKey key = k.key();
  LoginMsgAttribInfo info(&key, 14, 0);
  EXPECT_FALSE(info.isDecoded());
  std::vector<char> out;
  EXPECT_FALSE(rewriteLoginAttributes(key.opaque, 14, 0, 1, 1, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(LoginStatusTest, RewriteForTheClient) {
  struct Row {
    const char* what;
    std::vector<Elem> in;
    uint32_t singleOpen, allowSuspect;
    std::vector<std::pair<std::string, uint32_t>> want;  // name, value (strings: 999)
  } rows[] = {
      {"Version dropped, SingleOpen appended, AllowSuspectData rewritten",
       {str("Version", "1.0"), u32("AllowSuspectData", 0), str("ApplicationId", "256")},
       1,
       1,
       {{"AllowSuspectData", 1}, {"ApplicationId", 999}, {"SingleOpen", 1}}},
      {"SingleOpen rewritten in place",
       {u32("SingleOpen", 1), str("Position", "p")},
       0,
       0,
       {{"SingleOpen", 0}, {"Position", 999}}},
      {"leading names count: 'single' and the empty name",
       {u32("single", 5), u32("", 7), str("v", "x")},
       1,
       0,
       {{"single", 1}, {"", 1}}},
      {"empty list", {}, 0, 1, {{"SingleOpen", 0}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<char> in = test::elementList(r.in);
    std::vector<char> out;
    XnlBuffer b{static_cast<uint32_t>(in.size()), in.data()};
    ASSERT_TRUE(rewriteLoginAttributes(b, 14, 0, r.singleOpen, r.allowSuspect, out));
    std::vector<Elem> got = test::decodeElements(out.data(), out.size());
    ASSERT_EQ(got.size(), r.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, r.want[i].first);
      if (r.want[i].second != 999) EXPECT_EQ(got[i].number, r.want[i].second);
    }
  }
}

TEST_F(LoginStatusTest, RewriteGrowsPastAnyFixedBuffer) {
  // Server attributes far longer than a few kilobytes are rewritten whole.
  std::vector<Elem> many;
  for (int i = 0; i < 40; ++i)
    many.push_back(str("Extra" + std::to_string(i), std::string(200, 'x')));
  std::vector<char> in = test::elementList(many);
  ASSERT_GT(in.size(), 5000u);
  std::vector<char> out;
  XnlBuffer b{static_cast<uint32_t>(in.size()), in.data()};
  ASSERT_TRUE(rewriteLoginAttributes(b, 14, 0, 1, 1, out));
  std::vector<Elem> got = test::decodeElements(out.data(), out.size());
  ASSERT_EQ(got.size(), 41u);
  EXPECT_EQ(got.back().name, "SingleOpen");
  EXPECT_EQ(got[39].text, std::string(200, 'x'));
}

TEST_F(LoginStatusTest, ResponsesSetReferenceCompareAndNotify) {
  Provider p;
  Recorder r;
  p.addLoginStatusClient(&r);
  p.addNewConnectionToLoginState(&a_);
  p.addNewConnectionToLoginState(&b_);
  LoginKey ka{"alice", test::elementList({u32("SingleOpen", 1), u32("AllowSuspectData", 0)})};
  auto m1 = test::loginResponse(&a_, LYNX_MC_REFRESH, 1, 1, ka, "ok");
  p.processLoginRefresh(m1.get());
  ASSERT_EQ(r.calls, std::vector<std::string>{"success a so"});
  // The refresh that set the reference keeps its solicited flag.
  EXPECT_TRUE(m1->getEncodedMsg()->getLynxMsg()->refreshMsg.refreshFlags & LYNX_REFRESH_SOLICITED);
  ASSERT_NE(p.getReferenceAttribInfo(), nullptr);

  // b accepts another user: b's record carries the mismatch text, the
  // aggregate is Closed/Suspect and failure is told.
  LoginKey kb{"bob", ka.attributes};
  auto m2 = test::loginResponse(&b_, LYNX_MC_REFRESH, 1, 1, kb, "ok");
  p.processLoginRefresh(m2.get());
  EXPECT_EQ(r.calls.back(), "failure b ok");
  EXPECT_FALSE(m2->getEncodedMsg()->getLynxMsg()->refreshMsg.refreshFlags & LYNX_REFRESH_SOLICITED);
  EXPECT_EQ(std::string(p.getConnectionLoginState(&b_)->text.c_str()),
            "NOT matching login attributes between: b and: a");
  EXPECT_EQ(p.getAggregateLoginState().streamState, 4);
  EXPECT_EQ(p.getAggregateLoginState().dataState, 2);
  EXPECT_EQ(p.getReferenceAttribInfo(), nullptr);  // dropped on failure
}

TEST_F(LoginStatusTest, UndecodableServerAttributesAreAMismatch) {
  Provider p;
  Recorder r;
  p.addLoginStatusClient(&r);
  p.addNewConnectionToLoginState(&a_);
  LoginKey bad{"alice", {'\x08', '\x00', '\x03', '\x01'}};
  auto m = test::loginResponse(&a_, LYNX_MC_REFRESH, 1, 1, bad, "ok");
  p.processLoginRefresh(m.get());
  EXPECT_EQ(r.calls, std::vector<std::string>{"failure a ok"});
  EXPECT_EQ(p.getAggregateLoginState().streamState, 4);
  EXPECT_TRUE(test::eventuallyLogged(world_, "Login attributes from a do not decode"));
}

TEST_F(LoginStatusTest, PendingAggregateIsLoggedAndClosedNotifiesFailure) {
  Provider p;
  Recorder r;
  p.addLoginStatusClient(&r);
  p.addNewConnectionToLoginState(&a_);
  LoginKey k{"alice", {}};
  auto m = test::loginResponse(&a_, LYNX_MC_STATUS, 2, 1, k);  // NonStreaming: 0/0
  p.processLoginStatus(m.get());
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(test::eventuallyLogged(world_, "Unexpected login stream state of this client"));
  auto denied = test::loginResponse(&a_, LYNX_MC_STATUS, 4, 2, k, "denied");
  p.processLoginStatus(denied.get());
  EXPECT_EQ(r.calls, std::vector<std::string>{"failure a denied"});
  p.notifyLogout();
  EXPECT_EQ(r.calls.back(), "logout");
  p.removeLoginStatusClient(&r);
  p.notifyLogout();
  EXPECT_EQ(r.calls.size(), 2u);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
