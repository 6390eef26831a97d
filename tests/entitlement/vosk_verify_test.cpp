// Item, subscription and publication checks against a small dictionary and
// profiles built from the wire formats, with the exact denial texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "entitlement/VoskImage.h"
#include "entitlement/lib/voskInternal.h"
#include "entitlement/lib/voskVerify.h"

using namespace vosktest;
using namespace vosk;

namespace {

// Dictionary: elements 1 E1 (exchange), 2 P2 (product), 3 S3 (specialist),
// 4 C4 (composite), 5 U5 (unsubscribed product), 6 X6 (no letters).
// Services: 7 VND (real time, rate 10), 8 QV (QoS flag set), 9 V2 (mapping
// type 2), 10 DENY (deny all inserts), 11 GHOST (no mapping entry).
class VoskVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    resetForTests();
    c_ = new VoskClientInfo;
    c_->state = kClientUp;
    Bytes d = dictionaryRecord({{1, "E1", 2, 'E', 's'},
                                {2, "P2", 2, 'P', 's'},
                                {3, "S3", 2, 'S', 's'},
                                {4, "C4", 2, 'C', 's'},
                                {5, "U5", 2, 'P', 'U'},
                                {6, "X6", 1}});
    c_->dictionary.reset(new DictTable);
    decodeDictionary(d.data(), d.size(), c_->dictionary.get());
    Bytes s = serviceRecord({{7, "VND", 0, 10},
                             {8, "QV", 1, 10},
                             {9, "V2", 0, 10},
                             {10, "DENY", 0, 10},
                             {11, "GHOST", 0, 10}});
    c_->services.reset(new ServiceTable);
    decodeServices(s.data(), s.size(), c_->services.get());
    Bytes m = mappingRecord({
        {"VND", 1, 0, {{1, 1, {{100, {1}}, {101, {}}}}, {1, 2, {{200, {2}}, {201, {5}}}}, {2, 3, {{300, {3, 6}}}}}},
        {"QV", 1, 0, {{1, 1, {{100, {1}}}}, {1, 2, {{200, {2}}}}}},
        {"V2", 2, 0, {{1, 1, {{100, {1}}, {102, {2}}}}}},
        {"DENY", 1, 1, {{1, 1, {{100, {1}}}}}},
    });
    c_->mapping.reset(new MappingTable);
    decodeMapping(m.data(), m.size(), c_->mapping.get());
    linkClientForTests(c_);
  }
  void TearDown() override { resetForTests(); }

  int user(std::map<std::string, std::vector<uint16_t>> codes,
           std::vector<std::pair<std::string, std::string>> vars = {}) {
    ProfileSpec p;
    for (auto& kv : codes) p.entries.emplace_back(kv.first, kv.second);
    p.variables = vars;
    Bytes block = profilesBlock({p});
    VoskUserInfo* u = new VoskUserInfo;
    u->state = kUserLoggedIn;
    installProfiles(u, block.data(), block.size());
    return int(addUserForTests(c_, u));
  }
  void setConfig(const std::vector<std::pair<std::string, Bytes>>& items) {
    Bytes r = configRecord(items);
    ConfigRecord cfg;
    decodeConfig(r.data(), r.size(), &cfg);
    c_->insertInfo = std::move(cfg.insertInfo);
    c_->subscriptionInfo = std::move(cfg.subscriptionInfo);
    c_->subscriptionRules = std::move(cfg.subscriptionRules);
    c_->subscriptionRulesUnread = cfg.subscriptionRulesUnread;
  }
  int item(int h, const Bytes& lock) {
    VOSK_LOCK l{lock.data(), int(lock.size())};
    text_[0] = '\0';
    return VOSK_ItemVerify(h, &l, &err_, text_);
  }
  static Bytes pe(int service, const std::string& clauses) {
    // "100|200&300" -> nibbles; '&' -> A, '|' -> B.
    Bytes b = {3, uint8_t(service >> 8), uint8_t(service)};
    std::vector<int> n;
    for (char ch : clauses) n.push_back(ch == '&' ? 0xA : ch == '|' ? 0xB : ch - '0');
    n.push_back(0xC);
    for (size_t i = 0; i < n.size(); i += 2)
      b.push_back(uint8_t((n[i] << 4) | (i + 1 < n.size() ? n[i + 1] : 0)));
    return b;
  }
  static Bytes v4(int service, const std::string& expr) {
    Bytes b = {4, uint8_t(service >> 8), uint8_t(service)};
    b.insert(b.end(), expr.begin(), expr.end());
    b.push_back(0xC0);
    return b;
  }

  VoskClientInfo* c_ = nullptr;
  VoskErrorRecord err_{};
  char text_[256] = {};
};

