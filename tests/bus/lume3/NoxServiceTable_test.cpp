/*
 * Exercises a service table through a fake transport and a test clock. A test subscribes,
 * publishes or contributes, lets the event loop turn with cycle(), then compares what the
 * transport was handed with messages built byte by byte from Field, Msg, Request and Data. Taking
 * the sent messages also empties the list, so a bare Requests() or Take() discards set-up traffic
 * before the step under test. Incoming traffic is injected with Deliver, and subscribers record it
 * in vectors passed as their closure, so those vectors must outlive the deliveries. Callbacks that
 * delete the table do so through the address of the test's pointer and null it.
 */
#include "bus/lume3/NoxServiceTable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bus/lume3/Lume3Internal.h"
#include "bus/lume3/Lume3TestSupport.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "support/TempDir.h"

namespace qmx {
namespace nox {
namespace {

using namespace lume3test;

// ---- requests and batching ---------------------------------------------------------------

TEST_F(Lume3Test, SubscriptionsOfOneTurnGoOutAsOneRequestByteForByte) {
  std::vector<Got> got;
  Sub("SVC.IBM.N", &got);
  // The empty middle element makes this a wildcard. Asking for an image gives it request code 6
  // like the plain subject, so both fit one message; a wildcard without an image is coded 2.
  Sub("SVC..N", &got, 0, NOX_PROPERTY_WANTS_IMAGE, 1);
  EXPECT_TRUE(Requests().empty()) << "sent before control returned to the loop";
  cycle();
  std::vector<Sent> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].subject, "_LUME.SVC.SUB");
  EXPECT_EQ(r[0].requestType, 0);
  // The boolean after a subject is its wildcard mark: 0 for SVC.IBM.N, 1 for SVC..N. The request
  // keeps the empty element as it is; only the listen below turns it into a star.
  EXPECT_EQ(r[0].bytes,
            Request(6, Field("SVC.IBM.N", T_BOOL, U8(0)) + Field("SVC..N", T_BOOL, U8(1))));
  // Each subject is listened for, the wildcard with its empty element as
  // "*"; the service's group subject too.
  EXPECT_EQ(tpt.On("SVC.IBM.N").size(), 1u);
  EXPECT_EQ(tpt.On("SVC.*.N").size(), 1u);
  EXPECT_EQ(tpt.On("_LUME.GROUP.SVC.*").size(), 1u);
}

// A subject's service is its whole first element: names that start one
// another, a subject without a dot and an empty first element each go to
// their own service, in the order they were asked for.
TEST_F(Lume3Test, EachSubjectGoesToTheServiceOfItsWholeFirstElement) {
  std::vector<Got> got;
  // Seven subjects make four services: SVC.A, SVC and SVC.E go to SVC, SVCX.B and SVCX to SVCX,
  // SV.C to SV, and .D to the empty name. Comparing by prefix would put SVCX.B or SV.C with SVC.
  for (const char* s : {"SVC.A", "SVCX.B", "SV.C", "SVC", ".D", "SVC.E", "SVCX"}) Sub(s, &got);
  cycle();
  std::map<std::string, std::string> bySubject;
  for (Sent& r : Requests()) {
    // The map holds one message per service, so a second request to the same service would
    // silently replace the first. The count is checked before storing to catch a batch that was
    // split.
    EXPECT_EQ(bySubject.count(r.subject), 0u) << r.subject;
    bySubject[r.subject] = r.bytes;
  }
  const std::map<std::string, std::string> expected = {
      {"_LUME.SVC.SUB", Request(6, Field("SVC.A", T_BOOL, U8(0)) + Field("SVC", T_BOOL, U8(0)) +
                                       Field("SVC.E", T_BOOL, U8(0)))},
      {"_LUME.SVCX.SUB", Request(6, Field("SVCX.B", T_BOOL, U8(0)) + Field("SVCX", T_BOOL, U8(0)))},
      {"_LUME.SV.SUB", Request(6, Field("SV.C", T_BOOL, U8(0)))},
      // A wildcard subject without an image asked for only subscribes.
      {"_LUME..SUB", Request(2, Field(".D", T_BOOL, U8(1)))},
  };
  EXPECT_EQ(bySubject, expected);
}

// The request type settles two independent things: the code sent to the service and whether the
// subject is listened for. Types 0 and 3 both send code 6, but only 0 listens; types 1 and 4 pair
// up the same way with code 1; type 2 listens and sends nothing.
TEST_F(Lume3Test, RequestTypesDecideTheRequestAndTheListen) {
  struct Case {
    int type;
    const char* subject;
    int code;  // 0: no request
    bool listens;
  } cases[] = {
      {0, "A.S0", 6, true},  {1, "A.S1", 1, true},  {2, "A.S2", 0, true},
      {3, "A.S3", 6, false}, {4, "A.S4", 1, false},
  };
  for (const Case& c : cases) {
    std::vector<Got> got;
    // Every case has a subject of its own, so the listen count below can only come from this
    // subscription. The requests are taken each round, which keeps one case's message out of the
    // next one's count.
    Sub(c.subject, &got, c.type);
    cycle();
    std::vector<Sent> r = Requests();
    if (c.code == 0) {
      EXPECT_TRUE(r.empty()) << c.type;
    } else {
      ASSERT_EQ(r.size(), 1u) << c.type;
      EXPECT_EQ(r[0].bytes, Request(static_cast<uint16_t>(c.code), Field(c.subject, T_BOOL, U8(0))))
          << c.type;
    }
    EXPECT_EQ(tpt.On(c.subject).size(), c.listens ? 1u : 0u) << c.type;
  }
  // A wildcard subject without an image asked for only subscribes.
  std::vector<Got> got;
  Sub("A..X", &got);
  cycle();
  std::vector<Sent> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bytes, Request(2, Field("A..X", T_BOOL, U8(1))));
  // A request type past 4 and an unknown property number are both refused with code 1. Property
  // lists are pairs of number and value closed by a 0, and the casts give integers and pointers
  // the same width in the value position.
  NoxLume3SubHandle* h = nullptr;
  EXPECT_EQ(
      table->Subscribe(&h, "A.B", Record, &got, NOX_PROPERTY_REQUEST_TYPE, (intptr_t)5, 0).errCode,
      1);
  EXPECT_EQ(table->Subscribe(&h, "A.B", Record, &got, 9999, (intptr_t)0, 0).errCode, 1);
}

// Each subject goes into its request whole, with its NUL, whatever its
// length up to the longest a subject may have; the cancels of the same
// subjects carry the same fields.
TEST_F(Lume3Test, SubjectsOfEveryLengthGoOutWholeInRequestsAndCancels) {
  // The lengths run from 3 bytes up to NOX_SUBJECT_MAX_STORAGE - 1, the last one that leaves room
  // for the NUL. The longest is a 250-character filler cut to the limit less its terminator and
  // the 4 bytes of the prefix; should the limit outgrow that filler, the size assertion below
  // fails first.
  const std::string subjects[] = {
      "SVC",
      "SVC.I",
      "SVC." + std::string(34, 'a'),  // 38 bytes
      "SVC." + std::string(35, 'b'),  // 39 bytes
      "SVC." + std::string(250, 'c').substr(0, NOX_SUBJECT_MAX_STORAGE - 1 - 4),
      "SVC.." + std::string(60, 'w'),  // a wildcard
  };
  ASSERT_EQ(subjects[4].size(), static_cast<size_t>(NOX_SUBJECT_MAX_STORAGE - 1));
  std::vector<Got> got;
  std::vector<NoxLume3SubHandle*> handles;
  std::string fields;
  for (const std::string& s : subjects) {
    // An image is asked for on all of them because of the wildcard: without it that subject would
    // need code 2 and the single request expected below would become two.
    handles.push_back(Sub(s.c_str(), &got, 0, NOX_PROPERTY_WANTS_IMAGE, 1));
    ASSERT_NE(handles.back(), nullptr) << s;
    fields += Field(s.c_str(), T_BOOL, U8(s.find("..") != std::string::npos ? 1 : 0));
  }
  cycle();
  std::vector<Sent> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bytes, Request(6, fields));
  // The loop variable is a reference to the stored pointer, since Unsubscribe takes the handle's
  // address and clears it. The cancels collect in a batch just as subscriptions do and leave in
  // the same order, under code 8.
  for (NoxLume3SubHandle*& h : handles) ASSERT_TRUE(table->Unsubscribe(&h).ok());
  cycle();
  r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bytes, Request(8, fields));
}

TEST_F(Lume3Test, ABatchPastTheMaximumSizeIsSentAtOnce) {
  // One 14-character subject stays below 40 packed bytes and two go over. The size is judged after
  // a subject has been added, so the one that crosses the limit travels in the batch it overflowed
  // and not in the next.
  ASSERT_TRUE(table->SetProperty(NOX_PROPERTY_MAX_REQUEST_SIZE, (intptr_t)40, 0).ok());
  std::vector<Got> got;
  Sub("SVC.AAAAAAAAAA", &got);
  EXPECT_TRUE(Requests().empty());
  Sub("SVC.BBBBBBBBBB", &got);  // the batch now passes 40 packed bytes
  std::vector<Sent> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bytes, Request(6, Field("SVC.AAAAAAAAAA", T_BOOL, U8(0)) +
                                       Field("SVC.BBBBBBBBBB", T_BOOL, U8(0))));
  // The early send leaves an empty batch behind: this short subject waits for the loop turn again
  // and goes out alone, without repeating the two before it.
  Sub("SVC.C", &got);
  cycle();
  r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bytes, Request(6, Field("SVC.C", T_BOOL, U8(0))));
}

TEST_F(Lume3Test, ABatchLargerThanTheTemplateBufferIsStillSentWhole) {
  // A limit far above the expected size keeps the batch from being sent early, so all 1500
  // subjects must be packed in one message.
  ASSERT_TRUE(table->SetProperty(NOX_PROPERTY_MAX_REQUEST_SIZE, (intptr_t)100000, 0).ok());
  std::vector<Got> got;
  std::string subjects;
  for (int i = 0; i < 1500; ++i) {
    std::string s = "SVC.ITEM" + std::to_string(i);
    Sub(s.c_str(), &got);
    subjects += Field(s.c_str(), T_BOOL, U8(0));
  }
  cycle();
  std::vector<Sent> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  // The names alone come to 16890 characters: 1500 times the 8 of SVC.ITEM plus 4890 digits. The
  // check makes sure the batch is really large before its contents are compared.
  EXPECT_GT(r[0].bytes.size(), 16000u);
  EXPECT_EQ(r[0].bytes, Request(6, subjects));
}

