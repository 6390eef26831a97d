/*
 * Drives a session's service directory through a consumer fixture: a test logs connections in,
 * feeds encoded directory messages to a connection's directory stream, then checks what the
 * registered recorders received and what the source table holds. The three fixture classes differ
 * only in the configuration text they pass to the base. Order matters: login opens the directory
 * request that later responses are tied to, and a watcher registered before the first refresh
 * takes a different path from one registered after it, which is answered from the cache.
 */
#include "session/VEL/Impl/VELSrcDirectoryMsgHandler.h"

#include <gtest/gtest.h>

#include "VEL/vel_consumer_fixture.h"
#include "connections/VEL/Cmds/VELItemCmd.h"
#include "data/message/GenericMsg.h"

namespace qmx {
namespace sessionLayer {
namespace test_vel {
namespace {

using namespace test::dir;

// The tests publish A on connection a and B on connection b, so group G spans both connections and
// changes when either of them does.
const char* kGroups =
    "Sessions\\S\\connectionList = \"a,b\"\n"
    "Sessions\\S\\ServiceGroupList = \"G\"\n"
    "Connections\\a\\connectionType = \"LYNX\"\n"
    "Connections\\b\\connectionType = \"LYNX\"\n"
    "ServiceGroups\\G\\ServiceList = \"A,B\"\n";

const char* kPlain =
    "Sessions\\S\\connectionList = \"a\"\n"
    "Connections\\a\\connectionType = \"LYNX\"\n";

// Turning the conversion off affects refreshes that are passed through, which then keep numeric
// map keys. Those built from the cache are keyed by name regardless.
const char* kPlainById =
    "Sessions\\S\\connectionList = \"a\"\n"
    "Sessions\\S\\convertServiceDirectoryIdToName = false\n"
    "Connections\\a\\connectionType = \"LYNX\"\n";

// The service is up and accepts requests in both uses, which leaves AcceptingConsumerStatus as the
// one setting that decides whether consumer status may be sent to it.
Bytes consumerStatusService(const std::string& name, uint32_t accepts) {
  return filterList({F{1, LYNX_FILTER_A_SET_ITEM,
                       elements({ascii("Name", name), u32("AcceptingConsumerStatus", accepts)})},
                     F{2, LYNX_FILTER_A_SET_ITEM,
                       elements({u32("ServiceState", 1), u32("AcceptingRequests", 1)})}});
}

class GroupDirectoryTest : public ConsumerFixture {
 protected:
  GroupDirectoryTest() : ConsumerFixture(kGroups) {}
};

TEST_F(GroupDirectoryTest, EachLoggedInConnectionGetsOneStreamingRequestForTheWholeDirectory) {
  login({"a", "b"});
  for (const char* n : {"a", "b"}) {
    SCOPED_TRACE(n);
    std::vector<VELReqMsg*> reqs = directoryRequestsOn(n);
    ASSERT_EQ(reqs.size(), 1u);
    const XnlMsg* w = reqs[0]->getEncodedMsg()->getLynxMsg();
    EXPECT_EQ(w->msgBase.mClass, LYNX_MC_REQUEST);
    EXPECT_EQ(w->requestMsg.requestFlags, LYNX_REQUEST_STREAMING);
    // The key carries a filter and nothing else, neither name nor id, so the request covers the
    // whole directory. 0x3F sets the six low bits, one for each of the filters 1 to 6.
    EXPECT_EQ(w->requestMsg.requestKey.flags, LYNX_KEY_HAS_FILTER);
    EXPECT_EQ(w->requestMsg.requestKey.filter, 0x3Fu);
    EXPECT_TRUE(reqs[0]->getHandleIntPtr()->isInternalHandle());
  }
  // A second login success of a connection sends nothing more.
  loginOk("a");
  EXPECT_EQ(directoryRequestsOn("a").size(), 1u);
}

TEST_F(GroupDirectoryTest, WatchersByNameAndGroupGetCacheBuiltRefreshesThenUpdates) {
  login({"a", "b"});
  Recorder all, byName, group;
  // An empty service name asks for the whole directory. Registering before any directory has
  // arrived makes this watcher wait for the first refresh instead of being served from the cache.
  registerFor(*request(4, "", "", 0x3F), all);
  EXPECT_TRUE(all.got.empty());  // nothing cached yet
  directory("a", LYNX_MC_REFRESH, {{1, LYNX_MAP_A_ADD_ENTRY, service("A", 1, 1, "X")}});
  directory("b", LYNX_MC_REFRESH, {{7, LYNX_MAP_A_ADD_ENTRY, service("B", 1, 1, "Y")}});
  // The first refresh reached the whole-directory watcher, re-encoded (a
  // group exists), keyed by name; the second came as an update.
  ASSERT_EQ(all.got.size(), 2u);
  EXPECT_EQ(all.got[0].mClass, LYNX_MC_REFRESH);
  EXPECT_TRUE(all.got[0].solicited);
  EXPECT_EQ(all.got[0].keyType, LYNX_DT_ASCII_STRING);
  // The number after the colon is the map entry action, 2 for an add and 1 for an update. G is
  // added as soon as its first member A is known.
  EXPECT_EQ(all.got[0].entries, (std::vector<std::string>{"A:2", "G:2"}));
  EXPECT_EQ(all.got[1].mClass, LYNX_MC_UPDATE);
  // G already exists, so B's arrival only updates it. B itself also comes with action 1, although
  // connection b sent it as an add in a refresh.
  EXPECT_EQ(all.got[1].entries, (std::vector<std::string>{"B:1", "G:1"}));

  registerFor(*request(4, "", "B", 0x3F), byName);
  ASSERT_EQ(byName.got.size(), 1u);
  EXPECT_EQ(byName.got[0].entries, (std::vector<std::string>{"B:2"}));
  // The request gave only the name. The id 7 is the one connection b used as the map key.
  EXPECT_EQ(byName.got[0].serviceId, 7);
  EXPECT_EQ(byName.got[0].serviceName, "B");
  registerFor(*request(4, "", "G", 0x03), group);
  ASSERT_EQ(group.got.size(), 1u);
  EXPECT_EQ(group.got[0].entries, (std::vector<std::string>{"G:2"}));
  // This id has its high bit set and matches neither 1 nor 7, the ids the two connections sent.
  EXPECT_EQ(group.got[0].serviceId, 0x8001);
  VELSrcInfo* g = dirHandler()->srcTable().getSrcInfoByServiceAliasName("G");
  // The group's vendor text joins those of its members, X from A and Y from B.
  EXPECT_EQ(g->_srcInfoStruct.infoVendor, "X,Y");

  // A goes down in an update: B's watcher hears nothing, the group's does.
  directory("a", LYNX_MC_UPDATE,
            {{1, LYNX_MAP_A_UPDATE_ENTRY,
              filterList({F{2, LYNX_FILTER_A_SET_ITEM, elements({u32("ServiceState", 0)})}})}});
  // The count is still the one refresh from registration, because the update touched only A and G.
  EXPECT_EQ(byName.got.size(), 1u);
  ASSERT_EQ(group.got.size(), 2u);
  EXPECT_EQ(group.got[1].mClass, LYNX_MC_UPDATE);
  EXPECT_EQ(g->_stateText, "A (Down)");

  // A name nobody offers: an empty solicited refresh, with id 65535.
  Recorder nobody;
  registerFor(*request(4, "", "Nope", 0x3F), nobody);
  ASSERT_EQ(nobody.got.size(), 1u);
  EXPECT_TRUE(nobody.got[0].entries.empty());
  EXPECT_EQ(nobody.got[0].serviceId, 0xFFFF);
}

TEST_F(GroupDirectoryTest, ConnectionLossSendsOneUpdateThenPurgesAndSurvivesARelogin) {
  // The handle is kept because unregistering it further down is what logs the session out.
  common::Handle* loginHandle = login({"a", "b"});
  directory("a", LYNX_MC_REFRESH, {{1, LYNX_MAP_A_ADD_ENTRY, service("A")}});
  directory("b", LYNX_MC_REFRESH, {{2, LYNX_MAP_A_ADD_ENTRY, service("B")}});
  Recorder all;
  registerFor(*request(4, "", "", 0x3F), all);
  // Both directories are cached by now, so registration is answered at once with one refresh and
  // the loss below must account for exactly one more message.
  ASSERT_EQ(all.got.size(), 1u);
  connectionDown("a", "link lost");
  ASSERT_EQ(all.got.size(), 2u);
  EXPECT_EQ(all.got[1].mClass, LYNX_MC_UPDATE);
  // A is reported with action 1, not as a delete, although the table has dropped it by the time
  // the checks run. B is absent because its connection is unaffected.
  EXPECT_EQ(all.got[1].entries, (std::vector<std::string>{"A:1", "G:1"}));
  // Lookup takes the service id together with the connection, so an id is only meaningful for the
  // connection that sent it.
  EXPECT_EQ(dirHandler()->srcTable().getSrcInfo(1, adapters_.find("a")), nullptr);
  EXPECT_NE(dirHandler()->srcTable().getSrcInfo(2, adapters_.find("b")), nullptr);
  EXPECT_EQ(dirHandler()->connectionList().size(), 1u);

  // Logout empties the cache; after a new login, a loss still purges.
  consumer_->unregisterClient(loginHandle, nullptr);
  pump();
  EXPECT_TRUE(dirHandler()->srcTable().srcInfoList().empty());
  login({"b"});
  directory("b", LYNX_MC_REFRESH, {{2, LYNX_MAP_A_ADD_ENTRY, service("B")}});
  // Without this check the null result after the loss would prove nothing, as the service might
  // never have been cached after the second login.
  ASSERT_NE(dirHandler()->srcTable().getSrcInfo(2, adapters_.find("b")), nullptr);
  connectionDown("b", "gone");
  EXPECT_EQ(dirHandler()->srcTable().getSrcInfo(2, adapters_.find("b")), nullptr);
}

TEST_F(GroupDirectoryTest, AClosedDirectoryStreamIsOpenedAgainAndItsServicesMarkedDown) {
  login({"a"});
  directory("a", LYNX_MC_REFRESH, {{1, LYNX_MAP_A_ADD_ENTRY, service("A")}});
  XnlMsg status{};
  status.msgBase.mClass = LYNX_MC_STATUS;
  status.msgBase.mType = XNL_MT_SOURCE;
  // Only the state is flagged and no text is filled in, so the "stream closed" checked below does
  // not come from this message.
  status.statusMsg.statusFlags = LYNX_STATUS_HAS_STATE;
  status.statusMsg.state.streamState = LYNX_STREAM_CLOSED_RECOVER;
  respond("a", directoryRequestsOn("a").back()->getHandleIntPtr(), status, true);
  // One request dates from the login, the second is the reopening of the stream.
  EXPECT_EQ(directoryRequestsOn("a").size(), 2u);
  VELSrcInfo* a = dirHandler()->srcTable().getSrcInfo(1, adapters_.find("a"));
  // Unlike a lost connection, a closed stream leaves the service in the table and changes its
  // state.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->_stateText, "stream closed");
}

TEST_F(GroupDirectoryTest, MalformedDirectoriesReachNobodyAndKeepTheCache) {
  login({"a"});
  directory("a", LYNX_MC_REFRESH, {{1, LYNX_MAP_A_ADD_ENTRY, service("A")}});
  Recorder all;
  registerFor(*request(4, "", "", 0x3F), all);
  // The qualification is needed because the plain name finds the fixture's directory(), which
  // delivers a message, rather than the function that encodes a map.
  Bytes good = test::dir::directory({{2, LYNX_MAP_A_ADD_ENTRY, service("B")}});
  // Dropping the last three bytes cuts into the entry for service 2, so decoding fails after the
  // map has begun. Nothing of it may reach the cache or the watcher.
  Bytes cut(good.begin(), good.end() - 3);
  XnlMsg m = directoryMsg(LYNX_MC_UPDATE, cut);
  respond("a", directoryRequestsOn("a").back()->getHandleIntPtr(), m);
  EXPECT_EQ(all.got.size(), 1u);
  EXPECT_EQ(dirHandler()->srcTable().getSrcInfo(2, adapters_.find("a")), nullptr);
  EXPECT_NE(dirHandler()->srcTable().getSrcInfo(1, adapters_.find("a")), nullptr);
}

TEST_F(GroupDirectoryTest, ConsumerStatusIsSplitPerServiceToItsOwnConnection) {
  login({"a", "b"});
  // The ids 3, 9 and 4 all differ, so an id found in an outgoing message identifies its service. N
  // shares connection b with B but refuses consumer status.
  directory("a", LYNX_MC_REFRESH, {{3, LYNX_MAP_A_ADD_ENTRY, consumerStatusService("A", 1)}});
  directory("b", LYNX_MC_REFRESH,
            {{9, LYNX_MAP_A_ADD_ENTRY, consumerStatusService("B", 1)},
             {4, LYNX_MAP_A_ADD_ENTRY, consumerStatusService("N", 0)}});
  Recorder errors, all;
  VELCmdErrorIntSpec errSpec;
  consumer_->registerClient(queue_, &errSpec, errors, nullptr);
  common::Handle* watcher = registerFor(*request(4, "", "", 0x3F), all);
  // Plays a client submitting a generic message on its own directory stream, hence the watcher's
  // handle. The message points into map and keyName without copying them here, so both must live
  // until the call returns, which temporaries in the call expression do.
  auto send = [&](const Bytes& map, const char* keyName) {
    XnlMsg g{};
    g.msgBase.mClass = LYNX_MC_GENERIC;
    g.msgBase.mType = XNL_MT_SOURCE;
    g.msgBase.xnlMajorVer = 14;
    g.msgBase.dataFormat = LYNX_DF_FMT_MAP;
    g.msgBase.dataBody =
        XnlBuffer{static_cast<uint32_t>(map.size()), const_cast<char*>(map.data())};
    g.genericMsg.genericFlags = LYNX_GENERIC_HAS_KEY;
    g.genericMsg.genericKey.flags = LYNX_KEY_HAS_NAME;
    g.genericMsg.genericKey.name =
        XnlBuffer{static_cast<uint32_t>(std::strlen(keyName)), const_cast<char*>(keyName)};
    SmartPtr<VELGenericMsg> m(new VELGenericMsg);
    m->_pEventSourceHandler = consumer_;
    VELHandleItemCmd cmd(true);
    m->_pCmd.reset(cmd.clone());
    m->_cmdId = 77;
    m->setLynxMsg(&g);
    m->setHandleIntPtr(consumer_->getHandleTablePtr()->validateHandle(watcher));
    SmartPtr<common::Message> msg(m.get());
    dirHandler()->processRequestMsg(msg);
    pump();
    drain();
  };
  // Builds a map keyed by service name with the same one-element payload in each entry. An empty
  // list gives a valid map without entries. Names and payloads must fit in the 4096 bytes, after
  // which the buffer is shortened to what was written.
  auto asciiMap = [](const std::vector<std::string>& names) {
    Bytes out(4096);
    XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
    XnlEncIterator it{};
    it.majorVersion = 14;
    XnlMap m{};
    m.keyDataType = LYNX_DT_ASCII_STRING;
    m.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    lynxEncodeMapInit(&b, &m, &it, 0, 0);
    Bytes payload = elements({u32("Load", 5)});
    for (const std::string& n : names) {
      XnlMapEntry e{};
      e.action = LYNX_MAP_A_ADD_ENTRY;
      e.key = XnlBuffer{static_cast<uint32_t>(n.size()), const_cast<char*>(n.data())};
      e.payload = XnlBuffer{static_cast<uint32_t>(payload.size()), payload.data()};
      lynxEncodeMapEntry(&it, &e);
    }
    lynxEncodeMapComplete(&it, 1);
    out.resize(static_cast<size_t>(it.curPos - out.data()));
    return out;
  };
  adapters_.find("a")->setConnectionUp(true);
  adapters_.find("b")->setConnectionUp(true);
  const int aBefore = adapters_.find("a")->count(VELGenericMsgEnum);
  const int bBefore = adapters_.find("b")->count(VELGenericMsgEnum);
  // A goes to connection a and B to connection b. N does not accept consumer status and Unknown is
  // not in the table, so both are dropped. Since some services remain, no error is raised.
  send(asciiMap({"A", "B", "N", "Unknown"}), "ConsumerStatus");
  ASSERT_EQ(adapters_.find("a")->count(VELGenericMsgEnum), aBefore + 1);
  ASSERT_EQ(adapters_.find("b")->count(VELGenericMsgEnum), bBefore + 1);
  auto* toA = static_cast<VELGenericMsg*>(adapters_.find("a")->got.back().get());
  XnlDecIterator it{};
  it.majorVersion = 14;
  XnlMap map{};
  ASSERT_EQ(lynxDecodeMap(&map, &it, &toA->getLynxMsg()->msgBase.dataBody), 0);
  // The client's map was keyed by name, while the connection receives its own numeric id, here 3
  // for A, written in four bytes.
  EXPECT_EQ(map.keyDataType, LYNX_DT_UINT32);
  EXPECT_EQ(map.count, 1);
  XnlMapEntry e{};
  ASSERT_EQ(lynxDecodeMapEntry(&e, &it), 0);
  EXPECT_EQ(e.key.length, 4u);
  uint32_t id = 0;
  lynxDecodeUInt32(&e.key, &id);
  EXPECT_EQ(id, 3u);
  // The forwarded message carries the handle of the session's directory request on a, not the
  // handle of the client's watcher.
  EXPECT_EQ(toA->getHandleIntPtr().get(), directoryRequestsOn("a").back()->getHandleIntPtr().get());
  EXPECT_TRUE(errors.got.empty());
  EXPECT_TRUE(world_.logged("map entry key of Unkown serviceName: Unknown"));

  // Refusals reach the command-error clients with their texts.
  struct Row {
    int line;
    Bytes map;
    const char* key;
    const char* text;
  };
  // An empty map and a map naming only N end in the same refusal, since neither leaves a service
  // to send to. The third map is keyed by service id, which is refused for its key type before any
  // service matters.
  const Row rows[] = {
      {__LINE__, asciiMap({}), "ConsumerStatus",
       "Received ConsumerStatus Generic Message on service directory stream -None of the services "
       "in the message are accepting CosumerStatus:"},
      {__LINE__, asciiMap({"N"}), "ConsumerStatus",
       "Received ConsumerStatus Generic Message on service directory stream -None of the services "
       "in the message are accepting CosumerStatus:"},
      {__LINE__, test::dir::directory({}), "ConsumerStatus",
       "Received ConsumerStatus Generic Message on service directory stream with invalid map key "
       "datatype: 2\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    errors.got.clear();
    send(r.map, r.key);
    ASSERT_EQ(errors.got.size(), 1u);
    EXPECT_EQ(errors.got[0].text, r.text);
    EXPECT_EQ(errors.got[0].code, 3);
  }
  // Any other generic message goes to every connection that is up.
  adapters_.find("a")->setConnectionUp(true);
  adapters_.find("b")->setConnectionUp(false);
  errors.got.clear();
  send(asciiMap({"A"}), "Other");
  // The total of two, one from the split and one from this message, also shows that the refused
  // rows sent nothing to a. The same holds for b, which stays at one.
  EXPECT_EQ(adapters_.find("a")->count(VELGenericMsgEnum), aBefore + 2);
  EXPECT_EQ(adapters_.find("b")->count(VELGenericMsgEnum), bBefore + 1);
  ASSERT_EQ(errors.got.size(), 1u);  // the down connection is reported
  EXPECT_NE(errors.got[0].text.find("connection <b>"), std::string::npos);
}

class PlainDirectoryTest : public ConsumerFixture {
 protected:
  PlainDirectoryTest() : ConsumerFixture(kPlain) {}
};

class PlainByIdDirectoryTest : public ConsumerFixture {
 protected:
  PlainByIdDirectoryTest() : ConsumerFixture(kPlainById) {}
};

TEST_F(PlainDirectoryTest, APassThroughRefreshIsKeyedByName) {
  login({"a"});
  Recorder all;
  registerFor(*request(4, "", "", 0x3F), all);
  // A name of 300 characters does not fit a length held in one byte, so this also shows that the
  // key is not cut when the id is replaced by the name.
  directory("a", LYNX_MC_REFRESH, {{5, LYNX_MAP_A_ADD_ENTRY, service(std::string(300, 'L'))}});
  ASSERT_EQ(all.got.size(), 1u);
  EXPECT_EQ(all.got[0].keyType, LYNX_DT_ASCII_STRING);
  EXPECT_EQ(all.got[0].entries, (std::vector<std::string>{std::string(300, 'L') + ":2"}));
}

TEST_F(PlainByIdDirectoryTest, APassThroughRefreshKeepsIdsWhileCacheBuiltOnesUseNames) {
  login({"a"});
  Recorder early, late;
  // The early watcher is waiting when the refresh arrives and, with no group configured, gets it
  // passed through. The late one registers afterwards and is answered from the cache, which
  // explains the two key types.
  registerFor(*request(4, "", "", 0x3F), early);
  directory("a", LYNX_MC_REFRESH, {{5, LYNX_MAP_A_ADD_ENTRY, service("A")}});
  ASSERT_EQ(early.got.size(), 1u);
  EXPECT_EQ(early.got[0].keyType, LYNX_DT_UINT32);
  EXPECT_EQ(early.got[0].entries, (std::vector<std::string>{"5:2"}));
  registerFor(*request(4, "", "", 0x3F), late);
  ASSERT_EQ(late.got.size(), 1u);
  EXPECT_EQ(late.got[0].keyType, LYNX_DT_ASCII_STRING);
  EXPECT_EQ(late.got[0].entries, (std::vector<std::string>{"A:2"}));
}

}  // namespace
}  // namespace test_vel
}  // namespace sessionLayer
}  // namespace qmx