TEST_F(VoskVerify, PeLocks) {
  struct Row {
    int line;
    int service;
    std::string lock;
    std::vector<uint16_t> codes;
    int rc;
    int code;
    std::string text;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, 7, "100", {1}, 0, 0, ""},
    {__LINE__, 7, "100", {2}, -1, 43, "Access Denied: User req to VND for Exch - E1"},
    {__LINE__, 7, "999", {}, 0, 0, ""},                     // unmapped entities allow
    {__LINE__, 7, "100|200", {2}, 0, 0, ""},                // one entity of the clause met
    {__LINE__, 7, "100&200", {2}, -1, 43, "Access Denied: User req to VND for Exch - E1"},
    {__LINE__, 7, "101", {}, 0, 0, ""},                     // empty element list passes
    {__LINE__, 7, "201", {}, -1, 43, "Access Denied: User req to VND for Unsubscribed Prod - U5"},
    {__LINE__, 7, "300", {6}, 0, 0, ""},                    // OR group: one element enough
    {__LINE__, 7, "300", {}, -1, 43, "Access Denied: User req to VND for Specialist - S3"},
    // Mapping type 2: a held element denies.
    {__LINE__, 9, "100&102", {1}, 0, 0, ""},                // one met, one failed: allowed
    {__LINE__, 9, "100&102", {1, 2}, -1, 43, "Access Denied: User req to V2 for Exch - E1"},  // both met
    // QoS flag: refused only through an exchange group, the second pass allows.
    {__LINE__, 8, "100&200", {2}, 0, 0, ""},
    {__LINE__, 8, "200", {}, -1, 43, "Access Denied: User req to QV for Prod - P2"},
    {__LINE__, 12, "100", {1}, -1, 50, "VOSK denied access to Vendor due to missing Vendor table (12)"},
    {__LINE__, 11, "100", {1}, -1, 51, "Access Denied: Mapping Table missing for vendor GHOST"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    int h = user({{"VND", r.codes}, {"V2", r.codes}, {"QV", r.codes}, {"GHOST", r.codes}});
    EXPECT_EQ(item(h, pe(r.service, r.lock)), r.rc);
    EXPECT_EQ(err_.code, r.code);
    EXPECT_EQ(std::string(text_), r.text);
  }
}

