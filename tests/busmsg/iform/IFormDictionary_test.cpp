// The IForm field map: the fields file, completion from a field dictionary,
// lookups, the packed map and its checked reader, the singletons.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busmsg/iform/IFormDictionary.h"
#include "busrt_test_util.h"
#include "iform_test_util.h"

using namespace qmx::nox;

using namespace iform_test;

namespace {

// Checks the field map from the fields file to the packed image and back. The fixture tests write
// a fields file, name a TestSource as the field dictionary and let the server dictionary complete
// the map; compact FIDs follow the order of the file, and types, sizes and hints come from the
// source. The source has to be set and the file written before the dictionary is first asked for,
// because the result is kept for the process. The image tests after them build packed maps by hand
// and hand them straight to the reader, with no singleton involved.
class IFormDictionaryTest : public IFormTest {};

TEST_F(IFormDictionaryTest, FieldsFileGivesCompactFidsInOrderAndKnownTicks) {
  // The file also names an unknown tick field and an unrelated group; both are passed over without
  // making the read fail.
  tmp_.write("sdist_fields.cf", fieldsFile({"BID", "ASK", "LAST"},
                                           "TICKS { ASK; NOSUCH; }\n"
                                           "TICK_VALUES { UP 43; DOWN 45; }\n"
                                           "OTHER { X 1; }\n"));
  FidMap* m = FidMap::getSingleton("sdist_fields.cf");
  ASSERT_EQ(m->status, 0);
  EXPECT_EQ(m->size, 3u);
  EXPECT_EQ(m->getCompactFid("BID"), 0);
  EXPECT_EQ(m->getCompactFid("ASK"), 1);
  EXPECT_EQ(m->getCompactFid("LAST"), 2);
  EXPECT_EQ(m->getCompactFid("bid"), -1);  // exact comparison
  EXPECT_EQ(m->tick_count, 1u);
  // The uint16_t argument selects the lookup by compact FID, the string below the lookup by name.
  EXPECT_TRUE(m->isTickField(uint16_t{1}));
  EXPECT_TRUE(m->isTickField("ASK"));
  EXPECT_FALSE(m->isTickField("BID"));
  EXPECT_EQ(m->GetTickValue(true), 43);
  EXPECT_EQ(m->GetTickValue(false), 45);
  // Until completed, every entry is zero.
  EXPECT_EQ(m->types[2], 0);
  EXPECT_EQ(m->sizes[2], 0);
  // The map is the process's: a later request with another path gets it too.
  EXPECT_EQ(FidMap::getSingleton("elsewhere.cf"), m);
}

TEST_F(IFormDictionaryTest, TicksBeforeFieldsGiveNoTickFields) {
  // Tick names are matched against the fields known so far, so a TICKS group that comes first
  // finds nothing. The file still reads successfully, which makes the order easy to get wrong
  // unnoticed.
  tmp_.write("sdist_fields.cf", "TICKS { ASK; }\n" + fieldsFile({"BID", "ASK"}));
  FidMap* m = FidMap::getSingleton("sdist_fields.cf");
  ASSERT_EQ(m->status, 0);
  EXPECT_EQ(m->tick_count, 0u);
  EXPECT_FALSE(m->isTickField("ASK"));
}

TEST_F(IFormDictionaryTest, NestedGroupsInsideFieldsAreNotFields) {
  tmp_.write("sdist_fields.cf", "FIELDS { A; inner { B; } C; }\n");
  FidMap* m = FidMap::getSingleton("sdist_fields.cf");
  ASSERT_EQ(m->status, 0);
  EXPECT_EQ(m->size, 2u);
  // The nested group uses up no number: C follows A directly and gets 1.
  EXPECT_EQ(m->getCompactFid("C"), 1);
  EXPECT_EQ(m->getCompactFid("B"), -1);
}

TEST_F(IFormDictionaryTest, MissingFileMakesServerDictionaryUnusableButPublished) {
  busrt_test::SinkCapture sink;
  TestSource src(1, 10, 10);
  // The field dictionary is present, so the missing fields file alone makes the call fail.
  currentSource() = &src;
  EXPECT_EQ(IFormDictionary::GetServerDictionary(), nullptr);
  EXPECT_NE(sink.out().find("Error reading in config file sdist_fields.cf \n"), std::string::npos);
  // The failed dictionary stays published: a file written later is not read.
  tmp_.write("sdist_fields.cf", fieldsFile({"A"}));
  EXPECT_EQ(IFormDictionary::GetServerDictionary(), nullptr);
  EXPECT_EQ(IFormDictionary::getSingleton(), nullptr);
  // The map is published too, with status -1, so a non-null map does not mean a usable one.
  ASSERT_NE(FidMap::published(), nullptr);
  EXPECT_EQ(FidMap::published()->status, -1);
}

TEST_F(IFormDictionaryTest, TlineEntriesMapToFormTypes) {
  struct Row {
    int line;
    TestSource::Field f;
    uint16_t type;  // 0: nothing stored
    uint16_t size;
    uint16_t hint;
  };
  // Strings are typed by their hint: date hints give 16, time hints 17, and plain text or an
  // enumeration 2. A hint that is not in the table leaves type, size and hint at zero. The other
  // classes map by type, with size 8 turning an integer into 14 instead of 1.
  const Row rows[] = {
      {__LINE__, {"DATE", kTString, 11, kDate}, 16, 11, kDate},
      {__LINE__, {"TIME", kTString, 5, kTime}, 17, 5, kTime},
      {__LINE__, {"TIMESEC", kTString, 8, kTimeSec}, 17, 8, kTimeSec},
      {__LINE__, {"TEXT", kTString, 20, 0}, 2, 20, 0},
      {__LINE__, {"ENUM", kTString, 3, kEnum, true, 12}, 2, 3, kEnum},  // no expansion: own size
      {__LINE__, {"ODDHINT", kTString, 3, 999}, 0, 0, 0},               // not in the table
      {__LINE__, {"BLOB", kTOpaque, 7, 0}, 11, 7, 0},
      {__LINE__, {"FLAG", kTBool, 1, 0}, 3, 1, 0},
      {__LINE__, {"BIG", kTInt, 8, 0}, 14, 8, 0},
      {__LINE__, {"SMALL", kTInt, 4, 0}, 1, 4, 0},
      {__LINE__, {"COUNT", kTUint, 4, 0}, 20, 4, 0},
      {__LINE__, {"PRICE", kTReal, 8, 0}, 15, 8, 0},
  };
  std::vector<std::string> names;
  TestSource src(1, 20, 25);
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    // Row i becomes compact FID i and FID i + 1, which ties the file order to the source and lets
    // the checks below index by row.
    names.push_back(rows[i].f.name);
    src.set(static_cast<int32_t>(i + 1), rows[i].f);
  }
  IFormDictionary* d = server(fieldsFile(names), &src);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->source, 1);
  EXPECT_EQ(d->fid_map->flag, 1);
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    SCOPED_TRACE(rows[i].line);
    const FidMap* m = d->fid_map;
    EXPECT_EQ(m->types[i], rows[i].type);
    EXPECT_EQ(m->sizes[i], rows[i].size);
    EXPECT_EQ(m->hints[i], rows[i].hint);
    uint16_t c = 0;
    // This also holds for the row with the unknown hint: its FID is recorded even though its type
    // stays 0.
    ASSERT_EQ(d->GetCompactFid(static_cast<int16_t>(i + 1), c), iform_ok);
    EXPECT_EQ(c, i);
  }
}

