// Delivery to listeners within one session: matching by subject kind,
// nested deliveries, closing and ending from callbacks, unhandled reports.
#include <gtest/gtest.h>

#include "QzTestHelpers.h"

namespace {

using qmx::test::QzEventLoop;

// Runs deliveries inside one session and checks which callbacks are called, in what order and with
// what data. Messages enter in two ways: built by hand and passed to _qz_ProcessMessageFromDaemon,
// or sent with qz_SendWithinSession. For pattern tests, listen registers a Tag as the closure,
// record turns each call into a Hit, and deliver returns the patterns that were hit. Other tests
// use their own callbacks with a context on the stack. The session is made anew for each test and
// ended in TearDown, while the tags still exist.
struct Local : ::testing::Test {
  QzEventLoop loop;
  qz_SessionHandle s = nullptr;
  struct Hit {
    std::string listen;
    std::string subject;
  };
  std::vector<Hit> hits;
  struct Tag {
    Local* f;
    std::string name;
  };
  std::vector<std::unique_ptr<Tag>> tags;
  void SetUp() override {
    ASSERT_EQ(qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", "-"), 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp has failed, and then there may be no session to end.
    if (s) qz_Term(s);
  }
  static void record(qz_SessionHandle, const void* subject, const void*, int, uint32_t, const void*,
                     void* c) {
    Tag* t = static_cast<Tag*>(c);
    t->f->hits.push_back({t->name, static_cast<const char*>(subject)});
  }
  qz_ListenId listen(const std::string& pattern) {
    // Each Tag has its own heap block because the session keeps its address as the closure;
    // growing the vector moves the pointers, not the tags.
    tags.push_back(std::make_unique<Tag>(Tag{this, pattern}));
    unsigned char enc[500];
    EXPECT_GT(_qz_subjFromString(enc, sizeof enc, pattern.c_str()), 0);
    qz_ListenId id = nullptr;
    // Through the internal form, so inbox patterns can be listened to too.
    EXPECT_EQ(qzs_ListenSubject(s, &id, enc, record, tags.back().get(), 1), 0) << pattern;
    return id;
  }
  std::vector<std::string> deliver(const std::string& subject) {
    hits.clear();
    unsigned char enc[500];
    _qz_subjFromString(enc, sizeof enc, subject.c_str());
    // The message is handed in as if it had come from the daemon, which allows subjects that
    // qz_SendWithinSession refuses, such as those under _QZ.
    qzmb* m = _qz_BuildDataMessage(s, nullptr, enc, "D", QZMSG_NONE, 0, nullptr);
    _qz_ProcessMessageFromDaemon(s, nullptr, m);
    _qzmb_Release(m);
    std::vector<std::string> names;
    for (auto& h : hits) names.push_back(h.listen);
    // Sorting makes the result independent of the call order, while a listener called twice still
    // shows up twice. Bytes decide the order, so "A.*" and "A.>" come before "A.B".
    std::sort(names.begin(), names.end());
    return names;
  }
};

using V = std::vector<std::string>;

TEST_F(Local, MatchingBySubjectKind) {
  for (const char* p : {"A.B", "A.*", "A.>", "_QZ.WARN.SYSTEM.X", "_INBOX.me.1", "_INBOX.>"})
    listen(p);
  EXPECT_EQ(deliver("A.B"), (V{"A.*", "A.>", "A.B"}));
  // A wildcard in the sent subject matches too: "A.*" reaches the plain listen "A.B" as well as
  // both patterns.
  EXPECT_EQ(deliver("A.*"), (V{"A.*", "A.>", "A.B"}));
  EXPECT_EQ(deliver("*.>"), (V{"A.*", "A.>", "A.B"}));  // no inbox, no _QZ listen
  EXPECT_EQ(deliver("_QZ.>"), (V{"_QZ.WARN.SYSTEM.X"}));
  EXPECT_EQ(deliver("_INBOX.me.1"), (V{"_INBOX.me.1"}));  // exactly that inbox
}

TEST_F(Local, NestedSendIsSeenAfterTheCallbackReturns) {
  struct Ctx {
    std::vector<std::string> log;
  } ctx;
  auto cb = [](qz_SessionHandle sess, const void* subject, const void*, int, uint32_t, const void*,
               void* c) {
    Ctx* x = static_cast<Ctx*>(c);
    std::string subj = static_cast<const char*>(subject);
    x->log.push_back("enter " + subj);
    // B is sent from inside A's callback. Delivering it on the spot would log "enter B" before
    // "leave A"; it has to wait until the callback returns.
    if (subj == "A") qz_SendWithinSession(sess, "B", nullptr, QZMSG_NONE, 0, nullptr);
    x->log.push_back("leave " + subj);
  };
  qz_ListenId a, b;
  qz_ListenSubject(s, &a, "A", cb, &ctx);
  qz_ListenSubject(s, &b, "B", cb, &ctx);
  qz_SendWithinSession(s, "A", nullptr, QZMSG_NONE, 0, nullptr);
  // The log is complete without running the event loop, so the outer send returns only after the
  // nested message has been delivered too.
  EXPECT_EQ(ctx.log, (V{"enter A", "leave A", "enter B", "leave B"}));
}

TEST_F(Local, ClosingAnotherMatchedListenPreventsItsCall) {
  struct Ctx {
    qz_ListenId victim;
    int calls = 0;
  } ctx;
  auto cb = [](qz_SessionHandle sess, const void*, const void*, int, uint32_t, const void*,
               void* c) {
    Ctx* x = static_cast<Ctx*>(c);
    x->calls++;
    // Only the first call closes the victim. The count of 1 relies on "A.B" being called before
    // "A.*": were b first, it would close itself and a would still be called, making 2.
    if (x->victim) {
      EXPECT_EQ(qz_Close(sess, x->victim), 0);
      x->victim = nullptr;
    }
  };
  qz_ListenId a, b;
  qz_ListenSubject(s, &a, "A.B", cb, &ctx);
  qz_ListenSubject(s, &b, "A.*", cb, &ctx);
  // The callback reads victim, so it has to be set before the first send.
  ctx.victim = b;
  qz_SendWithinSession(s, "A.B", nullptr, QZMSG_NONE, 0, nullptr);
  EXPECT_EQ(ctx.calls, 1);
  EXPECT_EQ(qz_Close(s, b), QZ_BAD_LISTEN_ID);  // twice: refused without reading the freed record
  EXPECT_EQ(qz_Close(s, nullptr), QZ_BAD_LISTEN_ID);
}

TEST_F(Local, DataForms) {
  qztest::Inbox inbox;
  qz_ListenId l;
  qz_ListenSubject(s, &l, "D", qztest::Inbox::take, &inbox);
  int32_t v = 42;
  qz_SendWithinSession(s, "D", "R.S", QZMSG_INT, 4, &v);
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].type, QZMSG_INT);
  EXPECT_EQ(inbox.got[0].reply, "R.S");
  int32_t back;
  // The received bytes are copied out because a byte vector's data should not be read through an
  // int pointer.
  std::memcpy(&back, inbox.got[0].data.data(), 4);
  EXPECT_EQ(back, 42);
  // A "data" int of size 3 (another producer's) reaches nobody.
  unsigned char enc[16];
  _qz_subjFromString(enc, sizeof enc, "D");
  qzmb* m = _qzmb_Alloc(s, 64);
  _qz_PrepareMessage(s, m->data, 64, nullptr, enc, "D", QZMSG_NONE, 0, nullptr);
  unsigned char odd[] = {5, 'd', 'a', 't', 'a', 0, 11, 3, 1, 2, 3};
  // The message starts with its own total size, which is also where the next field goes. The field
  // is copied there first and the size then raised by its 11 bytes; without the new size it would
  // lie outside the message.
  uint32_t size = qz_get_u32(m->data);
  std::memcpy(m->data + size, odd, sizeof odd);
  qz_set_u32(m->data, size + sizeof odd);
  _qz_ProcessMessageFromDaemon(s, nullptr, m);
  _qzmb_Release(m);
  EXPECT_EQ(inbox.got.size(), 1u);
}

