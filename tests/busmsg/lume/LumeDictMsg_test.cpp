// The LUME dictionary carried in a message, and dictionary messages that do
// not hold together.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "busbase/NoxFlatApi.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxMsg.h"
#include "lume_test_util.h"

using namespace qmx::nox;

using lume_test::FieldDef;
using lume_test::MemDict;

namespace {

// A dictionary travels here as a message with three parts: a nested message holding one field per
// entry, the highest identifier, and the total of the name bytes. The tests pack a dictionary,
// carry its bytes into a second message, load a copy from that and compare the two slot by slot.
// They also build messages whose parts disagree or are missing, and check that a refused load
// leaves the target empty, so that no half-read entries can be looked up.
struct Fid {
  const char* name;
  uint32_t id;  // the field's value (low 14 bits are the identifier)
  uint32_t word;
};

// A dictionary message built field by field.
void build(NoxMsg& m, const std::vector<Fid>& fids, uint16_t maxFid, uint32_t nameBytes) {
  NoxMsg nested;
  for (const Fid& f : fids) {
    uint32_t id = f.id, word = f.word;
    // The identifier goes in as the field's value and the type-and-size word as its hint, so one
    // field carries the whole entry under the entry's name.
    NoxField field(f.name, NOXMSG_UINT, 4, &id, NOXMSG_UINT, 4, &word);
    ASSERT_TRUE(nested.Append(&field).ok());
  }
  ASSERT_TRUE(m.Append("FIDS", &nested).ok());
  ASSERT_TRUE(m.Append("MAX_FID", maxFid).ok());
  ASSERT_TRUE(m.Append("NAME_BYTES", nameBytes).ok());
}

// Walks the slots from 1 up to the highest identifier, which must therefore agree first.
// Identifiers may have gaps: a slot without a name is empty, and it has to be empty on both sides
// before names and words can be compared.
void expectSameEntries(const NoxDataDict& a, const NoxDataDict& b) {
  NoxMsg_dict* ea;
  NoxMsg_dict* eb;
  uint16_t ha, hb;
  ASSERT_EQ(a.GetDataDictionary(ea, ha), NoxMsg_OK);
  ASSERT_EQ(b.GetDataDictionary(eb, hb), NoxMsg_OK);
  ASSERT_EQ(ha, hb);
  for (uint32_t fid = 1; fid <= ha; ++fid) {
    SCOPED_TRACE(fid);
    ASSERT_EQ(ea[fid].name == nullptr, eb[fid].name == nullptr);
    if (!ea[fid].name) continue;
    EXPECT_STREQ(ea[fid].name, eb[fid].name);
    EXPECT_EQ(ea[fid].word(), eb[fid].word());
  }
}

TEST(LumeDictMessage, PackAndUnPackGiveTheSameDictionary) {
  MemDict m({{"BID", 3, wqt_grocery, 9},
             {"ASK", 4, wqt_grocery, 9},
             {"NEWS", 40, wqt_opaque, 80, true},
             {"NAME", 1000, wqt_string, 300}});
  NoxMsg msg;
  ASSERT_EQ(m.dict.PackDataDictionary(&msg), NoxMsg_OK);

  uint16_t maxFid = 0;
  uint32_t nameBytes = 0;
  ASSERT_TRUE(msg.Get("MAX_FID", maxFid).ok());
  ASSERT_TRUE(msg.Get("NAME_BYTES", nameBytes).ok());
  EXPECT_EQ(maxFid, 1000);
  // Names are counted with their terminating NUL: BID and ASK take 4 bytes each, NEWS and NAME 5
  // each, 18 in all.
  EXPECT_EQ(nameBytes, 4u + 4 + 5 + 5);
  NoxField fids;
  ASSERT_TRUE(msg.Get("FIDS", fids).ok());
  ASSERT_EQ(fids.value.type, NOXMSG_MESSAGE);
  NoxField f;
  std::vector<std::string> order;
  for (NoxErr r = f.First(fids.value.val.msg); r.ok(); r = f.Next()) order.push_back(f.name);
  EXPECT_EQ(order, (std::vector<std::string>{"BID", "ASK", "NEWS", "NAME"}));

  // Through the wire: the packed bytes received into another message.
  std::vector<char> wire(msg.Packed(), msg.Packed() + msg.PackSize(nullptr));
  NoxMsg received;
  received.given_length = static_cast<uint32_t>(wire.size());
  ASSERT_EQ(received.UnPack(nullptr, nullptr, wire.data()), NoxErr(3, 0));
  NoxDataDict copy;
  ASSERT_EQ(copy.UnPackDataDictionary(&received), NoxMsg_OK);
  expectSameEntries(m.dict, copy);
  EXPECT_TRUE(copy.Fid2Dict(40)->isPartial());
  EXPECT_EQ(copy.Fname2Dict("NAME"), copy.Fid2Dict(1000));

  // A loaded dictionary is not loaded over.
  EXPECT_EQ(copy.UnPackDataDictionary(&received), NoxMsg_DictLoaded);
  // The copy is already loaded at this point, yet null gives NoxMsg_BadArgument and not
  // NoxMsg_DictLoaded: the argument check comes first.
  EXPECT_EQ(copy.UnPackDataDictionary(nullptr), NoxMsg_BadArgument);
  NoxDataDict empty;
  EXPECT_EQ(empty.PackDataDictionary(&msg), NoxMsg_BadArgument);
  EXPECT_EQ(m.dict.PackDataDictionary(nullptr), NoxMsg_BadArgument);
}

TEST(LumeDictMessage, MalformedMessagesLeaveTheDictionaryEmpty) {
  // The type sits in the upper 16 bits and the size in the lower 16; the accepted load at the end
  // of this test reads them back as wqt_integer and 4.
  const uint32_t intWord = (wqt_integer << 16) | 4;
  struct Case {
    const char* what;
    std::vector<Fid> fids;
    uint16_t maxFid;
    uint32_t nameBytes;
  };
  // 16384 is one more than 14 bits can hold. 0x4000 has its low 14 bits clear and so stands for
  // identifier 0. ALPHA and BETA need 6 + 5 = 11 bytes with their NULs, where 8 are declared.
  const Case cases[] = {
      {"highest identifier 16384", {{"A", 1, intWord}}, 16384, 2},
      {"identifier 0", {{"A", 1, intWord}, {"B", 0x4000, intWord}}, 5, 4},
      {"identifier above the highest", {{"A", 1, intWord}, {"B", 6, intWord}}, 5, 4},
      {"names overflow the declared bytes", {{"ALPHA", 1, intWord}, {"BETA", 2, intWord}}, 5, 8},
      {"name bytes beyond the message", {{"A", 1, intWord}}, 5, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NoxMsg msg;
    build(msg, c.fids, c.maxFid, c.nameBytes);
    NoxDataDict d;
    EXPECT_EQ(d.UnPackDataDictionary(&msg), NoxMsg_BadArgument);
    EXPECT_TRUE(d.IsEmpty());
    // Identifier 1 is a well-formed entry in all these messages, so finding it here would mean
    // that the refused load kept what it had read.
    EXPECT_EQ(d.Fid2Dict(1), nullptr);
  }
  // A field without a name.
  {
    NoxMsg msg;
    build(msg, {{"A", 1, intWord}, {nullptr, 2, intWord}}, 5, 4);
    NoxDataDict d;
    EXPECT_EQ(d.UnPackDataDictionary(&msg), NoxMsg_BadArgument);
    EXPECT_TRUE(d.IsEmpty());
  }
  // Exactly enough name bytes.
  NoxMsg fits;
  build(fits, {{"ALPHA", 1, intWord}, {"BETA", 2, intWord}}, 5, 11);
  NoxDataDict d;
  EXPECT_EQ(d.UnPackDataDictionary(&fits), NoxMsg_OK);
  EXPECT_STREQ(d.Fid2Dict(2)->name, "BETA");
  EXPECT_EQ(d.Fid2Dict(2)->type, wqt_integer);
  EXPECT_EQ(d.Fid2Dict(2)->size, 4);
}

TEST(LumeDictMessage, MissingPartsAreRefused) {
  NoxDataDict d;
  NoxMsg noMax;
  NoxMsg nested;
  ASSERT_TRUE(noMax.Append("FIDS", &nested).ok());
  ASSERT_TRUE(noMax.Append("NAME_BYTES", static_cast<uint32_t>(0)).ok());
  EXPECT_EQ(d.UnPackDataDictionary(&noMax), NoxMsg_BadArgument);

  NoxMsg notNested;
  // FIDS is present but is an integer, so the load must look at the field's type before walking it
  // as a message.
  ASSERT_TRUE(notNested.Append("FIDS", static_cast<uint32_t>(1)).ok());
  ASSERT_TRUE(notNested.Append("MAX_FID", static_cast<uint16_t>(1)).ok());
  ASSERT_TRUE(notNested.Append("NAME_BYTES", static_cast<uint32_t>(0)).ok());
  // The same dictionary can be tried again because the first refusal left it empty; a loaded one
  // would answer NoxMsg_DictLoaded.
  EXPECT_EQ(d.UnPackDataDictionary(&notNested), NoxMsg_BadArgument);
  EXPECT_TRUE(d.IsEmpty());
}

}  // namespace
