// Managed-publisher services: configuration, the per-item request state
// machine with and without optimisation, delayed destroys on the test clock,
// criteria and contribution tokens, and sink input that must not stop the
// process.
#include "adapters/pexedmp/PEXED_MP_Service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/Context/Context.h"
#include "config/ConfigNode.h"
#include "connections/conn_test_util.h"
#include "pexedmp_unit_util.h"

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;
using sl::ItemRequestToken;
using sl::PEXED_MP_AdapterClosure;
using sl::PEXED_MP_Service;
using sl::RequestTokenTable;

namespace {

constexpr int kSession = 9;

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : mgr_(nullptr, logger_, client_) { client_.mgr = &mgr_; }
  ~ServiceTest() override {
    services_.clear();
    world_.reset();
  }

  // A service named `name`; `config` is flat-file text for the world (null:
  // no node at all).
  PEXED_MP_Service& make(const char* name, const char* config) {
    const qmx::config::ConfigTree* tree = nullptr;
    if (config != nullptr) {
      world_.reset();
      world_ = std::make_unique<qmx::test::ConnWorld>(config);
      QMX_String path(qmx::common::Context::getDefaultNamespace());
      path = QMX_String(path, "\\Services\\");
      path = QMX_String(path, name);
      tree = world_->database()->getConfigTree()->getChildAsTree(path, nullptr);
    }
    services_.push_back(std::make_unique<PEXED_MP_Service>(tree, logger_, QMX_String(name),
                                                           kSession, &mgr_, callouts_,
                                                           QMX_String("Default::PEXED_MP")));
    return *services_.back();
  }
  // The clock the callouts read: the world's when there is one.
  void advance(int ms) {
    if (world_)
      world_->clock().advanceMs(ms);
    else
      clock_.get().advanceMs(ms);
  }
  PEXED_MP_Service& plain() { return make("SVC", nullptr); }
  PEXED_MP_Service& noOpt() {
    return make("SVC", "Services\\SVC\\withOptimization = false\n"
                       "Services\\SVC\\itemDestroyDelayTime = 1000\n");
  }

  std::unique_ptr<qmx::test::ConnWorld> world_;
  qmx::test::ScopedTestClock clock_;
  mptest::RecordingLogger logger_;
  mptest::ClosureClient client_;
  sl::PEXED_MP_AdapterClosureMgr mgr_;
  mptest::TestCallouts callouts_;
  std::vector<std::unique_ptr<PEXED_MP_Service>> services_;
};

// --- Configuration.

TEST_F(ServiceTest, DataFormatComesFromTextWithoutCaseOrFromANumber) {
  struct Row {
    int line;
    const char* value;  // as written in the flat file; null: no key
    int want;
    bool warned;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "\"ansi_page\"",           1, false},
      {__LINE__, "\"TICKERLINE\"",          2, false},
      {__LINE__, "\"VOdad\"",               4, false},
      {__LINE__, "\"NOXMSGSELFDESCRIBED\"", 5, false},
      {__LINE__, "\"UnknownDataFormat\"",   0, false},
      {__LINE__, "\"Unknown\"",             0, false},
      {__LINE__, "3",                       3, false},  // a number is kept unchecked
      {__LINE__, "\"Marketfeed\"",          0, true},   // outside the table
      {__LINE__, nullptr,                   0, false},  // a node without the key
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    services_.clear();
    logger_.lines.clear();
    std::string cfg = "Services\\S1\\withOptimization = true\n";
    if (r.value != nullptr) cfg += std::string("Services\\S1\\dataFormat = ") + r.value + "\n";
    PEXED_MP_Service& s = make("S1", cfg.c_str());
    EXPECT_EQ(s._dataFormat, r.want);
    EXPECT_EQ(logger_.count(PEXED_MP_Service::kUnknownDataFormat), r.warned ? 1 : 0);
    if (r.warned) {
      const auto& l = logger_.lines.back();
      ASSERT_EQ(l.inserts.size(), 3u);
      EXPECT_EQ(l.inserts[0], "Default::PEXED_MP");
      EXPECT_EQ(l.inserts[1], "S1");
      EXPECT_EQ(l.inserts[2], "Marketfeed");
    }
    EXPECT_EQ(s.numberOfConfigVars(), 5);
  }
}