TEST_F(Local, UnhandledWarningsAndErrorsGoToStandardError) {
  unsigned char subject[64];
  alignas(8) unsigned char msg[256];
  // Fills both the message and its subject. No listener is registered in this test, so the
  // advisory goes unhandled: the ERROR one is printed, the INFO one below stays silent.
  qzadv_InitPrivateSubj(s, msg, sizeof msg, "ERROR", "SYSTEM", "X", nullptr, subject,
                        sizeof subject);
  testing::internal::CaptureStderr();
  _qz_GenerateAdvisoryMessage(s, nullptr, subject, QZMSG_MSG, 0, msg);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Assemblage Error Not Handled by User Program:\n{ mtype=\"A\""),
            std::string::npos)
      << err;
  qzadv_InitPrivateSubj(s, msg, sizeof msg, "INFO", "SYSTEM", "X", nullptr, subject,
                        sizeof subject);
  testing::internal::CaptureStderr();
  _qz_GenerateAdvisoryMessage(s, nullptr, subject, QZMSG_MSG, 0, msg);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Local, ListenArgumentsAndInboxes) {
  qz_ListenId id;
  auto cb = qztest::Inbox::take;
  EXPECT_EQ(qz_ListenSubject(s, &id, "_INBOX.x.1", cb, nullptr), QZ_BAD_SUBJECT);
  EXPECT_EQ(qz_ListenSubject(s, &id, "A..B", cb, nullptr), QZ_BAD_SUBJECT);
  EXPECT_EQ(qz_ListenSubject(s, &id, "A", nullptr, nullptr), QZ_BAD_ARGUMENT);
  char small[10];
  int before = static_cast<int>(s->nextListen);
  // The name does not fit into 10 bytes, and the refusal has to come before a listen number is
  // used up, so nextListen stays the same.
  EXPECT_EQ(qz_ListenInbox(s, &id, small, sizeof small, cb, nullptr), QZ_BAD_ARGUMENT);
  EXPECT_EQ(static_cast<int>(s->nextListen), before);
  char name[128];
  qztest::Inbox inbox;
  ASSERT_EQ(qz_ListenInbox(s, &id, name, sizeof name, cb, &inbox), 0);
  EXPECT_EQ(std::string(name).substr(0, 7), "_INBOX.");
  // The name written by qz_ListenInbox is a complete subject that can be sent to as it stands.
  qz_SendWithinSession(s, name, nullptr, QZMSG_NONE, 0, nullptr);
  EXPECT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(qz_SendWithinSession(s, "_QZ.WARN.SYSTEM.X", nullptr, QZMSG_NONE, 0, nullptr),
            QZ_BAD_SUBJECT);
  // An ordinary listen has a private inbox whose owner can be found.
  qz_ListenId withInbox;
  ASSERT_EQ(qz_ListenSubject(s, &withInbox, "P.Q", cb, &inbox), 0);
  qz_ListenRec* rec = _qz_listenRecord(s, withInbox);
  ASSERT_NE(rec->inbox, nullptr);
  unsigned char inboxSubject[200], real[200];
  // Goes the whole way round: the listen's private inbox gives a subject, and looking that up
  // returns the subject listened to, "P.Q".
  ASSERT_GT(_qz_subListSubject(&rec->inbox->item, inboxSubject, sizeof inboxSubject), 0);
  ASSERT_EQ(qz_InboxToRealSubject(s, inboxSubject, real, sizeof real), 0);
  char text[64];
  EXPECT_STREQ(_qz_subjToString(text, sizeof text, real), "P.Q");
}