TEST_F(IFormDictionaryTest, EnumExpansionTakesTheExpandedSize) {
  // The switch must be set before the dictionary is built, since sizes are fixed when the map is
  // completed.
  IFormDictionary::SetUseEnumExpand(1);
  TestSource src(1, 10, 10);
  src.set(4, {"ENUM", kTString, 3, kEnum, true, 12});
  // Without an expansion the entry keeps its own size, 3, even with the switch on.
  src.set(5, {"PLAIN_ENUM", kTString, 3, kEnum, false, 0});
  IFormDictionary* d = server(fieldsFile({"ENUM", "PLAIN_ENUM"}), &src);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->GetSize(0), 12u);
  EXPECT_EQ(d->GetSize(1), 3u);
}

TEST_F(IFormDictionaryTest, DataDictionaryEntriesKeepTypeAndSizeWithoutHints) {
  TestSource src(0, 100, 100);
  src.set(22, {"BID", 8, 4});
  src.set(25, {"NAME", 2, 30});
  // The file order differs from the FID order on purpose: NAME gets compact FID 0 although its
  // FID, 25, is the higher one.
  IFormDictionary* d = server(fieldsFile({"NAME", "BID", "UNKNOWN"}), &src);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->source, 0);
  const FidMap* m = d->fid_map;
  EXPECT_EQ(m->types[0], 2);
  EXPECT_EQ(m->sizes[0], 30);
  EXPECT_EQ(m->sfids[0], 25);
  // 0xFFFF marks an entry completed from a source that has no hints, which keeps it apart from the
  // 0 of an entry that was not completed.
  EXPECT_EQ(m->hints[0], 0xFFFF);
  EXPECT_EQ(m->hints[1], 0xFFFF);
  // A name the field dictionary does not hold keeps zero entries.
  EXPECT_EQ(m->types[2], 0);
  EXPECT_EQ(m->hints[2], 0);
  EXPECT_EQ(m->mpos, 100);
}

