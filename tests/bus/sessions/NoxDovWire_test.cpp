// The concentrator's wire records read and written against hand-made bytes:
// frame headers, version records, identification headers, discovery
// datagrams, the discovery list they maintain, the order of connection
// attempts, the tag table, and the reply walker over a hand-made reply.
#include "bus/sessions/NoxDovWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus/sessions/NoxDovDisc.h"
#include "bus/sessions/NoxDovReqSock.h"
#include "bus/sessions/NoxDovSock.h"
#include "busmsg/msg/NoxMsg.h"
#include "dov_bytes.h"

namespace qmx {
namespace nox {
namespace {

using dovtest::Bytes;
using dovtest::Fields;
using dovtest::packed;

TEST(NoxDovWire, FrameHeaders) {
  struct Row {
    int line;
    Bytes in;
    uint32_t limit;
    int want;
    uint32_t length;
    uint8_t type;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, {0, 0, 0, 9, 1},             100,        NOXFRAME_OK,       9,      1},
    {__LINE__, {0, 0, 0, 9, 0},             100,        NOXFRAME_OK,       9,      0},  // any type byte
    {__LINE__, {0, 0, 0, 9, 2},             100,        NOXFRAME_OK,       9,      2},
    {__LINE__, {0, 0, 0x80, 0, 1},          32768,      NOXFRAME_OK,       32768,  1},  // the fixed buffer, exactly
    {__LINE__, {0, 0, 0x80, 1, 1},          32768,      NOXFRAME_TOO_LONG, 0,      0},  // one past the limit
    {__LINE__, {0x80, 0, 0, 0, 1},          0xffffffff, NOXFRAME_NEGATIVE, 0,      0},  // top bit: refused before any limit
    {__LINE__, {0xff, 0xff, 0xff, 0xff, 1}, 0xffffffff, NOXFRAME_NEGATIVE, 0,      0},
    {__LINE__, {0x7f, 0xff, 0xff, 0xff, 1}, kNoxDovDefaultFrameLimit, NOXFRAME_TOO_LONG, 0, 0},  // 2 GB announced
    {__LINE__, {0, 0, 0, 9},                100,        NOXFRAME_SHORT,    0,      0},  // header cut short
    {__LINE__, {},                          100,        NOXFRAME_SHORT,    0,      0},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    uint32_t length = 0;
    uint8_t type = 0;
    EXPECT_EQ(noxcom_ReadFrameHeader(r.in.data(), r.in.size(), r.limit, &length, &type), r.want);
    EXPECT_EQ(length, r.length);
    EXPECT_EQ(type, r.type);
  }
  unsigned char out[5];
  noxcom_PutFrameHeader(out, 0x01020304, NOXCOM_MSG_SVC_CALL);
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{1, 2, 3, 4, 1}));
}

TEST(NoxDovWire, VersionRecordOfTheClientAndItsReader) {
  unsigned char out[12];
  noxcom_PutVersionRecord(out, NOXDIRECT_MAJOR_VERSION, NOXDIRECT_MINOR_VERSION);
  EXPECT_EQ(Bytes(out, out + 12), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4}));
  const Bytes peer = {0xde, 0xad, 0, 0, 0, 0, 0, 2, 0, 0, 0, 13};
  uint32_t major = 0, mask = 0;
  ASSERT_TRUE(noxcom_ReadVersionRecord(peer.data(), peer.size(), &major, &mask));
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(mask, 13u);
  EXPECT_FALSE(noxcom_ReadVersionRecord(peer.data(), 11, &major, &mask));
}

TEST(NoxDovWire, IdentificationHeaderMustFitTheBuffer) {
  struct Row {
    int line;
    Bytes in;
    int32_t want;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, {0xCE, 0x13, 0xAA, 0x1F, 1, 0, 0, 0, 10},          10},
    {__LINE__, {0xCE, 0x13, 0xAA, 0x1F, 1, 0, 0, 0x7F, 0xF7},     32759},  // 9 + 32759 = 32768: fits
    {__LINE__, {0xCE, 0x13, 0xAA, 0x1F, 1, 0, 0, 0x7F, 0xF8},     -2},     // one byte too many
    {__LINE__, {0xCE, 0x13, 0xAA, 0x1F, 1, 0xff, 0xff, 0xff, 0xff}, -2},
    {__LINE__, {0xCE, 0x13, 0xAA, 0x1E, 1, 0, 0, 0, 10},          -1},     // not a message's magic
    {__LINE__, {0xCE, 0x13, 0xAA, 0x1F, 1, 0, 0, 0},              -1},     // header cut short
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(noxcom_IdentityBodyLength(r.in.data(), r.in.size(), kNoxDovBufferBody), r.want);
  }
}

