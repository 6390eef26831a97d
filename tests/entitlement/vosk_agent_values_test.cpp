// The entitlement object layer's value classes, lock classes, handle maps,
// options and login-field checks; and the library's special variables and
// permission-entity lists over tables built by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/QualityOfService/QualityOfService.h"
#include "entitlement/Authorization/AuthorizationCheckStatus.h"
#include "entitlement/Authorization/AuthorizationException.h"
#include "entitlement/Authorization/AuthorizationLock.h"
#include "entitlement/Authorization/AuthorizationLockStatus.h"
#include "entitlement/Authorization/AuthorizationRequest.h"
#include "entitlement/Authorization/Impl/CVoskAgentEventMsg.h"
#include "entitlement/Authorization/Impl/CVoskAgentImpl.h"
#include "entitlement/Authorization/Impl/CVoskHandleMap.h"
#include "entitlement/Authorization/Impl/CVoskLibThread.h"
#include "entitlement/Authorization/Impl/CVoskSystem.h"
#include "entitlement/lib/voskInternal.h"
#include "events/Event/Handle.h"

using namespace qmx::vosk;
using qmx::common::QMX_String;
using qmx::common::QMX_Vector;

namespace {

using Bytes = std::vector<unsigned char>;

std::string str(const QMX_String& s) { return s.c_str(); }

// --- Handle maps.

TEST(VoskHandleMap, BucketsFollowTheSignedOneAtATimeHash) {
  EXPECT_EQ(voskBucketOfHash(0x80000000u), 3865);  // -2147483648
  EXPECT_EQ(voskBucketOfHash(1u), 1);
  EXPECT_EQ(voskBucketOfHash(0xFFFFFFFFu), 1);  // -1: magnitude 1
  // Reference values computed independently of this code.
  struct Row {
    unsigned long key;
    int bucket;
  } users[] = {{1, 4075}, {2, 481}, {0x7FFFFFFF, 2511}, {12345, 1513}};
  for (const Row& r : users) EXPECT_EQ(voskUserHandleBucket(r.key), r.bucket) << r.key;
  EXPECT_EQ(voskLoginHandleBucket(reinterpret_cast<const qmx::common::Handle*>(0x1000)), 4159);
  EXPECT_EQ(voskLoginHandleBucket(reinterpret_cast<const qmx::common::Handle*>(0x7f0012345678)),
            2210);
}

TEST(VoskHandleMap, AKeyPutTwiceIsHeldTwiceAndFoundLastFirst) {
  CVoskHandleMap map;
  qmx::support::SmartPtr<CVoskHandleInfo> a(new CVoskHandleInfo(
      nullptr, 5, false, AuthorizationRequest::NoUsageLogging, nullptr));
  qmx::support::SmartPtr<CVoskHandleInfo> b(new CVoskHandleInfo(
      nullptr, 5, true, AuthorizationRequest::NoUsageLogging, nullptr));
  qmx::support::SmartPtr<CVoskHandleInfo> other(new CVoskHandleInfo(
      nullptr, 6, false, AuthorizationRequest::NoUsageLogging, nullptr));
  map.insert(5, a);
  map.insert(5, b);
  map.insert(6, other);
  EXPECT_EQ(map.count(), 3);
  EXPECT_EQ(map.find(5).get(), b.get());
  map.remove(5);
  EXPECT_EQ(map.find(5).get(), a.get());
  map.remove(5);
  EXPECT_FALSE(map.find(5));
  map.remove(5);  // nothing left to remove
  EXPECT_EQ(map.count(), 1);
  EXPECT_EQ(a->referenceCount(), 1);  // the map let go of its references
}

// --- Options and login fields.

TEST(VoskOptions, OptionsApplyByExactKeyAndValue) {
  struct Row {
    int line;
    std::vector<std::pair<const char*, const char*>> opts;
    std::string hosts;
    int timeout;
    bool ping;
    char forceCase;
  };
  const Row rows[] = {
      {__LINE__, {}, "localhost:8211", 30, true, 'N'},
      {__LINE__, {{"connecttimeout", "0"}}, "localhost:8211", 30, true, 'N'},
      {__LINE__, {{"connecttimeout", "-5"}}, "localhost:8211", 30, true, 'N'},
      {__LINE__, {{"connecttimeout", "100000"}}, "localhost:8211", 86400, true, 'N'},
      {__LINE__, {{"connecttimeout", "45s"}}, "localhost:8211", 45, true, 'N'},
      {__LINE__, {{"connecttimeout", "x"}}, "localhost:8211", 30, true, 'N'},
      {__LINE__, {{"ping", "TRUE"}, {"ping", "false"}}, "localhost:8211", 30, false, 'N'},
      {__LINE__, {{"ping", "false"}, {"ping", "true"}}, "localhost:8211", 30, true, 'N'},
      {__LINE__, {{"forcecase", "Upper"}}, "localhost:8211", 30, true, 'N'},
      {__LINE__, {{"forcecase", "upper"}}, "localhost:8211", 30, true, 'U'},
      {__LINE__, {{"forcecase", "lower"}}, "localhost:8211", 30, true, 'L'},
      {__LINE__, {{"hosts", "a:1 b:2"}, {"Hosts", "x"}}, "a:1 b:2", 30, true, 'N'},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    QMX_Vector<AuthorizationSystem::_AA> v;
    for (auto& o : r.opts) {
      AuthorizationSystem::_AA a;
      a.name = QMX_String(o.first);
      a.value = QMX_String(o.second);
      v.push_back(a);
    }
    CVoskSystem sys("VOSKMC", &v);
    EXPECT_TRUE(sys.isMultiConnect());
    EXPECT_EQ(str(sys.getOptions().hosts), r.hosts);
    EXPECT_EQ(sys.getOptions().connectTimeout, r.timeout);
    EXPECT_EQ(sys.getOptions().ping, r.ping);
    EXPECT_EQ(sys.getOptions().forceCase, r.forceCase);
  }
  AuthorizationSystem::_AA x, y;
  x.name = "k";
  y.name = "k";
  EXPECT_TRUE(x == y);
  y.value = "v";
  EXPECT_FALSE(x == y);
}

TEST(VoskLoginFields, NamesArePrintableAndPositionsStartWithAnAddress) {
  struct Row {
    const char* text;
    bool ascii, position;
  } rows[] = {
      {"", false, false},
      {"alice", true, false},
      {"al ice", false, false},
      {"al\tice", false, false},
      {"\x7F", false, false},
      {"caf\xC3\xA9", false, false},
      {"127.0.0.1/net", true, true},
      {"10.1.2.3/a/b", true, true},
      {"127.0.0.1", true, false},
      {"/net", true, false},
      {"host/net", true, false},
      {"255.255.255.255/net", true, false},
      {"127.0.0.1 /net", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(CVoskLibThread::validAscii(r.text), r.ascii) << r.text;
    EXPECT_EQ(CVoskLibThread::validPosition(r.text), r.position) << r.text;
  }
}

// --- Value classes.

TEST(VoskValues, RequestsCloneIntoIndependentCopies) {
  std::unique_ptr<AuthorizationRequest> r(AuthorizationRequest::create());
  EXPECT_EQ(r->getInterestSpecType(), 301);
  EXPECT_EQ(r->getUsageLogging(), AuthorizationRequest::NoUsageLogging);
  EXPECT_EQ(str(r->getPrincipalIdentity().getName()), "");
  qmx::common::StandardPrincipalIdentity id;
  id.setName("alice");
  id.setPosition("127.0.0.1/net");
  id.setAppName("app");
  r->setPrincipalIdentity(id);
  r->setUsageLogging(AuthorizationRequest::LogGrantedUsage);
  std::unique_ptr<qmx::common::InterestSpec> c(r->clone());
  r.reset();  // the clone does not depend on the original
  auto* copy = dynamic_cast<AuthorizationRequest*>(c.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getInterestSpecType(), 301);
  EXPECT_EQ(copy->getUsageLogging(), AuthorizationRequest::LogGrantedUsage);
  EXPECT_EQ(str(copy->getPrincipalIdentity().getName()), "alice");
  EXPECT_EQ(str(copy->getPrincipalIdentity().getPosition()), "127.0.0.1/net");
  EXPECT_EQ(str(copy->getPrincipalIdentity().getAppName()), "app");
}

TEST(VoskValues, StatusesCopyByValue) {
  AuthorizationCheckStatus d;
  EXPECT_EQ(d.getState(), AuthorizationCheckStatus::LoginInactive);
  EXPECT_EQ(d.getStatusCode(), AuthorizationCheckStatus::CheckDenied);
  EXPECT_EQ(d.getTimeliness(), qmx::common::QualityOfService::unspecifiedTimeliness);
  EXPECT_EQ(d.getRate(), qmx::common::QualityOfService::unspecifiedRate);
  auto* src = new AuthorizationCheckStatus;
  src->setState(AuthorizationCheckStatus::LoginActive);
  src->setStatusCode(AuthorizationCheckStatus::CheckAllowed);
  src->setStatusText("Access Allowed:");
  src->setRate(5);
  AuthorizationCheckStatus copy(*src);
  AuthorizationCheckStatus assigned;
  assigned = *src;
  assigned = assigned;
  delete src;
  for (AuthorizationCheckStatus* s : {&copy, &assigned}) {
    EXPECT_EQ(s->getState(), AuthorizationCheckStatus::LoginActive);
    EXPECT_EQ(s->getStatusCode(), AuthorizationCheckStatus::CheckAllowed);
    EXPECT_EQ(str(s->getStatusText()), "Access Allowed:");
    EXPECT_EQ(s->getRate(), 5);
  }
  copy.setState(AuthorizationCheckStatus::LoginInactive);
  EXPECT_EQ(assigned.getState(), AuthorizationCheckStatus::LoginActive);

  auto* ls = new AuthorizationLockStatus;
  ls->setStatusText("Success - getLock()");
  AuthorizationLockStatus lcopy(*ls);
  delete ls;
  EXPECT_EQ(str(lcopy.getStatusText()), "Success - getLock()");

  AuthorizationAgentEventStatus es;
  EXPECT_EQ(es.getState(), AuthorizationAgentEventStatus::LoggedIn);
  EXPECT_EQ(es.getStatusCode(), AuthorizationAgentEventStatus::NoStatusCode);
  EXPECT_EQ(str(es.getStatusText()), "");
}

TEST(VoskValues, ThrowAuthorizationExceptionCarriesItsStatus) {
  AuthorizationExceptionStatus st;
  st.setStatusText("why");
  try {
    AuthorizationException::throwAuthorizationException(
        qmx::common::Exception::InvalidUsageError, qmx::common::Exception::Warning,
        qmx::common::Exception::External, st);
    FAIL();
  } catch (const AuthorizationException& e) {
    EXPECT_EQ(str(e.getStatus()->getStatusText()), "why");
    EXPECT_EQ(e.getStatus()->getState(), 0);
    EXPECT_EQ(e.getStatus()->getStatusCode(), 0);
    EXPECT_EQ(e.getErrorType(), 1);
    EXPECT_EQ(e.getSeverity(), 2);
    EXPECT_EQ(e.getClassification(), 3);
  }
}

TEST(VoskValues, AgentEventMessagesCloneByReference) {
  auto table = qmx::common::HandleTable::acquire();
  qmx::support::SmartPtr<qmx::common::HandleInt> handle(table->acquireHandle());
  auto* m = new CVoskAgentEventMsg(qmx::common::COMPL_EVENT_MSG_TYPE);
  qmx::support::SmartPtr<qmx::common::EventMsg> held(m);
  EXPECT_EQ(m->getMsgType(), 2);
  EXPECT_EQ(m->getEventType(), 301);
  EXPECT_TRUE(m->isLastEventFromEventStream());
  m->setState(AuthorizationAgentEventStatus::LoggedOut);
  m->setStatusCode(AuthorizationAgentEventStatus::LogoutForced);
  m->setStatusText("ForceLogout: handle[3]");
  m->setHandleInt(handle);
  int32_t handleRefs = handle->referenceCount();
  m->setHandleInt(handle);  // its own handle again: no new reference
  EXPECT_EQ(handle->referenceCount(), handleRefs);
  EXPECT_EQ(m->getHandleInt(), handle.get());

  int32_t refs = m->referenceCount();
  qmx::common::Event* c = m->clone();
  EXPECT_EQ(c, static_cast<qmx::common::Event*>(m));
  EXPECT_EQ(m->referenceCount(), refs + 1);
  c->destroy();
  EXPECT_EQ(m->referenceCount(), refs);

  qmx::support::SmartPtr<qmx::common::EventMsg> copy(m->cloneEventMsg());
  auto* cm = dynamic_cast<CVoskAgentEventMsg*>(copy.get());
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(cm->getMsgType(), 301);
  EXPECT_TRUE(cm->isLastEventFromEventStream());
  EXPECT_EQ(cm->getStatus().getState(), AuthorizationAgentEventStatus::LoggedOut);
  EXPECT_EQ(cm->getStatus().getStatusCode(), AuthorizationAgentEventStatus::LogoutForced);
  EXPECT_EQ(str(cm->getStatus().getStatusText()), "ForceLogout: handle[3]");
  EXPECT_EQ(cm->getHandleInt(), handle.get());

  CVoskAgentEventMsg ordinary;
  EXPECT_EQ(ordinary.getMsgType(), 301);
  EXPECT_FALSE(ordinary.isLastEventFromEventStream());
}

// --- Lock classes.

Bytes bytesOf(const AuthorizationLockData& d) {
  return d.size() ? Bytes(d.c_lockData(), d.c_lockData() + d.size()) : Bytes();
}

TEST(VoskLockClasses, GetLockEncodesSortedEntities) {
  AuthorizationLockStatus st;
  AuthorizationLockData d;
  AuthorizationLock def;
  ASSERT_EQ(def.getLock(d, st), AuthorizationLockData::LockSuccess);
  EXPECT_EQ(bytesOf(d), (Bytes{0x03, 0xFF, 0xFF, 0xC0}));
  EXPECT_EQ(str(st.getStatusText()), "Success - getLock()");

  QMX_Vector<unsigned long> pes;
  for (unsigned long pe : {9ul, 3ul, 3ul}) pes.push_back(pe);
  AuthorizationLock l(1, '|', pes);
  ASSERT_EQ(l.getLock(d, st), AuthorizationLockData::LockSuccess);
  QMX_Vector<unsigned long> sorted = l.getPeList();
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0], 3u);
  EXPECT_EQ(sorted[1], 3u);
  EXPECT_EQ(sorted[2], 9u);
  EXPECT_EQ(bytesOf(d), (Bytes{0x03, 0x00, 0x01, 0x3B, 0x9C}));

