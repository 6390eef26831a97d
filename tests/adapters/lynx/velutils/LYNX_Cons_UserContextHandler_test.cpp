// The consumer login handler on a stand-in connection: one wire login for
// every consumer of the same user, made-up answers for latecomers, denial,
// relogin after a reconnection, logout, malformed server attributes, and
// the permission profile and lock checks on outside bytes.
#include "adapters/lynx/velutils/LYNX_Cons_UserContextHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/lynx/velutils/velutils_test_util.h"

namespace velutils {
namespace {

using Handler = sl::LYNX_Cons_UserContextHandler;

// The stream id passed in is 0; tests take the real one from loginStreamId() or from the message
// that was sent.
XnlMsg loginRequest(const char* user) { return lynxtest::request(XNL_MT_LOGIN, 0, user); }

// Plays both ends of the login. logIn() acts for a consumer, grant() for the server, and what went
// out or came back is read from conn_ and session_. Nothing is on the wire until a test calls
// processConnectionUp().
class LoginTest : public ::testing::Test {
 protected:
  LoginTest()
      : world_("Connections\\LC\\connectionType = \"LYNX\"\n"),
        conn_(lynxtest::connectionTree(world_, "LC"), &session_),
        handles_(session_),
        login_(&conn_, nullptr, logger_) {
    // The handler takes the connection's address in its constructor, so the link back can only be
    // set once both exist.
    conn_.login = &login_;
  }
  // session_ is declared before conn_, handles_ and login_, so it outlives them. Clearing its
  // events here releases them while those members still exist.
  ~LoginTest() override { session_.got.clear(); }
  // Each call makes a new handle, so two calls with one name are two consumers of the same user.
  // The handle returned is the key for looking up that consumer's events.
  SmartPtr<qmx::common::HandleSetInt> logIn(const char* user = "alice") {
    SmartPtr<qmx::common::HandleSetInt> h = handles_.make();
    SmartPtr<sl::VELReqMsg> r = velRequest(h, loginRequest(user));
    requests_.push_back(r);
    EXPECT_TRUE(login_.processLoginRequest(r.get()));
    return h;
  }
  // Answers on the stream the handler holds at the time of the call, so it also works after a
  // reconnection. With no attributes the key carries the name alone.
  void grant(std::vector<char> attributes = {}) {
    XnlMsg m = refresh(login_.loginStreamId(), LYNX_STREAM_OPEN,
                       LYNX_REFRESH_SOLICITED | LYNX_REFRESH_COMPLETE | LYNX_REFRESH_HAS_KEY,
                       XNL_MT_LOGIN);
    // The key only points at these bytes. Its length of 5 leaves out the terminating zero.
    static char user[] = "alice";
    m.refreshMsg.refreshKey.flags = LYNX_KEY_HAS_NAME;
    m.refreshMsg.refreshKey.name = XnlBuffer{5, user};
    if (!attributes.empty()) {
      // Kept in a member because the opaque buffer points into it. A later grant with attributes
      // overwrites the bytes an earlier message pointed to.
      attrs_ = attributes;
      m.refreshMsg.refreshKey.flags |= LYNX_KEY_HAS_OPAQUE;
      m.refreshMsg.refreshKey.opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
      m.refreshMsg.refreshKey.opaque =
          XnlBuffer{static_cast<uint32_t>(attrs_.size()), attrs_.data()};
    }
    EXPECT_TRUE(login_.processResponse(&m));
  }
  // Gives an empty string both for no event and for an event without a state, so a comparison with
  // an expected text fails in either case instead of crashing. The text is copied by its length,
  // with no reliance on a terminator.
  std::string lastText(const qmx::common::HandleInt* h) {
    auto e = session_.events(h);
    if (e.empty() || e.back()->getState() == nullptr) return "";
    const XnlState* s = e.back()->getState();
    return std::string(s->text.data, s->text.length);
  }