TEST_F(Lume3Test, AnEntitlementCancelForAnotherUserCarriesItsIdentityOnce) {
  // The entitlement callback reads its verdict from this variable through the callback data, 0 to
  // refuse and 1 to allow, so the test can change the verdict without registering another
  // callback. The plus sign before the lambda turns it into a plain function pointer, which can be
  // cast to intptr_t.
  int answer = 0;
  ASSERT_TRUE(table
                  ->SetProperty(
                      NOX_PROPERTY_SUBJECT_ENTL_CALLBACK,
                      (intptr_t) +
                          [](NoxLume3SubHandle* h, void*, void* c) {
                            int answer = *static_cast<int*>(c);
                            // The name is checked only while refusing, because the later allowed
                            // subscription runs under the table's own user and not under bob.
                            if (answer != 1) EXPECT_STREQ(h->UserName(), "bob");
                            return answer;
                          },
                      NOX_PROPERTY_SUBJECT_ENTL_CALLBACK_DATA, (intptr_t)&answer, 0)
                  .ok());
  std::vector<Got> got;
  NoxLume3SubHandle* h = nullptr;
  EXPECT_EQ(table
                ->Subscribe(&h, "SVC.X", Record, &got, NOX_PROPERTY_USERNAME, (intptr_t) "bob",
                            NOX_PROPERTY_HOSTNAME, (intptr_t) "bh", 0)
                .errCode,
            8);
  // A refused subscription leaves no handle to unsubscribe.
  EXPECT_EQ(h, nullptr);
  // No loop turn comes before this: the refusal is reported to the service at once, with code 10,
  // instead of joining a batch.
  std::vector<Sent> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  // The identity block mixes two sources: user and host are those given with the refused
  // subscription, while the last two values are not part of that call.
  const std::string bob = Field("A", T_MSG,
                                Field("U", T_STR, Str("bob")) + Field("H", T_STR, Str("bh")) +
                                    Field("A", T_STR, Str("a")) + Field("P", T_UINT, U32(7)));
  EXPECT_EQ(r[0].bytes, Msg(Field("M", T_UINT, U16(0x5A88)) + Field("T", T_UINT, U16(10)) + bob +
                            Field("S", T_MSG, Field("SVC.X", T_BOOL, U8(0)))));
  answer = 1;
  // An allowed subscription under the table's own user follows. Its request must look like any
  // ordinary one, which shows that bob's identity went into the one message and did not stay with
  // the table.
  Sub("SVC.Y", &got);
  cycle();
  r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bytes, Request(6, Field("SVC.Y", T_BOOL, U8(0))));
}

TEST_F(Lume3Test, ResyncIsDelayedAndACancelSendsItFirst) {
  std::vector<Got> got;
  // The handle is kept because the second half of the test cancels this subject while a resync is
  // still waiting.
  NoxLume3SubHandle* h = Sub("SVC.R", &got);
  cycle();
  Requests();
  // A broadcast image on a plain subject asks for a resync.
  tpt.Deliver("SVC.R", Data(Field("I", T_UINT, U8(2)), Field("SVC.R", T_OPQ, "x")));
  // It goes out 0, 2, 4, 6 or 8 s later.
  std::vector<Sent> r;
  // The delay differs from run to run, so the loop looks at 0, 2, 4, 6 and 8 seconds: five turns
  // with at most four advances before the last look. It stops at the first message, which keeps
  // the clock from running on to other timed work.
  for (int ms = 0; ms <= 8000 && r.empty(); ms += 2000) {
    cycle();
    r = Requests();
    if (r.empty()) clock->advanceMs(2000);
  }
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bytes, Request(16, Field("SVC.R", T_BOOL, U8(0))));
  // Another resync, then a cancel of the subject: the resync goes first,
  // its field marked with the cancelled hint.
  tpt.Deliver("SVC.R", Data(Field("I", T_UINT, U8(2)), Field("SVC.R", T_OPQ, "x")));
  // The clock has not moved since the image came. The cancel cannot drop the waiting resync; it
  // sends it ahead of itself, so the service sees code 16 and then code 8.
  ASSERT_TRUE(table->Unsubscribe(&h).ok());
  EXPECT_EQ(h, nullptr);
  cycle();
  r = Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].bytes, Request(16, FieldHint("SVC.R", T_BOOL, U8(0), T_INT, U8(1))));
  EXPECT_EQ(r[1].bytes, Request(8, Field("SVC.R", T_BOOL, U8(0))));
}

TEST_F(Lume3Test, ASubjectCancelledAndAskedForAgainInOneTurnStaysSubscribed) {
  // The cancel reaches the service before the new request, so the service
  // ends up with the subject subscribed (the other order would leave it
  // cancelled while a subscriber waits for updates).
  std::vector<Got> got;
  NoxLume3SubHandle* h = Sub("SVC.AGAIN", &got);
  cycle();
  Requests();
  // Cancel and new subscription fall in the same turn, and the table must not let them cancel out:
  // two messages leave, code 8 and then code 6.
  ASSERT_TRUE(table->Unsubscribe(&h).ok());
  Sub("SVC.AGAIN", &got);
  cycle();
  std::vector<Sent> r = Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].bytes, Request(8, Field("SVC.AGAIN", T_BOOL, U8(0))));
  EXPECT_EQ(r[1].bytes, Request(6, Field("SVC.AGAIN", T_BOOL, U8(0))));
}

TEST_F(Lume3Test, TheReviewReRequestsMissingImagesEveryFifthPass) {
  std::vector<Got> got;
  Sub("SVC.W", &got);
  cycle();
  Requests();
  // No image is ever delivered here, so the subscription stays without one through all five
  // passes. One request with code 132 must come out of the five, neither one per pass nor none.
  int resubscribes = 0;
  for (int pass = 1; pass <= 5; ++pass)
    resubscribes += ReviewSends(Request(132, Field("SVC.W", T_BOOL, U8(0))));
  EXPECT_EQ(resubscribes, 1);
}

// The review refreshes a subscribed subject every two minutes (a record
// that names no expiry leaves it at every review); the service answers
// with an image. The subscriber has its image already: the
// refresh's image is not handed to it again, and every record after it is.
TEST_F(Lume3Test, TheRefreshsImageIsWithheldAndEveryRecordAfterItComes) {
  std::vector<Got> got;
  Sub("SVC.R", &got);
  cycle();
  Requests();
  // An image carries indicator 2 in its header, while an update has an empty header. That
  // indicator is the only thing that tells the refresh's answer from the updates around it when
  // both come for the same subject.
  auto image = [](const char* bytes) {
    return Data(Field("I", T_UINT, U8(2)) + Field("T", T_UINT, U8(8)),
                Field("SVC.R", T_OPQ, bytes));
  };
  auto update = [](const char* bytes) { return Data("", Field("SVC.R", T_OPQ, bytes)); };
  tpt.Deliver("_INBOX._LUME.SVC.SUB", image("i1"));
  tpt.Deliver("SVC.R", update("u1"));
  // The refresh has its own code, 32, unlike the 132 used when the image is missing. From this
  // moment the table expects an image that its subscriber does not need.
  ASSERT_EQ(ReviewSends(Request(32, Field("SVC.R", T_BOOL, U8(0)))), 1);
  tpt.Deliver("_INBOX._LUME.SVC.SUB", image("i2"));
  for (const char* u : {"u2", "u3", "u4"}) tpt.Deliver("SVC.R", update(u));
  // Of the six records delivered only i2 is missing from the joined text. A count alone would not
  // show that the withheld record was the image and not u2, the update right behind it.
  std::string datas;
  for (const Got& g : got) datas += g.data + " ";
  EXPECT_EQ(datas, "i1 u1 u2 u3 u4 ");
}

// ---- subjects refused whole ------------------------------------------------------------------

TEST_F(Lume3Test, SubjectsBeyondTheLimitsAreRefusedNotCut) {
  std::vector<Got> got;
  // Each string breaks a different bound or sits at a different extreme: this one has a single
  // element of 256 characters.
  const std::string longElement = "SVC." + std::string(256, 'x');
  // 254 bytes in all. A subscription of that length is refused, although the same length is
  // accepted for a publication, whose limit is the field name.
  const std::string tooManyBytes = "SVC." + std::string(250, 'y');
  // Grows by two dots at a time from 3 characters to 12001, so nearly the whole subject is empty
  // elements. The empty subject in the list below is the other extreme and is refused with the
  // same code.
  std::string tooLong = "SVC";
  while (tooLong.size() < 12000) tooLong += "..";
  for (const std::string& s : {longElement, tooManyBytes, tooLong, std::string()}) {
    NoxLume3SubHandle* h = nullptr;
    EXPECT_EQ(table->Subscribe(&h, s.c_str(), Record, &got, 0).errCode, 1) << s.size();
  }
  cycle();
  EXPECT_TRUE(Requests().empty());
  // Not even the listens that a first successful subscription sets up are there, so the subject is
  // judged before the table touches the transport.
  EXPECT_EQ(tpt.listens.size(), 0u);
}

// ---- properties ----------------------------------------------------------------------------