TEST_F(IFormDictionaryTest, NegativeFidsFollowTheIndexRule) {
  TestSource src(1, 10, 20);
  src.set(-3, {"NEG", kTInt, 4});
  src.set(7, {"POS", kTInt, 4});
  IFormDictionary* d = server(fieldsFile({"POS", "NEG"}), &src);
  ASSERT_NE(d, nullptr);
  // A negative FID is stored as mpos minus the FID: 10 + 3 = 13. Reading it back, an index above
  // mpos is negative again, 10 - 13 = -3.
  EXPECT_EQ(d->fid_map->sfids[1], 13);
  // Starting from 99 shows that the call really writes the result.
  uint16_t c = 99;
  ASSERT_EQ(d->GetCompactFid(-3, c), iform_ok);
  EXPECT_EQ(c, 1);
  int16_t fid = 0;
  ASSERT_EQ(d->GetActualFid(1, fid), iform_ok);
  EXPECT_EQ(fid, -3);
  ASSERT_EQ(d->GetActualFid(0, fid), iform_ok);
  EXPECT_EQ(fid, 7);

  // Misses: above mpos, an index beyond the table, a FID without a compact FID.
  EXPECT_EQ(d->GetCompactFid(11, c), iform_no_such_fid);
  // FID -11 gives index 21, past the source's last index of 20; FID 5 lies inside the table but
  // has no entry.
  EXPECT_EQ(d->GetCompactFid(-11, c), iform_no_such_fid);
  EXPECT_EQ(d->GetCompactFid(5, c), iform_no_such_fid);
  // One past the last compact FID lies outside the map.
  uint16_t type;
  EXPECT_EQ(d->GetType(2, type), iform_no_such_fid);
  EXPECT_EQ(d->GetActualFid(2, fid), iform_no_such_fid);
  // GetSize returns the size itself and has no separate status, so a miss is signalled by all bits
  // set.
  EXPECT_EQ(d->GetSize(2), 0xFFFFFFFFu);
  EXPECT_EQ(d->GetName(2), nullptr);
  EXPECT_FALSE(d->IsValid(2));
  EXPECT_STREQ(d->GetName(1), "NEG");
}

TEST_F(IFormDictionaryTest, WithoutFieldDictionaryTheMapKeepsNamesOnly) {
  busrt_test::SinkCapture sink;
  IFormDictionary* d = server(fieldsFile({"A", "B"}), nullptr);
  // A missing field dictionary is not fatal: the dictionary is returned with source 0xFF and its
  // names, but with no FIDs to look up.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->source, 0xFF);
  EXPECT_NE(sink.out().find("Could not get dictionary to build field map!\n"), std::string::npos);
  EXPECT_EQ(d->fid_map->types[1], 0);
  uint16_t c;
  EXPECT_EQ(d->GetCompactFid(0, c), iform_no_such_fid);
}

