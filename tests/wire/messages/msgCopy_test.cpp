// Deep copies: size equals the bytes a copy uses, copies own their parts and
// survive the source, masks leave parts out and clear their flags, buffers
// too short or holding what the copy reads are refused, and release frees
// what the copy owns.
#include <gtest/gtest.h>

#include <cstdlib>

#include "msgTestUtil.h"

using namespace msgtest;

namespace {

const uint32_t kMasks[] = {LYNX_COPY_ALL,
                           0,
                           LYNX_COPY_STATE_TEXT,
                           LYNX_COPY_PERM_EXP,
                           LYNX_COPY_KEY_NAME,
                           LYNX_COPY_KEY_OPAQUE,
                           LYNX_COPY_EXTENDED_HEADER,
                           LYNX_COPY_DATA_BODY,
                           LYNX_COPY_MSG_BUFFER,
                           LYNX_COPY_GROUP_ID,
                           LYNX_COPY_NAK_TEXT,
                           LYNX_COPY_ALL & ~LYNX_COPY_MSG_BUFFER,
                           LYNX_COPY_KEY_NAME | LYNX_COPY_DATA_BODY};

// A caller's buffer aligned for the record.
struct Room {
  std::vector<uint64_t> mem;
  XnlBuffer buf;
  explicit Room(size_t n) : mem(n / 8 + 2, 0xA5A5A5A5A5A5A5A5ull) {
    buf = XnlBuffer{static_cast<uint32_t>(n), reinterpret_cast<char*>(mem.data())};
  }
};

bool inside(const XnlBuffer& b, const void* start, size_t n) {
  const char* s = static_cast<const char*>(start);
  return b.length == 0 || (b.data >= s && b.data + b.length <= s + n);
}

}  // namespace

TEST(MsgCopy, SizeIsWhatACopyUsesForEveryClassAndMask) {
  for (const Golden& g : goldenMessages()) {
    Bytes wire = g.wire;
    XnlBuffer in = over(wire);
    XnlMsg d;
    memset(&d, 0, sizeof d);
    ASSERT_EQ(0, lynxDecodeMsg(&d, &in));
    for (uint32_t mask : kMasks) {
      SCOPED_TRACE(testing::Message() << "line " << g.line << " mask 0x" << std::hex << mask);
      int size = lynxSizeOfMsg(&d, mask);
      ASSERT_GE(size, static_cast<int>(sizeof(XnlMsg)));
      Room exact(size);
      XnlMsg* c = lynxCopyMsg(&d, mask, 0, &exact.buf);
      ASSERT_NE(nullptr, c);
      EXPECT_EQ(static_cast<uint32_t>(size), exact.buf.length);
      // Every part of the copy lies inside the bytes it says it used.
      Bytes probe(exact.buf.data, exact.buf.data + size);
      XnlMsg* cm = c;
      for (XnlBuffer* p :
           {&cm->msgBase.dataBody, &cm->msgBase.msgBuffer, lynxExtractExtendedHeader(cm),
            lynxExtractPermExp(cm), lynxExtractGroupId(cm)})
        if (p) {
          EXPECT_TRUE(inside(*p, exact.buf.data, size));
        }
      if (size > static_cast<int>(sizeof(XnlMsg))) {
        Room shortBy1(size - 1);
        EXPECT_EQ(nullptr, lynxCopyMsg(&d, mask, 0, &shortBy1.buf));
        EXPECT_EQ(static_cast<uint32_t>(size - 1), shortBy1.buf.length);
      }
    }
  }
}

