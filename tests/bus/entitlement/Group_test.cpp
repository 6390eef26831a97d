// The group database: names, open and monitors, received images over
// hand-written byte fixtures, lookups (shallow and deep), enumeration,
// traversal, text output, local modification and cycles.
#include "bus/entitlement/Group.h"
#include "foundation/Plat/ByteOrder.h"

#include <gtest/gtest.h>
#include <stdarg.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes& b, size_t at, uint32_t v) { qmx::support::storeBe32(&b[at], v); }

struct Rec {
  std::string name;
  int status;
  int type;
};

// A group image as a publisher lays it out: header, 12-byte records, names.
Bytes image(const std::vector<Rec>& recs, uint32_t sequence = 1, uint32_t host = 99,
            uint32_t entryId = 5) {
  std::string names;
  Bytes b(80 + 12 * recs.size());
  put32(b, 4, sequence);
  put32(b, 8, host);
  put32(b, 12, 1);
  put32(b, 16, 2);
  put32(b, 20, entryId);
  put32(b, 64, static_cast<uint32_t>(recs.size()));
  put32(b, 68, static_cast<uint32_t>(80 + 12 * recs.size()));
  for (size_t i = 0; i < recs.size(); ++i) {
    size_t r = 80 + 12 * i;
    size_t len = recs[i].name.size() + 1;
    qmx::support::storeBe16(&b[r], static_cast<uint16_t>(len));
    qmx::support::storeBe16(&b[r + 2], static_cast<uint16_t>(names.size()));
    b[r + 4] = static_cast<unsigned char>(recs[i].status);
    b[r + 5] = static_cast<unsigned char>(recs[i].type);
    names.append(recs[i].name.c_str(), len);
  }
  put32(b, 72, static_cast<uint32_t>(names.size()));
  put32(b, 76, 0x1cc1c11c);
  b.insert(b.end(), names.begin(), names.end());
  return b;
}

const char* const kA = "GROUP.T.A.X";
const char* const kB = "GROUP.T.B.X";
const char* const kC = "GROUP.T.C.X";

struct Calls {
  int n = 0;
  int lastError = 0;
  int lastSync = 0;
  int lastMine = 0;
  bool lastHadMessage = false;
  int answer = GROUP_OK;
};

int record(_Group_MonitorHandle_struct*, void* closure, _Group_MsgHandle_struct* msg, ...) {
  auto* c = static_cast<Calls*>(closure);
  ++c->n;
  c->lastError = 0;
  c->lastSync = 0;
  c->lastMine = 0;
  c->lastHadMessage = msg != nullptr;
  va_list ap;
  va_start(ap, msg);
  for (int code; (code = va_arg(ap, int)) != 0;) {
    int v = va_arg(ap, int);
    if (code == GROUP_PROP_ASYNC_ERROR) c->lastError = v;
    if (code == GROUP_PROP_SYNC_CALLBACK) c->lastSync = v;
    if (code == GROUP_PROP_MY_UPDATE) c->lastMine = v;
  }
  va_end(ap);
  return c->answer;
}

struct GroupFixture : ::testing::Test {
  _Group_Instance_struct* g = nullptr;
  std::vector<_Group_MonitorHandle_struct*> monitors;

  void SetUp() override { ASSERT_EQ(Group_Initialize(&g, GROUP_PROP_PRIVATE, 1, 0), GROUP_OK); }
  void TearDown() override {
    if (g) EXPECT_EQ(_Group_Shutdown(&g, 0), GROUP_OK);
  }

  _Group_MonitorHandle_struct* monitor(const char* name, Calls* calls = nullptr,
                                       int resolution = 1) {
    _Group_MonitorHandle_struct* m = nullptr;
    EXPECT_EQ(Group_Monitor(g, &m, calls ? record : nullptr, calls, name, GROUP_PROP_RESOLUTION,
                            resolution, 0),
              GROUP_OK);
    return m;
  }
  _Group_Entry_struct* entry(const char* name) { return _Group_FindEntry(g, name); }
  void receive(const char* name, const Bytes& img) {
    _Group_Incoming(entry(name), img.data(), static_cast<uint32_t>(img.size()), 0);
  }
  std::set<std::string> names(_Group_MonitorHandle_struct* m, int resolution = 1,
                              int typeFilter = 3) {
    const char** out = nullptr;
    int count = 0;
    std::set<std::string> s;
    if (Group_Enumerate(m, &out, nullptr, nullptr, &count, GROUP_PROP_RESOLUTION, resolution,
                        GROUP_PROP_ITEM_TYPE, typeFilter, 0) != GROUP_OK)
      return s;
    for (int i = 0; i < count; ++i) s.insert(out[i]);
    Group_Free(&out, __FILE__, __LINE__, GROUP_PROP_MEMORY_USER, 1, 0);
    return s;
  }
};

