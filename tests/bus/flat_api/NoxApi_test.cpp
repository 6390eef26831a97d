// The flat API's surface without a channel server: initialisation and
// "nox_api.cf", result texts and properties, the "Entitle.cf" lists, the
// subject pattern test, the subscription sinks (called as the engine calls
// them), release inside callbacks and traversals, and publication checks.
#include "bus/flat_api/NoxApi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "FlatApiFixture.h"
#include "bus/flat_api/LumeEngine.h"
#include "bus/flat_api/NoxApiInternal.h"
#include "bus/flat_api/NoxEntitle.h"
#include "bus/names/NoxNames.h"
#include "bus/sessions/NoxChannels.h"
#include "bus/sessions/NoxCstSession.h"
#include "bus/sessions/NoxSession.h"
#include "busbase/NoxFlatApi.h"

namespace qmx {
namespace nox {
namespace {

#define P(v) static_cast<intptr_t>(v)

class NoxApiTest : public test::FlatApiTest {
 protected:
  void SetUp() override {
    FlatApiTest::SetUp();
    nox_api_reset_for_tests();
    config("DISABLE_DQA 1;\n");
  }
  void TearDown() override {
    nox_api_reset_for_tests();
    // The engine's tries to reach a channel server leave a process session;
    // tests after this one start without.
    msa_reset_for_tests();
    nrti_reset_for_tests();
    lume_engine_reset_for_tests();
    delete noxChannels;
    while (kvtEvmInit > 0) kvtEvmDeleteCst();
    delete noxSession;
    FlatApiTest::TearDown();
  }
  void config(const std::string& text) { tmp_.write("nox_api.cf", text); }
  void entitle(const std::string& text) { tmp_.write("Entitle.cf", text); }
  static bool has(const std::string& all, const std::string& part) {
    return all.find(part) != std::string::npos;
  }
};

// --- lifecycle and configuration ----------------------------------------------------

TEST_F(NoxApiTest, InitializePropertiesRefuseUnknownIdsWithoutInitialising) {
  EXPECT_EQ(Nox_Initialize(999, P(5), 0), NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Nox_Initialize(50, P(5), 0), NOX_ERR_UNSUPPORTED_PROPERTY);
  EXPECT_EQ(nox_api_initialized(), 0);
  // Values parsed before the unknown id are kept.
  EXPECT_EQ(Nox_Initialize(NOX_PROPERTY_ENTL_FAILURE_MODE, P(1), 77, P(0), 0),
            NOX_ERR_UNSUPPORTED_PROPERTY);
  EXPECT_EQ(nox_entl_failure_callback_mode, 1);
  // A corrected call still initialises; a second one succeeds quietly.
  EXPECT_EQ(Nox_Initialize(NOX_PROPERTY_ENTL_BYPASS, P(1), 40, P(3), 0), NOX_OK);
  EXPECT_EQ(nox_api_initialized(), 1);
  EXPECT_EQ(nox_entl_bypass_flag, 1);
  std::string before = output();
  EXPECT_EQ(Nox_Initialize(0), NOX_OK);
  EXPECT_EQ(output(), before);
}

TEST_F(NoxApiTest, ConfigurationKeys) {
  config(
      "DISABLE_DQA 0x1;\n"
      "SUBSCR_VERSION 9;\n"
      "ENTITLEMENTS_VERSION 3;\n"
      "HASH_VERSION 1x;\n"
      "ENTITLEMENTS_PUBLISHCREATE_CHECKING 5;\n"
      "IGNORE_NOSUBSCRIBERS_FOR_WILDCARDS yes;\n"
      "STATION_BASED_ENTITLEMENTS No;\n"
      "USE_NEW_ENTITLEMENTS maybe;\n"
      "ENTITLEMENTS_STANDALONE 0;\n"
      "FORMS { };\nLINK_PORT 7;\nLUME3API_TRACE_PARAMETERS { LEVEL 1; };\n"
      "ABORT_FOR_DEBUG 1;\n"
      "NO_SUCH_KEY 1;\n"
      "MSA { PUBLISH_DISTRIBUTION_DOMAIN_DEFAULT LOCAL; SUBSCRIBE_DISTRIBUTION_DOMAIN_DEFAULT "
      "somewhere; };\n");
  EXPECT_EQ(Nox_Initialize(NOX_PROPERTY_PUBLISHCREATE_CHECKING, P(2), 0), NOX_OK);
  EXPECT_EQ(dqa_disabled, 1);
  EXPECT_EQ(Subsc_version, 9);
  EXPECT_EQ(_Ea_Entitlements_version, 3);
  EXPECT_EQ(nox_HashVersion, 1);
  EXPECT_EQ(nox_entl_publishcreate_mode, 2);  // 5 is ignored
  EXPECT_EQ(nox_ignore_nosubs_for_wildcards, 1);
  EXPECT_EQ(NOX_station_based_entitlements, 0);
  EXPECT_EQ(UseNewEntitlements, 0);
  EXPECT_EQ(_Ea_Entitlements_standalone, 0);
  EXPECT_EQ(nox_state.publishDomain, NOX_DOMAIN_LOCAL);
  EXPECT_EQ(nox_state.subscribeDomain, NOX_DOMAIN_NETWORK);
  std::string out = output();
  EXPECT_TRUE(has(out, "NOX API:  nox_api.cf:  ABORT_FOR_DEBUG no longer supported.\n"));
  EXPECT_TRUE(has(out, "NOX API:  Unknown nox_api.cf parameter:  NO_SUCH_KEY\n"));
  EXPECT_FALSE(has(out, "parameter:  FORMS"));
  EXPECT_FALSE(has(out, "parameter:  LUME3API"));
  EXPECT_TRUE(has(out,
                  "NOX API: Local data distribution expected...\n"
                  "NOX API: but no local stacks defined in nox_api.cf.\n"));
  EXPECT_TRUE(has(out, "Nox_Initialize: >>> ENTITLEMENTS VERSION 3 <<<\n"));
  // Scheme 3 turns checks off: the log says so.
  EXPECT_TRUE(has(out, "entitlement checks are off"));
}

TEST_F(NoxApiTest, FileModeWinsOverInitialiseAndStacksSilenceTheWarning) {
  config(
      "DISABLE_DQA 1;\nENTITLEMENTS_VERSION 3;\nENTITLEMENTS_PUBLISHCREATE_CHECKING 0;\n"
      "MSA { PUBLISH_DISTRIBUTION_DOMAIN_DEFAULT LOCAL_AND_NETWORK; STACKS { LOCAL_STACK 3; "
      "}; };\n");
  EXPECT_EQ(Nox_Initialize(NOX_PROPERTY_PUBLISHCREATE_CHECKING, P(2), 0), NOX_OK);
  EXPECT_EQ(nox_entl_publishcreate_mode, 0);
  EXPECT_EQ(nox_state.publishDomain, NOX_DOMAIN_BOTH);
  EXPECT_FALSE(has(output(), "Local data distribution expected"));
}

TEST_F(NoxApiTest, FailedInitialisationIsNeverReportedAsSuccess) {
  // Scheme 4 without an entitlement agent on a bus cannot initialise.
  config("DISABLE_DQA 1;\n");
  EXPECT_EQ(Nox_Initialize(0), NOX_ERR_INITIALIZATION_FAILED);
  EXPECT_EQ(Nox_Initialize(0), NOX_ERR_INITIALIZATION_FAILED);
  EXPECT_EQ(Nox_Init(0), NOX_ERR_INITIALIZATION_FAILED);
  Sub_nox_node* s = nullptr;
  EXPECT_EQ(Nox_Subscribe(
                &s, "A.B", nullptr, [](Sub_nox_node*, Nox_msg*) {}, nullptr, 0),
            NOX_ERR_INITIALIZATION_FAILED);
  // Once the set-up can succeed, the next call retries it.
  _Ea_Entitlements_version = 3;
  EXPECT_EQ(Nox_Init(0), NOX_OK);
  EXPECT_EQ(Nox_Initialize(0), NOX_OK);
  EXPECT_TRUE(has(output(), "ENTITLEMENTS_STANDALONE 1: requests the entitlement agent cannot"));
}

TEST_F(NoxApiTest, GroupTextsThatDoNotFitAreRefusedAndAnEmptyOneIsEveryone) {
  config("DISABLE_DQA 1;\nENTITLEMENTS_VERSION 2;\n");
  entitle("+ { read_domain { GROUP_LAN; }; };\n");
  {
    // "+" and 39 characters do not fit the 40-byte group field.
    ::qmx::test::EnvGuard group("TRADER_GROUP", std::string(39, 'g').c_str());
    EXPECT_EQ(Nox_Init(0), NOX_OK);  // reported, not failed
    EXPECT_TRUE(has(output(), "Nox_Init: Unable to create the entitlement object\n"));
    EXPECT_EQ(nox_entitle_object(), nullptr);
  }
  nox_api_reset_for_tests();
  ::qmx::test::EnvGuard group("TRADER_GROUP", "");
  EXPECT_EQ(Nox_Init(0), NOX_OK);
  EXPECT_STREQ(Group, "+");
  ASSERT_NE(nox_entitle_object(), nullptr);
  unsigned char granted = 0;
  EXPECT_EQ(domain_Entitle(&granted, nox_entitle_object(), "GROUP_LAN", ENT_READ_DOMAIN), 0);
  EXPECT_EQ(granted, 1);
}

TEST_F(NoxApiTest, FlushTerminateAndTheDisabledVersion5Hooks) {
  EXPECT_EQ(Nox_Flush(), NOX_OK);
  EXPECT_EQ(Nox_BlockingFlush(), NOX_OK);
  EXPECT_EQ(Nox_Terminate(), NOX_OK);
  EXPECT_EQ(Nox_EntlInit(4, nullptr), 0);
  EXPECT_EQ(Nox_CheckPublishEntls(nullptr, "A"), NOX_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Nox_CheckSubscribeEntls(nullptr, nullptr, "A"), NOX_ERR_PERMISSION_DENIED);
  Nox_EntlShutdown();
  std::string out = output();
  for (int i = 1; i <= 4; ++i)
    EXPECT_TRUE(
        has(out, "\nENTL V5 client support has been disabled (" + std::to_string(i) + ")\n\n"));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(_nox_set_socket_blocking_mode(fds[0], 0), 0);
  EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(_nox_set_socket_blocking_mode(fds[0], 1), 0);
  EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_LT(_nox_set_socket_blocking_mode(-1, 1), 0);
}

TEST_F(NoxApiTest, ResultTextsAndGlobalProperties) {
  EXPECT_STREQ(Nox_Errstr(0), "NOX_OK");
  EXPECT_STREQ(Nox_Errstr(13), "NOX_ERR_SUBJECT_TOO_LONG");
  EXPECT_STREQ(Nox_Errstr(23), "NOX_ERR_NUM_CACHE_ATTRS");
  EXPECT_STREQ(Nox_Errstr(24), lume_errstr(24));
  EXPECT_STREQ(Nox_Errstr(149), "LUME_ERROR_UNKNOWN");
  intptr_t v = 99;
  EXPECT_EQ(Nox_GetGlobalProp(40, &v), NOX_ERR_UNSUPPORTED_PROPERTY);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(Nox_SetGlobalProp(NOX_PROPERTY_APP_NAME, reinterpret_cast<intptr_t>("feedapp")),
            NOX_OK);
  EXPECT_EQ(Nox_GetGlobalProp(NOX_PROPERTY_APP_NAME, &v), NOX_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(v), "feedapp");
  EXPECT_EQ(Nox_SetGlobalProp(NOX_PROPERTY_APP_NAME, 0), NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Nox_SetGlobalProp(37, 1), NOX_ERR_UNSUPPORTED_PROPERTY);
  nox_entl_failure_callback_mode = 1;
  EXPECT_EQ(Nox_GetGlobalProp(NOX_PROPERTY_ENTL_FAILURE_MODE, &v), NOX_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(Nox_GetProp(nullptr, 1, &v), NOX_ERR_BAD_HANDLE);
  int notAHandle[8] = {};
  EXPECT_EQ(Nox_SetProp(notAHandle, 1, 0), NOX_ERR_BAD_HANDLE);
}

// --- "Entitle.cf" ---------------------------------------------------------------------

const char* kEntitle =
    "+ {\n"
    "  read_subject { NOX { A\\\\-B; A-B; \"-B\"; \"A-\"; \"A-.x\"; \"IDX.EQ..L\"; }; };\n"
    "  read_domain { GROUP_LAN; };\n"
    "  write_domain { GROUP_LAN; };\n"
    "};\n"
    "+traders {\n"
    "  read_subject { NOX { @fx; }; ostrand { 100-200; ABC; }; };\n"
    "  write_subject { NOX { \"PUB.EQ\"; }; };\n"
    "};\n"
    "bob {\n"
    "  read_subject { ALL { x; *; y; }; NOX { @loop; }; };\n"
    "  read_domain { @doms; };\n"
    "};\n"
    "composite {\n"
    "  fx { \"FX.SPOT\"; @majors; };\n"
    "  majors { \"FX.FWD\"; };\n"
    "  doms { OTHER_LAN; };\n"
    "  loop { \"L.ONE\"; @loop2; };\n"
    "  loop2 { @loop; };\n"
    "};\n";

TEST_F(NoxApiTest, EntitleListsUnitsGroupsAndPages) {
  entitle(kEntitle);
  _EntitleObjHandle* obj = nullptr;
  ASSERT_EQ(entitleObj_HCreate(&obj, "bob", "traders"), 0);
  struct Case {
    const char* key;
    const char* subject;
    int type;
    int granted;
  } cases[] = {
      {"NOX", "A-B", ENT_READ_SUBJECT, 1},           // escaped dash: a name
      {"NOX", "-B", ENT_READ_SUBJECT, 1},            // leading dash: a name
      {"NOX", "A-", ENT_READ_SUBJECT, 1},            // trailing dash: a name
      {"NOX", "A-.x", ENT_READ_SUBJECT, 1},          // dash before '.': a name
      {"NOX", "IDX.EQ.XYZ.L", ENT_READ_SUBJECT, 1},  // empty pattern element
      {"NOX", "IDX.EQ.XYZ.Q", ENT_READ_SUBJECT, 0},
      {"NOX", "FX.SPOT", ENT_READ_SUBJECT, 1},  // group "fx"
      {"NOX", "FX.FWD", ENT_READ_SUBJECT, 1},   // its nested group
      {"NOX", "L.ONE", ENT_READ_SUBJECT, 1},    // a cycle is skipped, the rest kept
      {"NOX", "PUB.EQ", ENT_READ_SUBJECT, 0},
      {"NOX", "PUB.EQ.X", ENT_WRITE_SUBJECT, 1},
      {"ALL", "anything", ENT_READ_SUBJECT, 1},  // '*' wins
      {"NOX", "KMW.PAGE.150", ENT_READ_SUBJECT, 1},
      {"NOX", "KMW.PAGE.99", ENT_READ_SUBJECT, 0},
      {"NOX", "PZJ.page.ABC", ENT_READ_SUBJECT, 1},
      {"NOX", "X.page", ENT_READ_SUBJECT, 0},  // no third element: a plain subject
  };
  for (const Case& c : cases) {
    unsigned char granted = 9;
    EXPECT_EQ(noxSubj_Entitle(&granted, obj, c.key, c.subject, c.type), 0) << c.subject;
    EXPECT_EQ(granted, c.granted) << c.key << " " << c.subject;
  }
  unsigned char g = 9;
  EXPECT_EQ(domain_Entitle(&g, obj, "GROUP_LAN", ENT_READ_DOMAIN), 0);
  EXPECT_EQ(g, 1);
  EXPECT_EQ(domain_Entitle(&g, obj, "OTHER_LAN", ENT_READ_DOMAIN), 0);
  EXPECT_EQ(g, 1);
  EXPECT_EQ(domain_Entitle(&g, obj, "OTHER_LAN", ENT_WRITE_DOMAIN), 0);
  EXPECT_EQ(g, 0);
  EXPECT_EQ(domain_Entitle(&g, obj, "", ENT_READ_DOMAIN), 1);
  EXPECT_EQ(g, 0);
  // A subject element above 63 characters is refused, not copied.
  std::string longPage = "KMW.PAGE." + std::string(100, '1');
  EXPECT_EQ(noxSubj_Entitle(&g, obj, "NOX", longPage.c_str(), ENT_READ_SUBJECT), 1);
  EXPECT_EQ(g, 0);
  // The range's two bounds and the '*' record.
  EXPECT_EQ(entitleObj_Find(obj, "ALL", ENT_READ_SUBJECT, nullptr, nullptr), 1);
  EXPECT_EQ(entitleObj_Find(obj, "nothing", ENT_READ_SUBJECT, nullptr, nullptr), 0);
  entitleList_HPrint(obj, "NOX");
  std::string out = output();
  EXPECT_TRUE(
      has(out, "Error:  A Cycle of definitions or a duplicate name, loop, in Entitle.cf\n"));
  EXPECT_TRUE(has(out, "\n Printing all the entitlement lists for bob (+traders)\n"));
  EXPECT_TRUE(has(out, "(A - B), "));
  EXPECT_TRUE(has(out, "The Entitlement list for 'NOX' with access type ENT_WRITE_SUBJECT:\n{ "));
  entitleObj_HDestroy(&obj);
  EXPECT_EQ(obj, nullptr);
}

TEST_F(NoxApiTest, EntitleCreationFailuresAndTheSharedObject) {
  _EntitleObjHandle* obj = nullptr;
  EXPECT_EQ(entitleObj_HCreate(&obj, "bob", "traders"), 1);  // no file yet
  EXPECT_TRUE(has(output(), "Cannot find Entitle.cf\nPlease check $cfile_path directories\n"));
  entitle("+ { read_subject { NOX { \"A\"; }; };\n");  // a brace missing
  EXPECT_EQ(entitleObj_HCreate(&obj, "bob", "traders"), 1);
  EXPECT_TRUE(has(output(), "Cannot create entitlement file.  Error is 3\n"));
  entitle(kEntitle);
  // User and group texts must fit their 40-byte fields.
  std::string longName(40, 'u');
  EXPECT_EQ(entitleObj_HCreate(&obj, longName.c_str(), "traders"), 1);
  EXPECT_EQ(entitleObj_HCreate(&obj, "bob", std::string(39, 'g').c_str()), 1);  // '+' makes 40
  EXPECT_EQ(entitleObj_HCreate(&obj, std::string(39, 'u').c_str(), "+"), 0);
  entitleObj_HDestroy(&obj);

  _EntitleObjHandle *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(entitleObj_Create(&a, "bob", "traders"), 0);
  ASSERT_EQ(entitleObj_Create(&b, "other", "x"), 0);
  EXPECT_EQ(a, b);
  ASSERT_EQ(entitleObj_GetHandle(&c), 0);
  EXPECT_EQ(c, a);
  EXPECT_EQ(entitleObj_Destroy(nullptr), 1);
  EXPECT_EQ(entitleObj_Destroy(a), 0);
  EXPECT_EQ(entitleObj_Destroy(b), 0);
  EXPECT_EQ(entitleObj_Destroy(c), 0);
  EXPECT_EQ(entitleObj_GetHandle(&c), NOX_ERR_UNKNOWN);
}

TEST(NoxSubjects, EqNoxSubjectTable) {
  struct Case {
    const char* pattern;
    const char* subject;
    int expected;
  } cases[] = {
      {"A..C", "A.B.C", 1},        {"A.B.C", "A.B", 0}, {"A.B", "A.B.X.Y", 1},
      {"A.B", "A.BC", 0},          {"A", "A.B.C.D", 1}, {"A.B", "A.C", 0},
      {"A.B.C.D", "A.B.C.D.E", 1}, {"", "X.Y", 1},      {"A.B.C.D.X", "A.B.C.D.Y", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EqNoxSubject(c.pattern, c.subject), c.expected) << c.pattern << " / " << c.subject;
  EXPECT_EQ(EqNoxSubject(nullptr, "A"), 0);
  EXPECT_EQ(EqNoxSubject("A", nullptr), 0);
}

// --- subscriptions ---------------------------------------------------------------------

struct Got {
  Sub_nox_node* handle;
  int msgType;
  int status;
  int action;
  int count;
  bool hasForm;
  std::string statusText;
  FORM form;
};
std::vector<Got> got;
std::vector<int> failures;
Sub_nox_node* releaseInCallback = nullptr;

void onMessage(Sub_nox_node* h, Nox_msg* m) {
  got.push_back({h, m->msgType, m->status, m->action, m->count, m->form != nullptr,
                 m->statusText ? m->statusText : "", m->form});
  if (releaseInCallback) Nox_UnSubscribe(releaseInCallback);
}
void onFailure(void*, int code) { failures.push_back(code); }

class NoxSubscribeTest : public NoxApiTest {
 protected:
  void SetUp() override {
    NoxApiTest::SetUp();
    got.clear();
    failures.clear();
    releaseInCallback = nullptr;
    config("DISABLE_DQA 1;\nENTITLEMENTS_VERSION 3;\n");
    ASSERT_EQ(Nox_Init(0), NOX_OK);
  }
  // A LUME subscription whose engine subscription is left out (no channel
  // server here): the sinks are called as the engine calls them.
  Sub_nox_node* lume(const char* subject, int requestType = 0) {
    Sub_nox_node* s = nullptr;
    Nox_Subscribe(&s, subject, nullptr, onMessage, nullptr, NOX_PROPERTY_REQUEST_TYPE,
                  P(requestType), NOX_PROPERTY_FAILURE_CALLBACK,
                  reinterpret_cast<intptr_t>(onFailure), 0);
    EXPECT_NE(s, nullptr) << subject;
    return s;
  }
  void deliver(Sub_nox_node* s, int msgType, int status = 0, int count = 6) {
    nrti_status = status;
    nox_nrti_sink(s, nullptr, nullptr, nullptr, nullptr, nullptr, count, msgType, 0);
  }
};

TEST_F(NoxSubscribeTest, SubscribeArgumentChecks) {
  Sub_nox_node* s = reinterpret_cast<Sub_nox_node*>(1);
  auto cb = onMessage;
  EXPECT_EQ(Nox_Subscribe(&s, nullptr, nullptr, cb, nullptr, 0), NOX_ERR_NULL_SUBJECT);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(Nox_Subscribe(&s, std::string(70, 'x').c_str(), nullptr, cb, nullptr, 0),
            NOX_ERR_SUBJECT_TOO_LONG);
  // Subject addressing: the first three elements at most 19 characters.
  const char* twenty = "ABCDEFGHIJKLMNOPQRST.X";
  EXPECT_EQ(
      Nox_Subscribe(&s, twenty, nullptr, cb, nullptr, NOX_PROPERTY_SERVICE_DISCIPLINE, P(0), 0),
      NOX_ERR_SUBJECT_TOO_LONG);
  EXPECT_EQ(Nox_Subscribe(&s, "A.B", nullptr, nullptr, nullptr, 0), NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Nox_Subscribe(&s, "A.B", nullptr, cb, nullptr, NOX_PROPERTY_DATA_FORMAT, P(1003), 0),
            NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Nox_Subscribe(&s, "A.B", nullptr, cb, nullptr, 17, P(0), 0),
            NOX_ERR_UNSUPPORTED_PROPERTY);
  // A bad domain fails the call; map-status parsed before it is kept.
  EXPECT_EQ(Nox_Subscribe(&s, "A.B", nullptr, cb, nullptr, NOX_PROPERTY_MAP_STATUS, P(1),
                          NOX_PROPERTY_DISTRIB_DOMAIN, P(3), 0),
            NOX_ERR_BAD_DISTRIB_DOMAIN);
  EXPECT_EQ(Mapstatus, 1);
  // Snapshots are not available on subject addressing.
  EXPECT_EQ(Nox_Subscribe(&s, "A.B", nullptr, cb, nullptr, NOX_PROPERTY_SERVICE_DISCIPLINE, P(0),
                          NOX_PROPERTY_REQUEST_TYPE, P(1), 0),
            NOX_ERR_SNAPSHOT_NOT_AVAILABLE);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(nox_state.subscriptions.first, nullptr);
}

TEST_F(NoxSubscribeTest, ActionsAndCancellations) {
  struct Case {
    const char* subject;
    int requestType;
    int msgType;
    int status;
    int action;
    bool cancelled;
  } cases[] = {
      {"A.ONE.X.Y", 0, 1, 0, NOX_ACTION_USE, false},         // update on a full subscription
      {"A.TWO.X.Y", 0, 4, 0, NOX_ACTION_UNSUBSCRIBE, true},  // DROP
      {"A..W.Y", 0, 4, 0, NOX_ACTION_IGNORE, false},         // DROP on a wildcard
      {"A.THREE.X.Y", 0, 9, 5, NOX_ACTION_IGNORE, false},    // status 5 on a TRANSIENT
      {"A.FOUR.X.Y", 0, 1, 66, NOX_ACTION_IGNORE, false},
      {"A.FIVE.X.Y", 0, 1, 64, NOX_ACTION_USE, false},
      {"A.SNAP.X.Y", 1, 2, 0, NOX_ACTION_USE, true},    // snapshot: cancelled after it
      {"A.SNAP2.X.Y", 1, 9, 0, NOX_ACTION_USE, false},  // ...but not by a TRANSIENT
  };
  for (const Case& c : cases) {
    got.clear();
    Sub_nox_node* s = lume(c.subject, c.requestType);
    ASSERT_NE(s, nullptr);
    deliver(s, c.msgType, c.status);
    ASSERT_EQ(got.size(), 1u) << c.subject;
    EXPECT_EQ(got[0].action, c.action) << c.subject;
    EXPECT_EQ(s->state, c.cancelled ? 1 : 2) << c.subject;
    std::string before = output();
    EXPECT_EQ(Nox_UnSubscribe(s), NOX_OK);
    EXPECT_EQ(Nox_UnSubscribe(s), NOX_ERR_BAD_HANDLE);
    if (c.cancelled) EXPECT_EQ(output(), before) << c.subject;  // nothing printed
  }
  // With map-status, statuses of 64 and above read 0.
  Mapstatus = 1;
  got.clear();
  Sub_nox_node* s = lume("A.MAP.X.Y");
  deliver(s, 1, 70);
  EXPECT_EQ(got.at(0).status, 0);
  Nox_msg m{};
  m.discipline = 1;
  m.count = 4;
  EXPECT_EQ(Nox_msg_action_ignore_data(&m), 1);
  m.count = 6;
  EXPECT_EQ(Nox_msg_action_ignore_data(&m), 0);
  m.discipline = 0;
  EXPECT_EQ(Nox_msg_action_ignore_data(&m), 0);
  m.action = 1;
  EXPECT_EQ(Nox_msg_action_unsubscribe(&m), 1);
}

TEST_F(NoxSubscribeTest, BufferMessagesNeedSixElements) {
  Sub_nox_node* s = nullptr;
  ASSERT_NE(Nox_Subscribe(&s, "B.UF.X.Y", nullptr, onMessage, nullptr, NOX_PROPERTY_DATA_FORMAT,
                          P(NOX_FORMAT_BUFFER), 0),
            -1);
  ASSERT_NE(s, nullptr);
  FORM form = form_create_class_less(nullptr, 0, nullptr, 0);
  nox_nrti_sink(s, form, nullptr, nullptr, nullptr, nullptr, 5, 1, 0);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(has(output(), "Error:# of elements in BUFFER Form\n"));
  form_destroy(form);
}

TEST_F(NoxSubscribeTest, ReleaseInsideItsOwnCallbackEndsTheSink) {
  Sub_nox_node* s = lume("A.SELF.X.Y", 1);
  releaseInCallback = s;
  deliver(s, 2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(s->head.self, nullptr);  // released, not cancelled afterwards
  EXPECT_EQ(Nox_UnSubscribe(s), NOX_ERR_BAD_HANDLE);
}

TEST_F(NoxSubscribeTest, TraversalDefersReleases) {
  Sub_nox_node* a = lume("T.A");
  Sub_nox_node* b = lume("T.B");
  Sub_nox_node* c = lume("T.C");
  struct Walk {
    std::vector<void*> seen;
    Sub_nox_node* victim;
    bool stillValidInside = false;
    int ends = 0;
  } walk{{}, c};
  auto fn = [](void* closure, void** handle, int kind, int) -> int {
    auto* w = static_cast<Walk*>(closure);
    if (!handle) {
      ++w->ends;
      return 0;
    }
    EXPECT_EQ(kind, NOX_KIND_SUBSCRIPTION);
    w->seen.push_back(*handle);
    if (w->seen.size() == 1) {
      // Releasing another handle leaves it valid until the walk ends.
      EXPECT_EQ(Nox_UnSubscribe(w->victim), NOX_OK);
      w->stillValidInside = w->victim->head.self == w->victim;
    }
    return 0;
  };
  EXPECT_EQ(_nox_Traverse(fn, &walk, 3), 0);
  EXPECT_TRUE(walk.stillValidInside);
  EXPECT_EQ(walk.seen, (std::vector<void*>{a, b}));  // the marked one is skipped
  EXPECT_EQ(walk.ends, 1);
  EXPECT_EQ(c->head.self, nullptr);
  EXPECT_EQ(_Nox_traversing_deferred, 0);
  EXPECT_EQ(NOX_listOp_Check(&nox_state.subscriptions), 1);
}

// A walk started from a callback of another walk: releases stay deferred
// until the outermost walk ends, so neither walk is handed a released
// record, whichever walk asked for the release.
struct NestedWalk {
  std::vector<Sub_nox_node*> handles;  // a, b, c, d, e in list order
  std::vector<void*> outerSeen, innerSeen;
  std::vector<std::string> invalid;  // handles a callback got that were released
  bool validAfterInner = false;
  bool validAfterLateRelease = false;
  int depth = 0;
};

bool liveSubscription(void* h) {
  auto* s = static_cast<Sub_nox_node*>(h);
  return s && s->head.self == s && s->head.kind == NOX_KIND_SUBSCRIPTION;
}

int innerWalk(void* closure, void** handle, int, int) {
  auto* w = static_cast<NestedWalk*>(closure);
  if (!handle) return 0;
  if (!liveSubscription(*handle)) w->invalid.push_back("inner");
  w->innerSeen.push_back(*handle);
  // The inner walk releases its own current handle: the outer walk holds it
  // as the next one to visit.
  if (*handle == w->handles[1]) EXPECT_EQ(Nox_UnSubscribe(w->handles[1]), NOX_OK);
  return 0;
}

int outerWalk(void* closure, void** handle, int, int) {
  auto* w = static_cast<NestedWalk*>(closure);
  if (!handle) return 0;
  if (!liveSubscription(*handle)) w->invalid.push_back("outer");
  w->outerSeen.push_back(*handle);
  if (*handle != w->handles[0]) return 0;
  // Released by the outer walk before the inner one runs, ...
  EXPECT_EQ(Nox_UnSubscribe(w->handles[2]), NOX_OK);
  EXPECT_EQ(_nox_Traverse(innerWalk, w, 1), 0);
  w->validAfterInner = liveSubscription(w->handles[1]) && liveSubscription(w->handles[2]);
  // ... and after it, while the outer walk goes on.
  EXPECT_EQ(Nox_UnSubscribe(w->handles[3]), NOX_OK);
  w->validAfterLateRelease = liveSubscription(w->handles[3]);
  return 0;
}

TEST_F(NoxSubscribeTest, ANestedTraversalLeavesReleasesToTheOutermostWalk) {
  NestedWalk walk;
  for (const char* subject : {"N.A", "N.B", "N.C", "N.D", "N.E"}) walk.handles.push_back(lume(subject));
  Sub_nox_node** h = walk.handles.data();
  EXPECT_EQ(_nox_Traverse(outerWalk, &walk, 1), 0);
  EXPECT_TRUE(walk.invalid.empty()) << walk.invalid.size() << " released record(s) handed out";
  EXPECT_TRUE(walk.validAfterInner);
  EXPECT_TRUE(walk.validAfterLateRelease);
  // The inner walk saw every handle the outer walk had not marked; the outer
  // walk skipped the three marked ones.
  EXPECT_EQ(walk.innerSeen, (std::vector<void*>{h[0], h[1], h[3], h[4]}));
  EXPECT_EQ(walk.outerSeen, (std::vector<void*>{h[0], h[4]}));
  // All three are released once the outermost walk ended.
  for (int i : {1, 2, 3}) EXPECT_EQ(h[i]->head.self, nullptr) << i;
  EXPECT_TRUE(liveSubscription(h[0]) && liveSubscription(h[4]));
  EXPECT_EQ(_Nox_traversing_deferred, 0);
  EXPECT_EQ(_Nox_traversing_lists, 0);
  EXPECT_EQ(NOX_listOp_Check(&nox_state.subscriptions), 1);
  // Releases after the walks are immediate again.
  EXPECT_EQ(Nox_UnSubscribe(h[4]), NOX_OK);
  EXPECT_EQ(h[4]->head.self, nullptr);
}

TEST_F(NoxSubscribeTest, HandlePropertiesAndTheFailureSink) {
  Sub_nox_node* s = lume("P.Q");
  intptr_t v = 0;
  EXPECT_EQ(Nox_GetProp(s, NOX_PROPERTY_SERVICE_DISCIPLINE, &v), NOX_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(Nox_GetProp(s, NOX_PROPERTY_SUBJECT, &v), NOX_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(v), "P.Q");
  EXPECT_EQ(Nox_GetProp(s, NOX_PROPERTY_ENTL_DOMAIN, &v), NOX_OK);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(Nox_GetProp(s, NOX_PROPERTY_CURRENT_FORM, &v), NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Nox_SetProp(s, NOX_PROPERTY_CLOSURE, 1234), NOX_OK);
  EXPECT_EQ(Nox_GetProp(s, NOX_PROPERTY_CLOSURE, &v), NOX_OK);
  EXPECT_EQ(v, 1234);
  EXPECT_EQ(Nox_SetProp(s, NOX_PROPERTY_ENTL_BYPASS, 0x101), NOX_OK);
  EXPECT_EQ(s->bypass, 1);
  EXPECT_TRUE(has(output(), "Nox_SetProp(P.Q) forcing entitlement checking to inactive\n"));
  EXPECT_EQ(Nox_SetProp(s, NOX_PROPERTY_DATA_FORMAT, 1), NOX_ERR_UNSUPPORTED_PROPERTY);
  EXPECT_EQ(Nox_GetProp(s, 99, &v), NOX_ERR_UNSUPPORTED_PROPERTY);
  nox_error_sink(s, 13);
  nox_error_sink(s, 14);
  nox_error_sink(s, 2);
  EXPECT_EQ(failures, (std::vector<int>{21, 22, 5}));
  FORM f = reinterpret_cast<FORM>(1);
  EXPECT_EQ(Nox_Query(&f, s), NOX_OK);
  EXPECT_EQ(f, nullptr);
}

TEST_F(NoxSubscribeTest, EntitlementFailureModes) {
  // The version-5 hooks are disabled and refuse everything: a way to see
  // the filter's failure handling.
  Sub_nox_node* statusOne = lume("E.STATUS.X.Y");
  Sub_nox_node* callbackOne = lume("E.CALLBACK.X.Y");
  Sub_nox_node* keepOne = lume("E.KEEP.X.Y");
  Nox_SetProp(callbackOne, NOX_PROPERTY_ENTL_FAILURE_MODE, 1);
  Nox_SetProp(keepOne, NOX_PROPERTY_ENTL_FAILURE_CANCEL, 0);
  UseNewEntitlements = 1;
  deliver(statusOne, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgType, 9);  // a TRANSIENT entitlement status
  EXPECT_EQ(got[0].status, 20);
  EXPECT_EQ(got[0].statusText, Nox_RecStatusString(20));
  EXPECT_EQ(got[0].count, 4);
  EXPECT_EQ(got[0].action, NOX_ACTION_UNSUBSCRIBE);
  EXPECT_EQ(statusOne->state, 1);  // cancelled
  deliver(callbackOne, 1);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(failures, std::vector<int>{25});
  deliver(keepOne, 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].action, NOX_ACTION_IGNORE);
  EXPECT_EQ(keepOne->state, 2);
  UseNewEntitlements = 0;
}

// The "CONTROL" class of entitlement statuses may arrive after the first
// status was delivered (with the dictionary's record definitions): the
// statuses after it carry the form.
TEST_F(NoxSubscribeTest, EntitlementStatusesCarryTheControlFormOnceItsClassExists) {
  Sub_nox_node* s = lume("E.LATE.X.Y");
  Nox_SetProp(s, NOX_PROPERTY_ENTL_FAILURE_CANCEL, 0);
  UseNewEntitlements = 1;
  deliver(s, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].hasForm);  // no class "CONTROL" yet

  static const char* const kFields[] = {"MSG_TYPE", "REC_TYPE", "REC_STATUS", "SEQ_NO"};
  for (int i = 0; i < 4; ++i) primitive(kFields[i], 2001 + i, wqt_short, 2);
  FORMCLASS control = formclass_create(FORMCLASS_NAME, "CONTROL", FORMCLASS_ID, 2100, -1);
  ASSERT_NE(control, nullptr);
  for (const char* f : kFields) {
    formclass_add_field(control, FORMCLASS_FIELD_CLASS_NAME, f, FORMCLASS_FIELD_NAME, f, -1);
    ASSERT_EQ(fc_error, 0) << f;
  }
  deliver(s, 1);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[1].hasForm);
  EXPECT_EQ(form_get(got[1].form, FORM_ID) & FORM_ID_MASK, 2100);
  const int expected[] = {9, 2100, 20, 0};
  for (int i = 0; i < 4; ++i) {
    FIELD_ID fid;
    formclass_get_field_id(control, kFields[i], fid);
    int16_t v = -1;
    memcpy(&v, form_field_get_data(got[1].form, fid), 2);
    EXPECT_EQ(v, expected[i]) << kFields[i];
  }
  UseNewEntitlements = 0;
}

TEST(NoxControlVodad, Bytes) {
  unsigned char area[24];
  nox_build_noxmsg_control_vodad(area, 9, 0x1234, 7, 20);
  const unsigned char head[8] = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0x10};
  EXPECT_EQ(memcmp(area, head, 8), 0);
  EXPECT_EQ(area[10], 0);
  EXPECT_EQ(area[11], 9);
  EXPECT_EQ(area[14], 0x12);
  EXPECT_EQ(area[15], 0x34);
  EXPECT_EQ(area[19], 7);
  EXPECT_EQ(area[23], 20);
}

// --- subscriptions and publications under "Entitle.cf" ---------------------------------

class NoxEntitledTest : public NoxApiTest {
 protected:
  void SetUp() override {
    NoxApiTest::SetUp();
    config("DISABLE_DQA 1;\nENTITLEMENTS_VERSION 2;\n");
    entitle(kEntitle);
    env_ = new ::qmx::test::EnvGuard("TRADER_GROUP", "traders");
    ASSERT_EQ(Nox_Init(0), NOX_OK);
    ASSERT_NE(nox_entitle_object(), nullptr);
  }
  void TearDown() override {
    delete env_;
    NoxApiTest::TearDown();
  }
  ::qmx::test::EnvGuard* env_ = nullptr;
};

TEST_F(NoxEntitledTest, SubscribeAndPublishCreateAreChecked) {
  Sub_nox_node* s = nullptr;
  auto cb = onMessage;
  EXPECT_EQ(Nox_Subscribe(&s, "IDX.EQ.NOPE.Q", nullptr, cb, nullptr, 0), NOX_ERR_PERMISSION_DENIED);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(Nox_Subscribe(&s, "FX.SPOT", nullptr, cb, nullptr, NOX_PROPERTY_ENTL_DOMAIN,
                          reinterpret_cast<intptr_t>("OTHER_LAN"), 0),
            NOX_ERR_PERMISSION_DENIED);
  EXPECT_TRUE(has(output(), "Nox_Subscribe: Read permission on domain OTHER_LAN denied\n"));
  // Allowed (the engine then fails without a channel server; the handle is
  // handed out all the same).
  Nox_Subscribe(&s, "FX.SPOT", nullptr, cb, nullptr, 0);
  EXPECT_NE(s, nullptr);
  // Bypassed.
  Sub_nox_node* t = nullptr;
  Nox_Subscribe(&t, "IDX.EQ.NOPE.Q", nullptr, cb, nullptr, NOX_PROPERTY_ENTL_BYPASS, P(1), 0);
  EXPECT_NE(t, nullptr);

  Pub_nox_node* p = nullptr;
  EXPECT_EQ(Nox_PublishCreate(&p, "PUB.EQ", NOX_FORMAT_BUFFER, nullptr, NOX_PROPERTY_ENTL_DOMAIN,
                              reinterpret_cast<intptr_t>("X_LAN"), 0),
            NOX_ERR_PERMISSION_DENIED);
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(has(output(), "Nox_PublishCreate: Read permission on domain X_LAN denied\n"));
  // An unknown id is skipped alone.
  ASSERT_EQ(Nox_PublishCreate(&p, "PUB.EQ", NOX_FORMAT_BUFFER, nullptr, 77, 0), NOX_OK);
  ASSERT_NE(p, nullptr);
  char data[8] = "abc";
  EXPECT_NE(Nox_Publish(p, "PUB.EQ.X", data, 3, 0), NOX_ERR_PERMISSION_DENIED);
  Pub_nox_node* other = nullptr;
  ASSERT_EQ(Nox_PublishCreate(&other, "Q.R.S.T", NOX_FORMAT_BUFFER, nullptr, 0), NOX_OK);
  EXPECT_EQ(Nox_Publish(other, "Q.R.S.T", data, 3, 0), NOX_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Nox_Publish(p, "PUB.XX", data, 3, 0), NOX_ERR_BAD_ARGUMENT);  // not the pattern
  EXPECT_EQ(Nox_Publish(p, "PUB..X", data, 3, 0), NOX_ERR_BAD_ARGUMENT);  // wildcard
  EXPECT_EQ(Nox_Publish(p, "PUB.EQ.X", nullptr, 3, 0), NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Nox_Publish(p, "PUB.EQ.X", data, 257, 0), NOX_ERR_BAD_ARGUMENT);  // over 256
  EXPECT_EQ(Nox_Publish(nullptr, "PUB.EQ.X", data, 3, 0), NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Nox_PublishDestroy(p), NOX_OK);
  EXPECT_EQ(Nox_PublishDestroy(p), NOX_ERR_BAD_HANDLE);
}

TEST_F(NoxEntitledTest, PublicationPropertiesAndPageArguments) {
  Pub_nox_node* p = nullptr;
  ASSERT_EQ(Nox_PublishCreate(&p, "PUB.EQ", NOX_FORMAT_FORM, nullptr, NOX_PROPERTY_PUBLISH_MODE,
                              P(2), NOX_PROPERTY_DISTRIB_DOMAIN, P(1), 0),
            NOX_OK);
  EXPECT_EQ(Nox_SetProp(p, NOX_PROPERTY_PUBLISHCREATE_CHECKING, 2), NOX_OK);
  intptr_t v = 0;
  EXPECT_EQ(Nox_GetProp(p, NOX_PROPERTY_PUBLISHCREATE_CHECKING, &v), NOX_OK);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(Nox_GetProp(p, NOX_PROPERTY_ENTL_DOMAIN, &v), NOX_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(v), "GROUP_LAN");
  EXPECT_EQ(Nox_GetProp(p, NOX_PROPERTY_DISTRIB_DOMAIN, &v), NOX_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(Nox_GetProp(p, NOX_PROPERTY_CALLBACK, &v), NOX_ERR_UNSUPPORTED_PROPERTY);
  uint16_t ids[1] = {1};
  EXPECT_EQ(Nox_Publish(p, "PUB.EQ.X", nullptr, 0, NOX_PROPERTY_PAGE_ARG1 + 5,
                        reinterpret_cast<intptr_t>(ids), 0),
            NOX_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(has(output(), "Nox API: Incomplete set of page update parameters\n"));
  EXPECT_EQ(Nox_Publish(p, "PUB.EQ.X", nullptr, 0, 99, P(0), 0), NOX_ERR_UNSUPPORTED_PROPERTY);
  Pub_nox_node* q = nullptr;
  EXPECT_EQ(Nox_PublishCreate(&q, "PUB.EQ", NOX_FORMAT_FORM, nullptr, NOX_PROPERTY_DISTRIB_DOMAIN,
                              P(3), 0),
            NOX_ERR_BAD_DISTRIB_DOMAIN);
  EXPECT_EQ(Nox_PublishCreate(&q, "PUB.EQ", 1005, nullptr, 0), NOX_ERR_BAD_ARGUMENT);
}

TEST_F(NoxEntitledTest, AFailedChannelSetUpLeavesNoHandleBehind) {
  // No channel server here: the subject-addressing channel cannot be made.
  Pub_nox_node* p = reinterpret_cast<Pub_nox_node*>(1);
  EXPECT_EQ(Nox_PublishCreate(&p, "NEWS.EQ", NOX_FORMAT_BUFFER, nullptr,
                              NOX_PROPERTY_SERVICE_DISCIPLINE, P(0), 0),
            NOX_ERR_MSA);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(nox_state.publications.first, nullptr);
}

TEST_F(NoxEntitledTest, BatchPropertiesAndNotifyHandles) {
  EXPECT_EQ(Nox_BatchWithProp(99, NOX_PROPERTY_MAX_REQUEST_SIZE, P(10), 0), NOX_OK);
  EXPECT_EQ(Nox_UnBatch(), NOX_OK);
  void* h = reinterpret_cast<void*>(1);
  EXPECT_EQ(
      Nox_NotifyCreate(&h, "SVC", 1, nullptr, nullptr, NOX_PROPERTY_SERVICE_DISCIPLINE, P(0), 0),
      NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