  AuthorizationLock bad(1, 'x');
  AuthorizationLockData keep(d);
  EXPECT_EQ(bad.getLock(keep, st), AuthorizationLockData::LockFailure);
  EXPECT_EQ(str(st.getStatusText()),
            "VOSK_GetLock: Supplied operator in the Product Code list is invalid\n");
  EXPECT_EQ(bytesOf(keep), bytesOf(d));
  // An entity the 32-bit lock format cannot carry is refused, not cut.
  AuthorizationLock big(1, '|');
  big.appendPE(0x100000000ul);
  EXPECT_EQ(big.getLock(keep, st), AuthorizationLockData::LockFailure);
  EXPECT_EQ(str(st.getStatusText()).rfind("VOSK_GetLock: ", 0), 0u);

  AuthorizationLock a(1, '&');
  a.appendPE(4);
  a.appendPE(4);
  EXPECT_EQ(a.getPeList().size(), 1u);
  AuthorizationLock b(a);
  EXPECT_TRUE(a == b);
  b.appendPE(5);
  EXPECT_FALSE(a == b);
  b.removeAllPEs();
  EXPECT_EQ(b.getPeList().size(), 0u);
  EXPECT_EQ(b.getOperator(), '&');
  EXPECT_EQ(b.getServiceID(), 1);
}