TEST_F(IFormDictionaryTest, RecreatedServerDictionaryRebuildsItsIndexFromTheCompletedMap) {
  TestSource src(1, 10, 10);
  src.set(3, {"A", kTInt, 4});
  ASSERT_NE(server(fieldsFile({"A"}), &src), nullptr);
  // This drops the dictionary but not the map, which is already completed. The new dictionary has
  // to derive its FID index from the map's stored FIDs, or FID 3 would not be found.
  IFormDictionary::destroySingleton();
  IFormDictionary* d = IFormDictionary::GetServerDictionary();
  ASSERT_NE(d, nullptr);
  uint16_t c = 9;
  EXPECT_EQ(d->GetCompactFid(3, c), iform_ok);
  EXPECT_EQ(c, 0);
}

TEST_F(IFormDictionaryTest, PackedMapListsItsFieldsInOrderAndUnpacksToTheSameMap) {
  TestSource src(1, 10, 12);
  src.set(1, {"A", kTInt, 4});
  src.set(-2, {"B", kTString, 8, kTimeSec});
  IFormDictionary* d = server(fieldsFile({"A", "B"}, "TICK_VALUES { UP 1; DOWN 2; }\n"), &src);
  ASSERT_NE(d, nullptr);
  // The server dictionary offers the packed image; the bytes are searched below without the
  // reader, so an error shared by packer and reader cannot hide.
  const std::vector<uint8_t>* image = d->GetReducedDataDictionaryImage();
  ASSERT_NE(image, nullptr);

  // The field names appear in this order.
  std::string bytes(image->begin(), image->end());
  const char* order[] = {"FID_FLAG", "FID_COUNT", "FID_MPOS", "FID_TYPES", "FID_SFIDS",
                         "FID_SIZES", "FID_HINTS", "TICK_COUNT", "TICK_TYPES", "FID_NAMES0",
                         "FID_NAMES1"};
  size_t at = 0;
  for (const char* name : order) {
    SCOPED_TRACE(name);
    // The search includes the terminator, so a name cannot match as the start of a longer one. It
    // begins at the previous hit, which enforces the order.
    size_t p = bytes.find(std::string(name) + '\0', at);
    ASSERT_NE(p, std::string::npos);
    at = p;
  }
  // The array is left out when there are no tick fields, so the reader must accept its absence
  // when the count is 0.
  EXPECT_EQ(bytes.find("TICK_CFID"), std::string::npos);  // no tick fields

  // The reader returns a new map that the caller must delete, whether or not the image was
  // accepted.
  FidMap* copy = FidMap::unpackImage(image->data(), static_cast<uint32_t>(image->size()));
  const FidMap* m = d->fid_map;
  EXPECT_EQ(copy->status, 0) << copy->error;
  EXPECT_EQ(copy->flag, m->flag);
  EXPECT_EQ(copy->size, m->size);
  EXPECT_EQ(copy->mpos, m->mpos);
  EXPECT_EQ(copy->types, m->types);
  EXPECT_EQ(copy->sfids, m->sfids);
  EXPECT_EQ(copy->sizes, m->sizes);
  EXPECT_EQ(copy->hints, m->hints);
  EXPECT_EQ(copy->names, m->names);
  EXPECT_EQ(copy->tick_up, 1);
  EXPECT_EQ(copy->tick_down, 2);
  delete copy;
}