TEST_F(VoskVerify, EntryRules) {
  int h = user({{"VND", {1}}});
  VoskErrorRecord before{5, 5};
  err_ = before;
  VOSK_LOCK none{nullptr, 0};
  EXPECT_EQ(VOSK_ItemVerify(h, &none, &err_, text_), 0);
  EXPECT_EQ(err_.code, 5);  // untouched
  EXPECT_EQ(item(h, {3, 0, 7}), -1);
  EXPECT_EQ(err_.code, VOSK_ERR_NOT_A_LOCK);
  EXPECT_EQ(item(h, {3, 0, 7, 0x11}), -1);  // no end marker in the last byte
  EXPECT_EQ(err_.code, VOSK_ERR_NOT_A_LOCK);
  // A handle no client knows finds no client record at all.
  EXPECT_EQ(item(h + 1000, pe(7, "100")), -1);
  EXPECT_EQ(err_.code, VOSK_ERR_NO_RESOURCES);
  EXPECT_STREQ(text_, "System has insufficient system resources for bind to vosk.snkd\n");
  int noVendor = user({{"OTHER", {1}}});
  EXPECT_EQ(item(noVendor, pe(7, "100")), -1);
  EXPECT_EQ(err_.code, VOSK_ERR_VENDOR_DENIED);
  EXPECT_STREQ(text_, "Access Denied: VOSK User Profile denied access to vendor VND");
  int migrated = user({{"VND", {}}}, {{"AM", "T"}});
  EXPECT_EQ(item(migrated, pe(7, "100")), -1);
  EXPECT_EQ(err_.code, VOSK_ERR_MIGRATED);
  EXPECT_EQ(item(migrated, v4(7, "101")), 0);  // expression locks skip the test
  int off = user({{"VND", {}}}, {{"PERM_STATE", "OFF"}});
  EXPECT_EQ(item(off, pe(7, "100")), 0);
  c_->permissioningEnabled = 0;
  EXPECT_EQ(item(noVendor, pe(7, "100")), 0);
  c_->permissioningEnabled = 1;
  int rate = user({{"VND", {1}}}, {{"QOS_ST_VND", "0:11"}});
  EXPECT_EQ(item(rate, pe(7, "100")), -1);
  EXPECT_EQ(err_.code, VOSK_ERR_VENDOR_DENIED);
  EXPECT_STREQ(text_, "QoS rate rules");
  int rateOk = user({{"VND", {1}}}, {{"QOS_ST_VND", "1:10"}});
  EXPECT_EQ(item(rateOk, pe(7, "100")), 0);
}

TEST_F(VoskVerify, ExpressionLocks) {
  struct Row {
    int line;
    std::string expr;
    std::vector<uint16_t> codes;
    int rc;
    int code;
    std::string text;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, "100", {1}, 0, 0, ""},
    {__LINE__, "", {}, 0, 0, ""},
    {__LINE__, "100|200&300", {2, 3}, 0, 0, ""},     // (100|200)&300
    // Both sides are evaluated; the product denial comes first in table order.
    {__LINE__, "100|200&300", {1}, -1, 43, "Access Denied: User req to VND for Prod - P2"},
    {__LINE__, "300&200|100", {1}, 0, 0, ""},        // (300&200)|100
    {__LINE__, "!(100)", {}, 0, 0, ""},
    {__LINE__, "!(100)", {1}, -1, 43, "Access Denied: To permission expression"},
    {__LINE__, "!100", {}, 0, 0, ""},
    {__LINE__, "(100 | 200) & !300", {2}, 0, 0, ""},
    {__LINE__, "U123", {1}, -1, 43, "Access Denied: to VND"},  // never held, nothing denied
    {__LINE__, "U123|100", {1}, 0, 0, ""},
    {__LINE__, "100 200", {1, 2}, -1, 53, "The supplied lock is not a VOSK lock\n"},  // left over
    {__LINE__, "100 200", {1}, -1, 43, "Access Denied: User req to VND for Prod - P2"},
    {__LINE__, "10#0", {1}, -1, 53, "Access Denied: Lock syntax: [#,position 3]"},
    {__LINE__, "UDC1", {1}, -1, 53, "Access Denied: Lock syntax, [position 2]"},
    {__LINE__, "U", {1}, -1, 53, "Access Denied: Lock syntax: [position 1]"},
    {__LINE__, "100)", {1}, -1, 43, "Access Denied: Lock syntax, missing bracket"},
    {__LINE__, "&100", {1}, -1, 43, "Access Denied: Lock syntax, wrong terminal value"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    int h = user({{"VND", r.codes}});
    EXPECT_EQ(item(h, v4(7, r.expr)), r.rc);
    EXPECT_EQ(err_.code, r.code);
    EXPECT_EQ(std::string(text_), r.text);
  }
  int h = user({{"VND", {1}}});
  Bytes bad = v4(7, "100");
  bad.back() = 0xC1;
  EXPECT_EQ(item(h, bad), -1);
  EXPECT_EQ(err_.code, VOSK_ERR_NOT_A_LOCK);
}

TEST_F(VoskVerify, ExpressionTokenLimit) {
  int h = user({{"VND", {1}}});
  std::string ok = "(100)";
  // 1023 tokens: 1 + 511 × 2 ("|100" pairs).
  std::string e = "100";
  for (int i = 0; i < 511; ++i) e += "|100";
  EXPECT_EQ(item(h, v4(7, e)), 0);
  e += "|";
  EXPECT_EQ(item(h, v4(7, e)), -1);
  EXPECT_STREQ(text_, "Access Denied: Lock syntax, expression to large");
}