Bytes announcement(const std::string& host, uint32_t port, int live /* -1: absent */,
                   const char* role = "SERVER", const char* type = "SDOV") {
  Fields f;
  f.str("TYPE", type).str("ROLE", role).str("HOST", host).u32("PORT", port);
  if (live >= 0) f.boolean("LIVE", live != 0);
  return packed(f);
}

TEST(NoxDovWire, DiscoveryDatagrams) {
  struct Row {
    int line;
    Bytes in;
    int want;
    std::string host;
    uint32_t port;
    bool live;
  };
  Bytes noPort = packed(Fields().str("TYPE", "SDOV").str("ROLE", "SERVER").str("HOST", "h"));
  Bytes noHost = packed(Fields().str("TYPE", "SDOV").str("ROLE", "SERVER").u32("PORT", 1));
  Bytes shortPort =
      packed(Fields().str("TYPE", "SDOV").str("ROLE", "SERVER").str("HOST", "h").u16("PORT", 4568));
  Bytes cut = announcement("conc1", 4568, 1);
  cut.resize(cut.size() - 3);
  Bytes big =
      packed(Fields().str("TYPE", "SDOV").str("ROLE", "SERVER").str("HOST", std::string(120, 'h')));
  // clang-format off
  const Row rows[] = {
    {__LINE__, announcement("conc1", 4568, 1),  NOXDISC_SERVER,    "conc1", 4568, true},
    {__LINE__, announcement("conc1", 4568, 0),  NOXDISC_SERVER,    "conc1", 4568, false},
    {__LINE__, announcement("conc1", 4568, -1), NOXDISC_SERVER,    "conc1", 4568, false},  // LIVE absent: going away
    {__LINE__, shortPort,                       NOXDISC_SERVER,    "h",     4568, false},  // any unsigned PORT
    {__LINE__, announcement("c", 1, 1, "CLIENT"), NOXDISC_FOREIGN, "",      0,    false},  // our own request
    {__LINE__, announcement("c", 1, 1, "SERVER", "XDOV"), NOXDISC_FOREIGN, "", 0, false},
    {__LINE__, noPort,                          NOXDISC_FOREIGN,   "",      0,    false},
    {__LINE__, noHost,                          NOXDISC_FOREIGN,   "",      0,    false},
    {__LINE__, cut,                             NOXDISC_MALFORMED, "",      0,    false},  // body shorter than announced
    {__LINE__, big,                             NOXDISC_MALFORMED, "",      0,    false},  // over 128 bytes
    {__LINE__, Bytes{1, 2, 3},                  NOXDISC_MALFORMED, "",      0,    false},
    {__LINE__, Bytes(40, 0),                    NOXDISC_MALFORMED, "",      0,    false},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    NoxDiscAnnouncement a;
    EXPECT_EQ(noxdisc_ReadAnnouncement(reinterpret_cast<const char*>(r.in.data()), r.in.size(), &a),
              r.want);
    EXPECT_EQ(a.host, r.host);
    EXPECT_EQ(a.port, r.port);
    EXPECT_EQ(a.live, r.live);
  }
}