TEST(MsgCopy, CopiesSurviveTheSourceBeingOverwritten) {
  for (const Golden& g : goldenMessages()) {
    SCOPED_TRACE(g.line);
    Bytes wire = g.wire;
    XnlBuffer in = over(wire);
    XnlMsg d;
    memset(&d, 0, sizeof d);
    ASSERT_EQ(0, lynxDecodeMsg(&d, &in));
    XnlMsg* fresh = lynxCopyMsg(&d, LYNX_COPY_ALL, 0, nullptr);
    ASSERT_NE(nullptr, fresh);
    Room room(lynxSizeOfMsg(&d, LYNX_COPY_ALL));
    XnlMsg* inBuf = lynxCopyMsg(&d, LYNX_COPY_ALL, 0, &room.buf);
    ASSERT_NE(nullptr, inBuf);
    memset(wire.data(), 0xEE, wire.size());
    memset(&d, 0xEE, sizeof d);
    expectSameMsg(g.msg, *fresh);
    expectSameMsg(g.msg, *inBuf);
    EXPECT_EQ(hex(g.wire), hex(span(fresh->msgBase.msgBuffer)));
    lynxReleaseCopiedMsg(fresh);
  }
}

TEST(MsgCopy, PartsLeftOutAreEmptyWithTheirFlagsCleared) {
  XnlMsg r = goldenMessages()[3].msg;  // refresh, every field
  XnlMsg* c = lynxCopyMsg(&r, LYNX_COPY_ALL & ~LYNX_COPY_PERM_EXP, 0, nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0u, c->refreshMsg.permExp.length);
  EXPECT_EQ(nullptr, c->refreshMsg.permExp.data);
  EXPECT_FALSE(c->refreshMsg.refreshFlags & LYNX_REFRESH_HAS_PERM_EXP);
  EXPECT_TRUE(c->refreshMsg.refreshKey.flags & LYNX_KEY_HAS_NAME);
  EXPECT_EQ(Bytes({'a', 'b', 'c'}), span(c->refreshMsg.refreshKey.name));
  lynxReleaseCopiedMsg(c);

  c = lynxCopyMsg(
      &r, LYNX_COPY_ALL & ~(LYNX_COPY_PERM_EXP | LYNX_COPY_KEY_NAME | LYNX_COPY_EXTENDED_HEADER), 0,
      nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(nullptr, c->refreshMsg.refreshKey.name.data);
  EXPECT_FALSE(c->refreshMsg.refreshKey.flags & LYNX_KEY_HAS_NAME);
  EXPECT_FALSE(c->refreshMsg.refreshFlags & LYNX_REFRESH_HAS_EXTENDED_HEADER);
  EXPECT_EQ(LYNX_STREAM_OPEN, c->refreshMsg.state.streamState);  // codes stay
  lynxReleaseCopiedMsg(c);

  XnlMsg s = goldenMessages()[4].msg;  // status
  c = lynxCopyMsg(&s, LYNX_COPY_ALL & ~(LYNX_COPY_GROUP_ID | LYNX_COPY_STATE_TEXT), 0, nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_FALSE(c->statusMsg.statusFlags & LYNX_STATUS_HAS_GROUP_ID);
  EXPECT_TRUE(c->statusMsg.statusFlags & LYNX_STATUS_HAS_STATE);
  EXPECT_EQ(LYNX_SC_NOT_FOUND, c->statusMsg.state.code);
  lynxReleaseCopiedMsg(c);

  XnlMsg a = goldenMessages()[7].msg;  // ack
  c = lynxCopyMsg(&a, 0, 0, nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_TRUE(c->ackMsg.ackFlags & LYNX_ACK_HAS_NAK);  // the nak stays, its text does not
  EXPECT_EQ(2, c->ackMsg.nakCode);
  EXPECT_EQ(nullptr, c->ackMsg.text.data);
  lynxReleaseCopiedMsg(c);
}

TEST(MsgCopy, TextConventionAndFilterMask) {
  XnlMsg q = goldenMessages()[1].msg;  // request, key name abc
  q.requestMsg.requestKey.name = XnlBuffer{0, const_cast<char*>("abc")};
  q.requestMsg.requestKey.flags |= LYNX_KEY_HAS_FILTER;
  q.requestMsg.requestKey.filter = 0xF6;
  int withName = lynxSizeOfMsg(&q, LYNX_COPY_ALL);
  EXPECT_EQ(static_cast<int>(sizeof(XnlMsg)) + 4, withName);
  XnlMsg* c = lynxCopyMsg(&q, LYNX_COPY_ALL, 0x3, nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0u, c->requestMsg.requestKey.name.length);
  EXPECT_STREQ("abc", c->requestMsg.requestKey.name.data);
  EXPECT_NE(q.requestMsg.requestKey.name.data, c->requestMsg.requestKey.name.data);
  EXPECT_EQ(0x2u, c->requestMsg.requestKey.filter);
  lynxReleaseCopiedMsg(c);
  c = lynxCopyMsg(&q, LYNX_COPY_ALL, 0, nullptr);
  EXPECT_EQ(0xF6u, c->requestMsg.requestKey.filter);
  lynxReleaseCopiedMsg(c);
}

TEST(MsgCopy, ReleaseFreesPartsTheOwnerGaveMemory) {
  XnlMsg u = goldenMessages()[5].msg;  // update with payload and perm
  XnlMsg* c =
      lynxCopyMsg(&u, LYNX_COPY_ALL & ~(LYNX_COPY_DATA_BODY | LYNX_COPY_PERM_EXP), 0, nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(nullptr, c->msgBase.dataBody.data);
  c->msgBase.dataBody = XnlBuffer{5, static_cast<char*>(malloc(5))};
  c->updateMsg.permExp = XnlBuffer{3, static_cast<char*>(malloc(3))};
  lynxReleaseCopiedMsg(c);  // the leak checker sees any block left behind
  lynxReleaseCopiedMsg(nullptr);
}

TEST(MsgCopy, CallerBuffersTooShortOrMisalignedAreRefused) {
  XnlMsg m = goldenMessages()[0].msg;
  Room small(sizeof(XnlMsg) - 1);
  EXPECT_EQ(nullptr, lynxCopyMsg(&m, LYNX_COPY_ALL, 0, &small.buf));
  Room room(sizeof(XnlMsg) + 8);
  XnlBuffer odd{static_cast<uint32_t>(sizeof(XnlMsg)), room.buf.data + 1};
  EXPECT_EQ(nullptr, lynxCopyMsg(&m, LYNX_COPY_ALL, 0, &odd));
  XnlMsg bad = base(9, 6, 1);
  EXPECT_EQ(nullptr, lynxCopyMsg(&bad, LYNX_COPY_ALL, 0, nullptr));
}

// A caller's buffer that holds bytes the copy reads (its record, or the
// encoded bytes its parts point into) is refused and left alone; bytes
// behind the copy's end do not count.
TEST(MsgCopy, ACopyOverBytesItReadsIsRefused) {
  const std::vector<Golden> golden = goldenMessages();
  const Golden& g = golden[3];  // refresh, every field
  // What a copy of the decoded message takes (wherever its bytes lie).
  Bytes wire = g.wire;
  XnlBuffer whole = over(wire);
  XnlMsg decoded;
  memset(&decoded, 0, sizeof decoded);
  ASSERT_EQ(0, lynxDecodeMsg(&decoded, &whole));
  const size_t size = static_cast<size_t>(lynxSizeOfMsg(&decoded, LYNX_COPY_ALL));
  // The encoded bytes at `offset` of a buffer of the copy's size plus them.
  for (size_t offset : {size_t{0}, size - 8, size}) {
    SCOPED_TRACE(offset);
    Room room(size + g.wire.size());
    memcpy(room.buf.data + offset, g.wire.data(), g.wire.size());
    XnlBuffer in{static_cast<uint32_t>(g.wire.size()), room.buf.data + offset};
    XnlMsg d;
    memset(&d, 0, sizeof d);
    ASSERT_EQ(0, lynxDecodeMsg(&d, &in));
    XnlMsg* c = lynxCopyMsg(&d, LYNX_COPY_ALL, 0, &room.buf);
    if (offset < size) {
      EXPECT_EQ(nullptr, c);
      EXPECT_EQ(room.buf.length, size + g.wire.size());
      EXPECT_EQ(hex(g.wire), hex(span(d.msgBase.msgBuffer)));
    } else {
      ASSERT_NE(nullptr, c);
      expectSameMsg(g.msg, *c);
    }
  }
  // A copy of the copy onto itself.
  Room room(size);
  XnlMsg* first = lynxCopyMsg(&decoded, LYNX_COPY_ALL, 0, &room.buf);
  ASSERT_NE(nullptr, first);
  XnlBuffer again{static_cast<uint32_t>(size), room.buf.data};
  EXPECT_EQ(nullptr, lynxCopyMsg(first, LYNX_COPY_ALL, 0, &again));
  expectSameMsg(g.msg, *first);
}

TEST(MsgCopy, CopyKeyIntoCallerStorage) {
  XnlKey src = goldenMessages()[2].msg.requestMsg.requestKey;  // name IBM, 3 attribute bytes
  char name[8], attrs[8];
  XnlKey dest{};
  dest.name = XnlBuffer{sizeof name, name};
  dest.opaque = XnlBuffer{sizeof attrs, attrs};
  ASSERT_EQ(0, lynxCopyKey(&dest, &src));
  expectSameKey(src, dest);
  EXPECT_EQ(name, dest.name.data);
  EXPECT_EQ(0, lynxCompareKeys(&src, &dest));

  XnlKey tight{};
  char two[2];
  tight.name = XnlBuffer{2, two};
  tight.opaque = XnlBuffer{sizeof attrs, attrs};
  EXPECT_EQ(LYNX_RET_BUFFER_TOO_SMALL, lynxCopyKey(&tight, &src));
  EXPECT_EQ(0, tight.flags);  // unchanged

  XnlKey noStorage{};  // no storage: the spans come out with null data
  ASSERT_EQ(0, lynxCopyKey(&noStorage, &src));
  EXPECT_EQ(nullptr, noStorage.name.data);
  EXPECT_EQ(3u, noStorage.name.length);
}

namespace {

// Every part slot of a record, wherever its class keeps it (null where the
// class has none or does not carry it now).
std::vector<XnlBuffer*> partSlots(XnlMsg* m) {
  std::vector<XnlBuffer*> slots = {&m->msgBase.dataBody, lynxExtractExtendedHeader(m),
                                   lynxExtractPermExp(m), lynxExtractGroupId(m)};
  if (XnlKey* key = lynxExtractKey(m)) {
    slots.push_back(&key->name);
    slots.push_back(&key->opaque);
  }
  if (XnlState* state = lynxExtractState(m)) slots.push_back(&state->text);
  if (m->msgBase.mClass == LYNX_MC_ACK) slots.push_back(&m->ackMsg.text);
  return slots;
}

bool within(const char* p, size_t n, const XnlBuffer& whole) {
  return p && whole.data && p >= whole.data && p + n <= whole.data + whole.length;
}

// Checks that the compact copy of `src` under `mask` is the full copy with
// each source byte laid once: the same record, the same bytes in every part,
// parts that lay wholly inside msgBuffer pointing at the same offset of its
// copy, and only the bytes it lays used; exactly those bytes are enough and
// one fewer is refused.
void expectCompactIsTheFullCopyShared(XnlMsg* src, uint32_t mask) {
  const int size = lynxSizeOfMsg(src, mask);
  Room fullRoom(size), compactRoom(size);
  XnlMsg* full = lynxCopyMsg(src, mask, 0, &fullRoom.buf);
  XnlMsg* compact = lynxCopyMsgCompact(src, mask, &compactRoom.buf);
  ASSERT_NE(nullptr, full);
  ASSERT_NE(nullptr, compact);
  EXPECT_EQ(compactRoom.buf.data, reinterpret_cast<char*>(compact));

  // The bytes the parts that lay inside the source's msgBuffer share.
  const bool wholeTaken = full->msgBase.msgBuffer.data != nullptr;
  std::vector<XnlBuffer*> srcSlots = partSlots(src), fullSlots = partSlots(full),
                          compactSlots = partSlots(compact);
  ASSERT_EQ(srcSlots.size(), compactSlots.size());
  size_t shared = 0;
  for (size_t i = 0; i < srcSlots.size(); ++i) {
    if (!srcSlots[i]) continue;
    const XnlBuffer &s = *srcSlots[i], &f = *fullSlots[i], &c = *compactSlots[i];
    EXPECT_EQ(span(f), span(c)) << "slot " << i;
    EXPECT_EQ(f.data == nullptr, c.data == nullptr) << "slot " << i;
    if (wholeTaken && f.data && f.length && within(s.data, s.length, src->msgBase.msgBuffer)) {
      shared += s.length;
      EXPECT_EQ(s.data - src->msgBase.msgBuffer.data, c.data - compact->msgBase.msgBuffer.data)
          << "slot " << i;
    }
  }
  EXPECT_EQ(span(full->msgBase.msgBuffer), span(compact->msgBase.msgBuffer));
  const uint32_t used = static_cast<uint32_t>(size - shared);
  EXPECT_EQ(used, compactRoom.buf.length);
  // Every part lies in the bytes used, and nothing else differs.
  fullSlots.push_back(&full->msgBase.msgBuffer);
  compactSlots.push_back(&compact->msgBase.msgBuffer);
  for (XnlBuffer* c : compactSlots)
    if (c) {
      EXPECT_TRUE(inside(*c, compactRoom.buf.data, used));
    }
  for (auto* slots : {&fullSlots, &compactSlots})
    for (XnlBuffer* b : *slots)
      if (b) b->data = nullptr;
  EXPECT_EQ(0, memcmp(full, compact, sizeof(XnlMsg)));

  Room exact(used), shortBy1(used - 1);
  EXPECT_NE(nullptr, lynxCopyMsgCompact(src, mask, &exact.buf));
  EXPECT_EQ(used, exact.buf.length);
  EXPECT_EQ(nullptr, lynxCopyMsgCompact(src, mask, &shortBy1.buf));
  EXPECT_EQ(used - 1, shortBy1.buf.length);
}

}  // namespace

// Sources: decoded (every part inside msgBuffer), the caller's parts with
// msgBuffer elsewhere, and decoded with the payload moved out.
TEST(MsgCopy, CompactCopyIsTheFullCopyWithThePartsInsideMsgBufferShared) {
  Bytes outside = {0x0A, 0x0B, 0x0C};
  for (const Golden& g : goldenMessages()) {
    Bytes wire = g.wire;
    XnlBuffer in = over(wire);
    XnlMsg decoded;
    memset(&decoded, 0, sizeof decoded);
    ASSERT_EQ(0, lynxDecodeMsg(&decoded, &in));
    XnlMsg callers = g.msg;
    callers.msgBase.msgBuffer = over(wire);
    XnlMsg mixed = decoded;
    mixed.msgBase.dataBody = over(outside);
    const std::pair<const char*, XnlMsg*> sources[] = {
        {"decoded", &decoded}, {"caller's", &callers}, {"mixed", &mixed}};
    for (const auto& source : sources) {
      for (uint32_t mask : kMasks) {
        SCOPED_TRACE(testing::Message() << "line " << g.line << " " << source.first << " mask 0x"
                                        << std::hex << mask);
        expectCompactIsTheFullCopyShared(source.second, mask);
      }
    }
  }
}

// Updates with every mix of the parts an update carries (key name, key
// attributes, extended header, permission expression, payload), each copied
// as decoded, with each carried part in turn moved out of msgBuffer or
// running past its end, and with stale spans left in the slots of the parts
// it does not carry; under masks that take every part and masks that leave
// one out.
TEST(MsgCopy, CompactCopyOfAnUpdateIsTheFullCopyWithEveryMixOfParts) {
  const uint32_t kUpdateMasks[] = {
      LYNX_COPY_ALL,
      LYNX_COPY_KEY_NAME | LYNX_COPY_KEY_OPAQUE | LYNX_COPY_EXTENDED_HEADER |
          LYNX_COPY_DATA_BODY | LYNX_COPY_MSG_BUFFER | LYNX_COPY_PERM_EXP,
      LYNX_COPY_ALL & ~LYNX_COPY_KEY_NAME,
      LYNX_COPY_ALL & ~LYNX_COPY_KEY_OPAQUE,
      LYNX_COPY_ALL & ~LYNX_COPY_EXTENDED_HEADER,
      LYNX_COPY_ALL & ~LYNX_COPY_DATA_BODY,
      LYNX_COPY_ALL & ~LYNX_COPY_MSG_BUFFER,
      LYNX_COPY_ALL & ~LYNX_COPY_PERM_EXP,
  };
  Bytes outside = {0x0A, 0x0B, 0x0C, 0x0D};
  for (unsigned mix = 0; mix < 32; ++mix) {
    XnlMsg m = base(LYNX_MC_UPDATE, 6, 10, LYNX_DF_FMT_FIELD_LIST);
    XnlUpdateMsg& u = m.updateMsg;
    u.updateType = 1;
    if (mix & 1) {
      u.updateFlags |= LYNX_UPDATE_HAS_KEY;
      u.updateKey.flags |= LYNX_KEY_HAS_NAME;
      u.updateKey.name = buf("IBM.N");
    }
    if (mix & 2) {
      u.updateFlags |= LYNX_UPDATE_HAS_KEY;
      u.updateKey.flags |= LYNX_KEY_HAS_OPAQUE;
      u.updateKey.opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
      u.updateKey.opaque = bufn("\x08\x00\x00", 3);
    }
    if (mix & 4) {
      u.updateFlags |= LYNX_UPDATE_HAS_EXTENDED_HEADER;
      u.extendedHeader = bufn("\x7F\x01", 2);
    }
    if (mix & 8) {
      u.updateFlags |= LYNX_UPDATE_HAS_PERM_EXP;
      u.permExp = bufn("\xBB\xCC\xDD", 3);
    }
    if (mix & 16) m.msgBase.dataBody = bufn(kFieldList, kFieldListLen);
    int rc = 0;
    Bytes encoded = encode(m, &rc);
    ASSERT_EQ(0, rc) << "mix " << mix;
    // Room behind the encoded bytes, so a part may run past msgBuffer's end.
    Bytes wire = cat({encoded, Bytes(encoded.size() + 1, 0xEE)});
    XnlBuffer in{static_cast<uint32_t>(encoded.size()), reinterpret_cast<char*>(wire.data())};
    XnlMsg decoded;
    memset(&decoded, 0, sizeof decoded);
    ASSERT_EQ(0, lynxDecodeMsg(&decoded, &in)) << "mix " << mix;

    XnlUpdateMsg& d = decoded.updateMsg;
    XnlBuffer* slots[5] = {&d.updateKey.name, &d.updateKey.opaque, &d.extendedHeader, &d.permExp,
                           &decoded.msgBase.dataBody};
    std::vector<std::pair<std::string, XnlMsg>> sources = {{"decoded", decoded}};
    XnlMsg stale = decoded;
    for (int part = 0; part < 5; ++part) {
      const size_t at = reinterpret_cast<char*>(slots[part]) - reinterpret_cast<char*>(&decoded);
      auto slotIn = [at](XnlMsg& x) { return reinterpret_cast<XnlBuffer*>(reinterpret_cast<char*>(&x) + at); };
      if (!(mix & (1u << part))) {
        *slotIn(stale) = XnlBuffer{2, decoded.msgBase.msgBuffer.data + 1};
        continue;
      }
      XnlMsg moved = decoded;
      *slotIn(moved) = over(outside);
      sources.push_back({"part " + std::to_string(part) + " outside", moved});
      // Running one byte past msgBuffer's end, and longer than msgBuffer.
      const XnlBuffer& all = decoded.msgBase.msgBuffer;
      XnlMsg past = decoded, longer = decoded;
      slotIn(past)->length = static_cast<uint32_t>(all.data + all.length - slotIn(past)->data + 1);
      slotIn(longer)->length = all.length + 1;
      sources.push_back({"part " + std::to_string(part) + " past the end", past});
      sources.push_back({"part " + std::to_string(part) + " longer than msgBuffer", longer});
    }
    if (mix != 31) sources.push_back({"stale", stale});
    for (auto& source : sources) {
      for (uint32_t mask : kUpdateMasks) {
        SCOPED_TRACE(testing::Message() << "mix " << mix << " " << source.first << " mask 0x"
                                        << std::hex << mask);
        expectCompactIsTheFullCopyShared(&source.second, mask);
      }
    }
  }
}

namespace {

// The decoded `g` lying at the end of a buffer, its record inside another.
void expectCompactCopyOverBytesItReadsIsRefused(const Golden& g) {
  Room room(2 * sizeof(XnlMsg) + 2 * g.wire.size());
  char* tail = room.buf.data + room.buf.length - g.wire.size();
  memcpy(tail, g.wire.data(), g.wire.size());
  XnlBuffer in{static_cast<uint32_t>(g.wire.size()), tail};
  XnlMsg d;
  memset(&d, 0, sizeof d);
  ASSERT_EQ(0, lynxDecodeMsg(&d, &in));
  const uint32_t capacity = room.buf.length;
  EXPECT_EQ(nullptr, lynxCopyMsgCompact(&d, LYNX_COPY_ALL, &room.buf));
  EXPECT_EQ(capacity, room.buf.length);
  EXPECT_EQ(hex(g.wire), hex(span(d.msgBase.msgBuffer)));
  // The record itself inside the buffer.
  Room other(capacity);
  memcpy(other.buf.data + sizeof(XnlMsg), &d, sizeof d);
  EXPECT_EQ(nullptr, lynxCopyMsgCompact(reinterpret_cast<XnlMsg*>(other.buf.data + sizeof(XnlMsg)),
                                        LYNX_COPY_ALL, &other.buf));
  XnlMsg* c = lynxCopyMsgCompact(&d, LYNX_COPY_ALL, &other.buf);
  ASSERT_NE(nullptr, c);
  expectSameMsg(g.msg, *c);

  EXPECT_EQ(nullptr, lynxCopyMsgCompact(&d, LYNX_COPY_ALL, nullptr));
  XnlMsg bad = base(9, 6, 1);
  Room any(sizeof(XnlMsg) + 8);
  EXPECT_EQ(nullptr, lynxCopyMsgCompact(&bad, LYNX_COPY_ALL, &any.buf));
  XnlBuffer odd{static_cast<uint32_t>(sizeof(XnlMsg)), any.buf.data + 1};
  EXPECT_EQ(nullptr, lynxCopyMsgCompact(&g.msg, 0, &odd));
}

}  // namespace

// A compact copy refuses a buffer holding, anywhere in it, bytes it reads,
// also behind the bytes it would use; null buffers and unknown classes too.
// An update taken whole is copied without the walk over its class's parts.
TEST(MsgCopy, CompactCopyOverBytesItReadsOrWithoutABufferIsRefused) {
  for (const Golden& g : goldenMessages()) {
    if (std::string(g.what) != "refresh, every field" && std::string(g.what) != "update, every field")
      continue;
    SCOPED_TRACE(g.what);
    expectCompactCopyOverBytesItReadsIsRefused(g);
  }
}
