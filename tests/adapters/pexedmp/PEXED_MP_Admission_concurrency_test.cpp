// The managed-publisher connection on loopback: its source mount, sinks of
// the library itself opening client sessions on it, admission up to the
// limit, acceptance and rejection by the application, the end of sessions,
// the publisher's close request, and the adapter's request queue.
#include <unistd.h>

#include <string>
#include <thread>

#include "adapters/pexedmp/PEXED_MP_AdapterMsgHandler.h"
#include "adapters/pexedmp/PEXED_MP_Service.h"
#include "connections/Events.h"
#include "connections/MarketData/MarketDataPublications.h"
#include "pex/PexEvents.h"
#include "mp_test_util.h"

namespace mptest {
namespace {

using Fixture = MpFixture;

TEST_F(Fixture, SinkSessionIsAnnouncedWithItsClaimedIdentityAndAcceptedOnRequest) {
  start();
  // The sink's library takes "user+application id+position" apart and
  // sends the user alone as the session's user name.
  int sink = mountSink("user1+256+pos1");
  ASSERT_GE(sink, 0);
  ASSERT_TRUE(awaitAnnounced(1));
  std::vector<SmartPtr<Message>> keep;
  auto events = activeSessions(keep);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->getClientSessionID(), 1);
  EXPECT_EQ(events[0]->getConnection(), conn_);
  const auto& who = static_cast<const qmx::common::StandardPrincipalIdentity&>(
      events[0]->getPrincipalIdentity());
  EXPECT_EQ(std::string(who.getName().c_str()), "user1");
  EXPECT_EQ(std::string(who.getAppName().c_str()), "");
  EXPECT_EQ(std::string(who.getPosition().c_str()), "");
  EXPECT_FALSE(events[0]->getClientHostName().empty());

  // Not accepted yet: the sink has no answer.
  for (int i = 0; i < 5; ++i) api_.pexDispatchEvent(sink, -1);
  for (const SinkEvent& e : sinkEvents(sink)) EXPECT_NE(e.type, PEX_ET_SESSION_ACCEPTED);

  accept(1);
  std::unique_ptr<SinkEvent> accepted = awaitSink(sink, PEX_ET_SESSION_ACCEPTED);
  ASSERT_NE(accepted, nullptr);
  bool isAccepted = false;
  // Session state is looked up on the adapter thread, and only a plain bool leaves the lambda. A
  // missing session leaves the bool false, so the check below fails instead of following a null
  // pointer.
  ASSERT_TRUE(onAdapter([&] {
    sl::PEXED_MP_Session* s = conn_->getPEXED_MP_Session(1);
    isAccepted = s != nullptr && s->isAccepted();
  }));
  EXPECT_TRUE(isAccepted);
}

TEST_F(Fixture, SessionsBeyondTheLimitAreRejectedAndEndedSessionsDoNotCount) {
  // With a limit of 1, sink "a" fills it, "b" is refused, and "c" gets in only because the ended
  // session of "a" is no longer counted.
  start("Connections\\MP1\\maxSessions = 1\n");
  int first = mountSink("a");
  ASSERT_TRUE(awaitAnnounced(1));
  int second = mountSink("b");
  std::unique_ptr<SinkEvent> refused = awaitSink(second, PEX_ET_SESSION_REJECTED);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->text, "New session rejected. Max sessions limit (1) exceeded.");
  EXPECT_EQ(refused->code, 2);

