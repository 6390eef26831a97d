// Record messages as the bus delivers them, applied to a private instance:
// the configuration record (versions 1 and 2, the acceptance rules) and
// permission records with hand-written permission lists (the 16000-byte
// limit, entries running past the list, drops and missing records).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/entitlement/Ea.h"
#include "bus/entitlement/EaQz.h"
#include "busmsg/msg/NoxMsg.h"

namespace {

using qmx::nox::NoxMsg;

int gDummySession;

std::vector<char> packed(NoxMsg& m) {
  std::vector<char> b(m.PackSize(nullptr));
  EXPECT_TRUE(m.Pack(nullptr, b.data()).ok());
  return b;
}

void str(std::string& l, const std::string& s) {
  l += static_cast<char>(s.size() >> 8);
  l += static_cast<char>(s.size());
  l += s;
  if (l.size() % 2) l += '\0';
}

std::string entry(char type, const std::string& m, const std::string& s, const std::string& subj,
                  const std::string& expr) {
  std::string l;
  l += type;
  l += '\0';
  str(l, m);
  str(l, s);
  str(l, subj);
  str(l, expr);
  return l;
}

struct Records : ::testing::Test {
  _Ea_Lib_struct* lib = nullptr;
  _Ea_Cache_struct* cache = nullptr;
  _Ea_Record_struct* rec = nullptr;
  int calls = 0;
  static void onState(void*, void* closure, int, int) { ++*static_cast<int*>(closure); }
  void SetUp() override {
    ASSERT_EQ(Ea_LibCreate(&lib, EA_PROPERTY_PRIVATE_FLAG, 1, EA_PROPERTY_USE_QZ, &gDummySession,
                           EA_PROPERTY_ASYNC_CALLBACK, static_cast<Ea_StateCallback>(onState),
                           EA_PROPERTY_ASYNC_CLOSURE, &calls, 0),
              EA_OK);
    ASSERT_EQ(Ea_CacheEntitlements(lib, &cache, "alice", 0), EA_OK);
    rec = _Ea_Record_Find(lib, "alice");
    ASSERT_NE(rec, nullptr);
  }
  void TearDown() override {
    Ea_CacheEntitlementsDestroy(&cache, 0);
    Ea_LibDestroy(&lib, 0);
  }
  void config(NoxMsg& m) {
    auto b = packed(m);
    _Ea_Config_Incoming(lib, b.data(), static_cast<uint32_t>(b.size()));
  }
  void record(int type, int status, const std::string& list, int declared = -1) {
    NoxMsg m;
    m.Append("MSG_TYPE", int32_t{type});
    m.Append("REC_TYPE", int32_t{4084});
    m.Append("REC_STATUS", int32_t{status});
    m.Append("SEQNO", int32_t{0});
    m.Append("USER_PERM_LEN",
             static_cast<uint16_t>(declared >= 0 ? declared : static_cast<int>(list.size())));
    m.Append("USER_PERM_LIST", qmx::nox::NOXMSG_OPAQUE, static_cast<uint32_t>(list.size()),
             list.data());
    auto b = packed(m);
    _Ea_Record_Incoming(rec, b.data(), static_cast<uint32_t>(b.size()));
  }
  int entitlements() {
    int n = 0;
    for (int i = 0; rec->permissions && i < rec->permissions->count; ++i)
      n += static_cast<_Ea_RecordPerm_struct*>(rec->permissions->items[i])->entitlements.count;
    return n;
  }
};

TEST_F(Records, ConfigurationAcceptanceAndVersions) {
  NoxMsg shortMsg;
  shortMsg.Append("MSG_TYPE", int32_t{1});
  shortMsg.Append("REC_STATUS", int32_t{0});
  shortMsg.Append("X", int32_t{0});
  config(shortMsg);
  EXPECT_EQ(lib->configReceived, 0);  // three fields, neither a drop nor "no record"
  EXPECT_EQ(calls, 0);

  NoxMsg missing;
  missing.Append("MSG_TYPE", int32_t{1});
  missing.Append("REC_STATUS", int32_t{17});
  missing.Append("ENTL_RECORD_VER", int16_t{1});
  int before = lib->counter;
  config(missing);
  EXPECT_EQ(lib->configReceived, 1);  // counts, changes nothing
  EXPECT_EQ(lib->counter, before + 1);
  EXPECT_EQ(calls, 1);
  EXPECT_STREQ(lib->config.semantics, "110");

  NoxMsg v2;
  v2.Append("MSG_TYPE", int32_t{1});
  v2.Append("REC_STATUS", int32_t{0});
  v2.Append("ENTL_RECORD_VER", int16_t{2});
  v2.Append("ENTL_SEMANTICS", "000");
  v2.Append("ENTL_UID_CNT", int16_t{1});
  v2.Append("ENTL_ADMIN_UIDS", "zed");
  config(v2);
  EXPECT_EQ(calls, 2);
  EXPECT_STREQ(lib->config.semantics, "110");  // a version this agent does not read
  EXPECT_EQ(lib->config.adminCount, 0);

  NoxMsg v1;
  v1.Append("MSG_TYPE", int32_t{1});
  v1.Append("REC_STATUS", int32_t{0});
  v1.Append("ENTL_RECORD_VER", int16_t{1});
  v1.Append("ENTL_SYSTEM_VER", int16_t{3});
  v1.Append("ENTL_SEMANTICS", "011");
  v1.Append("ENTL_UID_CNT", int16_t{2});
  v1.Append("ENTL_ADMIN_UIDS", "ann bob carl");
  config(v1);
  EXPECT_STREQ(lib->config.semantics, "011");
  EXPECT_EQ(lib->config.configVersion, 3);
  EXPECT_EQ(_Ea_Entitlements_version, 4);  // a private instance leaves the process setting
  ASSERT_EQ(lib->config.adminCount, 2);
  EXPECT_STREQ(lib->config.adminList[0], "ann");
  EXPECT_STREQ(lib->config.adminList[1], "bob");
  EXPECT_EQ(lib->config.adminList[2], nullptr);  // the third word is not pointed to
  EXPECT_EQ(Ea_UserLevel(lib, "carl"), 0);

  NoxMsg ignored = NoxMsg();
  ignored.Append("MSG_TYPE", int32_t{1});
  ignored.Append("REC_STATUS", int32_t{67});
  ignored.Append("ENTL_RECORD_VER", int16_t{1});
  ignored.Append("ENTL_SEMANTICS", "111");
  ignored.Append("ENTL_UID_CNT", int16_t{0});
  config(ignored);
  EXPECT_STREQ(lib->config.semantics, "011");
}

TEST_F(Records, PermissionListsAndLimits) {
  std::string two =
      entry(0, "subscribe", "NOX", "A.*", "") + entry(1, "subscribe", "NOX", "A.X", "P<5");
  record(1, 0, two);
  EXPECT_EQ(rec->damaged, 0);
  EXPECT_EQ(rec->complete, 1);
  EXPECT_EQ(entitlements(), 2);

  // USER_PERM_LEN over the 16000-byte buffer: damaged, nothing added.
  record(1, 0, two, 16001);
  EXPECT_EQ(rec->damaged, 1);
  EXPECT_EQ(entitlements(), 0);

  // A declared length past the bytes the field carries: what fits is read,
  // and the record is damaged.
  record(1, 0, two, static_cast<int>(two.size()) + 40);
  EXPECT_EQ(rec->damaged, 1);
  EXPECT_EQ(entitlements(), 2);

  // An entry whose subject length runs past the list: the entries before it
  // stay, nothing past the list is read.
  std::string bad = entry(0, "subscribe", "NOX", "B.*", "");
  std::string broken = bad + entry(0, "subscribe", "NOX", "C.*", "");
  broken[bad.size() + 2 + 2 + 10 + 2 + 4 + 1] = 100;  // the second entry's subject length
  record(1, 0, broken);
  EXPECT_EQ(rec->damaged, 1);
  EXPECT_EQ(entitlements(), 1);

  // Statuses 67 and 68 are ignored.
  record(1, 67, "");
  EXPECT_EQ(entitlements(), 1);
  // A bad expression marks the record damaged.
  record(1, 0, entry(0, "subscribe", "NOX", "D.*", "X=A"));
  EXPECT_EQ(rec->damaged, 1);
}

TEST_F(Records, MissingAndDroppedRecords) {
  record(1, 0, entry(0, "subscribe", "NOX", "A.*", ""));
  lib->configReceived = 1;
  EXPECT_EQ(Ea_IsEntitled(cache, "subscribe", "NOX", "A.B", 0), EA_OK);
  record(4, 1, "");  // dropped by the entitlement system
  EXPECT_EQ(entitlements(), 0);
  EXPECT_EQ(rec->complete, 0);  // listening again
  EXPECT_EQ(Ea_IsEntitled(cache, "subscribe", "NOX", "A.B", 0), EA_ERR_PERMISSION_DENIED);
  record(1, 17, "");  // does not exist
  EXPECT_EQ(rec->complete, 1);
  EXPECT_EQ(entitlements(), 0);
  // Bytes that are no packed message change nothing.
  std::vector<char> junk(40, 'x');
  int before = lib->counter;
  _Ea_Record_Incoming(rec, junk.data(), static_cast<uint32_t>(junk.size()));
  _Ea_Config_Incoming(lib, junk.data(), 3);
  EXPECT_EQ(lib->counter, before);
}

}  // namespace