TEST_F(IFormDictionaryTest, ClientDictionaryAnswersFromThePackedMap) {
  TestSource src(1, 10, 12);
  src.set(1, {"A", kTInt, 4});
  src.set(-2, {"B", kTString, 8});
  tmp_.write("sdist_fields.cf", fieldsFile({"A", "B"}, "TICKS { B; }\n"));
  currentSource() = &src;
  ASSERT_NE(IFormDictionary::GetServerDictionary(), nullptr);
  IFormDictionary* c = toClient();
  ASSERT_NE(c, nullptr);
  // A client has the map but no packed form to pass on, so both getters return null.
  EXPECT_EQ(c->GetReducedDataDictionary(), nullptr);
  EXPECT_EQ(c->GetReducedDataDictionaryImage(), nullptr);
  EXPECT_EQ(c->source, 1);
  EXPECT_EQ(c->GetNumFids(), 2u);
  EXPECT_STREQ(c->GetName(1), "B");
  EXPECT_TRUE(c->IsTickField(1));
  int16_t fid;
  // The negative FID survives because mpos travels in the packed map: index 12 with mpos 10 gives
  // -2.
  ASSERT_EQ(c->GetActualFid(1, fid), iform_ok);
  EXPECT_EQ(fid, -2);
  // A client maps no FIDs to compact FIDs.
  uint16_t cf;
  EXPECT_EQ(c->GetCompactFid(1, cf), iform_no_such_fid);
  // The map of the process is fixed by the first one: a server dictionary
  // now finds the client's map and cannot encode.
  IFormDictionary::destroySingleton();
  IFormDictionary* s = IFormDictionary::GetServerDictionary();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetCompactFid(1, cf), iform_no_such_fid);
}

TEST_F(IFormDictionaryTest, PrintFidMapListsEveryCompactFid) {
  TestSource src(0, 50, 50);
  src.set(22, {"BID", 8, 4});
  IFormDictionary* d = server(fieldsFile({"X", "BID"}), &src);
  ASSERT_NE(d, nullptr);
  // Opened after the dictionary is built, so the comparison sees the listing alone. X is unknown
  // to the source and is listed with zeros.
  busrt_test::SinkCapture sink;
  d->fid_map->printFidMap();
  EXPECT_EQ(sink.out(), "fid map size 2\nrfid=0 type=0 dfid=0\nrfid=1 type=8 dfid=22\n");
}

// ---------------------------------------------------------------------------
// The packed map comes from servers: its reader checks everything.