  // The first sink leaves: its session waits for its destroy delay (30 s)
  // but no longer counts.
  api_.pexPostEvent(first, PEX_ET_SESSION_DISMOUNT, dismountInfo());
  sinks_.erase(sinks_.begin());
  ASSERT_TRUE(waitAdvancing([&] {
    return client_.count(sl::MarketDataManagedInactiveClientSessionPubEventMsgEnum) == 1;
  }));
  int delayed = -1;
  ASSERT_TRUE(onAdapter([&] { delayed = conn_->delayedDestroyCount(); }));
  EXPECT_EQ(delayed, 1);
  mountSink("c");
  // Announcements add up over the test: "a" was the first and "c" is the second. The refused "b"
  // was never announced, so events[0] belongs to "a" and events[1] to "c".
  ASSERT_TRUE(awaitAnnounced(2));
  std::vector<SmartPtr<Message>> keep;
  auto events = activeSessions(keep);
  // Ids are never reused: the refused request took none, the ended one
  // keeps its own.
  EXPECT_EQ(events[1]->getClientSessionID(), 2);
}

TEST_F(Fixture, ResumeRequestsAreAlwaysRefused) {
  start();
  // The mount takes its options as a list ended by 0, with integer values passed by address, so
  // these are named variables that live beyond the call.
  int off = PEX_OFF, persistent = PEX_SQ_PERSISTENT, key = 7;
  int sink = mountSinkWith("r", [&](const char* user) {
    return api_.pexSnkMount(user, PEX_SNK_MO_WATCHLIST, &off, PEX_SNK_MO_SESSION_QUALITY,
                            &persistent, PEX_SNK_MO_SESSION_RESUME, &key, PEX_SNK_MO_HOST_LIST,
                            "127.0.0.1", PEX_SNK_MO_PORT_NUMBER, &port_, 0);
  });
  ASSERT_GE(sink, 0);
  std::unique_ptr<SinkEvent> refused;
  // The result of the wait is not checked here, since a timeout leaves `refused` null and the
  // assertion after it fails. Either a rejection or a dismount ends the wait; the text comparison
  // then decides.
  waitAdvancing([&] {
    api_.pexDispatchEvent(sink, -1);
    for (const SinkEvent& e : sinkEvents(sink))
      if (e.type == PEX_ET_SESSION_REJECTED || e.type == PEX_ET_SESSION_DISMOUNT) {
        // The event is copied because the list returned by sinkEvents() is gone once the loop
        // ends.
        refused.reset(new SinkEvent(e));
        return true;
      }
    return false;
  });
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->text,
            "New session rejected. Managed Publisher does not support PEX_SQ_PERSISTENT session");
  std::vector<SmartPtr<Message>> keep;
  EXPECT_TRUE(activeSessions(keep).empty());
}

TEST_F(Fixture, LongUserNameIsCutTo254Characters) {
  start();
  // The longest user name the sink's library sends: 255 characters.
  mountSink(std::string(255, 'u'));
  ASSERT_TRUE(awaitAnnounced(1));
  std::vector<SmartPtr<Message>> keep;
  auto events = activeSessions(keep);
  const auto& who = static_cast<const qmx::common::StandardPrincipalIdentity&>(
      events[0]->getPrincipalIdentity());
  // Of the 255 characters sent one is dropped: the session is still announced, under a name of
  // 254.
  EXPECT_EQ(std::string(who.getName().c_str()), std::string(254, 'u'));
}

TEST_F(Fixture, RejectedSessionIsToldWithTheApplicationsTextAndDestroyed) {
  start("Connections\\MP1\\clientSessionDestroyDelayTime = 100\n");
  int sink = mountSink("x");
  ASSERT_TRUE(awaitAnnounced(1));
  sl::MarketDataManagedClientSessionPub pub;
  sl::ClientSessionStatus status;
  // Only the text is set and the state keeps its default, which is enough for the adapter to
  // reject the session. The text reaches the sink unchanged.
  status.setStatusText(QMX_String("not today"));
  pub.setStatus(status);
  auto* m = new sl::MarketDataManagedClientSessionPubSubmitMsg;
  m->setConnectionPtr(conn_);
  m->setConnectionClientPtr(&client_);
  m->setClientSessionID(1);
  m->setPublication(pub);
  put(m);
  std::unique_ptr<SinkEvent> refused = awaitSink(sink, PEX_ET_SESSION_REJECTED);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->text, "not today");
  // Gone from the table at once, deleted after the delay.
  int sessions = -1, delayed = -1;
  ASSERT_TRUE(onAdapter([&] {
    sessions = conn_->sessionCount();
    // This first delayed count is not asserted, as the short delay may or may not have run out by
    // now. Only the session count must already be 0.
    delayed = conn_->delayedDestroyCount();
  }));
  EXPECT_EQ(sessions, 0);
  ASSERT_TRUE(waitAdvancing([&] {
    // The result of onAdapter() is ignored on purpose: if a visit does not run, `delayed` keeps
    // its last value and the next poll tries again.
    onAdapter([&] { delayed = conn_->delayedDestroyCount(); });
    return delayed == 0;
  }));
}

