// The page geometry and the container's ANSI page entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "busmsg/ansi/AnsiPage.h"
#include "ansi_test_page.h"
#include "busmsg/ansi/NoxPageMsg.h"
#include "noxcore_test_util.h"

using namespace qmx::nox;

namespace {

// A blank page of the current geometry, with the codec set to it for the
// life of the page (the codec's settings are put back afterwards).
struct Page {
  // The codec guard is the first member, so the codec has its new settings before qa_page_init
  // runs. Rows and columns are read here; a page built before a geometry change keeps its old cell
  // count.
  Page() : codec(getPageRows(), getPageCols()) {
    cells.resize(static_cast<size_t>(getPageRows() * getPageCols()));
    EXPECT_EQ(qa_page_init(&page, cells.data(), static_cast<int32_t>(cells.size())), 1);
  }
  // Row and column count from 1, so row 7, column 30 starts at index 6 * 80 + 29 = 509. The text
  // must end inside the cell array; one longer than its row runs on into the next.
  void write(int row, int col, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i)
      cells[static_cast<size_t>((row - 1) * getPageCols() + col - 1) + i].ch =
          static_cast<uint8_t>(text[i]);
  }
  // Joins the characters alone, so comparing two pages this way says nothing about attributes or
  // colours.
  std::string chars() const {
    std::string s;
    for (const qa_cell& c : cells) s += static_cast<char>(c.ch);
    return s;
  }
  qmx::test::AnsiGeometry codec;
  std::vector<qa_cell> cells;
  page_type page;
};

// Restores the geometry a test changed.
struct GeometryGuard {
  // Puts back fixed values, not saved ones, so they must match the defaults the geometry test
  // expects. The store size comes last because it is worked out from the rows and columns.
  ~GeometryGuard() {
    setPageRows(32);
    setPageCols(80);
    setCharTypSize();
  }
};

TEST(NoxPageGeometry, CharacterStoreSizeIsComputedOnlyOnRequest) {
  GeometryGuard guard;
  EXPECT_EQ(getPageRows(), 32);
  EXPECT_EQ(getPageCols(), 80);
  EXPECT_EQ(getCharTypSize(), 20480u);
  setPageRows(25);
  setPageCols(40);
  EXPECT_EQ(getPageRows(), 25);
  EXPECT_EQ(getPageCols(), 40);
  // The setters leave the stored size alone. It comes to 8 per cell: 32 * 80 * 8 = 20480, and 25 *
  // 40 * 8 = 8000 once asked for.
  EXPECT_EQ(getCharTypSize(), 20480u);
  setCharTypSize();
  EXPECT_EQ(getCharTypSize(), 8000u);
}

TEST(NoxPageCodec, EncodedPageDecodesToTheSameCells) {
  Page source;
  source.write(1, 1, "Headline");
  source.write(7, 30, "BID 101.25");
  source.write(32, 75, "END");
  NoxMsg encoded;
  ASSERT_EQ(NoxMsgP::EncodeANSIPage(&encoded, &source.page), NoxMsg_OK);
  ASSERT_NE(encoded.start, nullptr);
  EXPECT_EQ(encoded.wire_image, 1);
  EXPECT_GE(encoded.capacity, 3072u);
  const std::string text(encoded.start, encoded.end);
  EXPECT_NE(text.find("Headline"), std::string::npos);
  EXPECT_EQ(text.find('\0'), std::string::npos);

  // The text received as a page image and applied to a fresh page.
  std::vector<char> wire(text.begin(), text.end());
  NoxMsg received;
  // UnPack is handed no length, so the size must be set on the message first.
  received.given_length = static_cast<uint32_t>(wire.size());
  ASSERT_TRUE(received.UnPack(nullptr, nullptr, wire.data(), NOXMSG_TYPE_ANSI).ok());
  Page target;
  ASSERT_EQ(NoxMsgP::DecodeANSIPage(&received, &target.page), NoxMsg_OK);
  EXPECT_EQ(target.chars(), source.chars());
}