TEST_F(ServiceTest, WithoutANodeTheServiceTakesItsDefaults) {
  PEXED_MP_Service& s = plain();
  EXPECT_EQ(s._dataFormat, 2);
  EXPECT_TRUE(s._withOptimization);
  EXPECT_EQ(std::string(s._feedName.c_str()), "SVC");
  EXPECT_EQ(s._itemDestroyDelayTime, 300000);
  EXPECT_EQ(s._criteriaDestroyDelayTime, 20000);
}

TEST_F(ServiceTest, DestroyDelaysOutOfRangeTakeTheirDefaults) {
  struct Row {
    int line;
    const char* item;
    const char* criteria;
    int wantItem, wantCriteria;
  };
  const Row rows[] = {
      {__LINE__, "480000", "300000", 480000, 300000},  // the highest accepted
      {__LINE__, "480001", "300001", 300000, 20000},   // one above
      {__LINE__, "-1", "-5", 300000, 20000},           // negative, compared unsigned
      {__LINE__, "0", "0", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    services_.clear();
    std::string cfg = std::string("Services\\S2\\itemDestroyDelayTime = ") + r.item +
                      "\nServices\\S2\\criteriaDestroyDelayTime = " + r.criteria +
                      "\nServices\\S2\\feedName = \"FEED2\"\n";
    PEXED_MP_Service& s = make("S2", cfg.c_str());
    EXPECT_EQ(s._itemDestroyDelayTime, r.wantItem);
    EXPECT_EQ(s._criteriaDestroyDelayTime, r.wantCriteria);
    EXPECT_EQ(std::string(s._feedName.c_str()), "FEED2");
  }
}

TEST(ServiceHash, StringHashTakesBytesAsSigned) {
  QMX_String empty(""), a("A"), ab("AB"), high("\xC3");
  EXPECT_EQ(PEXED_MP_Service::strHashFunction(&empty), 0u);
  EXPECT_EQ(PEXED_MP_Service::strHashFunction(&a), 65u);
  EXPECT_EQ(PEXED_MP_Service::strHashFunction(&ab), 65u * 256u + 66u);
  EXPECT_EQ(PEXED_MP_Service::strHashFunction(&high), static_cast<uint32_t>(-61));
}

// --- The item state machine with optimisation.

// One request, image or close on item "X", and what must hold after it.
struct Step {
  char op;  // 'S' streaming request, 'P' snapshot request, 'I' image, 'C' close
  int tag;  // request tag
  // Requests: announced to the application, current token kind, closure tag.
  // Image: the tag the image goes out with (in wantTag). Close: which token
  // is reported inactive ('S' stream, '-' none) in wantKind.
  int wantAnnounced;
  int wantKind;
  int wantTag;
  bool wantClosed;
};

struct Scenario {
  int line;
  const char* what;
  std::vector<Step> steps;
};

TEST_F(ServiceTest, OptimisedItemRequestsFollowTheStateTable) {
  // clang-format off
  const Scenario scenarios[] = {
      {__LINE__, "second streaming request before the image is not announced",
       {{'S', 1, 1, 0, 1, false}, {'S', 2, 0, 0, 2, false}, {'I', 0, 0, 0, 2, false}}},
      {__LINE__, "streaming after the image of a stream goes through the snapshot token",
       {{'S', 1, 1, 0, 1, false}, {'I', 0, 0, 0, 1, false}, {'S', 2, 1, 1, 2, false},
        {'I', 0, 0, 0, 2, false}, {'S', 3, 1, 1, 3, false}}},
      {__LINE__, "snapshot before the image keeps the previous announcement",
       {{'S', 1, 1, 0, 1, false}, {'P', 2, 1, 1, 2, false}}},
      {__LINE__, "snapshot before the image after an unannounced request",
       {{'S', 1, 1, 0, 1, false}, {'S', 2, 0, 0, 2, false}, {'P', 3, 0, 1, 3, false}}},
      {__LINE__, "close then the same kind reopens the closure",
       {{'S', 1, 1, 0, 1, false}, {'C', 0, 0, 'S', 0, true}, {'S', 5, 1, 0, 5, false}}},
      {__LINE__, "close then the other kind creates its token and stays closed",
       {{'S', 1, 1, 0, 1, false}, {'C', 0, 0, 'S', 0, true}, {'P', 2, 1, 1, 2, true}}},
      {__LINE__, "a second close reports nothing",
       {{'S', 1, 1, 0, 1, false}, {'C', 0, 0, 'S', 0, true}, {'C', 0, 0, '-', 0, true}}},
      {__LINE__, "closing a snapshot-only item reports nothing",
       {{'P', 1, 1, 1, 1, false}, {'C', 0, 0, '-', 0, true}}},
      {__LINE__, "snapshot again after its image is announced",
       {{'P', 1, 1, 1, 1, false}, {'I', 0, 0, 0, 1, false}, {'P', 2, 1, 1, 2, false},
        {'S', 3, 1, 0, 3, false}}},
      {__LINE__, "a published item that stopped streaming streams again",
       {{'S', 1, 1, 0, 1, false}, {'I', 0, 0, 0, 1, false}, {'C', 0, 0, 'S', 0, true},
        {'S', 4, 1, 0, 4, false}, {'I', 0, 0, 0, 4, false}}},
  };
  // clang-format on
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(std::to_string(sc.line) + ": " + sc.what);
    services_.clear();
    PEXED_MP_Service& s = plain();
    const QMX_String item("X");
    const ItemRequestToken* firstStream = nullptr;
    int i = 0;
    for (const Step& st : sc.steps) {
      SCOPED_TRACE("step " + std::to_string(++i));
      if (st.op == 'S' || st.op == 'P') {
        PEXED_MP_AdapterClosure* c =
            s.createSingleMDItemAdapterClosure(item, st.tag, st.op == 'S' ? 1 : 0);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->_imageNeeded, st.wantAnnounced == 1);
        EXPECT_EQ(c->_currentTokenKind, st.wantKind);
        EXPECT_EQ(c->_tag, st.wantTag);
        EXPECT_EQ(c->_closed, st.wantClosed);
        EXPECT_NE(c->getItemRequestToken(), nullptr);
        EXPECT_TRUE(c->getItemRequestToken()->_isActive);
        // A token is made once and kept: the stream token stays the same.
        if (firstStream == nullptr) firstStream = c->_streamToken;
        if (c->_streamToken != nullptr && firstStream != nullptr)
          EXPECT_EQ(c->_streamToken, firstStream);
        EXPECT_EQ(s.closureCount(), 1);
      } else if (st.op == 'I') {
        PEXED_MP_AdapterClosure* c = s.getAdapterClosure(item);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(s.isImageSendingNeeded(item));
        EXPECT_EQ(s.processItemImageReceivedByItemNamenToken(item, c->getItemRequestToken()),
                  st.wantTag);
        EXPECT_TRUE(c->_imagePublished);
      } else {
        ItemRequestToken* t = s.processItemClosedByName(item);
        PEXED_MP_AdapterClosure* c = s.getAdapterClosure(item);
        ASSERT_NE(c, nullptr);  // the closure stays
        if (st.wantKind == 'S') {
          EXPECT_EQ(t, c->_streamToken);
          EXPECT_NE(t, nullptr);
        } else {
          EXPECT_EQ(t, nullptr);
        }
        EXPECT_TRUE(c->_closed);
        EXPECT_EQ(c->_tag, 0);
        EXPECT_EQ(c->_imageTag, 0);
        if (c->_streamToken != nullptr) EXPECT_FALSE(c->_streamToken->_isActive);
        if (c->_snapshotToken != nullptr) EXPECT_FALSE(c->_snapshotToken->_isActive);
      }
    }
    EXPECT_EQ(logger_.count(PEXED_MP_Service::kCloseOfUnknownItem), 0);
  }
}