  // The order of declaration matters: conn_ is built from world_ and session_, handles_ from
  // session_, and login_ from conn_ and logger_.
  qmx::test::ConnWorld world_;
  lynxtest::NullLogger logger_;
  Session session_;
  FakeConnection conn_;
  Handles handles_;
  Handler login_;
  std::vector<SmartPtr<sl::VELReqMsg>> requests_;
  std::vector<char> attrs_;
};

TEST_F(LoginTest, OneWireLoginServesEveryConsumerOfTheUser) {
  auto primary = logIn();
  // Down: the login waits for the connection.
  EXPECT_TRUE(conn_.sentOf().empty());
  login_.processConnectionUp();
  ASSERT_EQ(conn_.sentOf(LYNX_MC_REQUEST).size(), 1u);
  const int32_t stream = conn_.sentOf(LYNX_MC_REQUEST)[0]->msgBase.streamId;
  EXPECT_EQ(stream, login_.loginStreamId());
  // Subscribers are numbered in the order they logged in: the primary is 0, the second consumer 1.
  EXPECT_EQ(login_.subscriberState(0), Handler::InProgress);

  // A second consumer while the login is in progress waits for its answer.
  auto second = logIn();
  EXPECT_EQ(conn_.sentOf().size(), 1u);
  EXPECT_TRUE(session_.events(second.get()).empty());
  grant();
  EXPECT_EQ(session_.events(primary.get()).size(), 1u);
  EXPECT_EQ(session_.events(second.get()).size(), 1u);
  EXPECT_EQ(login_.subscriberState(1), Handler::Granted);

  // A latecomer gets a made-up refresh; nothing goes to the server.
  auto late = logIn();
  EXPECT_EQ(conn_.sentOf().size(), 1u);
  // No grant() came since this login, so the event was delivered within processLoginRequest
  // itself.
  ASSERT_EQ(session_.events(late.get()).size(), 1u);
  const XnlMsg* made = wire(session_.events(late.get())[0]);
  EXPECT_EQ(made->msgBase.mClass, LYNX_MC_REFRESH);
  EXPECT_EQ(made->refreshMsg.state.code, LYNX_SC_ALREADY_OPEN);
  EXPECT_EQ(lastText(late.get()), "Primary user's login was already granted");
  const XnlKey& key = made->refreshMsg.refreshKey;
  EXPECT_EQ(std::string(key.name.data, key.name.length), "alice");

  // Another user may not share the connection.
  auto other = handles_.make();
  // Both questions use the same handle, so only the user name can make the answers differ.
  SmartPtr<sl::VELReqMsg> bob = velRequest(other, loginRequest("bob"));
  EXPECT_FALSE(login_.handlesRequest(bob.get()));
  SmartPtr<sl::VELReqMsg> alice = velRequest(other, loginRequest("alice"));
  EXPECT_TRUE(login_.handlesRequest(alice.get()));
}

TEST_F(LoginTest, ReconnectionSendsTheLoginAgainOnTheSameStream) {
  auto primary = logIn();
  login_.processConnectionUp();
  const int32_t stream = login_.loginStreamId();
  grant();
  login_.processConnectionDown();
  // The subscriber survives the loss of the connection and goes back to waiting, which is why the
  // next connection up sends its login without a new request.
  EXPECT_EQ(login_.subscriberState(0), Handler::Pending);
  login_.processConnectionUp();
  auto r = conn_.sentOf(LYNX_MC_REQUEST);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]->msgBase.streamId, stream);
  grant();
  EXPECT_EQ(login_.subscriberState(0), Handler::Granted);
  // One event per grant: losing the connection handed the consumer nothing of its own.
  EXPECT_EQ(session_.events(primary.get()).size(), 2u);
}

TEST_F(LoginTest, ADenialReachesEveryoneAndLatecomersAreToldSo) {
  auto primary = logIn();
  login_.processConnectionUp();
  XnlMsg closed = status(login_.loginStreamId(), LYNX_STREAM_CLOSED, XNL_MT_LOGIN);
  EXPECT_TRUE(login_.processResponse(&closed));
  EXPECT_EQ(login_.subscriberState(0), Handler::Denied);
  // logIn() expects the request to be taken even now; the refusal arrives as an event, not as a
  // false return.
  auto late = logIn();
  ASSERT_EQ(session_.events(late.get()).size(), 1u);
  const XnlMsg* made = wire(session_.events(late.get())[0]);
  EXPECT_EQ(made->statusMsg.state.streamState, LYNX_STREAM_CLOSED);
  EXPECT_EQ(made->statusMsg.state.code, LYNX_SC_NOT_ENTITLED);
  EXPECT_EQ(lastText(late.get()), "Primary user was denied already");
}

TEST_F(LoginTest, TheLastLogoutClosesTheLoginStream) {
  auto a = logIn();
  login_.processConnectionUp();
  grant();
  auto b = logIn();
  SmartPtr<sl::VELCloseReqMsg> closeA(new sl::VELCloseReqMsg);
  closeA->setHandleIntPtr(SmartPtr<qmx::common::HandleInt>(a.get()));
  EXPECT_TRUE(login_.processLogoutRequest(closeA.get()));
  // The consumer whose login opened the stream has left, yet the stream stays open for the other
  // one.
  EXPECT_TRUE(conn_.sentOf(LYNX_MC_CLOSE).empty());
  SmartPtr<sl::VELCloseReqMsg> closeB(new sl::VELCloseReqMsg);
  closeB->setHandleIntPtr(SmartPtr<qmx::common::HandleInt>(b.get()));
  // Read before the logout, because the handler's stream id is 0 afterwards.
  const int32_t stream = login_.loginStreamId();
  EXPECT_TRUE(login_.processLogoutRequest(closeB.get()));
  ASSERT_EQ(conn_.sentOf(LYNX_MC_CLOSE).size(), 1u);
  EXPECT_EQ(conn_.sentOf(LYNX_MC_CLOSE)[0]->msgBase.streamId, stream);
  EXPECT_EQ(login_.loginStreamId(), 0);
  EXPECT_EQ(login_.subscriberCount(), 0u);
}