TEST_F(Lume3Test, PropertyListsApplyInOrderAndStopAtABadPair) {
  ErrCapture err;
  EXPECT_EQ(table->SetProperty(NOX_PROPERTY_APP_NAME, (intptr_t) nullptr, 0).errCode, 1);
  EXPECT_TRUE(err.Has("NoxServiceTable::SetProperty called with NULL application name\n"));
  // The bad number comes second. The call fails as a whole, yet the host in front of it has been
  // set and stays set, as the read below shows: there is no roll-back.
  EXPECT_EQ(
      table->SetProperty(NOX_PROPERTY_HOSTNAME, (intptr_t) "newhost", 4242, (intptr_t)1, 0).errCode,
      1);
  EXPECT_TRUE(err.Has("NoxServiceTable::SetProperty called with invalid property (4242)\n"));
  const char* host = nullptr;
  int pid = 0;
  uint8_t mode = 0;
  // GetProperty takes pairs of number and address and writes through each address, so the
  // variable's type must match the property: a string pointer, an int and a single byte here. A
  // null address is refused with code 1 further down.
  ASSERT_TRUE(table
                  ->GetProperty(NOX_PROPERTY_HOSTNAME, &host, NOX_PROPERTY_PID, &pid,
                                NOX_PROPERTY_DQA_CALLBACK_MODE, &mode, 0)
                  .ok());
  EXPECT_STREQ(host, "newhost");
  EXPECT_EQ(pid, 7);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(table->GetProperty(NOX_PROPERTY_PID, (int*)nullptr, 0).errCode, 1);
  EXPECT_TRUE(err.Has("GetProperty called with NULL PID parameter\n"));
  // Out-of-range values are refused with a line and the call goes on.
  EXPECT_TRUE(table
                  ->SetProperty(NOX_PROPERTY_DQA_HB_INTERVAL, 0.05, NOX_PROPERTY_DQA_MISSED_BEATS,
                                (intptr_t)0, 0)
                  .ok());
  EXPECT_TRUE(err.Has("for NOX_PROPERTY_DQA_HB_INTERVAL. Value must be a >= 0.1\n"));
  // A new host marks the identity: the next request carries it.
  std::vector<Got> got;
  Sub("SVC.H", &got);
  cycle();
  std::vector<Sent> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  // Only the presence of the host is checked, since the rest of the identity block is not this
  // test's concern.
  EXPECT_NE(r[0].bytes.find(Str("newhost")), std::string::npos);
}

// ---- incoming data ---------------------------------------------------------------------------

TEST_F(Lume3Test, APacketWithTwoRecordsAndAHintReachesEachSubscriber) {
  // Two subscribers share SVC.A and one has SVC.B. The packet arrives once, and the table itself
  // hands the record to both a and b.
  std::vector<Got> a, b, c;
  Sub("SVC.A", &a);
  Sub("SVC.A", &b);
  Sub("SVC.B", &c);
  cycle();
  // A reply (point to point) with indicator 0 still counts as an image.
  const std::string packet =
      Data(Field("I", T_UINT, U8(0)) + Field("T", T_UINT, U8(8)) + Field("U", T_UINT, U32(99)),
           FieldHint("SVC.A", T_OPQ, "img-a", T_OPQ, "LOCK") + Field("SVC.NOBODY", T_OPQ, "z") +
               Field("SVC.B", T_OPQ, "img-b"));
  // The record for SVC.NOBODY sits between the two wanted ones. It has no subscriber and must be
  // stepped over without ending the packet, or c would stay empty.
  ASSERT_EQ(tpt.Deliver("_INBOX._LUME.SVC.SUB", packet), 1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(a[0].subject, "SVC.A");
  EXPECT_EQ(a[0].type, 8);
  // The packet said 0 and the subscriber sees 2: a record that comes on the inbox answers a
  // request, so its indicator is rewritten as that of an image.
  EXPECT_EQ(a[0].indicator, 2);
  EXPECT_EQ(a[0].data, "img-a");
  // The hint belongs to one record, not to the packet. SVC.A carries LOCK, while SVC.B from the
  // same packet shows an empty value.
  EXPECT_EQ(a[0].ent, "LOCK");
  EXPECT_EQ(c[0].data, "img-b");
  EXPECT_TRUE(c[0].ent.empty());
}

TEST_F(Lume3Test, MalformedPacketsAreDroppedWithALine) {
  std::vector<Got> got;
  Sub("SVC.A", &got);
  cycle();
  // The packets below are cut and patched by position. A message starts with a 9-byte header: 4
  // bytes of magic, 1 of version at index 4 and 4 of length at indexes 5 to 8.
  const std::string good = Data("", Field("SVC.A", T_OPQ, "v"));
  std::string longer = good;
  longer[8] = static_cast<char>(longer[8] + 1);  // length field one past the bytes
  struct Case {
    const char* what;
    std::string bytes;
    const char* line;
  } cases[] = {
      {"shorter than the header", good.substr(0, 6), "shorter than its header"},
      {"length beyond the bytes", longer, "exceeds"},
      {"bad magic", "X" + good.substr(1), "Invalid NoxMsg message magic 0x58"},
      {"version 3", good.substr(0, 4) + U8(3) + good.substr(5), "Invalid NoxMsg message version 3"},
      {"one-byte group", Data(Field("G", T_UINT, U8(1)), Field("SVC.A", T_OPQ, "v")),
       "Bad group id\n"},
      {"data not a message", Msg(Field("M", T_UINT, U16(0x5A89)) + Field("D", T_OPQ, "v")),
       "Data section type is not NOXMESSAGE 3\n"},
      {"request magic", Msg(Field("M", T_UINT, U16(0x5A88)) + Field("D", T_MSG, "")), ""},
      {"magic of one byte", Msg(Field("M", T_UINT, U8(1))), "Wrong size NoxMsg magic value 1\n"},
      {"truncated field", good.substr(0, 9) + good.substr(9, 6), ""},
  };
  for (Case& c : cases) {
    ErrCapture err;
    // Comparing through std::string compares the text and not the two literals' addresses. This
    // case is rebuilt with a length of 6 for its 6 bytes, so the header checks out and only the
    // decoding of the field can refuse it.
    if (c.what == std::string("truncated field")) {
      // The length field agrees with the truncated body.
      c.bytes = U32(0xCE13AA1F) + U8(1) + U32(6) + good.substr(9, 6);
    }
    // The sink takes a writable buffer, so the bytes are copied out of the case. Calling it
    // directly, not through the transport, gives access to its result.
    std::vector<char> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(table->Lume3_PacketSink(bytes.data(), bytes.size(), false, nullptr, nullptr), -1)
        << c.what;
    EXPECT_TRUE(err.Has(c.line)) << c.what << ": " << err.Text();
  }
  // None of the cases may hand over a record, not even the one whose data section was good behind
  // a bad group field. A null packet of size 0 is turned away with the same -1.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(table->Lume3_PacketSink(nullptr, 0, false, nullptr, nullptr), -1);
}

TEST_F(Lume3Test, FailSafeValidatesFirstAndDropsInvalidPackets) {
  // Level 3 is out of range and refused with code 1; level 0 switches the check on for the rest of
  // the test.
  EXPECT_EQ(table->EnableFailSafe(3).errCode, 1);
  // Level 0: the field tables (the records stay opaque).
  ASSERT_TRUE(table->EnableFailSafe(0).ok());
  std::vector<Got> got;
  Sub("SVC.V", &got);
  cycle();
  ErrCapture err;
  // A data section that is not a message breaks the table.
  tpt.Deliver("SVC.V", Msg(Field("M", T_UINT, U16(0x5A89)) + Field("D", T_OPQ, "x")));
  EXPECT_TRUE(err.Has("LUME3 Fail-Safe status: Validation error for LUME3 message protocol\n"))
      << err.Text();
  // The same packet without fail-safe produces this very line from the decoder, as the malformed
  // packet test shows. Its absence proves that validation ran first and stopped the packet there.
  EXPECT_FALSE(err.Has("Data section type is not NOXMESSAGE")) << "dropped before decoding";
  EXPECT_TRUE(got.empty());
  tpt.Deliver("SVC.V", Data(Field("I", T_UINT, U8(2)), Field("SVC.V", T_OPQ, "y")));
  // A dropped packet leaves the subscription intact: the next valid one is delivered as usual.
  ASSERT_EQ(got.size(), 1u) << err.Text();
  EXPECT_EQ(got[0].data, "y");
}

TEST_F(Lume3Test, DeliveryRules) {
  std::vector<Got> snap, ignore, plain;
  // Three kinds of subscriber on one subject: type 1 wants a single image, the second ignores
  // updates, and the third has the default type and takes both. They see the same packets, so
  // differences in what they record come from their own rules.
  Sub("SVC.S", &snap, 1);
  NoxLume3SubHandle* h = nullptr;
  ASSERT_TRUE(
      table->Subscribe(&h, "SVC.S", Record, &ignore, NOX_PROPERTY_IGNORE_UPDATES, (intptr_t)1, 0)
          .ok());
  Sub("SVC.S", &plain);
  cycle();
  const std::string update = Data("", Field("SVC.S", T_OPQ, "u"));
  const std::string image = Data(Field("I", T_UINT, U8(2)), Field("SVC.S", T_OPQ, "i"));
  // Indicator 0x40 marks a record as forced, which gets past the wish to ignore updates.
  const std::string forced =
      Data(Field("I", T_UINT, U8(0x40)) + Field("S", T_UINT, U8(18)), Field("SVC.S", T_OPQ, "f"));
  // Before any image, subscribers that asked for one get no plain update.
  tpt.Deliver("SVC.S", update);
  EXPECT_TRUE(plain.empty());
  tpt.Deliver("SVC.S", image);
  tpt.Deliver("SVC.S", update);
  // A second image (a reply, which asks for no resync) goes to nobody
  // initialised.
  tpt.Deliver("_INBOX._LUME.SVC.SUB", image);
  tpt.Deliver("SVC.S", forced);
  auto datas = [](const std::vector<Got>& g) {
    std::string s;
    for (const Got& x : g) s += x.data;
    return s;
  };
  // The five packets are update, image, update, image, forced. The first comes too early for all
  // three, and the fourth is a repeat. That leaves i, u and f: snap is finished after i, ignore
  // skips u, and plain takes all three.
  EXPECT_EQ(datas(snap), "i");     // exactly one image
  EXPECT_EQ(datas(ignore), "if");  // the forced record only
  EXPECT_EQ(datas(plain), "iuf");
}

TEST_F(Lume3Test, UnexpectedDropResubscribesAndIsDeliveredAsTemporary) {
  std::vector<Got> got;
  Sub("SVC.D", &got);
  cycle();
  // This reply has no indicator but counts as the image because it came on the inbox. The
  // subscription is therefore complete before the drop arrives.
  tpt.Deliver("_INBOX._LUME.SVC.SUB", Data("", Field("SVC.D", T_OPQ, "i")));
  Requests();
  tpt.Deliver("SVC.D", Data(Field("T", T_UINT, U8(4)) + Field("S", T_UINT, U8(9)),
                            Field("SVC.D", T_OPQ, "gone")));
  ASSERT_EQ(got.size(), 2u);
  // The incoming record says type 4, status 9 and carries data. The subscriber gets type 9, status
  // 7, an explanatory text and no data, so it learns of an interruption and not of an end.
  EXPECT_EQ(got[1].type, 9);
  EXPECT_EQ(got[1].status, 7);
  EXPECT_EQ(got[1].text, "Unexpected DROP received...automatically resubscribing.");
  EXPECT_TRUE(got[1].data.empty());
  cycle();
  // The table asks again by itself on the next turn, with code 132 as for a missing image. The
  // subscriber keeps its handle and has nothing to do.
  std::vector<Sent> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bytes, Request(132, Field("SVC.D", T_BOOL, U8(0))));
}