TEST_F(Fixture, NegativeDestroyDelayEndsTheSessionAtTheNextCycle) {
  start("Connections\\MP1\\clientSessionDestroyDelayTime = -1\n");
  // The setting is signed and keeps -1 as it is, unlike pingInterval, which is unsigned.
  EXPECT_EQ(conn_->settings().clientSessionDestroyDelayTime, -1);
  int sink = mountSink("x");
  ASSERT_TRUE(awaitAnnounced(1));
  api_.pexPostEvent(sink, PEX_ET_SESSION_DISMOUNT, dismountInfo());
  sinks_.clear();
  ASSERT_TRUE(waitAdvancing([&] {
    return client_.count(sl::MarketDataManagedInactiveClientSessionPubEventMsgEnum) == 1;
  }));
  std::vector<SmartPtr<Message>> keep;
  auto gone = client_.of<sl::MarketDataManagedInactiveClientSessionPubEventImplMsg>(keep);
  EXPECT_EQ(gone[0]->getClientSessionID(), 1);
  // The inactive event is also the last one of the session's event stream, so a client can drop
  // what it keeps for the session when it arrives.
  EXPECT_TRUE(gone[0]->isLastEventFromEventStream());
  // The counter starts at -1, a value no count can have, so a lambda that never ran cannot pass
  // for a count of 0.
  int delayed = -1;
  ASSERT_TRUE(waitAdvancing([&] {
    onAdapter([&] { delayed = conn_->delayedDestroyCount(); });
    return delayed == 0;
  }));
}

TEST_F(Fixture, PublisherCloseRequestEndsEverySessionDismountsAndAnswers) {
  start();
  int sink = mountSink("x");
  ASSERT_TRUE(awaitAnnounced(1));
  // The session is accepted first, so the close request has to end one in full use and the sink
  // can be seen to receive its dismount.
  accept(1);
  ASSERT_NE(awaitSink(sink, PEX_ET_SESSION_ACCEPTED), nullptr);
  auto* m = new sl::MPConnectionReqMsg(sl::MPConnectionReqMsg::MPConnectionClose);
  m->setConnectionPtr(conn_);
  m->setConnectionClientPtr(&client_);
  put(m);
  ASSERT_TRUE(waitAdvancing([&] { return client_.count(sl::MPConnectionReplyMsgEnum) == 1; }));
  std::vector<SmartPtr<Message>> keep;
  auto replies = client_.of<sl::MPConnectionReplyMsg>(keep);
  EXPECT_EQ(replies[0]->getConnectionPtr(), conn_);
  std::unique_ptr<SinkEvent> dismount = awaitSink(sink, PEX_ET_SESSION_DISMOUNT);
  ASSERT_NE(dismount, nullptr);
  EXPECT_EQ(dismount->text, "Dismounted");
  // The start values differ from the expected 0, -2 and 0. After the close, -2 as the source
  // channel means that nothing is mounted, and no descriptor is left registered with the adapter.
  int sessions = -1, channel = 0, descriptors = -1;
  ASSERT_TRUE(onAdapter([&] {
    sessions = conn_->sessionCount();
    channel = conn_->getSrcChannelID();
    descriptors = adapter()->descriptorCount();
  }));
  EXPECT_EQ(sessions, 0);
  EXPECT_EQ(channel, -2);
  EXPECT_EQ(descriptors, 0);

  // An open request mounts again.
  auto* open = new sl::MPConnectionReqMsg(sl::MPConnectionReqMsg::MPConnectionOpen);
  // No client is set on the open request, so the test looks for the new mount in the source
  // channel number, which goes from -2 to 0 or above, rather than for a reply.
  open->setConnectionPtr(conn_);
  put(open);
  ASSERT_TRUE(waitAdvancing([&] {
    int ch = -2;
    onAdapter([&] { ch = conn_->getSrcChannelID(); });
    return ch >= 0;
  }));
}