TEST(VoskLockClasses, EnumLockdataDecodesPermissionEntityLocks) {
  struct Desc {
    int service;
    int op;
    std::vector<unsigned long> pes;
  };
  struct Row {
    int line;
    Bytes lock;
    AuthorizationLockData::LockResult result;
    std::string text;
    std::vector<Desc> out;
  };
  const auto ok = AuthorizationLockData::LockSuccess;
  const auto fail = AuthorizationLockData::LockFailure;
  const Row rows[] = {
      {__LINE__, {0x03, 0x00, 0x01, 0xC0}, ok, "Success - enumLockdata()", {{1, '|', {}}}},
      {__LINE__, {0x03, 0x00, 0x01, 0x5C}, ok, "Success - enumLockdata()", {{1, '|', {5}}}},
      {__LINE__, {0x03, 0x00, 0x01, 0x1A, 0x2A, 0x3C}, ok, "", {{1, '&', {1, 2, 3}}}},
      {__LINE__, {0x03, 0x00, 0x01, 0x1B, 0x2B, 0x3C}, ok, "", {{1, '|', {1, 2, 3}}}},
      {__LINE__,
       {0x03, 0x00, 0x01, 0x1B, 0x2A, 0x3A, 0x4B, 0x5C},
       ok,
       "",
       {{1, '|', {1, 2}}, {1, '&', {3}}, {1, '|', {4, 5}}}},
      // Two sections: service 1 first.
      {__LINE__, {0x03, 0x00, 0x01, 0x5D, 0x00, 0x02, 0x6C}, ok, "", {{1, '|', {5}}, {2, '|', {6}}}},
      {__LINE__, {0x03, 0x00, 0x01, 0x1A, 0xC0}, fail, "Bad VOSK lock! Incorrect format.", {}},
      {__LINE__, {0x04, 0x00, 0x01, 0x31, 0xC0}, fail, "Bad VOSK lock! Wrong version.", {}},
      {__LINE__, {0x03, 0x00, 0xC0}, fail, "Bad VOSK lock! Length too short.", {}},
      {__LINE__, {}, fail, "Bad VOSK lock! Length too short.", {}},
      {__LINE__, {0x03, 0x00, 0x01, 0x51}, fail, "Bad VOSK lock! Incorrect termination sequence.", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Bytes lock = r.lock;
    AuthorizationLockData d(lock.empty() ? nullptr : lock.data(), int(lock.size()));
    QMX_Vector<AuthorizationLock> out;
    out.push_back(AuthorizationLock(99, '&'));  // kept: the vector is appended to
    AuthorizationLockStatus st;
    EXPECT_EQ(d.enumLockdata(out, st), r.result);
    if (!r.text.empty()) {
      EXPECT_EQ(str(st.getStatusText()), r.text);
    }
    ASSERT_EQ(out.size(), 1 + r.out.size());
    EXPECT_EQ(out[0].getServiceID(), 99);
    for (size_t i = 0; i < r.out.size(); ++i) {
      QMX_Vector<unsigned long> pes;
      for (unsigned long pe : r.out[i].pes) pes.push_back(pe);
      EXPECT_TRUE(out[unsigned(i) + 1] == AuthorizationLock(r.out[i].service, r.out[i].op, pes))
          << i;
    }
  }
}

TEST(VoskLockClasses, ChangeCombineAndCompare) {
  AuthorizationLockStatus st;
  Bytes one{0x03, 0x00, 0x05, 0x1C};
  AuthorizationLockData d(one.data(), int(one.size()));
  EXPECT_EQ(d.changeLock(6, 7, st), AuthorizationLockData::LockFailure);
  EXPECT_EQ(str(st.getStatusText()), "Service ID 6 not found in VOSK lock");
  EXPECT_EQ(bytesOf(d), one);
  EXPECT_EQ(d.changeLock(5, 7, st), AuthorizationLockData::LockSuccess);
  EXPECT_EQ(bytesOf(d), (Bytes{0x03, 0x00, 0x07, 0x1C}));
  EXPECT_EQ(str(st.getStatusText()), "Success - changeLock()");
  Bytes two{0x03, 0x00, 0x01, 0x5D, 0x00, 0x02, 0x6C};
  AuthorizationLockData compound(two.data(), int(two.size()));
  EXPECT_EQ(compound.changeLock(1, 3, st), AuthorizationLockData::LockFailure);
  EXPECT_EQ(str(st.getStatusText()), "Cannot change serviceID for compound lock");
  AuthorizationLockData empty;
  EXPECT_EQ(empty.changeLock(1, 3, st), AuthorizationLockData::LockFailure);
  EXPECT_EQ(str(st.getStatusText()), "Bad VOSK lock! Length too short.");
  Bytes unterminated{0x03, 0x00, 0x01, 0x55};
  AuthorizationLockData u(unterminated.data(), 4);
  EXPECT_EQ(u.changeLock(1, 3, st), AuthorizationLockData::LockFailure);

  AuthorizationLockData target(one.data(), int(one.size()));
  QMX_Vector<AuthorizationLockData> none;
  EXPECT_EQ(target.combineLock(none, st), AuthorizationLockData::LockFailure);
  EXPECT_EQ(str(st.getStatusText()).rfind("VOSK_CsLock: ", 0), 0u);
  EXPECT_EQ(bytesOf(target), one);
  QMX_Vector<AuthorizationLockData> single;
  single.push_back(compound);
  EXPECT_EQ(target.combineLock(single, st), AuthorizationLockData::LockSuccess);
  EXPECT_EQ(bytesOf(target), two);
  EXPECT_EQ(str(st.getStatusText()), "Success - combineLock()");

  AuthorizationLockData same(two.data(), int(two.size()));
  EXPECT_EQ(target.compareLock(same, st), AuthorizationLockData::LockIdentical);
  EXPECT_EQ(str(st.getStatusText()), "Two locks are logical identical.");
  EXPECT_TRUE(target == same);
  Bytes swapped{0x03, 0x00, 0x02, 0x6D, 0x00, 0x01, 0x5C};
  AuthorizationLockData other(swapped.data(), int(swapped.size()));
  EXPECT_EQ(target.compareLock(other, st), AuthorizationLockData::LockDifferent);
  EXPECT_EQ(str(st.getStatusText()), "Two lock are logical different.");
  EXPECT_FALSE(target == other);
  AuthorizationLockData copy;
  copy = other;
  copy = copy;
  EXPECT_EQ(bytesOf(copy), swapped);
}

// --- The library thread's wait on a connection.

int gHandlerCalls = 0;
int countingHandler(int) { return ++gHandlerCalls, 0; }

TEST(VoskLibThreadInput, WaitsWithPollAndNeverSpinsOnABrokenDescriptor) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // A descriptor above the 1024 a select set holds is watched all the same.
  int high = fcntl(p[0], F_DUPFD, 1500);
  ASSERT_GE(high, 1500);
  close(p[0]);
  CVoskLibConnectInfo info;
  info.descriptor = high;
  info.messageHandler = countingHandler;
  gHandlerCalls = 0;
  EXPECT_FALSE(CVoskLibThread::ProcessVoskMessages(&info));  // nothing to read
  EXPECT_EQ(gHandlerCalls, 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_TRUE(CVoskLibThread::ProcessVoskMessages(&info));  // readable: read, ask again
  EXPECT_EQ(gHandlerCalls, 1);
  char ch;
  ASSERT_EQ(read(high, &ch, 1), 1);
  // The writer gone: hang-up without data. The handler gets one look per
  // pass; a descriptor it leaves open is not read again at once.
  close(p[1]);
  EXPECT_FALSE(CVoskLibThread::ProcessVoskMessages(&info));
  EXPECT_EQ(gHandlerCalls, 2);
  EXPECT_EQ(info.descriptor, high);
  // A descriptor that is not open: the connection counts as closed.
  close(high);
  EXPECT_FALSE(CVoskLibThread::ProcessVoskMessages(&info));
  EXPECT_EQ(gHandlerCalls, 2);
  EXPECT_EQ(info.descriptor, -1);
  EXPECT_EQ(info.messageHandler, nullptr);
  // Readable, but nobody to read it: closed as well.
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  CVoskLibConnectInfo orphan;
  orphan.descriptor = p[0];
  EXPECT_FALSE(CVoskLibThread::ProcessVoskMessages(&orphan));
  EXPECT_EQ(orphan.descriptor, -1);
  close(p[0]);
  close(p[1]);
}

// --- Library lookups over tables built by hand.

class VoskLookupTables : public ::testing::Test {
 protected:
  void SetUp() override {
    vosk::resetForTests();
    c_ = new vosk::VoskClientInfo;
    c_->state = vosk::kClientUp;
    c_->dictionaryChecksum = 77;
    c_->services.reset(new vosk::ServiceTable);
    auto svc = [&](uint16_t id, const char* vendor, bool qos = false, uint16_t t = 0,
                   uint32_t q = 0) {
      vosk::ServiceEntry e;
      e.id = id;
      e.vendor = vendor;
      e.hasQos = qos;
      e.timeliness = t;
      e.quality = q;
      c_->services->services.push_back(e);
    };
    svc(1, "VA", true, 1, 5);
    svc(20, "VB");
    svc(300, "VC");
    svc(400, "VND");
    c_->hasServiceIdText = true;
    c_->serviceIdText = "SA\x89" "1\tSB\x89" "20\t\tSC\x89" "300\tSND\x89" "400";
    c_->mapping.reset(new vosk::MappingTable);
    auto vendor = [&](const char* name, std::vector<vosk::MappingGroup> groups) {
      vosk::MappingVendor v;
      v.vendor = name;
      v.mappingType = 1;
      v.groups = std::move(groups);
      c_->mapping->vendors.push_back(v);
    };
    auto group = [](uint8_t mode, uint8_t kind,
                    std::vector<std::pair<uint32_t, std::vector<uint16_t>>> es) {
      vosk::MappingGroup g;
      g.mode = mode;
      g.kind = kind;
      for (auto& e : es) {
        vosk::MappingEntity m;
        m.pe = e.first;
        m.codes = e.second;
        g.entities.push_back(m);
      }
      return g;
    };
    vendor("VA", {group(2, 1, {{1, {1}}})});
    vendor("VB", {group(1, 1, {{1, {1}}})});  // an AND group: no inverted map
    vendor("VC", {});
    vendor("VND", {group(2, 1, {{1, {10}}, {5, {10}}, {9, {11}}, {50, {12}}}),
                   group(2, 2, {{5, {20}}, {7, {21}}}), group(2, 3, {{60, {30}}})});
    c_->subscriptionInfo.reset(new vosk::RuleBlock);
    c_->subscriptionInfo->vendors.push_back(vosk::RuleVendor{"VA", {}});
    c_->insertInfo.reset(new vosk::RuleBlock);
    c_->insertInfo->vendors.push_back(vosk::RuleVendor{"VA", {}});
    c_->insertInfo->vendors.push_back(vosk::RuleVendor{"VB", {}});
    id_ = int(vosk::linkClientForTests(c_));
  }
  void TearDown() override { vosk::resetForTests(); }

  int addUser(std::vector<uint16_t> codes, std::vector<std::pair<std::string, std::string>> vars = {}) {
    auto* u = new vosk::VoskUserInfo;
    u->state = vosk::kUserLoggedIn;
    snprintf(u->userName, sizeof u->userName, "alice");
    u->userProfile.reset(new vosk::Profile);
    u->userProfile->entries.push_back(vosk::ProfileEntry{"VND", codes});
    u->userProfile->hasVariables = !vars.empty();
    u->userProfile->variables = vars;
    return int(vosk::addUserForTests(c_, u));
  }
  vosk::VoskUserInfo* userOf(int h) {
    vosk::vosk_lock();
    vosk::VoskUserInfo* u = vosk::FindUsrOfHandle(c_, uint32_t(h));
    vosk::vosk_unlock();
    return u;
  }

  // rc and answer of a query (GET_CHANNEL_STATUS gives its byte).
  std::pair<int, std::string> ask(const char* q, int handle = 0, size_t size = 1024) {
    std::vector<char> buf(size + 8, '#');
    int rc = VOSK_SpecialVariablesMC(handle, q, buf.data(), size, handle ? -1 : id_);
    for (size_t i = size; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#') << "written past the end";
    std::string a = strcmp(q, "GET_CHANNEL_STATUS") == 0 ? std::string(1, buf[0]) : buf.data();
    return {rc, a};
  }

  std::pair<int, std::vector<uint32_t>> peList(int h, int service, const char* ranges,
                                               VoskErrorRecord* err = nullptr, char* text = nullptr) {
    int count = -1;
    uint32_t* list = nullptr;
    VoskErrorRecord e{};
    int rc = VOSK_GetPEList(h, service, ranges, &count, &list, err ? err : &e, text);
    std::vector<uint32_t> v(list, list + (count > 0 ? count : 0));
    if (count == 0) {
      EXPECT_EQ(list, nullptr);
    }
    free(list);
    return {rc, v};
  }

  vosk::VoskClientInfo* c_ = nullptr;
  int id_ = 0;
};

TEST_F(VoskLookupTables, SpecialVariablesAnswerFromTheTables) {
  int h = addUser({10}, {{"PERM_STATE", "ON"}});
  struct Row {
    int line;
    const char* query;
    int handle;
    int rc;
    std::string answer;
  };
  const Row rows[] = {
      {__LINE__, "GET_DICTIONARY_CHECKSUM", 0, 0, "77"},
      {__LINE__, "GET_CHANNEL_STATUS", 0, 0, "\x03"},
      {__LINE__, "GET_SERVICEID_SIZE", 0, 0, "25"},
      {__LINE__, "GET_SERVICEID_LIST", 0, 0, "1 20 300 400"},
      {__LINE__, "GET_VENDOR_SERVICE_SIZE", 0, 0, "1044"},
      {__LINE__, "GET_VENDOR_SERVICE_LIST", 0, 0, "VA=1 VB=20 VC=300 VND=400"},
      {__LINE__, "S2I_SB", 0, 0, "20"},
      {__LINE__, "S2I_SND", 0, 0, "400"},  // the last entry has no final separator
      {__LINE__, "S2I_sb", 0, -1, ""},
      {__LINE__, "S2I_", 0, -1, ""},
      {__LINE__, "I2S_300", 0, 0, "SC"},
      {__LINE__, "I2S_400", 0, 0, "SND"},
      {__LINE__, "I2S_12x", 0, -1, ""},
      {__LINE__, "I2S_", 0, -1, ""},
      {__LINE__, "I2S_2", 0, -1, ""},
      {__LINE__, "I2Q_1", 0, 0, "D:5"},
      {__LINE__, "I2Q_20", 0, -1, "R:0"},
      {__LINE__, "I2T_1", 0, 0, "SIP"},
      {__LINE__, "I2T_20", 0, 0, "SP"},
      {__LINE__, "I2T_300", 0, 0, "S"},
      {__LINE__, "I2T_400", 0, 0, "SC"},
      {__LINE__, "I2T_999", 0, -1, ""},
      {__LINE__, "U.PERM_STATE", h, 0, "ON"},
      {__LINE__, "U-PERM_STATE", h, -1, ""},
      {__LINE__, "U.", h, -1, ""},
      {__LINE__, "X.PERM_STATE", h, -1, ""},
      {__LINE__, "U.NOPE", h, -1, ""},
      {__LINE__, "P.PERM_STATE", h, -1, ""},  // no position profile
      {__LINE__, "U.PERM_STATE", 0, -1, ""},  // no user
      {__LINE__, "SOMETHING", 0, -1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    auto got = ask(r.query, r.handle);
    EXPECT_EQ(got.first, r.rc);
    EXPECT_EQ(got.second, r.answer);
  }
  // An answer that does not fit fails without writing past the buffer.
  EXPECT_EQ(ask("GET_VENDOR_SERVICE_LIST", 0, 5).first, -1);
  EXPECT_EQ(ask("GET_VENDOR_SERVICE_LIST", 0, 26).first, 0);
  EXPECT_EQ(ask("GET_VENDOR_SERVICE_LIST", 0, 25).first, -1);

  // One entry whose id is not a number spoils every reverse lookup, also of
  // an entry before it.
  vosk::vosk_lock();
  c_->serviceIdText = "SA\x89" "1\tSX\x89" "x1";
  vosk::vosk_unlock();
  EXPECT_EQ(ask("I2S_1").first, -1);
  EXPECT_EQ(ask("S2I_SA").second, "1");

  // With permissioning off every name maps to 65535 and every quality is R:0.
  vosk::vosk_lock();
  c_->permissioningEnabled = 0;
  vosk::vosk_unlock();
  EXPECT_EQ(ask("S2I_anything"), std::make_pair(0, std::string("65535")));
  EXPECT_EQ(ask("I2Q_20"), std::make_pair(0, std::string("R:0")));
  EXPECT_EQ(ask("I2S_1").first, -1);
  EXPECT_EQ(ask("I2T_1").first, -1);
}

TEST_F(VoskLookupTables, GetVendorServiceSizeCoversLongVendorNames) {
  vosk::vosk_lock();
  c_->services->services.clear();
  vosk::ServiceEntry e;
  e.id = 65535;
  e.vendor = std::string(255, 'V');
  c_->services->services.push_back(e);
  vosk::vosk_unlock();
  auto size = ask("GET_VENDOR_SERVICE_SIZE");
  ASSERT_EQ(size.first, 0);
  size_t n = strtoul(size.second.c_str(), nullptr, 10);
  EXPECT_EQ(n, 262u);  // 255 + '=' + 5 digits + the terminator
  EXPECT_EQ(ask("GET_VENDOR_SERVICE_LIST", 0, n).first, 0);
}

TEST_F(VoskLookupTables, PermissionEntityListsCombineTheUsersCodes) {
  struct Row {
    int line;
    std::vector<uint16_t> codes;
    const char* ranges;
    std::vector<uint32_t> pes;
  };
  const Row rows[] = {
      // Exchange 5 also sits in a product group: it needs a product code too.
      {__LINE__, {10, 11, 30}, nullptr, {1, 9, 60}},
      {__LINE__, {10, 20}, nullptr, {1, 5}},
      {__LINE__, {20, 21}, nullptr, {7}},
      {__LINE__, {12, 30}, "", {50, 60}},
      {__LINE__, {10, 11, 12, 30}, "1-5, 9", {1, 9}},
      {__LINE__, {10, 11, 12, 30}, "abc", {1, 9, 50, 60}},
      {__LINE__, {10, 11, 12, 30}, "9,55-70", {9, 60}},
      {__LINE__, {10, 11, 12, 30}, "1-5, 9", {1, 9}},  // rebuilt for the range
      {__LINE__, {99}, nullptr, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    int h = addUser(r.codes);
    auto got = peList(h, 400, r.ranges);
    EXPECT_EQ(got.first, 0);
    EXPECT_EQ(got.second, r.pes);
  }
  // The bitmap takes entities away only for the vendors it names.
  int h = addUser({10, 11, 30});
  vosk::VoskUserInfo* u = userOf(h);
  u->permissionBitmap = {0x02, 0x00};  // entity 1 (base 0)
  snprintf(u->jnvpexServices, sizeof u->jnvpexServices, "OTHER");
  EXPECT_EQ(peList(h, 400, nullptr).second, (std::vector<uint32_t>{1, 9, 60}));
  snprintf(u->jnvpexServices, sizeof u->jnvpexServices, "X VND");
  EXPECT_EQ(peList(h, 400, nullptr).second, (std::vector<uint32_t>{9, 60}));
  // A user without an entry for the vendor gets nothing, successfully.
  int other = addUser({10});
  userOf(other)->userProfile->entries[0].vendor = "ELSE";
  EXPECT_EQ(peList(other, 400, nullptr), std::make_pair(0, std::vector<uint32_t>{}));
}

TEST_F(VoskLookupTables, PermissionEntityListFailures) {
  int h = addUser({10});
  struct Row {
    int line;
    int handle, service;
    int code;
    std::string text;
  };
  const Row rows[] = {
      {__LINE__, h, 99, VOSK_ERR_NO_VENDOR, std::string(VOSK_ErrorText(VOSK_ERR_NO_VENDOR)) + " (99)"},
      {__LINE__, h, 20, VOSK_ERR_NO_MAPPING, "Access Denied: Mapping Table missing for vendor VB"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    VoskErrorRecord err{};
    char text[256] = {};
    auto got = peList(r.handle, r.service, nullptr, &err, text);
    EXPECT_EQ(got.first, -1);
    EXPECT_EQ(err.code, r.code);
    if (!r.text.empty()) {
      EXPECT_EQ(std::string(text), r.text);
    }
  }
  // A handle no client knows: refused without an error.
  VoskErrorRecord err{};
  EXPECT_EQ(peList(4242, 400, nullptr, &err).first, -1);
  EXPECT_EQ(err.code, 0);
  vosk::VoskUserInfo* u = userOf(h);
  u->checkPermissions = 0;
  EXPECT_EQ(peList(h, 400, nullptr, &err).first, -1);
  EXPECT_EQ(err.code, VOSK_ERR_PERM_DISABLED);
  u->checkPermissions = 1;
  u->userProfile.reset();
  char text[256] = {};
  EXPECT_EQ(peList(h, 400, nullptr, &err, text).first, -1);
  EXPECT_EQ(err.code, VOSK_ERR_VENDOR_DENIED);
  EXPECT_EQ(std::string(text), "Access Denied: VOSK User Profile denied access to vendor VND");
}

}  // namespace