TEST_F(Lume3Test, WildcardSubscriptionsGetMatchingRecordsOnly) {
  std::vector<Got> got;
  Sub("SVC..L", &got, 0, NOX_PROPERTY_WANTS_IMAGE, 1);
  cycle();
  // Broadcasts come on their own subjects; the record names do not count.
  for (const char* s : {"SVC.X.L", "SVC.X.M", "SVC.Y.L.Z", "SVC.Y.L"})
    tpt.Deliver("SVC.*.L", Data("", Field("ANY", T_OPQ, s)), s);
  // Two of the four broadcasts match SVC..L. SVC.X.M differs in its last element, and SVC.Y.L.Z
  // has one element too many: an empty element stands for exactly one. The matches are named by
  // the broadcast subject, not by the record name ANY.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].subject, "SVC.X.L");
  EXPECT_EQ(got[1].subject, "SVC.Y.L");
  EXPECT_EQ(got[1].data, "SVC.Y.L");
}

TEST_F(Lume3Test, ATimeOutReachesOnlyASubscriberWithoutData) {
  std::vector<Got> quiet, fed, gone;
  // Three subscriptions with a time-out of 2 seconds: hq never receives anything, hf gets an image
  // in time, and hg is gone before its time is up.
  NoxLume3SubHandle *hq = nullptr, *hf = nullptr, *hg = nullptr;
  ASSERT_TRUE(
      table->Subscribe(&hq, "SVC.Q", Record, &quiet, NOX_PROPERTY_TIMEOUT, (intptr_t)2, 0).ok());
  ASSERT_TRUE(
      table->Subscribe(&hf, "SVC.F", Record, &fed, NOX_PROPERTY_TIMEOUT, (intptr_t)2, 0).ok());
  // One unsubscribed before its time-out takes its timer with it.
  ASSERT_TRUE(
      table->Subscribe(&hg, "SVC.G", Record, &gone, NOX_PROPERTY_TIMEOUT, (intptr_t)2, 0).ok());
  ASSERT_TRUE(table->Unsubscribe(&hg).ok());
  cycle();
  tpt.Deliver("_INBOX._LUME.SVC.SUB", Data("", Field("SVC.F", T_OPQ, "i")));
  // Moves the test clock exactly to the time-out; the timers run in the loop turn that follows.
  clock->advanceMs(2000);
  cycle();
  ASSERT_EQ(quiet.size(), 1u);
  // A time-out comes as an ordinary record of type 9 with status 30, so a callback must look at
  // the type before using the data.
  EXPECT_EQ(quiet[0].type, 9);
  EXPECT_EQ(quiet[0].status, 30);
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].data, "i");
  EXPECT_TRUE(gone.empty());
  // Whether their time-out came or not, both end cleanly.
  EXPECT_TRUE(table->Unsubscribe(&hq).ok());
  EXPECT_TRUE(table->Unsubscribe(&hf).ok());
}

// ---- re-entrancy ---------------------------------------------------------------------------

struct Reenter {
  // The table is held through the address of the test's pointer, so a callback that deletes it can
  // null the one pointer that all the others read through.
  explicit Reenter(NoxServiceTable** t) : table(t) {}
  NoxServiceTable** table;
  // The three handles are stored here because the callback needs their addresses for Unsubscribe,
  // which clears them; a cleared handle then tells later calls that the step is done.
  NoxLume3SubHandle* self = nullptr;
  NoxLume3SubHandle* other = nullptr;
  NoxLume3SubHandle* added = nullptr;
  std::vector<Got>* addedGot = nullptr;
  int calls = 0;
  enum { kUnsubSelf, kUnsubOther, kSubscribe, kDestroy, kNothing } what = kUnsubSelf;
};

// Takes the action chosen in the closure from inside a delivery, so each action happens while the
// table is in the middle of a pass over its subscribers. The count goes up first, because after
// some actions the handle no longer exists.
void ReenterCb(NoxLume3SubHandle* h, NoxLume3SubUpdate*) {
  auto* r = static_cast<Reenter*>(h->ClosureData());
  ++r->calls;
  switch (r->what) {
    case Reenter::kUnsubSelf:
      EXPECT_TRUE((*r->table)->Unsubscribe(&r->self).ok());
      break;
    case Reenter::kUnsubOther:
      // The check makes the action happen once: Unsubscribe clears the pointer, and later calls
      // then only count.
      if (r->other) EXPECT_TRUE((*r->table)->Unsubscribe(&r->other).ok());
      break;
    case Reenter::kSubscribe:
      // A set handle means that the new subscriber exists already, so repeated deliveries do not
      // pile up subscriptions. The inner callback stores an empty entry, as only the number of its
      // calls matters.
      if (!r->added)
        EXPECT_TRUE((*r->table)
                        ->Subscribe(
                            &r->added, "SVC.E",
                            [](NoxLume3SubHandle* h2, NoxLume3SubUpdate*) {
                              static_cast<std::vector<Got>*>(h2->ClosureData())->push_back(Got{});
                            },
                            r->addedGot, 0)
                        .ok());
      break;
    case Reenter::kDestroy:
      // This frees the table while its own delivery is still on the stack, and the handle goes
      // with it. From here on only the closure, which the test owns, may be used.
      delete *r->table;
      *r->table = nullptr;
      break;
    case Reenter::kNothing:
      break;
  }
}

TEST_F(Lume3Test, CallbacksMayUnsubscribeSubscribeAndDestroyTheTable) {
  const std::string update = Data(Field("I", T_UINT, U8(2)), Field("SVC.E", T_OPQ, "x"));
  // Unsubscribing itself and then the next subscriber in one pass.
  Reenter a{&table}, b{&table};
  a.what = Reenter::kUnsubOther;
  b.what = Reenter::kUnsubSelf;
  // The order matters: a subscribes before b and is called first, so it can remove b before b's
  // turn in the same pass.
  ASSERT_TRUE(table->Subscribe(&a.self, "SVC.E", ReenterCb, &a, 0).ok());
  ASSERT_TRUE(table->Subscribe(&b.self, "SVC.E", ReenterCb, &b, 0).ok());
  a.other = b.self;
  tpt.Deliver("SVC.E", update);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 0) << "unsubscribed before its turn";
  EXPECT_EQ(a.other, nullptr);
  // The unsubscribe went through a.other, so b.self still holds the old address. It is used to
  // show that a handle no longer known is refused with code 1 and not acted on.
  NoxLume3SubHandle* stale = b.self;
  EXPECT_EQ(table->Unsubscribe(&stale).errCode, 1) << "a handle already gone is refused";
  ASSERT_TRUE(table->Unsubscribe(&a.self).ok());

  // A subscription made inside a pass misses that pass only.
  std::vector<Got> late;
  Reenter c{&table};
  c.what = Reenter::kSubscribe;
  c.addedGot = &late;
  ASSERT_TRUE(table->Subscribe(&c.self, "SVC.E", ReenterCb, &c, 0).ok());
  tpt.Deliver("SVC.E", update);
  EXPECT_TRUE(late.empty());
  // The subscription now exists, but it has the default type and this record is a plain update. It
  // is passed over until its own reply has come on the inbox.
  tpt.Deliver("SVC.E", Data("", Field("SVC.E", T_OPQ, "y")));
  EXPECT_EQ(late.size(), 0u) << "it waits for its image";
  cycle();  // the requests go out; replies come on their inbox
  ASSERT_EQ(tpt.Deliver("_INBOX._LUME.SVC.SUB", Data("", Field("SVC.E", T_OPQ, "z"))), 1);
  EXPECT_EQ(late.size(), 1u);

  // Destroying the table from inside a delivery ends the pass.
  Reenter d{&table}, e{&table};
  // Both would delete the table, so whichever is called first must be the last one called. A pass
  // that went on would delete it twice.
  d.what = e.what = Reenter::kDestroy;
  ASSERT_TRUE(table->Subscribe(&d.self, "SVC.E", ReenterCb, &d, 0).ok());
  ASSERT_TRUE(table->Subscribe(&e.self, "SVC.E", ReenterCb, &e, 0).ok());
  // 0x42 combines the image indicator 2 with the forced bit 0x40. The subscriber left from the
  // case above has its handle already and only counts.
  tpt.Deliver("SVC.E", Data(Field("I", T_UINT, U8(0x42)), Field("SVC.E", T_OPQ, "x")));
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(d.calls + e.calls, 1);
}