TEST_F(ServiceTest, TagsForStatusAndRenameFollowTheLatestRequest) {
  PEXED_MP_Service& s = plain();
  const QMX_String item("X");
  PEXED_MP_AdapterClosure* c = s.createSingleMDItemAdapterClosure(item, 7, 1);
  // Before the image the status answers the request that waits for it.
  EXPECT_EQ(s.getCloseItemTagByNamenToken(item, c->_streamToken), 7);
  EXPECT_EQ(s.getCurrentTagByNameToken(item, c->_streamToken), 7);
  s.processItemImageReceivedByItemNamenToken(item, c->_streamToken);
  // Once the image went out with that tag, statuses carry 0.
  EXPECT_EQ(s.getCloseItemTagByNamenToken(item, c->_streamToken), 0);
  s.processItemClosedByName(item);
  EXPECT_EQ(s.getCloseItemTagByNamenToken(item, c->_streamToken), 0);
  // Items without a closure answer 0 instead of failing.
  const QMX_String other("NOT.REQUESTED");
  EXPECT_EQ(s.getCloseItemTagByNamenToken(other, nullptr), 0);
  EXPECT_EQ(s.getCurrentTagByNameToken(other, nullptr), 0);
  EXPECT_FALSE(s.isImageSendingNeeded(other));
  EXPECT_EQ(s.getAdapterClosure(other), nullptr);
}