TEST_F(Fixture, FailingMountIsReportedDownAndRetried) {
  // The library refuses a ping interval below 1: the mount fails for ever.
  start("Connections\\MP1\\pingInterval = -1\n", false);
  // The configured -1 lands in an unsigned 32-bit field and wraps to 4294967295.
  EXPECT_EQ(conn_->settings().pingInterval, 0xFFFFFFFFu);
  ASSERT_TRUE(waitAdvancing([&] {
    // The count starts anew at each poll because statuses() gives the whole history. Three downs
    // mean the first failure and at least two failed retries.
    int downs = 0;
    for (auto& s : client_.statuses())
      downs += s.first == 2 && s.second == "Connection initialization Failed";
    return downs >= 3;
  }));
  EXPECT_FALSE(client_.hasStatus(1, "Connection initialization succeded"));
}

TEST_F(Fixture, DirectHandOverInThroughputModeRunsOnTheAdapterThread) {
  start();
  // No access lock exists in throughput mode, so nothing would keep this thread and the adapter's
  // apart. A request handed over directly must therefore be passed on to the adapter thread and
  // not run here.
  ASSERT_EQ(adapter()->getPexAccessLock(), nullptr);
  qmx::test::StubHandler handler;
  auto* m = new sl::ClientShutdownReqMsg;
  m->setEventSourceHandlerPtr(&handler);
  m->setConnectionClientPtr(&client_);
  SmartPtr<Message> msg(m);
  // processMessage() is the direct way in, as opposed to put(), which the other tests use to queue
  // a request.
  conn_->processMessage(msg);
  ASSERT_TRUE(waitAdvancing([&] { return client_.count(sl::ClientShutdownReplyMsgEnum) == 1; }));
  std::vector<SmartPtr<Message>> all = client_.all();
  std::vector<uint32_t> threads = client_.threads();
  // The two lists run in parallel: entry i of `threads` is the thread that delivered message i.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i]->getMsgType() == sl::ClientShutdownReplyMsgEnum) {
      EXPECT_EQ(threads[i], adapter()->threadId());
    }
  }
}