// Plain updates (no image) to subscribers that have their image keep each
// subscriber's own rules, and a callback may change the list during one.
TEST_F(Lume3Test, PlainUpdatesKeepEachSubscribersRulesAndCallbacksMayChangeTheList) {
  const std::string image = Data(Field("I", T_UINT, U8(2)), Field("SVC.E", T_OPQ, "i"));
  auto update = [](const char* d) { return Data("", Field("SVC.E", T_OPQ, d)); };
  auto datas = [](const std::vector<Got>& g) {
    std::string s;
    for (const Got& x : g) s += x.data;
    return s;
  };
  // One vector per rule: both kinds, listen only, updates ignored, one image only, joined after
  // the image, and added from inside a callback.
  std::vector<Got> plain, listen, ignore, snap, late, added;
  Sub("SVC.E", &plain);
  Sub("SVC.E", &listen, 2);
  NoxLume3SubHandle* h = nullptr;
  ASSERT_TRUE(
      table->Subscribe(&h, "SVC.E", Record, &ignore, NOX_PROPERTY_IGNORE_UPDATES, (intptr_t)1, 0)
          .ok());
  Sub("SVC.E", &snap, 1);
  Reenter a{&table}, b{&table}, c{&table};
  a.what = b.what = c.what = Reenter::kNothing;
  for (Reenter* r : {&a, &b, &c})
    ASSERT_TRUE(table->Subscribe(&r->self, "SVC.E", ReenterCb, r, 0).ok());
  cycle();
  tpt.Deliver("SVC.E", image);
  // Subscribes after the image has passed. The others already have theirs, so the same update must
  // reach them and miss this one: readiness belongs to the subscriber, not to the subject.
  Sub("SVC.E", &late);  // asks for an image of its own
  tpt.Deliver("SVC.E", update("u"));
  EXPECT_EQ(datas(plain), "iu");
  EXPECT_EQ(datas(listen), "iu");
  EXPECT_EQ(datas(ignore), "i");
  EXPECT_EQ(datas(snap), "i");
  EXPECT_EQ(datas(late), "") << "no update before its image";
  // Three callbacks, each called for the image and for u, make 6.
  EXPECT_EQ(a.calls + b.calls + c.calls, 6);

  // In a plain update, a unsubscribes b before b's turn, and c subscribes
  // a new subscriber, which waits for its image.
  a.what = Reenter::kUnsubOther;
  a.other = b.self;
  c.what = Reenter::kSubscribe;
  c.addedGot = &added;
  tpt.Deliver("SVC.E", update("v"));
  // From two calls each, a and c go to 3 in this pass, while b stays at 2 because a removed it
  // first.
  EXPECT_EQ(a.calls, 3);
  EXPECT_EQ(b.calls, 2) << "unsubscribed before its turn";
  EXPECT_EQ(c.calls, 3);
  ASSERT_NE(c.added, nullptr);
  EXPECT_EQ(datas(plain), "iuv");
  NoxLume3SubHandle* stale = b.self;
  EXPECT_EQ(table->Unsubscribe(&stale).errCode, 1) << "a handle already gone is refused";
  // a still has the action of removing another, but its pointer was cleared in the pass before, so
  // it only counts. The newcomer has no image and stays empty.
  tpt.Deliver("SVC.E", update("w"));
  EXPECT_EQ(a.calls, 4);
  EXPECT_EQ(c.calls, 4);
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(datas(listen), "iuvw");
  EXPECT_EQ(datas(late), "");

  // A subscriber unsubscribing itself in a plain update leaves the others
  // their turn.
  a.what = Reenter::kUnsubSelf;
  tpt.Deliver("SVC.E", update("x"));
  EXPECT_EQ(a.self, nullptr);
  // c comes after a in the list and is still called in the pass in which a removes itself, so the
  // walk must have its next step at hand before the current handle goes.
  EXPECT_EQ(c.calls, 5);
  EXPECT_EQ(datas(plain), "iuvwx");
  tpt.Deliver("SVC.E", update("y"));
  EXPECT_EQ(a.calls, 5) << "gone after unsubscribing itself";
  EXPECT_EQ(c.calls, 6);
}

// Thousands of subjects go through the table's subject index and set of
// handles while both grow, while entries leave from the middle and while the
// same subjects come back: a subject keeps one node (one listen, however many
// subscribe to it), and a handle stays valid until it is unsubscribed. The
// subjects' lengths run across the size the node keeps in itself.
TEST_F(Lume3Test, SubjectsAndHandlesStayFoundAsTheTableGrowsAndShrinks) {
  constexpr int kSubjects = 3000;
  // Names run from 8 to 60 characters: the number, plus up to 49 filler letters. The remainder
  // makes neighbouring subjects differ in length, so short and long ones are mixed throughout.
  auto name = [](int i) { return "SVC.I" + std::to_string(i) + ".X" + std::string(i % 50, 'x'); };
  // Created at full size, because subscriptions keep the address of their element. Growing these
  // vectors later would move the elements and leave the closures pointing at freed memory.
  std::vector<std::vector<Got>> first(kSubjects), second(kSubjects);
  std::vector<NoxLume3SubHandle*> h1(kSubjects), h2(kSubjects, nullptr);
  for (int i = 0; i < kSubjects; ++i)
    h1[i] = Sub(name(i).c_str(), &first[i], NOX_LUME3_LISTEN_ONLY);
  // Every third subject goes; half of those come back, and another third
  // gets a second subscriber, which must find the subject's node.
  std::vector<NoxLume3SubHandle*> stale;
  // Removes 1000 subjects spread evenly over the whole range, not just the last ones added. The
  // old addresses are saved first, since Unsubscribe clears the stored handle.
  for (int i = 0; i < kSubjects; i += 3) {
    stale.push_back(h1[i]);
    ASSERT_TRUE(table->Unsubscribe(&h1[i]).ok());
  }
  for (int i = 0; i < kSubjects; ++i) {
    // For example, subject 3 stays gone, 6 comes back as a new subscription, and 4 gets a second
    // subscriber beside its first. Listen only is used so that a single update is enough to be
    // seen.
    if (i % 6 == 0) h1[i] = Sub(name(i).c_str(), &first[i], NOX_LUME3_LISTEN_ONLY);
    if (i % 3 == 1) h2[i] = Sub(name(i).c_str(), &second[i], NOX_LUME3_LISTEN_ONLY);
  }
  for (int i = 0; i < kSubjects; ++i) {
    const std::string n = name(i);
    const bool live = i % 3 != 0 || i % 6 == 0;
    // One listen, even where there are two subscribers: the second must have found the existing
    // node. A second listen would show here, and in double deliveries below.
    ASSERT_EQ(tpt.On(n).size(), live ? 1u : 0u) << n;
    tpt.Deliver(n, Data("", Field(n.c_str(), T_OPQ, "v")));
    ASSERT_EQ(first[i].size(), live ? 1u : 0u) << n;
    ASSERT_EQ(second[i].size(), i % 3 == 1 ? 1u : 0u) << n;
    if (live) EXPECT_EQ(first[i][0].subject, n);
  }
  // A handle unsubscribed before is refused, unless a later subscription
  // was given the same address.
  std::vector<NoxLume3SubHandle*> live(h1);
  // The second list still holds nulls for the subjects without a second subscriber. They do no
  // harm, as the search looks for old addresses that are not null.
  live.insert(live.end(), h2.begin(), h2.end());
  for (NoxLume3SubHandle* s : stale)
    if (std::find(live.begin(), live.end(), s) == live.end())
      EXPECT_EQ(table->Unsubscribe(&s).errCode, 1);
  // Handles that are null belong to subjects that stayed gone. After this loop no subscriber is
  // left, and the last one to leave a subject must have withdrawn its listen.
  for (std::vector<NoxLume3SubHandle*>* hs : {&h1, &h2})
    for (NoxLume3SubHandle*& h : *hs)
      if (h) ASSERT_TRUE(table->Unsubscribe(&h).ok());
  for (int i = 0; i < kSubjects; ++i) ASSERT_TRUE(tpt.On(name(i)).empty()) << name(i);
}

// A callback that subscribes to many new subjects makes the index grow in the
// middle of a pass over its own subject; the pass ends normally and every
// new subject is listened for once and receives its data.
struct Spawner {
  // As the address of the test's own pointer, this is read anew for each call the callback makes
  // on the table.
  NoxServiceTable** table;
  NoxLume3SubHandle* self = nullptr;
  std::vector<NoxLume3SubHandle*> added;
  std::vector<Got> got;
  int calls = 0;
};

// Adds 200 subjects from inside a delivery and then removes itself. The order keeps its own handle
// valid during the additions and makes sure that the next packet does not add them all again.
void SpawnCb(NoxLume3SubHandle* h, NoxLume3SubUpdate*) {
  auto* s = static_cast<Spawner*>(h->ClosureData());
  ++s->calls;
  for (int i = 0; i < 200; ++i) {
    NoxLume3SubHandle* a = nullptr;
    const std::string n = "SVC.NEW" + std::to_string(i);
    EXPECT_TRUE((*s->table)
                    ->Subscribe(
                        &a, n.c_str(),
                        [](NoxLume3SubHandle* h2, NoxLume3SubUpdate* u) {
                          Got g;
                          // The subject may be null, and building a string from a null pointer is
                          // undefined, so an empty text is stored in its place.
                          g.subject = u->Subject() ? u->Subject() : "";
                          static_cast<std::vector<Got>*>(h2->ClosureData())->push_back(g);
                        },
                        &s->got, NOX_PROPERTY_REQUEST_TYPE, (intptr_t)NOX_LUME3_LISTEN_ONLY, 0)
                    .ok());
    s->added.push_back(a);
  }
  EXPECT_TRUE((*s->table)->Unsubscribe(&s->self).ok());
}

TEST_F(Lume3Test, ACallbackMayGrowTheIndexDuringItsOwnPass) {
  Spawner s;
  s.table = &table;
  std::vector<Got> other;
  // The spawning subscriber comes first, so the other one has its turn after the index has grown
  // and the first handle has gone. That turn is what the test is about.
  ASSERT_TRUE(table
                  ->Subscribe(&s.self, "SVC.E", SpawnCb, &s, NOX_PROPERTY_REQUEST_TYPE,
                              (intptr_t)NOX_LUME3_LISTEN_ONLY, 0)
                  .ok());
  NoxLume3SubHandle* o = Sub("SVC.E", &other, NOX_LUME3_LISTEN_ONLY);
  tpt.Deliver("SVC.E", Data("", Field("SVC.E", T_OPQ, "x")));
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.self, nullptr);
  EXPECT_EQ(other.size(), 1u) << "the pass went on after the callback";
  ASSERT_EQ(s.added.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    const std::string n = "SVC.NEW" + std::to_string(i);
    ASSERT_EQ(tpt.On(n).size(), 1u) << n;
    tpt.Deliver(n, Data("", Field(n.c_str(), T_OPQ, "y")));
    // The total goes up by exactly one per delivery: a subject listened for twice, or lost while
    // the index grew, would show at once.
    ASSERT_EQ(s.got.size(), static_cast<size_t>(i) + 1);
    EXPECT_EQ(s.got.back().subject, n);
  }
  // The spawner removed itself in the first pass, so its count stays at 1 while the other
  // subscriber receives its second record.
  tpt.Deliver("SVC.E", Data("", Field("SVC.E", T_OPQ, "z")));
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(other.size(), 2u);
  for (NoxLume3SubHandle*& a : s.added) ASSERT_TRUE(table->Unsubscribe(&a).ok());
  ASSERT_TRUE(table->Unsubscribe(&o).ok());
}