TEST_F(ServiceTest, ClosingAnItemNeverRequestedIsLoggedAndReportsNothing) {
  PEXED_MP_Service& s = plain();
  EXPECT_EQ(s.processItemClosedByName(QMX_String("GHOST")), nullptr);
  ASSERT_EQ(logger_.count(PEXED_MP_Service::kCloseOfUnknownItem), 1);
  EXPECT_EQ(logger_.lines.back().inserts, std::vector<std::string>{"GHOST"});
  EXPECT_EQ(logger_.lines.back().severity, qmx::common::SeverityError);
}

TEST_F(ServiceTest, AllSubscribedItemNamesIncludeClosedOnes) {
  PEXED_MP_Service& s = plain();
  for (const char* n : {"A", "B", "C"}) s.createSingleMDItemAdapterClosure(QMX_String(n), 1, 1);
  s.processItemClosedByName(QMX_String("B"));
  auto names = s.getAllSubscribedItemNames();
  std::vector<std::string> got;
  for (unsigned i = 0; i < names.size(); ++i) got.emplace_back(names[i].c_str());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(s._hasItemRequestOpen);
}

// --- Without optimisation.

TEST_F(ServiceTest, WithoutOptimisationAnImagePrunesTheRequestsBeforeIt) {
  PEXED_MP_Service& s = noOpt();
  const QMX_String item("X");
  PEXED_MP_AdapterClosure* c1 = s.createSingleMDItemAdapterClosure(item, 1, 1);
  PEXED_MP_AdapterClosure* c2 = s.createSingleMDItemAdapterClosure(item, 2, 0);
  PEXED_MP_AdapterClosure* c3 = s.createSingleMDItemAdapterClosure(item, 3, 1);
  for (auto* c : {c1, c2, c3}) EXPECT_TRUE(c->_imageNeeded);
  EXPECT_EQ(c2->_currentTokenKind, 1);
  EXPECT_EQ(s.closureCount(), 3);
  EXPECT_EQ(s.getAdapterClosure(item), c1);  // the first of the list
  sl::RequestToken* v1 = c1->getItemRequestToken()->getApplicationToken();

  EXPECT_EQ(s.processItemImageReceivedByItemNamenToken(item, c3->getItemRequestToken()), 3);
  EXPECT_EQ(s.closureCount(), 1);
  EXPECT_EQ(s.getAdapterClosure(item), c3);
  EXPECT_EQ(RequestTokenTable::find(v1), nullptr);  // its token went with it
}

TEST_F(ServiceTest, WithoutOptimisationAnImageForAForeignTokenPrunesNothing) {
  PEXED_MP_Service& s = noOpt();
  s.createSingleMDItemAdapterClosure(QMX_String("X"), 1, 1);
  s.createSingleMDItemAdapterClosure(QMX_String("X"), 2, 1);
  PEXED_MP_AdapterClosure* y = s.createSingleMDItemAdapterClosure(QMX_String("Y"), 9, 1);
  EXPECT_EQ(s.processItemImageReceivedByItemNamenToken(QMX_String("X"), y->_streamToken), 9);
  EXPECT_EQ(s.closureCount(), 3);
}