// Builds a packed map image by hand: fields given as raw bytes.
struct ImageBuilder {
  // Holds the fields alone; image() puts the header in front once their total length is known.
  std::vector<uint8_t> body;
  // The length byte counts the terminator, so FID_FLAG, with eight characters, is written with
  // length 9.
  void name(const std::string& n) {
    body.push_back(static_cast<uint8_t>(n.size() + 1));
    body.insert(body.end(), n.begin(), n.end());
    body.push_back(0);
  }
  // Writes the type byte, the width and then the value with the high byte first: the value 2 at
  // width 4 becomes 6, 4, 0, 0, 0, 2.
  void uint(const std::string& n, uint64_t v, int width) {
    name(n);
    body.push_back(6);
    body.push_back(static_cast<uint8_t>(width));
    for (int i = width - 1; i >= 0; --i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The byte count comes before the elements, the element type and size after them. The elements
  // take two bytes whatever elemSize says, so another elemSize gives an image that contradicts
  // itself. The count is a single byte, so this builder suits short arrays.
  void array(const std::string& n, const std::vector<uint16_t>& v, uint8_t elemType = 5,
             uint8_t elemSize = 2) {
    name(n);
    body.push_back(8 | 0x40);
    body.push_back(static_cast<uint8_t>(v.size() * 2));
    for (uint16_t x : v) {
      body.push_back(static_cast<uint8_t>(x >> 8));
      body.push_back(static_cast<uint8_t>(x));
    }
    body.push_back(elemType);
    body.push_back(elemSize);
  }
  void str(const std::string& n, const std::string& v) {
    name(n);
    body.push_back(2);
    body.push_back(static_cast<uint8_t>(v.size() + 1));
    body.insert(body.end(), v.begin(), v.end());
    body.push_back(0);
  }
  // The length field counts the body without the 9 header bytes. A non-zero delta makes it
  // disagree with the bytes that follow; the sum is taken in signed 64-bit so that a negative
  // delta works.
  std::vector<uint8_t> image(int64_t lengthDelta = 0) const {
    std::vector<uint8_t> out = {0xCE, 0x13, 0xAA, 0x1F, 1};
    uint32_t n = static_cast<uint32_t>(static_cast<int64_t>(body.size()) + lengthDelta);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

// A well-formed two-field map with one tick, with parts left out or changed.
struct MapSpec {
  // The counts are kept apart from the array lengths and the number of names, so that a test can
  // make them disagree.
  uint32_t count = 2;
  uint32_t arrayLen = 2;  // elements in each FID_* array
  uint32_t tickCount = 1;
  uint32_t tickLen = 1;
  uint32_t tickTypesLen = 2;
  uint32_t names = 2;
  const char* skip = "";  // a field left out
  // Applied to the four FID_* arrays; the tick arrays keep the builder's default of 2.
  uint8_t elemSize = 2;
};

std::vector<uint8_t> mapImage(const MapSpec& s, int64_t lengthDelta = 0) {
  ImageBuilder b;
  // The empty default of skip equals no field name, so nothing is left out unless a test asks for
  // it.
  auto want = [&](const char* n) { return strcmp(s.skip, n) != 0; };
  if (want("FID_FLAG")) b.uint("FID_FLAG", 1, 1);
  if (want("FID_COUNT")) b.uint("FID_COUNT", s.count, 4);
  if (want("FID_MPOS")) b.uint("FID_MPOS", 10, 2);
  std::vector<uint16_t> arr(s.arrayLen, 1);
  for (const char* n : {"FID_TYPES", "FID_SFIDS", "FID_SIZES", "FID_HINTS"})
    if (want(n)) b.array(n, arr, 5, s.elemSize);
  if (want("TICK_COUNT")) b.uint("TICK_COUNT", s.tickCount, 4);
  if (want("TICK_CFID")) b.array("TICK_CFID", std::vector<uint16_t>(s.tickLen, 1));
  if (want("TICK_TYPES")) b.array("TICK_TYPES", std::vector<uint16_t>(s.tickTypesLen, 7));
  // The names follow their own count, so fewer names than the map claims can be written.
  for (uint32_t i = 0; i < s.names; ++i) b.str("FID_NAMES" + std::to_string(i), "N" + std::to_string(i));
  return b.image(lengthDelta);
}

TEST(IFormFidMapImage, MalformedMapsAreRefused) {
  struct Row {
    int line;
    MapSpec spec;
    int64_t lengthDelta;
    bool ok;
  };
  // Starts from the well-formed map and changes a few members, so each row shows just what differs
  // from an image that is accepted.
  auto spec = [](auto f) {
    MapSpec s;
    f(s);
    return s;
  };
  // The tick array may be missing when its count is 0, but not when it is 1. A FID word has 14
  // bits for the compact FID, so 20000 is beyond the highest, 16383. The delta -3 takes away the
  // last name's text and terminator.
  const Row rows[] = {
      {__LINE__, MapSpec{}, 0, true},
      {__LINE__, spec([](MapSpec& s) { s.arrayLen = 1; }), 0, false},   // arrays shorter than the count
      {__LINE__, spec([](MapSpec& s) { s.arrayLen = 3; }), 0, true},    // longer ones are fine
      {__LINE__, spec([](MapSpec& s) { s.tickLen = 0; }), 0, false},    // TICK_CFID shorter than its count
      {__LINE__, spec([](MapSpec& s) { s.tickCount = 0; s.tickLen = 0; s.skip = "TICK_CFID"; }), 0, true},
      {__LINE__, spec([](MapSpec& s) { s.skip = "TICK_CFID"; }), 0, false},
      {__LINE__, spec([](MapSpec& s) { s.tickTypesLen = 1; }), 0, false},
      {__LINE__, spec([](MapSpec& s) { s.names = 1; }), 0, false},      // a name missing
      {__LINE__, spec([](MapSpec& s) { s.count = 20000; }), 0, false},  // more than a FID word holds
      {__LINE__, spec([](MapSpec& s) { s.elemSize = 4; }), 0, false},   // not 2-byte elements
      {__LINE__, MapSpec{}, 1, false},                                   // body past the buffer
      {__LINE__, MapSpec{}, -3, false},                                  // body ends inside a field
  };
  for (const char* part : {"FID_FLAG", "FID_COUNT", "FID_MPOS", "FID_TYPES", "FID_SFIDS",
                           "FID_SIZES", "FID_HINTS", "TICK_COUNT", "TICK_TYPES"}) {
    SCOPED_TRACE(part);
    MapSpec s;
    s.skip = part;
    std::vector<uint8_t> img = mapImage(s);
    FidMap* m = FidMap::unpackImage(img.data(), static_cast<uint32_t>(img.size()));
    // A refusal still yields an object, with status -1 and a reason in error, so callers must test
    // the status and not the pointer.
    EXPECT_EQ(m->status, -1);
    EXPECT_FALSE(m->error.empty());
    delete m;
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::vector<uint8_t> img = mapImage(r.spec, r.lengthDelta);
    FidMap* m = FidMap::unpackImage(img.data(), static_cast<uint32_t>(img.size()));
    EXPECT_EQ(m->status, r.ok ? 0 : -1) << m->error;
    delete m;
  }
}

TEST(IFormFidMapImage, EveryPrefixAndEveryByteChangeIsHandled) {
  std::vector<uint8_t> img = mapImage(MapSpec{});
  // The header keeps the full body length, so any prefix claims more than it holds and must be
  // refused, down to the empty one.
  for (size_t n = 0; n < img.size(); ++n) {
    // Copies, so ASan sees a read past the prefix.
    std::vector<uint8_t> prefix(img.begin(), img.begin() + static_cast<long>(n));
    FidMap* m = FidMap::unpackImage(prefix.data(), static_cast<uint32_t>(n));
    EXPECT_EQ(m->status, -1) << n;
    delete m;
  }
  for (size_t i = 0; i < img.size(); ++i) {
    // Zero, all bits set, the high bit alone and a flip of the lowest bit are tried at each
    // position. Some results remain valid, such as a changed letter inside a name, so the test
    // does not demand refusal.
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, uint8_t(img[i] ^ 0x01)}) {
      std::vector<uint8_t> bad = img;
      bad[i] = v;
      FidMap* m = FidMap::unpackImage(bad.data(), static_cast<uint32_t>(bad.size()));
      if (m->status == 0) {
        // Whatever was accepted is self-consistent.
        EXPECT_EQ(m->types.size(), m->size);
        EXPECT_EQ(m->names.size(), m->size);
        EXPECT_EQ(m->ticks.size(), m->tick_count);
      }
      delete m;
    }
  }
  // A null buffer must be refused even though the stated length is not zero.
  FidMap* m = FidMap::unpackImage(nullptr, 100);
  EXPECT_EQ(m->status, -1);
  delete m;
}

TEST(IFormFidMapImage, LongNamesAndLargeMapsRoundTrip) {
  FidMap m;
  // With 3000 entries an array takes 6000 bytes, which a one-byte length cannot express, so the
  // longer length forms are exercised in both directions.
  m.size = 3000;
  m.types.assign(m.size, 2);
  m.sizes.assign(m.size, 300);
  m.sfids.resize(m.size);
  m.hints.assign(m.size, 0);
  m.names.resize(m.size);
  for (uint32_t i = 0; i < m.size; ++i) {
    m.sfids[i] = static_cast<uint16_t>(i * 3);
    // The names run up to 253 characters (249 plus the four digits of 2999), and the number at the
    // end keeps them distinct.
    m.names[i] = std::string(i % 250, 'n') + std::to_string(i);
  }
  // The last valid compact FID is one of the ticks. The count beside it is set by hand and must
  // match the vector, since the reader compares the two.
  m.ticks = {5, 2999};
  m.tick_count = 2;
  // Packing fills packed_image from the members above, so they must be complete before this call.
  m.packFidMap();
  FidMap* copy = FidMap::unpackImage(m.packed_image.data(), static_cast<uint32_t>(m.packed_image.size()));
  ASSERT_EQ(copy->status, 0) << copy->error;
  EXPECT_EQ(copy->names, m.names);
  EXPECT_EQ(copy->sfids, m.sfids);
  EXPECT_EQ(copy->ticks, m.ticks);
  delete copy;
}

}  // namespace