// A callback may deliver another packet to the subject it is called for: the
// passes nest, and whichever of them ends the table ends the others too.
struct Nested {
  // The callback needs the transport to start a delivery of its own, which runs to its end before
  // the outer one goes on.
  FakeTransport* tpt;
  NoxServiceTable** table;
  std::string packet;
  bool destroyInner = false;
  // Tells the outer call from the inner one; without it each delivery would start another and
  // never end.
  int depth = 0;
  int calls = 0;
};

// The first call delivers the same subject again, so this function is entered a second time at
// depth 1, where it returns or deletes the table. When the inner delivery is back, only the
// closure is touched, because the table may be gone.
void NestedCb(NoxLume3SubHandle* h, NoxLume3SubUpdate*) {
  auto* n = static_cast<Nested*>(h->ClosureData());
  ++n->calls;
  if (n->depth == 0) {
    ++n->depth;
    n->tpt->Deliver("SVC.N", n->packet);
    --n->depth;
  } else if (n->destroyInner) {
    delete *n->table;
    *n->table = nullptr;
  }
}

TEST_F(Lume3Test, NestedPassesOverOneSubjectEachEndWhenTheTableGoes) {
  const std::string update = Data("", Field("SVC.N", T_OPQ, "u"));
  // The case that ends the table comes last.
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed in the inner pass" : "both passes run");
    Nested first{&tpt, &table, update};
    // With false both passes run to their end; with true the inner call deletes the table, and the
    // outer pass must notice on return that there is nothing left to walk.
    first.destroyInner = destroy;
    std::vector<Got> second;
    NoxLume3SubHandle* a = nullptr;
    ASSERT_TRUE(table
                    ->Subscribe(&a, "SVC.N", NestedCb, &first, NOX_PROPERTY_REQUEST_TYPE,
                                (intptr_t)NOX_LUME3_LISTEN_ONLY, 0)
                    .ok());
    NoxLume3SubHandle* b = Sub("SVC.N", &second, NOX_LUME3_LISTEN_ONLY);
    tpt.Deliver("SVC.N", update);
    EXPECT_EQ(first.calls, 2) << "the outer call and the nested one";
    if (destroy) {
      EXPECT_EQ(table, nullptr);
      EXPECT_TRUE(second.empty()) << "neither pass went on past the table's end";
      // The handles went with the table, so there is nothing to unsubscribe.
      continue;
    }
    // The inner pass runs completely, second subscriber included, before the outer pass reaches
    // that subscriber. It therefore gets two copies from one outside delivery.
    EXPECT_EQ(second.size(), 2u) << "once in the nested pass, once in the outer one";
    // The node still knows no stale watch: its end after both passes is clean.
    EXPECT_TRUE(table->Unsubscribe(&a).ok());
    EXPECT_TRUE(table->Unsubscribe(&b).ok());
    tpt.Deliver("SVC.N", update);
    EXPECT_EQ(second.size(), 2u);
  }
}

// Subscriptions under the table's own identity share one record, which
// follows a change of user or host and goes with its last subscriber.
TEST_F(Lume3Test, SubscribersCarryTheIdentityTheyWereMadeUnder) {
  std::vector<Got> got;
  // No user is given, so the handle takes the table's current identity, which the fixture set to u
  // and h.
  NoxLume3SubHandle* first = Sub("SVC.A", &got);
  EXPECT_STREQ(first->UserName(), "u");
  EXPECT_STREQ(first->HostName(), "h");
  // The only subscriber under the identity goes, and its record with it.
  ASSERT_TRUE(table->Unsubscribe(&first).ok());
  // The shared record went with its only subscriber, so this one must lead to a new record and not
  // to the freed one.
  NoxLume3SubHandle* again = Sub("SVC.A", &got);
  EXPECT_STREQ(again->UserName(), "u");
  // Changing the user affects later subscriptions only. A handle keeps the name it was made under,
  // so u and v live side by side, and the host change below adds a third identity.
  ASSERT_TRUE(table->SetProperty(NOX_PROPERTY_USERNAME, (intptr_t) "v", 0).ok());
  NoxLume3SubHandle* second = Sub("SVC.B", &got);
  EXPECT_STREQ(second->UserName(), "v");
  EXPECT_STREQ(again->UserName(), "u") << "made under the earlier user";
  ASSERT_TRUE(table->SetProperty(NOX_PROPERTY_HOSTNAME, (intptr_t) "k", 0).ok());
  NoxLume3SubHandle* third = Sub("SVC.C", &got);
  EXPECT_STREQ(third->UserName(), "v");
  EXPECT_STREQ(third->HostName(), "k");
  // A user given with the subscription is its own.
  NoxLume3SubHandle* other = nullptr;
  ASSERT_TRUE(
      table->Subscribe(&other, "SVC.D", Record, &got, NOX_PROPERTY_USERNAME, (intptr_t) "w", 0)
          .ok());
  // Only the user was given, so the host comes from the table as it is now: k, not the earlier h.
  EXPECT_STREQ(other->UserName(), "w");
  EXPECT_STREQ(other->HostName(), "k");
  for (NoxLume3SubHandle* h : {again, second, third, other})
    EXPECT_TRUE(table->Unsubscribe(&h).ok());
}

TEST_F(Lume3Test, SubjectsLongerThanTheNodeBufferAreKeptWhole) {
  const std::string shortName = "SVC.S";
  // This name has 126 characters and the other long one 94; the short one has 5. The renames go
  // from long to short and back, so storage is given up in one step and needed again in the next.
  const std::string longName = "SVC." + std::string(120, 'L') + ".X";
  const std::string otherLong = "SVC." + std::string(90, 'M');
  std::vector<Got> got;
  NoxLume3SubHandle* h = Sub(longName.c_str(), &got, NOX_LUME3_LISTEN_ONLY);
  EXPECT_EQ(h->Subject(), longName);
  tpt.Deliver(longName, Data("", Field(longName.c_str(), T_OPQ, "a")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, longName);
  // Renamed from long to short and back to another long one.
  const struct {
    const std::string& from;
    const std::string& to;
  } renames[] = {{longName, shortName}, {shortName, otherLong}};
  for (const auto& r : renames) {
    tpt.Deliver(r.from,
                Data(Field("T", T_UINT, U8(18)), Field(r.from.c_str(), T_OPQ, Str(r.to.c_str()))));
    // A record of type 18 carries the new name as its data. The handle stays the same object and
    // simply answers with the new subject.
    EXPECT_EQ(h->Subject(), r.to);
    // Taken after the rename, because the rename itself reaches the subscriber as a record and
    // would otherwise be counted as the update.
    const size_t before = got.size();
    tpt.Deliver(r.to, Data("", Field(r.to.c_str(), T_OPQ, "b")));
    ASSERT_EQ(got.size(), before + 1) << r.to;
    EXPECT_EQ(got.back().subject, r.to);
  }
  EXPECT_TRUE(table->Unsubscribe(&h).ok());
}

TEST_F(Lume3Test, ARenameKeepsRefusedHandlesValidUntilUnsubscribed) {
  // Allows both subscriptions at first. The same variable later serves as a call counter for the
  // second callback.
  int answer = 1;
  ASSERT_TRUE(
      table
          ->SetProperty(
              NOX_PROPERTY_SUBJECT_ENTL_CALLBACK,
              (intptr_t) + [](NoxLume3SubHandle*, void*, void* c) { return *static_cast<int*>(c); },
              NOX_PROPERTY_SUBJECT_ENTL_CALLBACK_DATA, (intptr_t)&answer, 0)
          .ok());
  std::vector<Got> kept, refused;
  NoxLume3SubHandle* k = Sub("SVC.OLD", &kept);
  NoxLume3SubHandle* r = Sub("SVC.OLD", &refused);
  cycle();
  // The second subscriber is refused the new subject.
  ASSERT_TRUE(table
                  ->SetProperty(
                      NOX_PROPERTY_SUBJECT_ENTL_CALLBACK,
                      (intptr_t) +
                          [](NoxLume3SubHandle*, void*, void* c) {
                            // Allows the first call and refuses those after it. A rename asks
                            // again for each subscriber, so with the counter back at 0 the earlier
                            // one keeps the subject and the later one loses it.
                            int& n = *static_cast<int*>(c);
                            return n++ == 0 ? 1 : 0;
                          },
                      NOX_PROPERTY_SUBJECT_ENTL_CALLBACK_DATA, (intptr_t)&answer, 0)
                  .ok());
  // Reset only here, after the new callback is in place and just before the rename, so the first
  // question the rename asks finds 0.
  answer = 0;
  tpt.Deliver("SVC.OLD", Data(Field("T", T_UINT, U8(18)), Field("SVC.OLD", T_OPQ, Str("SVC.NEW"))));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].type, 18);
  EXPECT_EQ(kept[0].subject, "SVC.NEW");
  // The last record for the refused subscriber has type 4 and status 20: the end of this
  // subscription, while the subject goes on for the other.
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1].type, 4);
  EXPECT_EQ(refused[1].status, 20);
  EXPECT_STREQ(k->Subject(), "SVC.NEW");
  // The table does not free a refused handle on its own. It stays readable with an empty subject,
  // receives nothing more, and is given back with Unsubscribe like the others.
  EXPECT_STREQ(r->Subject(), "") << "detached";
  EXPECT_EQ(tpt.On("SVC.NEW").size(), 1u);
  EXPECT_TRUE(tpt.On("SVC.OLD").empty());
  tpt.Deliver("SVC.NEW", Data(Field("I", T_UINT, U8(2)), Field("SVC.NEW", T_OPQ, "n")));
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(refused.size(), 2u);
  EXPECT_TRUE(table->Unsubscribe(&r).ok());
  EXPECT_TRUE(table->Unsubscribe(&k).ok());
}

// ---- set-up failures and clean-up ------------------------------------------------------------