TEST_F(ServiceTest, WithoutOptimisationTheDelayedDestroyKeepsRequestsMadeAfterTheClose) {
  PEXED_MP_Service& s = noOpt();
  const QMX_String item("X");
  PEXED_MP_AdapterClosure* c1 = s.createSingleMDItemAdapterClosure(item, 1, 1);
  s.createSingleMDItemAdapterClosure(item, 2, 0);
  ItemRequestToken* t = s.processItemClosedByName(item);
  EXPECT_EQ(t, c1->_streamToken);  // the last closure with a stream token
  PEXED_MP_AdapterClosure* c3 = s.createSingleMDItemAdapterClosure(item, 3, 1);
  EXPECT_EQ(callouts_.pendingCount(), 1);

  advance(950);
  callouts_.run();
  EXPECT_EQ(s.closureCount(), 3);  // not yet
  advance(100);
  callouts_.run();
  EXPECT_EQ(s.closureCount(), 1);
  EXPECT_EQ(s.getAdapterClosure(item), c3);
  EXPECT_FALSE(c3->_pendingDestroy);
}

TEST_F(ServiceTest, WithoutOptimisationAClosingLoopSchedulesNoDestroy) {
  PEXED_MP_Service& s = noOpt();
  s.createSingleMDItemAdapterClosure(QMX_String("X"), 1, 1);
  callouts_.exiting = true;
  EXPECT_NE(s.processItemClosedByName(QMX_String("X")), nullptr);
  EXPECT_EQ(callouts_.pendingCount(), 0);
  EXPECT_EQ(s.closureCount(), 1);  // kept until clean-up
  s.cleanup();
  EXPECT_EQ(mgr_.inUseCount(), 0);
}

// --- Criteria.

TEST_F(ServiceTest, CriteriaIdsIncreaseByOneAcrossServices) {
  PEXED_MP_Service& a = make("A", nullptr);
  PEXED_MP_Service& b = make("B", nullptr);
  sl::CriteriaRequestToken* t1 = a.createCriteriaRequestToken(QMX_String("crit"), 5);
  sl::CriteriaRequestToken* t2 = b.createCriteriaRequestToken(QMX_String("crit"), 6);
  EXPECT_EQ(t2->_criteriaID, t1->_criteriaID + 1);
  EXPECT_EQ(t1->_requestTag, 5);
  EXPECT_EQ(std::string(t1->_serviceName.c_str()), "A");
  EXPECT_EQ(std::string(t1->_feedServiceName.c_str()), "A");
  EXPECT_EQ(std::string(t1->_criteria.c_str()), "crit");
  EXPECT_EQ(t1->_clientSessionID, kSession);
  EXPECT_FALSE(t1->_ackSent);
}

TEST_F(ServiceTest, ACriteriaCloseFreesTheServiceAtOnceAndTheTokenAfterTheDelay) {
  PEXED_MP_Service& s = make("C", "Services\\C\\criteriaDestroyDelayTime = 500\n");
  sl::CriteriaRequestToken* t = s.createCriteriaRequestToken(QMX_String("crit"), 1);
  sl::RequestToken* value = t->getApplicationToken();
  EXPECT_TRUE(s._hasCriteriaRequestOpen);
  EXPECT_EQ(s.processCriteriaClosedByID(t->_criteriaID), t);
  EXPECT_FALSE(s._hasCriteriaRequestOpen);
  EXPECT_EQ(s.findCriteriaToken(t->_criteriaID), nullptr);
  EXPECT_NE(RequestTokenTable::find(value), nullptr);  // lives on for late answers
  EXPECT_NE(s.createCriteriaRequestToken(QMX_String("again"), 2), nullptr);
  advance(550);
  callouts_.run();
  EXPECT_EQ(RequestTokenTable::find(value), nullptr);
  EXPECT_EQ(s.delayedCriteriaCount(), 0);
}