TEST(NoxDovWire, WrittenDatagramsMatchTheLayouts) {
  char buf[kNoxDiscDatagramMax];
  int n = noxdisc_BuildRequest(buf, sizeof buf, "myhost", 4242);
  Bytes want = packed(
      Fields().str("ROLE", "CLIENT").str("TYPE", "SDOV").str("HOST", "myhost").u32("PID", 4242));
  ASSERT_EQ(n, static_cast<int>(want.size()));
  EXPECT_EQ(Bytes(buf, buf + n), want);
  EXPECT_TRUE(noxdisc_IsRequest(buf, static_cast<size_t>(n)));

  n = noxdisc_BuildAnnouncement(buf, sizeof buf, "conc1", 4568, true);
  want = announcement("conc1", 4568, 1);
  ASSERT_EQ(n, static_cast<int>(want.size()));
  EXPECT_EQ(Bytes(buf, buf + n), want);
  EXPECT_FALSE(noxdisc_IsRequest(buf, static_cast<size_t>(n)));
  // A host too long for one datagram is refused, not cut.
  EXPECT_EQ(noxdisc_BuildAnnouncement(buf, sizeof buf, std::string(200, 'h').c_str(), 1, true), -1);
}

TEST(NoxDovWire, AnnouncementsMaintainTheServerList) {
  DiscThread d(4567, 1, nullptr, 0, 0, nullptr);
  auto apply = [&](const Bytes& b) { d.Apply(reinterpret_cast<const char*>(b.data()), b.size()); };
  auto list = [&] {
    std::vector<std::string> out;
    for (const NoxDiscServer& s : d.Servers()) out.push_back(s.host + ":" + std::to_string(s.port));
    return out;
  };
  apply(announcement("a", 1, 1));
  apply(announcement("a", 1, 1));  // already listed: unchanged
  apply(announcement("a", 2, 1));  // same host, another port: a second entry
  apply(announcement("b", 1, 1));
  EXPECT_EQ(list(), (std::vector<std::string>{"a:1", "a:2", "b:1"}));
  apply(announcement("a", 1, 0));  // going away
  apply(announcement("c", 9, 0));  // unknown and going away: nothing
  apply(announcement("b", 1, 1, "CLIENT"));
  apply(Bytes{0xCE, 0x13});
  EXPECT_EQ(list(), (std::vector<std::string>{"a:2", "b:1"}));
  apply(announcement("a", 1, 1));  // back: at the end, the others keep their places
  EXPECT_EQ(list(), (std::vector<std::string>{"a:2", "b:1", "a:1"}));
  NoxDiscServer s;
  ASSERT_TRUE(d.GetServer(2, &s));
  EXPECT_EQ(s.host, "a");
  EXPECT_FALSE(d.GetServer(3, &s));
  EXPECT_FALSE(d.GetServer(-1, &s));
}

TEST(NoxDovWire, DiscoveredServersAreTriedInTheDrawnOrder) {
  struct Row {
    int line;
    unsigned r;
    int n;
    std::vector<int> want;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, 7, 3, {1, 2, 0}},        // odd: r mod n first, then descending
    {__LINE__, 8, 3, {2, 0, 1}},        // even: then ascending
    {__LINE__, 4, 5, {4, 0, 1, 2, 3}},
    {__LINE__, 5, 1, {0}},
    {__LINE__, 3, 0, {}},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(NoxDovReqSock::DiscOrder(r.r, r.n), r.want);
  }
}

TEST(NoxDovWire, TagsTravelAsTokensOfLiveTags) {
  int a = 0, b = 0;
  EXPECT_EQ(noxdov_TagRegister(nullptr), 0u);
  uint32_t ta = noxdov_TagRegister(&a);
  uint32_t tb = noxdov_TagRegister(&b);
  ASSERT_NE(ta, 0u);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(noxdov_TagRegister(&a), ta);  // the same tag, the same token
  EXPECT_EQ(noxdov_TagResolve(ta), &a);
  EXPECT_EQ(noxdov_TagResolve(tb), &b);
  EXPECT_EQ(noxdov_TagResolve(0), nullptr);
  EXPECT_EQ(noxdov_TagResolve(ta ^ 0x00100000u), nullptr);  // another generation: forged
  EXPECT_EQ(noxdov_TagResolve(0x000fffffu), nullptr);       // no such slot
  noxdov_TagRelease(&a);
  EXPECT_EQ(noxdov_TagResolve(ta), &a);  // still registered once
  noxdov_TagRelease(&a);
  EXPECT_EQ(noxdov_TagResolve(ta), nullptr);  // stale
  uint32_t again = noxdov_TagRegister(&b);
  EXPECT_EQ(again, tb);
  int c = 0;
  uint32_t tc = noxdov_TagRegister(&c);  // takes a's slot under a new generation
  EXPECT_NE(tc, ta);
  EXPECT_EQ(noxdov_TagResolve(ta), nullptr);
  EXPECT_EQ(noxdov_TagResolve(tc), &c);
  noxdov_TagRelease(&b);
  noxdov_TagRelease(&b);
  noxdov_TagRelease(&c);
}