TEST_F(Local, OutOfMemoryAdvisoryWithoutAllocating) {
  qztest::Inbox inbox;
  qz_ListenId l;
  qz_ListenSubject(s, &l, "_QZ.ERROR.SYSTEM.>", qztest::Inbox::take, &inbox);
  // The return value is the number of listeners called: 1 here, and 0 in the next test while a
  // delivery is still under way.
  EXPECT_EQ(_qz_GenerateOutOfMemoryAdvisory(s), 1);
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].subject, "_QZ.ERROR.SYSTEM.CLIENT.NOMEMORY");
  EXPECT_EQ(inbox.got[0].type, QZMSG_NONE);
}

// Memory that runs out during a delivery: the advisory waits until the
// delivery under way ends, so every listener due the message still gets it,
// and what the advisory's listeners send comes after all of them.
TEST_F(Local, OutOfMemoryDuringADeliveryComesAfterIt) {
  struct Ctx {
    std::vector<std::string> log;
    bool raise = true;  // the first listener of A runs out of memory
    bool sendZ = true;  // the first advisory listener sends Z within the session
  } ctx;
  auto onA = [](qz_SessionHandle sess, const void*, const void*, int, uint32_t, const void*,
                void* c) {
    Ctx* x = static_cast<Ctx*>(c);
    x->log.push_back("A");
    if (x->raise) {
      // Cleared before raising, so just one of the three A listeners raises the advisory.
      x->raise = false;
      EXPECT_EQ(_qz_GenerateOutOfMemoryAdvisory(sess), 0);  // none made yet
      x->log.push_back("raised");
    }
  };
  auto onOom = [](qz_SessionHandle sess, const void*, const void*, int, uint32_t, const void*,
                  void* c) {
    Ctx* x = static_cast<Ctx*>(c);
    x->log.push_back("oom");
    if (x->sendZ) {
      // Cleared before sending, so one Z is sent although two listeners get the advisory.
      x->sendZ = false;
      qz_SendWithinSession(sess, "Z", nullptr, QZMSG_NONE, 0, nullptr);
    }
  };
  auto onZ = [](qz_SessionHandle, const void*, const void*, int, uint32_t, const void*, void* c) {
    static_cast<Ctx*>(c)->log.push_back("Z");
  };
  qz_ListenId l;
  // The three listens share one callback and context, and l is overwritten because no listen is
  // closed by hand.
  for (int i = 0; i < 3; i++) ASSERT_EQ(qz_ListenSubject(s, &l, "A", onA, &ctx), 0);
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(qz_ListenSubject(s, &l, "_QZ.ERROR.SYSTEM.>", onOom, &ctx), 0);
  ASSERT_EQ(qz_ListenSubject(s, &l, "Z", onZ, &ctx), 0);
  ASSERT_EQ(qz_SendWithinSession(s, "A", nullptr, QZMSG_NONE, 0, nullptr), 0);
  // The first A raises, the other two still get their message, then both advisory listeners run,
  // and Z, sent by the first of them, comes last.
  EXPECT_EQ(ctx.log, (V{"A", "raised", "A", "A", "oom", "oom", "Z"}));
  // Outside any delivery it is delivered at once, its listeners' sends after it.
  ctx.log.clear();
  // Only sendZ is set again; raise plays no part, since no A is sent from here on.
  ctx.sendZ = true;
  // Counts the two advisory listeners but not the Z that one of them caused.
  EXPECT_EQ(_qz_GenerateOutOfMemoryAdvisory(s), 2);
  EXPECT_EQ(ctx.log, (V{"oom", "oom", "Z"}));
}

}  // namespace