TEST_F(ServiceTest, ACriteriaCloseForAnIdNotOpenIsLoggedNotFatal) {
  PEXED_MP_Service& s = plain();
  EXPECT_EQ(s.processCriteriaClosedByID(12345), nullptr);  // nothing open at all
  sl::CriteriaRequestToken* t = s.createCriteriaRequestToken(QMX_String("crit"), 1);
  EXPECT_EQ(s.processCriteriaClosedByID(t->_criteriaID + 1000), nullptr);  // another id
  EXPECT_TRUE(s._hasCriteriaRequestOpen);  // the open one stays open
  EXPECT_EQ(logger_.count(PEXED_MP_Service::kCriteriaCloseNotOpen), 2);
  EXPECT_EQ(callouts_.pendingCount(), 0);
}

// --- Contributions and clean-up.

TEST_F(ServiceTest, ContributionTokensLiveUntilTheirAnswer) {
  PEXED_MP_Service& s = make("S", "Services\\S\\feedName = \"F\"\n");
  sl::ContributionRequestToken* t = s.createContItemToken(77, "INS");
  EXPECT_EQ(t->_insertTag, 77);
  EXPECT_EQ(std::string(t->_itemName.c_str()), "INS");
  EXPECT_EQ(std::string(t->_feedServiceName.c_str()), "F");
  EXPECT_EQ(t->_clientSessionID, kSession);
  EXPECT_TRUE(s.hasContributionItemByToken(t));
  sl::ContributionRequestToken other;
  EXPECT_FALSE(s.hasContributionItemByToken(&other));
  EXPECT_FALSE(s.deleteContItemToken(&other));
  EXPECT_TRUE(s.deleteContItemToken(t));
  EXPECT_EQ(s.contributionCount(), 0);
}

// A service that goes while its delayed destroys are pending must not be
// called back afterwards, and gives every closure and token back.
TEST_F(ServiceTest, CleanUpWithdrawsPendingCalloutsAndGivesEverythingBack) {
  PEXED_MP_Service& s = noOpt();
  s.createSingleMDItemAdapterClosure(QMX_String("X"), 1, 1);
  s.processItemClosedByName(QMX_String("X"));
  sl::CriteriaRequestToken* t = s.createCriteriaRequestToken(QMX_String("c"), 1);
  sl::RequestToken* value = t->getApplicationToken();
  s.processCriteriaClosedByID(t->_criteriaID);
  s.createContItemToken(1, "I");
  EXPECT_EQ(callouts_.pendingCount(), 2);
  services_.clear();  // the destructor cleans up
  EXPECT_EQ(callouts_.pendingCount(), 0);
  EXPECT_EQ(mgr_.inUseCount(), 0);
  EXPECT_EQ(RequestTokenTable::find(value), nullptr);
  advance(400000);
  callouts_.run();  // nothing left to run
}

// The adapter's final clean-up ends closures through the manager; the
// service forgets them first and does not give them back a second time.
TEST_F(ServiceTest, ClosuresTheManagerEndsLeaveTheService) {
  PEXED_MP_Service& opt = make("O", nullptr);
  opt.createSingleMDItemAdapterClosure(QMX_String("X"), 1, 1);
  opt.createSingleMDItemAdapterClosure(QMX_String("Y"), 1, 1);
  PEXED_MP_Service& no = noOpt();
  no.createSingleMDItemAdapterClosure(QMX_String("Z"), 1, 1);
  mgr_.cleanup();
  EXPECT_EQ(client_.destroyed, 3);
  EXPECT_EQ(opt.closureCount(), 0);
  EXPECT_EQ(no.closureCount(), 0);
  EXPECT_EQ(opt.getAdapterClosure(QMX_String("X")), nullptr);
  // A new request works on a fresh closure.
  EXPECT_NE(opt.createSingleMDItemAdapterClosure(QMX_String("X"), 2, 1), nullptr);
  services_.clear();
  EXPECT_EQ(mgr_.inUseCount(), 0);
}

}  // namespace