// A subject is a field name of the request: one longer than a name holds
// (254 characters) is refused and the request left as it was; cut, it
// would ask for another subject.
TEST(NoxDovWire, ASubjectTooLongForAFieldNameIsRefusedNotCut) {
  NoxDovSock sock(0, 1, "239.255.45.67", 0, 0, "127.0.0.1");
  int tag = 0;
  for (const size_t length : {size_t{254}, size_t{255}, size_t{300}}) {
    SCOPED_TRACE(length);
    const std::string subject = "IDN.REC." + std::string(length - 8, 'S');
    NoxMsg request;
    const bool fits = length <= 254;
    EXPECT_EQ(sock.AddSubject(&request, subject.c_str(), &tag, nullptr).errCode,
              fits ? 0 : NoxSock_BadArgument);
    const std::string bytes(request.start != nullptr ? request.start : "",
                            request.start != nullptr ? request.end - request.start : 0);
    EXPECT_EQ(bytes.find(subject + '\0') != std::string::npos, fits);
    if (!fits) EXPECT_EQ(request.First(), nullptr) << "the request changed";
  }
}

// A snapshot reply as a concentrator sends it: a record, a status without a
// record, a text entry.
Bytes record() { return packed(Fields().str("SUBJECT", "A.B.C").u32("SEQ", 7)); }

Bytes snapshotReply(bool withVersion) {
  Fields data;
  data.opaqueTagged("3.4.A.B.C", record(), Bytes{1, 2, 3, 4})
      .u32Tagged("S.T", 0x00090A1Au, Bytes{5, 6, 7, 8})
      .str("TEXT.ONLY", "no data")
      .opaqueTagged("7.X", record(), Bytes{9, 9, 9, 9})
      .opaqueTagged("12345678901234567890.2.LONG", record(), Bytes{0, 0, 0, 0});
  Fields top;
  if (withVersion) top.str("VERSION", "1.5.0");
  top.msg("DATA", data);
  return packed(top);
}

struct Walked {
  std::string subject;
  unsigned status, substatus;
  std::string text;
  bool hasRecord;
  uint32_t tag;
};

// Walks the reply; `first` gets First's result, `last` the one that ended
// the walk.
std::vector<Walked> walk(Bytes bytes, NoxErr* first = nullptr, NoxErr* last = nullptr) {
  NoxMsg reply;
  reply.given_length = static_cast<uint32_t>(bytes.size());
  EXPECT_TRUE(reply.UnPack(nullptr, nullptr, reinterpret_cast<char*>(bytes.data())).ok());
  std::vector<Walked> out;
  NoxDovReply r;
  NoxErr e = r.First(&reply);
  if (first) *first = e;
  for (; e.ok(); e = r.Next()) {
    uint32_t seq = 0;
    bool hasRecord = r.record && r.record->Get("SEQ", seq).ok() && seq == 7 && r.length > 0;
    out.push_back({r.subject, r.status, r.substatus, r.text, hasRecord, r.tag});
  }
  if (last) *last = e;
  return out;
}

uint32_t tagOf(Bytes b) {
  uint32_t t;
  memcpy(&t, b.data(), 4);
  return t;
}