TEST_F(VoskVerify, ItemNamePatterns) {
  struct Row {
    int line;
    const char* pattern;
    const char* item;
    bool match;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, "100-200", "150", true},
    {__LINE__, "100-200", "99", false},
    {__LINE__, "A-M", "BMW", true},
    {__LINE__, "A-M", "ZZ", false},
    {__LINE__, "IBM*", "IBM.N", true},
    {__LINE__, "?X", "X", false},
    {__LINE__, "?X", "AX", true},
    {__LINE__, "0", "IBM", true},           // a non-numeric name has the value 0
    {__LINE__, "0", "12", false},
    {__LINE__, "12", "12", true},
    {__LINE__, "XX\tIB*", "IBM", true},     // alternatives
    {__LINE__, "-5", "3", false},           // empty low part never matches
    {__LINE__, "*", "", true},
    {__LINE__, "a*b*c", "aXbYc", true},
    {__LINE__, "a*b*c", "aXbY", false},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(fn_match(r.pattern, r.item), r.match ? 0 : -1);
  }
}

TEST_F(VoskVerify, SubscriptionAndPublicationRules) {
  setConfig({{"Subscription_Info", ruleBlock({{"VND", {{2, "IBM*"}, {3, "100-200"}}}})},
             {"Insert_Info", ruleBlock({{"VND", {{2, "IBM*"}}}})}});
  int h = user({{"VND", {2}}, {"DENY", {1}}});
  EXPECT_EQ(VOSK_SubscribeVerify(h, 7, "IBM.N", &err_, text_), 0);
  EXPECT_EQ(VOSK_SubscribeVerify(h, 7, "150", &err_, text_), -1);
  EXPECT_EQ(err_.code, 43);
  EXPECT_STREQ(text_, "Access Denied: User req to VND for Specialist - S3");
  EXPECT_EQ(VOSK_SubscribeVerify(h, 7, "XYZ", &err_, text_), -1);
  EXPECT_STREQ(text_, "Access Denied: to VND, no subscription rules for item");
  EXPECT_EQ(VOSK_InsertVerify(h, 7, "XYZ", &err_, text_), -1);
  EXPECT_STREQ(text_, "Access Denied: to VND, no publication rules for item");
  EXPECT_EQ(VOSK_InsertVerify(h, 7, "IBM.N", &err_, text_), 0);
  EXPECT_EQ(VOSK_InsertVerify(h, 10, "IBM.N", &err_, text_), -1);
  EXPECT_EQ(err_.code, VOSK_ERR_VENDOR_DENIED);
  EXPECT_STREQ(text_, "deny all inserts setting");
  // Vendor without rules: allowed.
  int q = user({{"QV", {}}});
  EXPECT_EQ(VOSK_SubscribeVerify(q, 8, "ANY", &err_, text_), 0);
  // Timeliness: a user asking for real time on a delayed-flag-clear service.
  int t = user({{"VND", {2}}}, {{"QOS_ST_VND", "1"}});
  EXPECT_EQ(VOSK_SubscribeVerify(t, 7, "IBM.N", &err_, text_), -1);
  EXPECT_STREQ(text_, "QoS timeliness rules");
  // The rule list replaces the block, sorted by vendor whatever the order sent.
  setConfig({{"Subscription_Info", ruleBlock({{"VND", {{2, "IBM*"}}}})},
             {"LSBE.ZZZ.2", textValue("Z*")},
             {"LSBE.VND.2", textValue("MSFT*")},
             {"LSBE.AAA.2", textValue("A*")}});
  EXPECT_EQ(VOSK_SubscribeVerify(h, 7, "MSFT.O", &err_, text_), 0);
  EXPECT_EQ(VOSK_SubscribeVerify(h, 7, "IBM.N", &err_, text_), -1);
}

