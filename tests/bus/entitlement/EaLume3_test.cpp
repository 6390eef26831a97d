// The LUME3 form of the decision over a stand-in subscription handle, and a
// group cancelled with GROUP_PROP_DESTROY on a database with a bus binding
// of the test's own: the monitor is released when the group's drop arrives.
#include "bus/entitlement/EaLume3.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "bus/entitlement/Ea.h"
#include "bus/entitlement/EaQz.h"

namespace {

struct Handle : NoxLume3SubHandle {
  std::string subject, user;
  const char* host = nullptr;
  const char* Subject() override { return subject.c_str(); }
  const char* UserName() override { return user.c_str(); }
  const char* HostName() override { return host; }
  qmx::nox::NoxErr CacheData(qmx::nox::NoxMsg*) override {  // no cached image
    return qmx::nox::NoxErr(qmx::nox::NOX_ERR_CLASS_LUME3, 1);
  }
  void* ClosureData() override { return nullptr; }
};

struct Update : NoxLume3SubUpdate {
  std::string subject, text;
  const char* Subject() override { return subject.c_str(); }
  unsigned long DataSize() override { return text.size(); }
  void* UpdateData() override { return &text[0]; }
};

TEST(EaLume3, ChecksOnBehalfOfTheHandleAndRestoresTheNames) {
  Ea_SetUsername("owner");
  _Ea_SetStationname("owner-host:0");
  Handle h;
  h.subject = "ANY.SUBJECT";
  h.user = "someone";
  h.host = "remote";
  // Without a process instance nothing is denied.
  EXPECT_EQ(Lume3_Ea_IsEntitled(&h, nullptr), 1);
  char* user = Ea_Username();
  char* station = Ea_Stationname();
  EXPECT_STREQ(user, "owner");
  EXPECT_STREQ(station, "owner-host:0");
  free(user);
  free(station);
  // A host name that does not fit the station text is refused, not cut.
  std::string longHost(300, 'h');
  h.host = longHost.c_str();
  EXPECT_EQ(Lume3_Ea_IsEntitled(&h, nullptr), 0);
  user = Ea_Username();
  EXPECT_STREQ(user, "owner");
  free(user);
  EXPECT_EQ(Lume3_Ea_IsEntitled(nullptr, nullptr), 0);
  Ea_SetUsername(nullptr);
  _Ea_SetStationname(nullptr);
}

struct BusLog {
  int cancels = 0;
};
BusLog gLog;

int fakeCancel(_Group_Instance_struct*, _Group_Entry_struct*) {
  ++gLog.cancels;
  return GROUP_OK;
}

TEST(GroupDestroy, MonitorReleasedWhenTheDropArrives) {
  gLog = BusLog{};
  _Group_Instance_struct* g = nullptr;
  ASSERT_EQ(Group_Initialize(&g, 0), GROUP_OK);
  g->bus.cancel = fakeCancel;
  _Group_MonitorHandle_struct* m = nullptr;
  ASSERT_EQ(Group_Monitor(g, &m, nullptr, nullptr, "GROUP.D.E.F", _GROUP_PROP_RESTORE, 1, 0),
            GROUP_OK);
  _Group_Entry_struct* e = _Group_FindEntry(g, "GROUP.D.E.F");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Group_Cancel(&m, GROUP_PROP_DESTROY, 1, 0), GROUP_OK);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(gLog.cancels, 1);
  EXPECT_EQ(g->liveMonitors, 1);  // kept until the destruction comes back
  _Group_Dropped(e);
  EXPECT_EQ(g->liveMonitors, 0);
  EXPECT_EQ(_Group_FindEntry(g, "GROUP.D.E.F"), nullptr);
  // And at shutdown when the drop never comes.
  ASSERT_EQ(Group_Monitor(g, &m, nullptr, nullptr, "GROUP.D.E.G", _GROUP_PROP_RESTORE, 1, 0),
            GROUP_OK);
  EXPECT_EQ(Group_Cancel(&m, GROUP_PROP_DESTROY, 1, 0), GROUP_OK);
  EXPECT_EQ(g->liveMonitors, 1);
  EXPECT_EQ(_Group_Shutdown(&g, 0), GROUP_OK);
  EXPECT_EQ(g, nullptr);
}

}  // namespace