TEST_F(Fixture, LatencyPublisherAndAdapterThreadNeverRunTheHandlerTogether) {
  start("", true, "Adapters\\PEXED_MP_Adapter\\MPPerfMode = \"Latency\"\n");
  // The lock is what lets a publisher's thread run the handler itself in latency mode: it and the
  // adapter thread take turns through it.
  ASSERT_NE(adapter()->getPexAccessLock(), nullptr);
  EXPECT_TRUE(conn_->isLatencyMode());
  int sink = mountSink("x");
  ASSERT_TRUE(awaitAnnounced(1));
  qmx::test::StubHandler handler;
  std::atomic<bool> stop{false};
  // A publisher thread hands its requests over directly while the adapter
  // thread serves the queue, the sink's channel and its callouts.
  std::thread publisher([&] {
    for (int i = 0; i < 200 && !stop.load(); ++i) {
      auto* m = new sl::ClientShutdownReqMsg;
      m->setEventSourceHandlerPtr(&handler);
      m->setConnectionClientPtr(&client_);
      SmartPtr<Message> msg(m);
      conn_->processMessage(msg);
    }
  });
  // These 50 go through the queue while the publisher hands over 200 directly, which gives the 250
  // replies awaited below. A lost or doubled request would miss that exact count.
  for (int i = 0; i < 50; ++i) {
    auto* m = new sl::ClientShutdownReqMsg;
    m->setEventSourceHandlerPtr(&handler);
    m->setConnectionClientPtr(&client_);
    put(m);
  }
  accept(1);
  // The outcome is kept in a bool and checked only after the join. An ASSERT here would return
  // from the test with the thread still joinable, and destroying such a std::thread terminates the
  // process.
  bool done = waitAdvancing([&] {
    api_.pexDispatchEvent(sink, -1);
    return client_.count(sl::ClientShutdownReplyMsgEnum) == 250;
  });
  // If the wait timed out, this ends the publisher's loop early. The join must follow in any case,
  // because the thread uses locals of this test by reference.
  stop.store(true);
  publisher.join();
  EXPECT_TRUE(done);
  EXPECT_NE(awaitSink(sink, PEX_ET_SESSION_ACCEPTED), nullptr);
}

TEST_F(Fixture, ShutdownWithRequestsStillQueuedEndsCleanly) {
  // A batch size of 1 keeps the adapter from emptying the queue in a few passes, so the shutdown
  // below meets a long backlog.
  start("", true, "Adapters\\PEXED_MP_Adapter\\requestQueueBatchSize = 1\n");
  qmx::test::StubHandler handler;
  for (int i = 0; i < 100; ++i) {
    auto* m = new sl::ClientShutdownReqMsg;
    m->setEventSourceHandlerPtr(&handler);
    m->setConnectionClientPtr(&client_);
    put(m);
  }
  // The connection goes and the context shuts down with most of them still
  // queued: the final pass takes them all (and drops the ones the exiting
  // handler no longer serves) instead of tripping over them.
  auto* m = new sl::ConnectionCapabilitiesCloseReqMsg;
  m->setConnectionPtr(conn_);
  m->setConnectionClientPtr(&client_);
  put(m);
  conn_->release();
  conn_ = nullptr;
  // The context is shut down here and not left to the fixture, because the queued requests hold
  // the address of the local `handler`, which is gone once the test body returns.
  world_.reset();
  EXPECT_EQ(sl::PEXED_MP_Adapter::adapterCount(), 0);
  EXPECT_EQ(sl::PEXED_MP_ConnectionImpl::liveCount(), 0);
}

TEST_F(Fixture, SameNameGivesTheSharedConnectionWithItsCapabilities) {
  start();
  Connection* again = Connection::acquire(QMX_String("MP1"), nullptr, nullptr, nullptr,
                                          qmx::common::EventSourceFactory::Throughput);
  EXPECT_EQ(again, conn_);
  EXPECT_EQ(conn_->referenceCount(), 2);
  QMX_String text;
  conn_->outputConnectionCapabilities(text);
  EXPECT_EQ(std::string(text.c_str()),
            "Connection capabilities: \n\tMarketDataManagedPubConnCapability\n"
            "\tRequiresPermissioningConnCapability\n");
  // This gives back only the reference taken by the second acquire: the count goes from 2 to 1 and
  // the fixture's connection stays usable.
  again->release();
  // One mount for both names.
  int descriptors = -1;
  ASSERT_TRUE(onAdapter([&] { descriptors = adapter()->descriptorCount(); }));
  EXPECT_EQ(descriptors, 1);
}