// A dictionary whose configuration record left something unread that could
// have been subscription rules: a service whose rules were read is checked
// by them, one without rules read refuses its items instead of allowing
// them. With nothing unread, a service without rules allows as before.
TEST_F(VoskVerify, UnreadSubscriptionRulesRefuseTheServicesWithoutRulesRead) {
  const Bytes vnd = ruleBlock({{"VND", {{2, "IBM*"}}}});
  Bytes cutBlock = ruleBlock({{"VND", {{2, "IBM*"}}}, {"QV", {{1, "Q*"}}}});
  cutBlock.resize(cutBlock.size() - 4);  // the second vendor's entry is lost
  const std::string unread = "its subscription rules could not be read";
  struct Row {
    int line;
    std::vector<std::pair<std::string, Bytes>> items;
    int ibm;      // VND (rules "IBM*" when read), item IBM.N
    int qv;       // QV (never has rules), item ANY
    bool listed;  // the lines for the log name the entry
    std::string logged;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, {{"Subscription_Info", vnd}}, 0, 0, false, ""},
    {__LINE__, {{"serviceID", textValue("VND\x89" "7")}}, 0, 0, false, ""},
    // One bit of the name changed: no rules read at all.
    {__LINE__, {{"Subscription_Infp", vnd}}, -1, -1, true, "\"Subscription_Infp\" is not one"},
    {__LINE__, {{"Subscription_Info", vnd}, {"FUTURE_INFO", textValue("x")}}, 0, -1, true,
     "\"FUTURE_INFO\""},
    {__LINE__, {{"Subscription_Info", cutBlock}}, 0, -1, true,
     "\"Subscription_Info\" could not be read whole"},
    {__LINE__, {{"LSBE.VND.2", textValue("IBM*")}, {"LSBE.QV", textValue("Q*")}}, 0, -1, true,
     "\"LSBE.QV\" names no vendor"},
    {__LINE__, {{"Subscription_Info", vnd}, {std::string("Sub\x01", 4), textValue("x")}}, 0, -1,
     true, "\"Sub?\""},
  };
  // clang-format on
  int h = user({{"VND", {2}}, {"QV", {}}});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    setConfig(r.items);
    EXPECT_EQ(VOSK_SubscribeVerify(h, 7, "IBM.N", &err_, text_), r.ibm) << text_;
    if (r.ibm != 0) EXPECT_EQ(std::string(text_), "Access Denied: to VND, " + unread);
    EXPECT_EQ(VOSK_SubscribeVerify(h, 8, "ANY", &err_, text_), r.qv) << text_;
    if (r.qv != 0) {
      EXPECT_EQ(err_.code, VOSK_ERR_USER_DENIED);
      EXPECT_EQ(std::string(text_), "Access Denied: to QV, " + unread);
    }
    char* list = nullptr;
    EXPECT_EQ(VOSK_GetSubscribeList(h, 8, &list, &err_, text_), r.qv);
    // Publication checks read no subscription rules: unchanged.
    EXPECT_EQ(VOSK_InsertVerify(h, 8, "ANY", &err_, text_), 0) << text_;
    Bytes rec = configRecord(r.items);
    ConfigRecord cfg;
    decodeConfig(rec.data(), rec.size(), &cfg);
    std::string lines;
    for (const std::string& l : cfg.unread) lines += l + "\n";
    EXPECT_EQ(!cfg.unread.empty(), r.listed) << lines;
    if (r.listed) EXPECT_NE(lines.find(r.logged), std::string::npos) << lines;
  }
  // A record cut short of the entries it counts.
  Bytes rec = configRecord({{"Subscription_Info", vnd}});
  rec[9] = 2;  // count 2, one entry
  ConfigRecord cfg;
  decodeConfig(rec.data(), rec.size(), &cfg);
  EXPECT_TRUE(cfg.subscriptionRulesUnread);
  ASSERT_EQ(cfg.unread.size(), 1u);
  EXPECT_EQ(cfg.unread[0],
            "entitlement dictionary: the configuration record ends after 1 of its 2 entries");
}