TEST_F(LoginTest, ServerAttributesThatDoNotDecodeStillGrantTheLogin) {
  auto a = logIn();
  login_.processConnectionUp();
  grant({'\x08', '\x01', '\x7f', '\x7f', '\x01'});  // a list whose entry overruns
  EXPECT_EQ(login_.subscriberState(0), Handler::Granted);
  // Starts at a value that is neither 0 nor 1, so the 0 checked below must have been written by
  // the call.
  uint32_t pr = 7;
  EXPECT_TRUE(login_.aggregatedPauseResume(pr));
  EXPECT_EQ(pr, 0u);
  auto late = logIn();
  EXPECT_EQ(session_.events(late.get()).size(), 1u);
}

TEST_F(LoginTest, ThePauseResumeAttributeOfTheServerIsKept) {
  auto a = logIn();
  login_.processConnectionUp();
  grant(qmx::test::elementList({qmx::test::u32("SupportPauseResume", 1)}));
  // Starts at 0, so the 1 can only come from the server's attribute.
  uint32_t pr = 0;
  EXPECT_TRUE(login_.aggregatedPauseResume(pr));
  EXPECT_EQ(pr, 1u);
}

// Permission profile: one group with entities 12 and 56 for services 7 and 9.
std::vector<char> profile() {
  // Numbers are big-endian and differ in width: two bytes for the group count and each service,
  // four for the entity count and each entity, one for the name length and the service count. That
  // makes 23 bytes in all.
  return {0, 1,              // one group
          3, 'g', 'r', 'p',  // its name
          0, 0,   0,   2,    // two entities
          0, 0,   0,   12,  0, 0, 0, 56,
          2,  // two services
          0, 7,   0,   9};
}

TEST_F(LoginTest, LocksAreCheckedAgainstTheProfileAndMalformedOnesRefused) {
  const unsigned char noProfile[] = {3, 0, 7, 0x12, 0xCC};
  // Without a profile the lock passes; the same bytes are judged by entity only once a profile is
  // loaded.
  EXPECT_TRUE(login_.checkVoskPerm(noProfile, sizeof noProfile));
  std::vector<char> p = profile();
  ASSERT_TRUE(login_.updateVoskPermProfile(p.data(), p.size()));
  // The and/or rows come in both orders, so a result can't hang on the first entity alone. The row
  // for 56 uses service 9 to show that the group's entities count for its second service too. In
  // the last row twelve nines make 999999999999, above the 32-bit limit of 4294967295.
  struct Case {
    const char* what;
    std::vector<unsigned char> lock;
    bool ok;
  } cases[] = {
      {"12 or 34", {3, 0, 7, 0x12, 0xB3, 0x4C}, true},
      {"12 and 34", {3, 0, 7, 0x12, 0xA3, 0x4C}, false},
      {"34 and 12", {3, 0, 7, 0x34, 0xA1, 0x2C}, false},
      {"34 or 12", {3, 0, 7, 0x34, 0xB1, 0x2C}, true},
      {"56 alone", {3, 0, 9, 0x56, 0xCC}, true},
      {"unknown service", {3, 0, 8, 0x12, 0xCC}, false},
      {"not a lock", {4, 0, 7, 0x12, 0xCC}, false},
      {"too short", {3, 0, 7}, false},
      {"no terminator", {3, 0, 7, 0x12, 0x34}, false},
      {"0xE inside", {3, 0, 7, 0x1E, 0xCC}, false},
      {"next service cut off", {3, 0, 7, 0x12, 0xD0, 0xCC}, false},
      {"digits beyond 32 bits", {3, 0, 7, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0xCC}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(login_.checkVoskPerm(c.lock.data(), c.lock.size()), c.ok) << c.what;
}

TEST_F(LoginTest, ATruncatedProfileIsRefusedWholeAtEveryLength) {
  std::vector<char> p = profile();
  // Runs over every proper prefix, from no bytes up to 22 of the 23.
  for (size_t n = 0; n < p.size(); ++n) {
    EXPECT_FALSE(login_.updateVoskPermProfile(p.data(), n)) << n;
    // Entity 34 is not in the profile, so a pass shows that no part of the cut-off one took
    // effect. Entity 12 would prove nothing, as it could pass either way.
    const unsigned char lock[] = {3, 0, 7, 0x34, 0xCC};
    EXPECT_TRUE(login_.checkVoskPerm(lock, sizeof lock)) << n;  // no profile kept
  }
  // A count larger than the bytes that follow.
  std::vector<char> big = {0, 1, 0, 0x7f, '\xff', '\xff', '\xff'};
  // Read in the layout of profile(), this is one group with an empty name and 2147483647 entities.
  // At four bytes each they would need 8589934588 bytes, a size that does not fit in 32 bits.
  EXPECT_FALSE(login_.updateVoskPermProfile(big.data(), big.size()));
}

}  // namespace
}  // namespace velutils