TEST_F(GroupFixture, NameRules) {
  std::string long499 = std::string("GROUP.A.B.") + std::string(489, 'x');
  ASSERT_EQ(long499.size(), 499u);
  EXPECT_EQ(Group_ValidName(g, long499.c_str(), GROUP_ITEMTYPE_SUBGROUP), 1);
  EXPECT_EQ(Group_ValidName(g, (long499 + "y").c_str(), GROUP_ITEMTYPE_SUBGROUP), 0);
  EXPECT_EQ(Group_ValidName(g, "GROUP.A..B.C", GROUP_ITEMTYPE_SUBGROUP), 0);
  EXPECT_EQ(Group_ValidName(g, "OTHER.A.B.C", GROUP_ITEMTYPE_SUBGROUP), 0);
  EXPECT_EQ(Group_ValidName(g, "@host", GROUP_ITEMTYPE_TERMINAL), 0);
  EXPECT_EQ(Group_ValidName(g, "host", GROUP_ITEMTYPE_TERMINAL), 1);
  EXPECT_EQ(Group_ValidName(g, nullptr, GROUP_ITEMTYPE_TERMINAL), 0);
  EXPECT_EQ(Group_ValidName(g, "host", 7), 0);
}

TEST_F(GroupFixture, TwoOpensShareOneEntry) {
  _Group_Handle_struct *h1 = nullptr, *h2 = nullptr;
  ASSERT_EQ(_Group_Open(g, &h1, kA, _GROUP_PROP_RESTORE, 1, 0), GROUP_OK);
  ASSERT_EQ(_Group_Open(g, &h2, kA, 0), GROUP_OK);
  EXPECT_EQ(h1->entry, h2->entry);
  EXPECT_EQ(h1->entry->handleCount, 2);
  EXPECT_EQ(_Group_Close(&h1, 0), GROUP_OK);
  EXPECT_EQ(_Group_Close(&h2, GROUP_PROP_TRANSIENT, 1, 0), GROUP_OK);
  EXPECT_EQ(entry(kA), nullptr);  // transient and without handles: gone
  EXPECT_EQ(_Group_Open(g, &h1, "GROUP.bad", 0), GROUP_ERR_NAME_INVALID);
}