TEST_F(VoskVerify, SubscribeListFromEitherRuleForm) {
  int h = user({{"VND", {2, 3}}});
  char* list = nullptr;
  setConfig({{"Subscription_Info", ruleBlock({{"VND", {{2, "A*"}, {3, "B*"}, {1, "C*"}}}})}});
  ASSERT_EQ(VOSK_GetSubscribeList(h, 7, &list, &err_, text_), 0);
  EXPECT_STREQ(list, "A* B*");
  setConfig({{"LSBE.VND.2", textValue("A*")}, {"LSBE.VND.3", textValue("B*")}, {"LSBE.VND.1", textValue("C*")}});
  ASSERT_EQ(VOSK_GetSubscribeList(h, 7, &list, &err_, text_), 0);
  EXPECT_STREQ(list, "A* B*");
  setConfig({});
  ASSERT_EQ(VOSK_GetSubscribeList(h, 7, &list, &err_, text_), 0);
  EXPECT_STREQ(list, "*");
  EXPECT_EQ(VOSK_GetSubscribeList(h, 7, nullptr, &err_, text_), -1);
  EXPECT_EQ(err_.code, 21);
}

TEST_F(VoskVerify, DenialTextStopsBeforeWhatDoesNotFit) {
  std::string longVendor(220, 'V');
  Bytes s = serviceRecord({{20, longVendor, 0, 10}});
  c_->services.reset(new ServiceTable);
  decodeServices(s.data(), s.size(), c_->services.get());
  Bytes m = mappingRecord({{longVendor, 1, 0, {{1, 1, {{100, {1}}}}}}});
  c_->mapping.reset(new MappingTable);
  decodeMapping(m.data(), m.size(), c_->mapping.get());
  int h = user({{longVendor, {}}});
  EXPECT_EQ(item(h, pe(20, "100")), -1);
  EXPECT_EQ(std::string(text_), "Access Denied: User req to " + longVendor);
}

TEST_F(VoskVerify, LookupLists) {
  int h = user({{"VND", {1, 2, 6}}});
  VOSK_SUBSERVICE* subs = nullptr;
  int n = 0;
  ASSERT_EQ(VOSK_GetUserSubServices(h, 7, &subs, &n, &err_, text_), 0);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(subs[0].name, "E1");
  EXPECT_EQ(subs[0].type, 'E');
  EXPECT_EQ(subs[1].type, 'P');
  EXPECT_STREQ(subs[2].name, "X6");
  EXPECT_EQ(subs[2].type, 'U');
  free(subs);
  VOSK_PE_SUBSERVICE* pes = nullptr;
  ASSERT_EQ(VOSK_PeToSubServiceMC(7, &pes, &n, &err_, text_, int(c_->clientId)), 0);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(pes[0].entity, 100u);
  EXPECT_EQ(pes[0].type, 'E');
  EXPECT_EQ(pes[0].op, '&');
  EXPECT_STREQ(pes[0].names[0], "E1");
  EXPECT_EQ(pes[4].entity, 300u);
  EXPECT_EQ(pes[4].op, '|');
  EXPECT_EQ(pes[4].count, 2);
  EXPECT_STREQ(pes[4].names[1], "X6");
  for (int i = 0; i < n; ++i) free(pes[i].names);
  free(pes);
  void* key = nullptr;
  int status = -1;
  ASSERT_EQ(VOSK_CreateKey(h, 7, &key, &status, &err_), 0);
  EXPECT_EQ(status, 0);
  EXPECT_NE(key, nullptr);
  free(key);
}

TEST_F(VoskVerify, GrantRecordsForUsage) {
  int h = user({{"VND", {2}}});
  Bytes lock = pe(7, "200");
  VOSK_USAGE_DATA d{7, "IBM.N", int(lock.size()), lock.data()};
  VOSK_GRANT_RECORD g{};
  vosk_lock();
  VoskUserInfo* u = FindUsrOfHandle(c_, uint32_t(h));
  EXPECT_EQ(VOSK_ItemSuccessLog(c_, u, &d, &g), 0);
  EXPECT_EQ(g.productGranted, 1);
  EXPECT_EQ(g.productElement, 2);
  EXPECT_EQ(g.exchangeGranted, 0);
  vosk_unlock();
}

}  // namespace