TEST_F(Lume3Test, AFailedFirstSubscribeLeavesTheTableToTryAgain) {
  // Makes one of the set-up listens fail while others are already in place, so the set-up has
  // something to undo.
  tpt.failListen = "DQA.ALERT.CMON.*";
  std::vector<Got> got;
  NoxLume3SubHandle* h = nullptr;
  ErrCapture err;
  EXPECT_EQ(table->Subscribe(&h, "SVC.A", Record, &got, 0).errCode, 7);
  EXPECT_TRUE(err.Has("LUME3: Error on ListenDQA(DQA.ALERT.CMON.*)\n"));
  EXPECT_TRUE(tpt.On("DQA.HB.CMON.*").empty()) << "the listens in place were withdrawn";
  tpt.failListen.clear();
  // The same call works once the transport accepts the listen. The failed attempt must not have
  // marked the table as set up, or these listens would be missing now.
  EXPECT_TRUE(table->Subscribe(&h, "SVC.A", Record, &got, 0).ok());
  EXPECT_EQ(tpt.On("DQA.HB.CMON.*").size(), 1u);
  EXPECT_EQ(tpt.On("DQA.ALERT.CMON.*").size(), 1u);
  EXPECT_EQ(tpt.On("_LUME.DQA.DOV.HB").size(), 1u);
}

TEST(Lume3CleanUp, EveryAttachedTransportIsReleasedAndLateAlertsFindNothing) {
  test::ScopedTestClock clock;
  NoxSession session;
  FakeTransport sub, pub, con;
  // Created on the heap so that it can be deleted while its three transports still exist.
  NoxServiceTable* table = new NoxServiceTable(false, &session);
  ASSERT_TRUE(table->ActivateSubscriber(&sub, nullptr).ok());
  ASSERT_TRUE(table->ActivatePublisher(&pub).ok());
  ASSERT_TRUE(table->ActivateContribution(&con).ok());
  delete table;
  for (FakeTransport* t : {&sub, &pub, &con}) {
    // One addition and one removal per transport: a second removal would be as wrong as none. The
    // loop covers all three roles, not just the subscriber.
    EXPECT_EQ(t->ioAdded, 1);
    EXPECT_EQ(t->ioRemoved, 1);
    // A transport that outlives the table may still raise an alert.
    ASSERT_NE(t->alertCb, nullptr);
    // The transport still holds the callback and closure it was given while the table lived.
    // Calling them now must not reach into the deleted table.
    t->alertCb(const_cast<char*>("_QZ.ADVISORY"), reinterpret_cast<void*>(intptr_t{29}), 1,
               t->alertClosure);
  }
}

// ---- service lists ---------------------------------------------------------------------------

TEST_F(Lume3Test, ServiceListsReachTheCallback) {
  struct Seen {
    std::vector<std::string> lists;
    unsigned long publisher = 0;
  } seen;
  ASSERT_TRUE(table
                  ->SetProperty(
                      NOX_PROPERTY_SERVICE_CALLBACK,
                      (intptr_t) +
                          [](NoxLume3ServiceList* l, void* c) {
                            auto* s = static_cast<Seen*>(c);
                            // The data is taken with its size, as it is a counted block and need
                            // not end in a NUL.
                            s->lists.emplace_back(static_cast<char*>(l->Data()), l->DataSize());
                            s->publisher = l->PublisherId();
                            EXPECT_EQ(l->GetServiceListChannel(), 1);
                          },
                      NOX_PROPERTY_SERVICE_CALLBACK_DATA, (intptr_t)&seen, 0)
                  .ok());
  // This table gets its callback before it is activated, so activation itself asks for the list
  // and listens for changes. The fixture's table was active before its callback was set and has to
  // ask explicitly below.
  FakeTransport t2;
  NoxServiceTable other(false, &session);
  ASSERT_TRUE(
      other
          .SetProperty(
              NOX_PROPERTY_SERVICE_CALLBACK, (intptr_t) + [](NoxLume3ServiceList*, void*) {}, 0)
          .ok());
  ASSERT_TRUE(other.ActivateSubscriber(&t2, nullptr).ok());
  ASSERT_EQ(t2.sent.size(), 1u);
  EXPECT_EQ(t2.sent[0].subject, "_LUME.SERVICES.LIST");
  EXPECT_EQ(t2.sent[0].requestType, 5);
  EXPECT_EQ(t2.On("_LUME.SERVICES.UPDATE").size(), 1u);

  table->RequestServiceTable();
  const std::string list = Msg(Field("M", T_UINT, U16(0x5A89)) + Field("U", T_UINT, U32(5)) +
                               Field("D", T_OPQ, "IDN,NEWS"));
  EXPECT_EQ(tpt.Deliver("_RPC._LUME.SERVICES.LIST", list), 1);
  EXPECT_EQ(tpt.Deliver("_LUME.SERVICES.UPDATE",
                        Msg(Field("M", T_UINT, U16(0x5A89)) + Field("U", T_UINT, U32(5)))),
            1);
  EXPECT_EQ(tpt.Deliver("_LUME.SERVICES.UPDATE",
                        Msg(Field("M", T_UINT, U16(0x5A88)) + Field("D", T_OPQ, "X"))),
            1);
  // Of the three messages only the first counts as a list: the second has no data section and the
  // third has the other message number, 0x5A88. Both are consumed without calling the callback.
  ASSERT_EQ(seen.lists.size(), 1u);
  EXPECT_EQ(seen.lists[0], "IDN,NEWS");
  EXPECT_EQ(seen.publisher, 5u);
}

// ---- the request trace ------------------------------------------------------------------

TEST(Lume3Trace, HexDumpLayout) {
  // Eighteen bytes, one full row of 16 and a short one. The hex escape ends before Z because Z is
  // not a hex digit; a letter such as A there would become part of the number.
  const std::string bytes = "0123456789ABCDEF\x01Z";
  // The short row is padded to the width of a full one: 6 missing bytes of 3 columns each, 1
  // column for the middle gap, then 8 more bytes. So the text column lines up, and the unprintable
  // 01 shows as a dot.
  EXPECT_EQ(NoxLogMsgToHex(bytes.data(), bytes.size()),
            "0000: 30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46  01234567 89ABCDEF\n" +
                std::string(19, ' ') + "0010: 01 5A " + std::string(6 * 3 + 1, ' ') +
                std::string(8 * 3, ' ') + " .Z\n" + std::string(19, ' '));
  EXPECT_EQ(NoxLogMsgToHex("", 0), "");
}

TEST(Lume3Trace, RequestsAreTracedWhenNoxApiCfAsksForIt) {
  test::TempDir tmp;
  const std::string log = tmp.file("trace.log");
  tmp.write("nox_api.cf",
            "LUME3API_TRACE_PARAMETERS {\n  LOG " + log + ";\n  TRACES \"MESSAGE_SENT\";\n}\n");
  // The directory has to be known before the table is created, because the trace is already
  // expected to be open right after its construction.
  test::EnvGuard env("cfile_path", tmp.path().c_str());
  test::ScopedTestClock clock;
  NoxSession session;
  FakeTransport tpt;
  {
    NoxServiceTable table(false, &session);
    ASSERT_NE(lume3Trace, nullptr);
    ASSERT_TRUE(table.ActivateSubscriber(&tpt, nullptr).ok());
    NoxLume3SubHandle* h = nullptr;
    // No callback and no closure are given: the subscription is made only for the trace lines it
    // causes.
    ASSERT_TRUE(table.Subscribe(&h, "SVC.T", nullptr, nullptr, 0).ok());
    ASSERT_TRUE(table.Unsubscribe(&h).ok());
  }
  // The inner block ended the table, which also took down the trace. Reading the file after that
  // point means that nothing is still waiting to be written.
  EXPECT_EQ(lume3Trace, nullptr) << "the last table took it down";
  FILE* f = fopen(log.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  // Two separate entries are looked for, the subscription as asked for and the message as sent.
  // Searching for fragments leaves out everything else in the entries.
  EXPECT_NE(text.find("Nox Lume3 subject subscribe and query\nSubject: SVC.T\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Send data request message\nSend Subject: _LUME.SVC.SUB\n"),
            std::string::npos)
      << text;
}

// ---- views ---------------------------------------------------------------------------------

TEST_F(Lume3Test, ViewsKeepTheirNamesSortedAndMatchByThem) {
  NoxMsg a, b, c;
  // ASK is added twice and both calls succeed: a repeated name is accepted and stored once.
  for (const char* n : {"BID", "ASK", "TRDPRC_1", "ASK"})
    ASSERT_TRUE(table->AddViewField(&a, n).ok());
  for (const char* n : {"TRDPRC_1", "BID", "ASK"}) ASSERT_TRUE(table->AddViewField(&b, n).ok());
  for (const char* n : {"BID", "ASK"}) ASSERT_TRUE(table->AddViewField(&c, n).ok());
  // The names are stored once each, in byte order.
  NoxField cv;
  ASSERT_TRUE(a.Get("CREATE_VIEW", cv).ok());
  std::string names;
  NoxField f;
  // First and Next report the end of the nested message through an error result, so the loop stops
  // on whatever is not ok.
  for (NoxErr e = f.First(cv.value.val.msg); e.ok(); e = f.Next())
    names += std::string(f.name) + ",";
  EXPECT_EQ(names, "ASK,BID,TRDPRC_1,");
  NoxLume3View *va = nullptr, *vb = nullptr, *vc = nullptr;
  ASSERT_TRUE(table->CreateView(&a, &va).ok());
  ASSERT_TRUE(table->CreateView(&b, &vb).ok());
  ASSERT_TRUE(table->CreateView(&c, &vc).ok());
  // The two were built in different orders and still match, because the stored names are sorted.
  // The third lacks TRDPRC_1 and must not match, although its names are all in the first.
  EXPECT_TRUE(va->MatchingView(vb));
  EXPECT_FALSE(va->MatchingView(vc));
  EXPECT_FALSE(va->MatchingView(nullptr));
  // A view that did not come from this table is refused with code 8, so only views the table
  // created are ever released by it.
  NoxLume3View foreign;
  EXPECT_EQ(table->DestroyView(&foreign).errCode, 8);
  EXPECT_EQ(table->AddViewField(nullptr, "X").errCode, 1);
  EXPECT_TRUE(table->DestroyView(vb).ok());
  // The freed slot is taken again.
  NoxLume3View* vd = nullptr;
  ASSERT_TRUE(table->CreateView(&b, &vd).ok());
  EXPECT_TRUE(table->DestroyView(va).ok());
}

// ---- publication and contribution ------------------------------------------------------------

TEST_F(Lume3Test, PublicationsBatchPerServiceAndHeader) {
  ASSERT_TRUE(table->ActivatePublisher(&pub).ok());
  // Throws away what activation itself sent, so that the counts below cover publications only.
  pub.Take();
  char a[] = "AA", b[] = "BB", c[] = "CC";
  ASSERT_TRUE(table->Publish("SVC.X", 1, 0, a, 2, nullptr, 0, nullptr, 0).ok());
  ASSERT_TRUE(table->Publish("SVC.Y", 1, 0, b, 2, nullptr, 0, nullptr, 0).ok());
  // Same service and subject as the one before, but with status 5. The status sits in the message
  // header and applies to the whole message, so this record cannot join the open batch.
  ASSERT_TRUE(table->Publish("SVC.Y", 1, 5, c, 2, nullptr, 0, nullptr, 0).ok());
  cycle();
  std::vector<Sent> s = pub.Take();
  // AA and BB share the first message, and CC opens the second with its own header. The order of
  // the messages follows the order of the calls.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].subject, "_LUME.SVC.PUB");
  EXPECT_EQ(s[0].bytes,
            Msg(Field("M", T_UINT, U16(0x5A89)) + Identity() +
                Field("D", T_MSG, Field("SVC.X", T_OPQ, "AA") + Field("SVC.Y", T_OPQ, "BB"))));
  EXPECT_EQ(s[1].bytes, Msg(Field("M", T_UINT, U16(0x5A89)) + Field("S", T_UINT, U8(5)) +
                            Identity() + Field("D", T_MSG, Field("SVC.Y", T_OPQ, "CC"))));
  // An immediate publication sends what was batched first; a subject
  // without a dot goes to the service's publish subject.
  ASSERT_TRUE(table->Publish("SVC.Z", 1, 0, a, 2, nullptr, 0, nullptr, 0).ok());
  // Request type 11 sends at once. The record for SVC.Z is still waiting at this point and goes
  // out first, even though the two belong to different services, so the order of publishing is
  // kept.
  ASSERT_TRUE(table
                  ->Publish("LONE", 1, 0, b, 2, nullptr, 0, nullptr, NOX_PROPERTY_REQUEST_TYPE,
                            (intptr_t)11, 0)
                  .ok());
  s = pub.Take();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].subject, "_LUME.SVC.PUB");
  EXPECT_EQ(s[1].subject, "_LUME.LONE.PUB");
  // A control type of 3 is refused with code 1 before anything is published.
  EXPECT_EQ(table
                ->Publish("SVC.X", 1, 0, a, 2, nullptr, 0, nullptr, NOX_PROPERTY_CONTROL_TYPE,
                          (intptr_t)3, 0)
                .errCode,
            1);
}