TEST(NoxPageCodec, EncodingGrowsPastASmallCallerBuffer) {
  Page source;
  for (int r = 1; r <= 32; ++r)
    source.write(r, 1, std::string(80, static_cast<char>('A' + r % 26)));
  std::vector<char> callerBuffer(100, 'k');
  NoxMsg m(callerBuffer.data(), 100, NOXMSG_FIXED);
  ASSERT_EQ(NoxMsgP::EncodeANSIPage(&m, &source.page), NoxMsg_OK);
  EXPECT_NE(m.start, callerBuffer.data());  // an own block took its place
  // The block grows in steps of 1024 on top of the caller's 100 bytes. More than 2560 bytes need
  // at least three steps: 100 + 3 * 1024 = 3172.
  EXPECT_EQ(m.capacity % 1024, 100u);
  EXPECT_GT(m.end - m.start, 32 * 80);
  EXPECT_LE(static_cast<uint32_t>(m.end - m.start), m.capacity);
  // Decoding the result gives the page back.
  NoxMsg received;
  std::vector<char> wire(m.start, m.end);
  received.given_length = static_cast<uint32_t>(wire.size());
  ASSERT_TRUE(received.UnPack(nullptr, nullptr, wire.data(), NOXMSG_TYPE_ANSI).ok());
  Page target;
  ASSERT_EQ(NoxMsgP::DecodeANSIPage(&received, &target.page), NoxMsg_OK);
  EXPECT_EQ(target.chars(), source.chars());
}

TEST(NoxPageCodec, EncodingWithoutMemoryReportsIt) {
  Page source;
  NoxMsg m;
  // Declared after the page, whose cells must still be allocated normally.
  noxcore_test::FailAllocations fail;
  EXPECT_EQ(NoxMsgP::EncodeANSIPage(&m, &source.page), NoxMsg_NoMemory);
  EXPECT_EQ(m.start, nullptr);
}

TEST(NoxPageCodec, DecodingResetsTheCursorButKeepsCells) {
  Page p;
  p.write(2, 2, "keep");
  p.page.row = 5;
  p.page.col = 9;
  p.page.attr = QA_ATTR_BOLD;
  p.page.g0 = '0';
  p.page.bottom = 3;
  const std::string before = p.chars();
  // Cursor home prints nothing and sets only row and column, so the attr, g0 and bottom values
  // checked below must come from the reset.
  std::vector<char> wire = {'\x1b', '[', '1', ';', '1', 'H'};
  NoxMsg received;
  received.given_length = static_cast<uint32_t>(wire.size());
  ASSERT_TRUE(received.UnPack(nullptr, nullptr, wire.data(), NOXMSG_TYPE_ANSI).ok());
  ASSERT_EQ(NoxMsgP::DecodeANSIPage(&received, &p.page), NoxMsg_OK);
  EXPECT_EQ(p.page.row, 1);
  EXPECT_EQ(p.page.col, 1);
  EXPECT_EQ(p.page.attr, 0);
  EXPECT_EQ(p.page.g0, 'B');
  EXPECT_EQ(p.page.top, 1);
  EXPECT_EQ(p.page.bottom, 31);
  EXPECT_EQ(p.chars(), before);
}

TEST(NoxPageCodec, GeometryTheCodecCannotTakeIsReported) {
  // Built before the rows change, so its cells and codec settings are still those of 32 rows.
  Page p;
  GeometryGuard guard;
  setPageRows(200);  // beyond what the codec supports
  std::vector<char> wire = {'a', 'b'};
  NoxMsg received;
  received.given_length = 2;
  ASSERT_TRUE(received.UnPack(nullptr, nullptr, wire.data(), NOXMSG_TYPE_ANSI).ok());
  EXPECT_EQ(NoxMsgP::DecodeANSIPage(&received, &p.page), NoxMsg_NotFound);  // no progress
  NoxMsg out;
  EXPECT_EQ(NoxMsgP::EncodeANSIPage(&out, &p.page), NoxMsg_BadArgument);
}

}  // namespace