TEST_F(Fixture, PublicationOfAKindTheRouteDoesNotKnowIsAnsweredWithAnError) {
  start();
  // An unmanaged item publication on the managed path: refused, answered.
  sl::MarketDataUnmanagedItemPub pub;
  qmx::test::StubHandler handler;
  // The message is an ordinary publication submit; what makes it unknown to this route is the kind
  // of publication inside its envelope.
  auto* m = new sl::PubSubmitMsg(sl::MarketDataPubSubmitMsgEnum);
  m->setConnectionPtr(conn_);
  m->setConnectionClientPtr(&client_);
  m->setEventSourceHandlerPtr(&handler);
  m->setSubmitNumber(41);
  m->setPubEnv(SmartPtr<sl::PubEnv>(new sl::PubEnv(pub)));
  put(m);
  ASSERT_TRUE(waitAdvancing([&] { return client_.count(sl::PubErrorEventMsgEnum) == 1; }));
  std::vector<SmartPtr<Message>> keep;
  auto errors = client_.of<sl::PubErrorEventImplMsg>(keep);
  EXPECT_EQ(errors[0]->getStatus().getState(), sl::PubErrorStatus::Error);
  // The code stays None although the state is Error, so the reason is found in the text alone.
  EXPECT_EQ(errors[0]->getStatus().getStatusCode(), sl::PubErrorStatus::None);
  EXPECT_EQ(std::string(errors[0]->getStatus().getStatusText().c_str()),
            sl::PEXED_MP_AdapterMsgHandler::kUnknownPublicationText);
  EXPECT_EQ(errors[0]->getEventSourceHandlerPtr(), &handler);
  EXPECT_EQ(errors[0]->getPublication().getPublicationType(), qmx::sessionLayer::Publication::UnmanagedItemPub);
}

TEST_F(Fixture, SinkRequestsWaitForTheSessionsAcceptance) {
  start();
  int sink = mountSink("early");
  ASSERT_TRUE(awaitAnnounced(1));
  // This library's sinks hold their requests until the session is
  // accepted; another peer may not. Such requests are delivered here as the
  // library would deliver them, on the adapter thread.
  PEX_EVENT_INFO req{};
  req.ImageReq.ServiceName = "SVC";
  req.ImageReq.ItemName = "ITEM";
  req.ImageReq.OpenRequestType = 2;
  req.ImageReq.ClientItemTag = 9;
  PEX_EVENT_INFO close{};
  close.CloseReq.ServiceName = "SVC";
  close.CloseReq.ItemName = "ITEM";
  size_t pending = 0;
  int handled = 0;
  ASSERT_TRUE(onAdapter([&] {
    sl::PEXED_MP_Session* s = conn_->getPEXED_MP_Session(1);
    // Leaving early keeps `handled` at 0, and the comparison below then reports the missing
    // session.
    if (s == nullptr) return;
    handled += sl::PEXED_MP_Session::handlePubSessionEvents(s->getSessionChannel(),
                                                            PEX_ET_IMAGE_REQ, &req, s);
    handled += sl::PEXED_MP_Session::handlePubSessionEvents(s->getSessionChannel(),
                                                            PEX_ET_CLOSE_REQ, &close, s);
    pending = s->pendingRequestCount();
  }));
  // A request that is merely kept also counts as handled, so the library is told the same as for
  // one that was served.
  EXPECT_EQ(handled, 2 * PEX_EVENT_HANDLED);
  EXPECT_EQ(pending, 2u);
  accept(1);
  ASSERT_NE(awaitSink(sink, PEX_ET_SESSION_ACCEPTED), nullptr);
  // Served at acceptance, in order; none are kept any more.
  ASSERT_TRUE(onAdapter([&] {
    sl::PEXED_MP_Session* s = conn_->getPEXED_MP_Session(1);
    // The 99 stands for a missing session, so that it cannot be taken for an empty queue.
    pending = s != nullptr ? s->pendingRequestCount() : 99;
  }));
  EXPECT_EQ(pending, 0u);
}