TEST(NoxDovReply, WalksRecordStatusAndTextEntries) {
  NoxErr end;
  std::vector<Walked> got = walk(snapshotReply(true), nullptr, &end);
  EXPECT_EQ(end.errCode, NoxSock_NoNext);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].subject, "A.B.C");
  EXPECT_EQ(got[0].status, 3u);
  EXPECT_EQ(got[0].substatus, 4u);
  EXPECT_TRUE(got[0].hasRecord);
  EXPECT_EQ(got[0].tag, tagOf({1, 2, 3, 4}));
  // Bits 8-15 of an unsigned entry are not part of the substatus.
  EXPECT_EQ(got[1].subject, "S.T");
  EXPECT_EQ(got[1].status, 9u);
  EXPECT_EQ(got[1].substatus, 26u);
  EXPECT_FALSE(got[1].hasRecord);
  EXPECT_EQ(got[1].tag, tagOf({5, 6, 7, 8}));
  EXPECT_EQ(got[2].text, "no data");
  EXPECT_EQ(got[2].status, 9u);
  EXPECT_EQ(got[2].substatus, 26u);
  EXPECT_EQ(got[2].tag, tagOf({5, 6, 7, 8}));  // no hint: the previous tag stays
  EXPECT_EQ(got[3].subject, "7.X");            // one '.': the status, and the whole name
  EXPECT_EQ(got[3].status, 7u);
  EXPECT_EQ(got[3].substatus, 0u);
  // A status text longer than 15 characters is read no further; the subject
  // still starts after the second '.'.
  EXPECT_EQ(got[4].subject, "LONG");
  EXPECT_EQ(got[4].substatus, 2u);
}

TEST(NoxDovReply, WithoutAReplyVersionTheNameIsTheSubject) {
  std::vector<Walked> got = walk(snapshotReply(false));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].subject, "3.4.A.B.C");
  EXPECT_EQ(got[0].status, 0u);
  EXPECT_EQ(got[0].substatus, 0u);
}

// A text entry is the peer's bytes: its text ends at its first NUL or at the
// end of its field, never past it, and its length says so.
TEST(NoxDovReply, TextsEndInsideTheirField) {
  struct Row {
    int line;
    uint8_t type;
    Bytes value;
    std::string text;
  };
  const Bytes at64(64, '@');
  const Bytes noNul = {'a', 'b', 'c'};
  const Bytes twoTexts = {'a', 'b', 0, 'c', 'd', 0};
  // clang-format off
  const Row rows[] = {
      {__LINE__, 9, at64,                 std::string(64, '@')},  // PARTIAL filling 64 bytes, no NUL
      {__LINE__, 9, Bytes(300, 'p'),      std::string(300, 'p')}, // longer than any conversion room
      {__LINE__, 2, noNul,                "abc"},                 // a string without its NUL
      {__LINE__, 2, twoTexts,             "ab"},                  // the first NUL ends it
      {__LINE__, 2, Bytes{},              ""},
      {__LINE__, 7, Bytes{0x40, 0x59, 0, 0, 0, 0, 0, 0}, "100"}, // a number as text
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // The value is the last thing in the packet: one byte past it is past
    // the reply.
    Bytes bytes = packed(Fields().msg("DATA", Fields().raw("X", r.type, r.value)));
    std::vector<char> exact(bytes.begin(), bytes.end());
    NoxMsg reply;
    reply.given_length = static_cast<uint32_t>(exact.size());
    ASSERT_TRUE(reply.UnPack(nullptr, nullptr, exact.data()).ok());
    NoxDovReply w;
    ASSERT_EQ(w.First(&reply).errCode, NoxSock_OK);
    EXPECT_EQ(w.status, 9u);
    EXPECT_EQ(w.substatus, 26u);
    EXPECT_EQ(std::string(w.text), r.text);
    EXPECT_EQ(w.textLength, r.text.size());
  }
}

TEST(NoxDovReply, MissingDataEmptyDataAndBadRecords) {
  NoxErr e;
  EXPECT_TRUE(walk(packed(Fields().str("VERSION", "1.5.0")), &e).empty());
  EXPECT_EQ(e.errCode, NoxSock_BadArgument);
  EXPECT_TRUE(walk(packed(Fields().msg("DATA", Fields())), &e).empty());
  EXPECT_EQ(e.errCode, NoxSock_NoNext);
  Bytes broken = record();
  broken[0] = 0;  // no longer a packed message
  EXPECT_TRUE(
      walk(packed(Fields().msg("DATA", Fields().opaqueTagged("0.0.X", broken, {0, 0, 0, 0}))), &e)
          .empty());
  EXPECT_EQ(e.errCode, NoxSock_NoNext);
  NoxDovReply r;
  EXPECT_EQ(r.First(nullptr).errCode, NoxSock_BadArgument);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