// A record goes out named by its subject, and a field name holds at most
// 254 characters: a longer subject is refused with an error, never sent cut
// nor dropped while the call reports success. The longest that fits goes
// out whole, in publications and in contributions alike.
TEST_F(Lume3Test, SubjectsTooLongForAFieldNameArePublishedAndContributedNeverCut) {
  ASSERT_TRUE(table->ActivatePublisher(&pub).ok());
  ASSERT_TRUE(table->ActivateContribution(&con).ok());
  pub.Take();
  con.Take();
  char v[] = "AA";
  const std::string fits = "SVC." + std::string(250, 'f');  // 254 characters
  // The first size is one past the limit; the others lie further beyond it. The filler is 4
  // characters shorter than the size, as the prefix counts too.
  for (size_t n : {255u, 256u, 300u, 1100u}) {
    SCOPED_TRACE(n);
    const std::string tooLong = "SVC." + std::string(n - 4, 'x');
    EXPECT_EQ(table->Publish(tooLong.c_str(), 1, 0, v, 2, nullptr, 0, nullptr, 0).errCode, 1);
    EXPECT_EQ(table
                  ->Publish(tooLong.c_str(), 1, 0, v, 2, nullptr, 0, nullptr,
                            NOX_PROPERTY_REQUEST_TYPE, (intptr_t)NOX_LUME3_PUBLISH_IMMEDIATE, 0)
                  .errCode,
              1);
    int tag = 0;
    // With and without a closure, as only the first needs a key by which its answer is found; both
    // are refused.
    EXPECT_EQ(table->Contribute(tooLong.c_str(), v, 2, &tag).errCode, 1);
    EXPECT_EQ(table->Contribute(tooLong.c_str(), v, 2, nullptr).errCode, 1);
  }
  // A loop turn gives any batch the chance to leave. The empty lists prove that the refused
  // records were not queued behind the error.
  cycle();
  EXPECT_TRUE(pub.Take().empty());
  EXPECT_TRUE(con.Take().empty());
  ASSERT_TRUE(table->Publish(fits.c_str(), 1, 0, v, 2, nullptr, 0, nullptr, 0).ok());
  ASSERT_TRUE(table->Contribute(fits.c_str(), v, 2, nullptr).ok());
  cycle();
  std::vector<Sent> p = pub.Take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].bytes, Msg(Field("M", T_UINT, U16(0x5A89)) + Identity() +
                            Field("D", T_MSG, Field(fits.c_str(), T_OPQ, "AA"))));
  std::vector<Sent> c = con.Take();
  ASSERT_EQ(c.size(), 1u);
  // The name is looked for together with its NUL, so a cut name would not be found; neither would
  // one that ran on.
  EXPECT_NE(c[0].bytes.find(fits + std::string(1, '\0')), std::string::npos);
}

// Keeps what a contribution reply told the callback, with strings copied out of the update and the
// closure kept as a bare address to compare.
struct Reply {
  std::string subject;
  int type;
  int status;
  std::string data;
  void* closure;
};
// The callback's closure argument is the one given with the contribution, so it cannot lead to the
// test's vector. This pointer does, and it is set for the length of one test.
std::vector<Reply>* gReplies = nullptr;

TEST_F(Lume3Test, ContributionRepliesFindTheirClosuresByKey) {
  ASSERT_TRUE(table->ActivateContribution(&con).ok());
  std::vector<Reply> replies;
  gReplies = &replies;
  ASSERT_TRUE(
      table
          ->SetProperty(
              NOX_PROPERTY_CONTRIB_CALLBACK,
              (intptr_t) +
                  [](NoxLume3SubUpdate* u, void* c) {
                    Reply r{u->Subject() ? u->Subject() : "", u->MsgType(), u->MsgStatus(), "", c};
                    // The data is read up to its NUL, which suits the text replies used here but
                    // would not suit arbitrary bytes.
                    if (u->UpdateData()) r.data.assign(static_cast<char*>(u->UpdateData()));
                    gReplies->push_back(r);
                  },
              0)
          .ok());
  // The addresses of these two are the closures; the values are never looked at.
  int tagA = 1, tagB = 2;
  char v[] = "10";
  ASSERT_TRUE(table->Contribute("SVC.A", v, 2, &tagA).ok());
  ASSERT_TRUE(table->Contribute("SVC.B", v, 2, &tagB).ok());
  cycle();
  std::vector<Sent> s = con.Take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].subject, "_LUME.CONTRIB.SVC.SVC");
  EXPECT_EQ(s[0].requestType, 2);
  // The 4-byte keys as the peer reads them from the request.
  const std::string head = Field("M", T_UINT, U16(0x5A89)) + Identity();
  // Compares only the part between the 9-byte header and the contributed records, since the keys
  // further on are not known in advance and are read out below.
  ASSERT_EQ(s[0].bytes.substr(0, 9 + head.size()).substr(9), head);
  std::vector<std::string> keys;
  {
    NoxMsg m;
    std::vector<char> bytes(s[0].bytes.begin(), s[0].bytes.end());
    // The unpacker is told the number of bytes beforehand, as the buffer pointer alone says
    // nothing of where the message ends.
    m.given_length = static_cast<uint32_t>(bytes.size());
    ASSERT_TRUE(m.UnPack(nullptr, nullptr, bytes.data()).ok());
    NoxField c;
    // The contributed records are nested in this field, and the hint of each holds its key. The
    // keys are copied into strings because they are needed after this block has ended.
    ASSERT_TRUE(m.Get("C", c).ok());
    NoxField f;
    for (NoxErr e = f.First(c.value.val.msg); e.ok(); e = f.Next())
      keys.emplace_back(f.hint.data, f.hint.size);
  }
  ASSERT_EQ(keys.size(), 2u);
  ASSERT_EQ(keys[0].size(), 4u);
  // The reply: a text for A, a refusal status for B, and a forged key.
  std::string forged = keys[1];
  // One flipped bit keeps the key at 4 bytes but makes it differ from the one that was handed out
  // for SVC.B.
  forged[0] = static_cast<char>(forged[0] ^ 0x40);
  const std::string reply = Msg(Field("M", T_UINT, U16(0x5A89)) + Field("S", T_UINT, U8(81)) +
                                Field("F", T_STR, Str("done")) +
                                Field("D", T_MSG,
                                      FieldHint("SVC.A", T_STR, Str("accepted"), T_OPQ, keys[0]) +
                                          FieldHint("SVC.B", T_UINT, U8(82), T_OPQ, keys[1]) +
                                          FieldHint("SVC.C", T_UINT, U8(82), T_OPQ, forged)));
  ErrCapture err;
  EXPECT_EQ(con.Deliver("_INBOX._LUME.CONTRIB.SVC.SVC", reply), 1);
  // All three records reach the callback, the altered key included; an unknown key costs the
  // closure and not the reply.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].subject, "SVC.A");
  EXPECT_EQ(replies[0].type, 20);
  // The text record has no status of its own and takes the 81 from the header. The numeric record
  // brings its own, so B shows 82.
  EXPECT_EQ(replies[0].status, 81);
  EXPECT_EQ(replies[0].data, "accepted");
  EXPECT_EQ(replies[0].closure, &tagA);
  EXPECT_EQ(replies[1].status, 82);
  EXPECT_EQ(replies[1].closure, &tagB);
  EXPECT_EQ(replies[2].closure, nullptr);
  EXPECT_TRUE(err.Has("LUME3: Error on contribute closure.\n"));
  // A key already answered is stale.
  replies.clear();
  // The very same reply again. Answering a contribution uses up its key, so now even the first
  // record comes with a null closure and the caller's data cannot be handed out twice.
  EXPECT_EQ(con.Deliver("_INBOX._LUME.CONTRIB.SVC.SVC", reply), 1);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].closure, nullptr);
  // The vector is local to the test, so the global must not keep its address.
  gReplies = nullptr;
}

}  // namespace
}  // namespace nox
}  // namespace qmx