TEST_F(Fixture, WaterMarksAreSetOnTheChannelAndPropertyChangesLogged) {
  start(
      "Connections\\MP1\\highLowWaterMarkNotify = true\n"
      "Connections\\MP1\\highWaterMark = 70\n"
      "Connections\\MP1\\lowWaterMark = 10\n");
  mountSink("wm");
  ASSERT_TRUE(awaitAnnounced(1));
  int high = -1, low = -1;
  ASSERT_TRUE(onAdapter([&] {
    int ch = conn_->getPEXED_MP_Session(1)->getSessionChannel();
    api_.pexGetProperty(ch, PEX_MSG_BUFFER_HIGH_WATER, &high);
    api_.pexGetProperty(ch, PEX_MSG_BUFFER_LOW_WATER, &low);
  }));
  EXPECT_EQ(high, 70);
  EXPECT_EQ(low, 10);
  struct Row {
    // The line on which the row is written goes into SCOPED_TRACE, so a failure inside the loop
    // names its row.
    int line;
    int option;
    uint32_t logged;   // 0: nothing logged
    const char* text;  // part of the logged line
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, PEX_MSG_BUFFER_HIGH_WATER, 0x14F5, "Hit high water mark"},
    {__LINE__, PEX_MSG_BUFFER_LOW_WATER, 0x14F5, "Hit low water mark"},
    {__LINE__, PEX_OPT_BUFFERED_IO, 0x14E1, "Unhandled property change event"},
    {__LINE__, PEX_OPT_IPC_HOST_NAME, 0, ""},
    {__LINE__, PEX_OPT_CHANNEL_FD, 0, ""},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Emptying the log first keeps lines of the mount or of an earlier row from counting for this
    // one. Both water mark rows share the id 0x14F5, so the text has to tell them apart.
    world_->takeLog();
    ASSERT_TRUE(onAdapter([&] {
      pex_lock();
      // The property change is raised directly, under the library's lock, so neither mark has to
      // be reached by really filling the channel's buffer.
      pex_disp_property_change(conn_->getPEXED_MP_Session(1)->getSessionChannel(), r.option);
      pex_unlock();
    }));
    bool found = false;
    for (const qmx::test::LogLine& l : world_->takeLog()) {
      if (l.component != "PEXED_MP_Adapter") continue;
      // A row with id 0 fails on any line the adapter logs. For the other rows further adapter
      // lines are tolerated, as long as one matches both id and text.
      EXPECT_NE(r.logged, 0u) << l.text;
      if (l.id == r.logged && l.text.find(r.text) != std::string::npos) found = true;
    }
    if (r.logged != 0) {
      EXPECT_TRUE(found);
    }
  }
  // Re-armed with the configured mark after each hit.
  ASSERT_TRUE(onAdapter([&] {
    int ch = conn_->getPEXED_MP_Session(1)->getSessionChannel();
    api_.pexGetProperty(ch, PEX_MSG_BUFFER_HIGH_WATER, &high);
  }));
  EXPECT_EQ(high, 70);
}

TEST_F(Fixture, LostSourceChannelIsReportedDownAndMountedAgain) {
  start();
  int lost = -1;
  ASSERT_TRUE(onAdapter([&] {
    lost = conn_->getSrcChannelID();
    pex_lock();
    // The channel is taken down inside the library, under its lock, and not through the
    // connection. The adapter gets no request for it and has to notice the loss by itself.
    PEX_CHANNEL_RECORD* c = pex_GetChannelPtr(lost);
    if (c != nullptr) {
      c->dismounting = 1;
      pex_InternalDismount(&c);
    }
    pex_unlock();
  }));
  ASSERT_GE(lost, 0);
  // The next dispatch (the 1 s timer) finds the channel gone.
  ASSERT_TRUE(waitAdvancing([&] {
    return client_.hasStatus(2, "Connection initialization Failed");
  }));
  ASSERT_TRUE(waitAdvancing([&] {
    // Ups are counted over the whole history: one from start() and one from the new mount make 2.
    int ups = 0;
    for (auto& s : client_.statuses()) ups += s.first == 1;
    return ups == 2;
  }));
  int descriptors = -1;
  ASSERT_TRUE(onAdapter([&] { descriptors = adapter()->descriptorCount(); }));
  // A count of 2 here would mean that the lost channel's descriptor had stayed registered beside
  // the new one.
  EXPECT_EQ(descriptors, 1);
  // Sinks are served on the new mount.
  mountSink("after");
  ASSERT_TRUE(awaitAnnounced(1));
}