TEST_F(GroupFixture, FirstImageThenUpdate) {
  Calls calls;
  auto* m = monitor(kA, &calls);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(calls.n, 0);  // a pending group gets no first callback
  int pending = 0;
  ASSERT_EQ(Group_InstanceProperty(g, 0, GROUP_PROP_PENDING_GROUPS, &pending, 0), GROUP_OK);
  EXPECT_EQ(pending, 1);

  receive(kA, image({{"a", 1, 1}, {"b", 2, 1}, {"c", 4, 1}}));
  EXPECT_EQ(names(m), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(calls.n, 1);
  EXPECT_EQ(calls.lastError, 0);
  EXPECT_TRUE(calls.lastHadMessage);
  pending = 0;
  ASSERT_EQ(Group_InstanceProperty(g, 0, GROUP_PROP_PENDING_GROUPS, &pending, 0), GROUP_OK);
  EXPECT_EQ(pending, 0);

  // Update: remove a, add d, a type-4 record is skipped.
  receive(kA, image({{"a", 4, 1}, {"d", 1, 1}, {"e", 1, 4}}, 2));
  EXPECT_EQ(names(m), (std::set<std::string>{"b", "d"}));
  EXPECT_EQ(calls.n, 2);
  const char** out = nullptr;
  int* statuses = nullptr;
  int count = 0;
  ASSERT_EQ(
      Group_Enumerate(m, &out, nullptr, nullptr, &count, GROUP_PROP_ITEM_STATUS_PTR, &statuses, 0),
      GROUP_OK);
  for (int i = 0; i < count; ++i) EXPECT_EQ(statuses[i], GROUP_ITEMSTATUS_OLD) << out[i];
  Group_Free(&out, __FILE__, __LINE__, 0);
  Group_Free(&statuses, __FILE__, __LINE__, 0);
  EXPECT_EQ(Group_Cancel(&m, 0), GROUP_OK);
  EXPECT_EQ(m, nullptr);
}

TEST_F(GroupFixture, BadImagesAreBoundedAndSkipped) {
  Calls calls;
  auto* m = monitor(kA, &calls);
  Bytes img = image({{"good", 1, 1}, {"off", 1, 1}, {"long", 1, 1}});
  // Record 1: name offset past the image. Record 2: length runs past it.
  img[80 + 12 + 2] = 0x7f;
  img[80 + 24 + 1] = 0xff;
  img.shrink_to_fit();
  receive(kA, img);
  EXPECT_EQ(names(m), (std::set<std::string>{"good"}));
  // A count far beyond the records present: the missing records are skipped.
  Bytes big = image({{"x", 1, 1}}, 2);
  put32(big, 64, 0x7fffffff);
  receive(kA, big);
  EXPECT_EQ(calls.n, 2);
  // Shorter than a header: treated as no image (nothing changes).
  Bytes tiny(10, 0);
  receive(kA, tiny);
  EXPECT_EQ(calls.n, 2);
  Group_Cancel(&m, 0);
}

TEST_F(GroupFixture, LookupTypesAndCounts) {
  auto* m = monitor(kA);
  receive(kA, image({{"a", 1, 1}, {"GROUP.N.O.P", 1, 1}, {"c", 1, 1}}));
  const char* names3[] = {"a", "missing", "c"};
  int types[] = {1, 1, 1};
  int count = 3;
  EXPECT_EQ(Group_Lookup(m, names3, types, nullptr, &count, 0), GROUP_ERR_NOT_FOUND);
  EXPECT_EQ(count, 1);
  // A terminal whose name begins with the group prefix, asked as a subgroup.
  const char* asGroup[] = {"GROUP.N.O.P"};
  int t2[] = {2};
  count = 1;
  EXPECT_EQ(Group_Lookup(m, asGroup, t2, nullptr, &count, 0), GROUP_ERR_TYPE_INVALID);
  EXPECT_EQ(t2[0], 1);
  const char* plain[] = {"a"};
  int t3[] = {2};
  count = 1;
  EXPECT_EQ(Group_Lookup(m, plain, t3, nullptr, &count, 0), GROUP_ERR_NAME_INVALID);
  const char* ok[] = {"a", "c"};
  int t4[] = {3, 1};
  count = 2;
  EXPECT_EQ(Group_Lookup(m, ok, t4, nullptr, &count, 0), GROUP_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(t4[0], 1);
  Group_Cancel(&m, 0);
}

TEST_F(GroupFixture, DeepLookupDepthsAndText) {
  auto* ma = monitor(kA);
  receive(kA, image({{"a", 1, 1}, {kB, 1, 2}}));
  receive(kB, image({{"b", 1, 1}, {kC, 1, 2}}));
  receive(kC, image({{"c", 1, 1}}));
  EXPECT_EQ(names(ma, 2), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names(ma, 1, 2), (std::set<std::string>{kB}));
  EXPECT_TRUE(names(ma, 1, 4).empty());  // the filter is masked: uplinks never show

  const char* deep[] = {"c"};
  int types[] = {1};
  int count = 1;
  EXPECT_EQ(Group_Lookup(ma, deep, types, nullptr, &count, GROUP_PROP_RESOLUTION, 2, 0), GROUP_OK);

  const char** out = nullptr;
  int* depths = nullptr;
  count = 0;
  ASSERT_EQ(Group_Enumerate(ma, &out, nullptr, nullptr, &count, GROUP_PROP_RESOLUTION, 2,
                            GROUP_PROP_ITEM_DEPTH, &depths, 0),
            GROUP_OK);
  for (int i = 0; i < count; ++i) {
    int want = std::string(out[i]) == "a" ? 0 : std::string(out[i]) == "b" ? 1 : 2;
    EXPECT_EQ(depths[i], want) << out[i];
  }
  Group_Free(&out, __FILE__, __LINE__, 0);
  Group_Free(&depths, __FILE__, __LINE__, 0);

  char* text = nullptr;
  int size = 0;
  ASSERT_EQ(Group_String(ma, &text, &size, 0), GROUP_OK);
  std::string shallow = text;
  Group_Free(&text, __FILE__, __LINE__, 0);
  EXPECT_TRUE(shallow == std::string("a,@") + kB || shallow == std::string("@") + kB + ",a")
      << shallow;
  EXPECT_EQ(size, static_cast<int>(shallow.size()) + 1);
  size = 0;
  ASSERT_EQ(Group_String(ma, &text, &size, GROUP_PROP_RESOLUTION, 2, 0), GROUP_OK);
  std::string deepText = text;
  Group_Free(&text, __FILE__, __LINE__, 0);
  EXPECT_TRUE(deepText == "a,{b,{c}}" || deepText == "{b,{c}},a" || deepText == "a,{{c},b}" ||
              deepText == "{{c},b},a")
      << deepText;
  Group_Cancel(&ma, 0);
}

TEST_F(GroupFixture, StringBufferBoundsAndEmptySeparator) {
  auto* m = monitor(kA);
  receive(kA, image({{"abc", 1, 1}}));
  char small[3];
  char* p = small;
  int size = sizeof small;
  EXPECT_EQ(Group_String(m, &p, &size, 0), GROUP_ERR_TOO_BIG);
  EXPECT_EQ(size, 4);
  EXPECT_STREQ(small, "ab");
  size = 0;
  EXPECT_EQ(Group_String(m, nullptr, &size, 0), GROUP_OK);  // only the size
  EXPECT_EQ(size, 4);
  char exact[4];
  p = exact;
  size = 4;
  // With an empty separator the NUL still gets its own byte.
  EXPECT_EQ(Group_String(m, &p, &size, GROUP_PROP_SEPARATOR, "", 0), GROUP_OK);
  EXPECT_STREQ(exact, "abc");
  Group_Cancel(&m, 0);
}

TEST_F(GroupFixture, CyclesAreRefused) {
  auto* ma = monitor(kA);
  auto* mb = monitor(kB);
  receive(kA, image({}));
  receive(kB, image({{kA, 1, 2}}));
  const char* names1[] = {kB};
  int types[] = {2};
  int codes[] = {1};
  int count = 1;
  EXPECT_EQ(Group_Modify(ma, names1, types, nullptr, codes, &count, _GROUP_PROP_SKIP_UPDATE, 1, 0),
            GROUP_ERR_CYCLE_DETECTED);
  const char* self[] = {kA};
  count = 1;
  EXPECT_EQ(Group_Modify(ma, self, types, nullptr, codes, &count, _GROUP_PROP_SKIP_UPDATE, 1, 0),
            GROUP_ERR_CYCLE_DETECTED);
  Group_Cancel(&ma, 0);
  Group_Cancel(&mb, 0);
}

TEST_F(GroupFixture, CycleFromImagesIsDetectedOnDeepLookup) {
  auto* ma = monitor(kA);
  receive(kA, image({{kB, 1, 2}}));
  // B's image names A: the check refuses it as a cycle, so the view is fine.
  receive(kB, image({{kA, 1, 2}, {"b", 1, 1}}));
  EXPECT_EQ(names(ma, 2), (std::set<std::string>{"b"}));
  Group_Cancel(&ma, 0);
}

TEST_F(GroupFixture, ModifyPartialAndAllAtOnce) {
  auto* m = monitor(kA);
  receive(kA, image({{"a", 1, 1}}));
  const char* two[] = {"x", "@bad"};
  int types[] = {1, 1};
  int codes[] = {1, 1};
  int count = 2;
  EXPECT_EQ(Group_Modify(m, two, types, nullptr, codes, &count, GROUP_PROP_PARTIAL, 0,
                         _GROUP_PROP_SKIP_UPDATE, 1, 0),
            GROUP_ERR_NAME_INVALID);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(names(m), (std::set<std::string>{"a"}));
  count = 2;
  EXPECT_EQ(Group_Modify(m, two, types, nullptr, codes, &count, _GROUP_PROP_SKIP_UPDATE, 1, 0),
            GROUP_ERR_NAME_INVALID);
  EXPECT_EQ(names(m), (std::set<std::string>{"a"}));  // the first addition dropped again
  // An item of type 3 is neither a terminal nor a subgroup.
  const char* item[] = {"y"};
  int t3[] = {3};
  int c1[] = {1};
  count = 1;
  EXPECT_EQ(Group_Modify(m, item, t3, nullptr, c1, &count, _GROUP_PROP_SKIP_UPDATE, 1, 0),
            GROUP_ERR_ARGUMENT_INVALID);
  // A change the bus link cannot publish stays local and says so.
  const char* one[] = {"z"};
  int t1[] = {1};
  count = 1;
  EXPECT_EQ(Group_Modify(m, one, t1, nullptr, c1, &count, 0), GROUP_ERR_NOT_PUBLISHED);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(names(m), (std::set<std::string>{"a", "z"}));
  Group_Cancel(&m, 0);
}

int endMonitor(_Group_MonitorHandle_struct*, void* closure, _Group_MsgHandle_struct*, ...) {
  ++*static_cast<int*>(closure);
  return GROUP_ERR_MONITOR_END;
}

struct Nested {
  _Group_Instance_struct* g;
  int rc = -1;
  _Group_MonitorHandle_struct* self = nullptr;
  bool cancel = false;
};

int nestedMonitor(_Group_MonitorHandle_struct*, void* closure, _Group_MsgHandle_struct* msg, ...) {
  auto* n = static_cast<Nested*>(closure);
  if (!msg) return GROUP_OK;
  if (n->cancel && n->self) {
    _Group_MonitorHandle_struct* s = n->self;
    n->self = nullptr;
    Group_Cancel(&s, 0);  // deferred until the callbacks finish
    return GROUP_OK;
  }
  _Group_MonitorHandle_struct* m = nullptr;
  n->rc = Group_Monitor(n->g, &m, nestedMonitor, n, kA, GROUP_PROP_SYNC_CALLBACK, 0, 0);
  return GROUP_OK;
}

TEST_F(GroupFixture, MonitorEndsAndNestedMonitorsRefused) {
  int ended = 0;
  _Group_MonitorHandle_struct* me = nullptr;
  ASSERT_EQ(Group_Monitor(g, &me, endMonitor, &ended, kA, 0), GROUP_OK);
  Calls keep;
  auto* mk = monitor(kA, &keep);
  receive(kA, image({{"a", 1, 1}}));
  EXPECT_EQ(ended, 1);
  receive(kA, image({{"b", 1, 1}}, 2));
  EXPECT_EQ(ended, 1);  // never called again
  EXPECT_EQ(keep.n, 2);

  Nested nested{g};
  _Group_MonitorHandle_struct* mn = nullptr;
  ASSERT_EQ(Group_Monitor(g, &mn, nestedMonitor, &nested, kA, GROUP_PROP_SYNC_CALLBACK, 0, 0),
            GROUP_OK);
  receive(kA, image({{"c", 1, 1}}, 3));
  EXPECT_EQ(nested.rc, GROUP_ERR_INTERNAL_ERROR);

  Nested canceller{g};
  canceller.cancel = true;
  _Group_MonitorHandle_struct* mc = nullptr;
  ASSERT_EQ(Group_Monitor(g, &mc, nestedMonitor, &canceller, kA, GROUP_PROP_SYNC_CALLBACK, 0, 0),
            GROUP_OK);
  canceller.self = mc;
  int live = g->liveMonitors;
  receive(kA, image({{"d", 1, 1}}, 4));
  EXPECT_EQ(g->liveMonitors, live - 1);
  Group_Cancel(&mk, 0);
  Group_Cancel(&mn, 0);
}

TEST_F(GroupFixture, FirstCallbackOnKnownAndNotFoundGroups) {
  auto* m = monitor(kA);
  receive(kA, image({{"a", 1, 1}}));
  Calls calls;
  auto* m2 = monitor(kA, &calls);
  EXPECT_EQ(calls.n, 1);
  EXPECT_EQ(calls.lastSync, 1);
  EXPECT_TRUE(calls.lastHadMessage);

  auto* mb = monitor(kB);
  _Group_TimerExpired(entry(kB));  // no record came: not found
  Calls nf;
  auto* mb2 = monitor(kB, &nf);
  EXPECT_EQ(nf.n, 1);
  EXPECT_EQ(nf.lastError, GROUP_ERR_NOT_FOUND);
  EXPECT_FALSE(nf.lastHadMessage);
  int types[] = {1};
  const char* n1[] = {"a"};
  int count = 1;
  EXPECT_EQ(Group_Lookup(mb, n1, types, nullptr, &count, 0), GROUP_ERR_GROUP_NONEXISTENT);
  for (auto* x : {m, m2, mb, mb2}) Group_Cancel(&x, 0);
}

TEST_F(GroupFixture, OwnUpdateSettlesMarksOnly) {
  auto* m = monitor(kA);
  receive(kA, image({{"a", 1, 1}}));
  _Group_Entry_struct* e = entry(kA);
  // An image that carries this process's identity and sequence: not read item by item.
  Bytes own = image({{"zzz", 1, 1}}, static_cast<uint32_t>(e->sequence), g->hostId, e->entryId);
  put32(own, 12, g->userId);
  put32(own, 16, g->processId);
  Calls calls;
  auto* m2 = monitor(kA, &calls);
  receive(kA, own);
  EXPECT_EQ(names(m), (std::set<std::string>{"a"}));
  EXPECT_EQ(calls.lastMine, 1);
  Group_Cancel(&m, 0);
  Group_Cancel(&m2, 0);
}

TEST(GroupInit, PropertiesAndFailures) {
  _Group_Instance_struct* g = nullptr;
  EXPECT_EQ(Group_Initialize(nullptr, 0), GROUP_ERR_ARGUMENT_INVALID);
  EXPECT_EQ(Group_Initialize(&g, _GROUP_PROP_USE_QZ, nullptr, 0), _GROUP_ERR_NO_QZ_SESSION);
  EXPECT_EQ(Group_Initialize(&g, GROUP_PROP_NAME, nullptr, 0), GROUP_ERR_PROP_UNSUPPORTED);
  EXPECT_EQ(Group_Initialize(&g, 99, 0), GROUP_ERR_PROP_INVALID);
  for (long n = 0; n < 12; ++n) {
    Ea_TestFailAllocAfter(n);
    int rc = Group_Initialize(&g, GROUP_PROP_SEPARATOR, ";", 0);
    Ea_TestFailAllocAfter(-1);
    if (rc == GROUP_OK) {
      char* sep = nullptr;
      EXPECT_EQ(Group_InstanceProperty(g, 0, GROUP_PROP_SEPARATOR, &sep, 0), GROUP_OK);
      EXPECT_STREQ(sep, ";");
      Ea_Release(sep);
      EXPECT_EQ(Group_InstanceProperty(g, 1, GROUP_PROP_PENDING_GROUPS, 0, 0),
                GROUP_ERR_UNSUPPORTED);
      EXPECT_EQ(_Group_Shutdown(&g, 0), GROUP_OK);
      break;
    }
    EXPECT_EQ(rc, GROUP_ERR_RESOURCE_DEPLETION);
    EXPECT_EQ(g, nullptr);
  }
}

TEST(GroupTexts, CodeTexts) {
  EXPECT_STREQ(Group_ErrString(17), "GROUP_ERR_CYCLE_DETECTED");
  EXPECT_STREQ(Group_ErrString(-1), "<unknown>");
  EXPECT_STREQ(Group_Prop_String(46), "_GROUP_PROP_USE_QZ");
  EXPECT_STREQ(Group_Prop_String(48), "<unknown>");
  EXPECT_STREQ(Group_ItemType_String(4), "_GROUP_ITEMTYPE_UPLINK");
  EXPECT_STREQ(Group_ItemStatus_String(5), "<unknown>");
}

}  // namespace