TEST_F(Fixture, SessionFindsServicesByFeedNameOrByServiceName) {
  start("Services\\SVC\\feedName = \"FEED\"\n");
  mountSink("svc");
  ASSERT_TRUE(awaitAnnounced(1));
  const sl::PEXED_MP_Service *first = nullptr, *second = nullptr;
  const sl::PEXED_MP_Service *byFeed = nullptr, *byFeedWrong = nullptr;
  const sl::PEXED_MP_Service *byName = nullptr, *byNameWrong = nullptr, *plain = nullptr;
  size_t count = 0;
  ASSERT_TRUE(onAdapter([&] {
    sl::PEXED_MP_Session* s = conn_->getPEXED_MP_Session(1);
    auto& mgr = adapter()->msgHandler().closureMgr();
    first = s->addPEXED_MP_ServiceByServiceName(QMX_String("SVC"), mgr);
    // Adding the same name again does not return the earlier entry but makes another. Two for
    // "SVC" and one for "OTHER" give the count of 3, and the lookup by feed name finds the newer
    // "SVC".
    second = s->addPEXED_MP_ServiceByServiceName(QMX_String("SVC"), mgr);
    plain = s->addPEXED_MP_ServiceByServiceName(QMX_String("OTHER"), mgr);
    byFeed = s->getPEX_MP_ServiceByFeedServiceName(QMX_String("FEED"));
    // Each lookup is also tried with the other kind of name. Feed and service name differ here, so
    // a lookup that compared the wrong one would be found out.
    byFeedWrong = s->getPEX_MP_ServiceByFeedServiceName(QMX_String("SVC"));
    byName = s->getPEX_MP_ServiceByServiceName(QMX_String("SVC"));
    byNameWrong = s->getPEX_MP_ServiceByServiceName(QMX_String("FEED"));
    count = s->serviceCount();
  }));
  EXPECT_EQ(std::string(first->getFeedName().c_str()), "FEED");
  EXPECT_EQ(byFeed, second) << "the one added last";
  EXPECT_EQ(byFeedWrong, nullptr);
  EXPECT_NE(byName, nullptr);
  EXPECT_EQ(byNameWrong, nullptr);
  // Without a node of its own the feed name is the service name.
  EXPECT_EQ(std::string(plain->getFeedName().c_str()), "OTHER");
  EXPECT_EQ(count, 3u);
}

// A process that ends with a connection still acquired and a sink session
// open ends normally: the context is shut down at unload while the adapter
// thread still serves, and what is left is torn down.
TEST(MpExit, ProcessEndsWithAConnectionStillHeld) {
  // In this style the child process runs the test binary afresh up to this statement, instead of
  // going on from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);  // a hang fails the test instead of stalling it
        struct Held : MpFixture {
          // TestBody() is pure virtual in the base class, so an empty one is needed to create the
          // fixture as a plain object. The work is in run(), which as a member can reach the
          // fixture's protected parts.
          void TestBody() override {}
          void run() {
            start();
            mountSink("stays");
            // _exit() skips exit handlers and static destructors, and the codes 3 and 4 tell which
            // step failed. The std::exit(0) after run() does run them, but does not destroy the
            // local `held`, so the connection and the sink are really still open at unload.
            if (!awaitAnnounced(1)) _exit(3);
            accept(1);
            if (awaitSink(sinks_[0], PEX_ET_SESSION_ACCEPTED) == nullptr) _exit(4);
          }
        } held;
        held.run();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mptest
