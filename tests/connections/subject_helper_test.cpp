// Bus subjects, sector guessing, rename items and the "NaE" exchange; the
// headline permission parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connections/AdapterUtils/DOVLume3Helper.h"
#include "connections/AdapterUtils/HeadlinePermParser.h"

namespace qmx {
namespace sessionLayer {
namespace {

using common::QMX_String;
using H = DOVLume3Helper;

TEST(SubjectHelperTest, MakeSubjectAndBack) {
  struct Row {
    int line;
    const char* item;
    bool delay;
    const char* subject;
    const char* symbol;  // getSymbol of the subject
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "IBM.N",   false, "FEED.REC.IBM.N",     "IBM.N"},
      {__LINE__, "IBM",     false, "FEED.REC.IBM.NaE",   "IBM"},
      {__LINE__, "BRK.A.N", false, "FEED.REC.BRK^A.N",   "BRK.A.N"},
      {__LINE__, ".N",      false, "FEED.REC.^N.NaE",    ".N"},       // a leading dot only: not split
      {__LINE__, "A^B\\C.X", false, "FEED.REC.A\\^B\\\\C.X", "A^B\\C.X"},
      {__LINE__, "AB#.X",   false, "FEED.REC.AB#^X.NaE", "AB#.X"},    // '#' right before the dot
      {__LINE__, "ABC/.N",  true,  "FEED.REC.ABC/^N.NaE", "ABC/.N"},
      {__LINE__, "ABC/.N",  false, "FEED.REC.ABC/.N",    "ABC/.N"},
      {__LINE__, "/IBM.N",  true,  "FEED.REC./IBM.N",    "/IBM.N"},
      {__LINE__, "X.A=B",   true,  "FEED.REC.X^A=B.NaE", "X.A=B"},
      {__LINE__, "X.A=B",   false, "FEED.REC.X.A=B",     "X.A=B"},
      {__LINE__, "d.XYZ",   true,  "FEED.REC.d^XYZ.NaE", "d.XYZ"},
      {__LINE__, "d.XYZ",   false, "FEED.REC.d.XYZ",     "d.XYZ"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    QMX_String s = H::makeSubject("FEED", r.item, "REC", "NaE", r.delay);
    EXPECT_STREQ(s.c_str(), r.subject);
    EXPECT_STREQ(H::getSymbol(s.c_str()).c_str(), r.symbol);
  }
  // Without a sector the item's guess is used, DFLT mapped to REC.
  EXPECT_STREQ(H::makeSubject("F", "ABCD", nullptr, "NaE", false).c_str(), "F.PAGE.ABCD.NaE");
  EXPECT_STREQ(H::makeSubject("F", "IBM.N", nullptr, "NaE", false).c_str(), "F.REC.IBM.N");
}

TEST(SubjectHelperTest, OverlongNamesAreRefusedNotCut) {
  std::string longItem(2000, 'A');
  EXPECT_STREQ(H::makeSubject("FEED", longItem.c_str(), "REC", "NaE", false).c_str(), "");
  std::string limit(1023, 'A');
  EXPECT_STREQ(H::makeSubject("F", limit.c_str(), "REC", "NaE", false).c_str(), "");
  // Escaping may double a name past the limit.
  std::string dots(600, '^');
  EXPECT_STREQ(H::makeSubject("F", dots.c_str(), "REC", "NaE", false).c_str(), "");
  std::string subject = "FEED.REC." + longItem + ".N";
  EXPECT_FALSE(H::isNOXSubject(QMX_String(subject.c_str())));
  EXPECT_STREQ(H::getSymbol(subject.c_str()).c_str(), "");
  // A name within the limit whose subject would pass it is refused too: cut
  // at the limit, the subject would name another item. One that reaches the
  // limit exactly is whole.
  std::string nearly(1020, 'B');
  EXPECT_STREQ(H::makeSubject("FEED", nearly.c_str(), "REC", "NaE", false).c_str(), "");
  const std::string exact(1023 - std::string("F.REC..NaE").size(), 'C');
  EXPECT_EQ(std::string(H::makeSubject("F", exact.c_str(), "REC", "NaE", false).c_str()),
            "F.REC." + exact + ".NaE");
}

TEST(SubjectHelperTest, GuessSector) {
  struct Row {
    int line;
    const char* item;
    const char* plain;
    const char* mapped;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "IBM.N",     "DFLT",   "REC"},
      {__LINE__, "ABCD",      "PAGE",   "PAGE"},
      {__LINE__, "ABC",       "DFLT",   "REC"},
      {__LINE__, "AB#1.X",    "LINK",   "LINK"},
      {__LINE__, "nXYZ",      "REC",    "REC"},
      {__LINE__, "tA.B",      "REC",    "REC"},
      {__LINE__, "dXY",       "PAGE",   "PAGE"},
      {__LINE__, "KOLR2K_AB", "BRCAST", "BRCAST"},
      {__LINE__, "KOLR2K_",   "DFLT",   "REC"},     // 7 characters only
      {__LINE__, "2.L",       "LINK",   "LINK"},
      {__LINE__, "9.L",       "DFLT",   "REC"},
      {__LINE__, "1.",        "LINK",   "LINK"},    // two characters, a digit and a dot
      {__LINE__, "AB",        "DFLT",   "REC"},
      {__LINE__, "A/BC",      "PAGE",   "PAGE"},
      {__LINE__, "/ABC",      "DFLT",   "REC"},
      {__LINE__, "ABCX=",     "LINK",   "LINK"},
      {__LINE__, ".A.B",      "LINK",   "LINK"},
      {__LINE__, ".A/B",      "PAGE",   "PAGE"},
      {__LINE__, ".A",        "DFLT",   "REC"},
      {__LINE__, ".ABX=",     "LINK",   "LINK"},
      {__LINE__, ".ABCD",     "DFLT",   "REC"},     // a dot is not alphanumeric
      {__LINE__, "",          "DFLT",   "REC"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_STREQ(H::guessSector(r.item, false).c_str(), r.plain);
    EXPECT_STREQ(H::guessSector(r.item, true).c_str(), r.mapped);
  }
}

TEST(SubjectHelperTest, SubjectsTakenApart) {
  struct Row {
    int line;
    const char* text;
    bool subject;
    const char* service;
    const char* sector;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "FEED.REC.IBM.N",  true,  "FEED", "REC"},
      {__LINE__, "REC.IBM.N",       true,  "REC",  "IBM"},
      {__LINE__, "ANY.X.Y",         true,  "ANY",  "X"},
      {__LINE__, "FEED.XYZ.N",      false, "",     ""},
      {__LINE__, "FEED.REC..N",     false, "",     ""},   // empty symbol
      {__LINE__, "A.B.C.D.E",       true,  "A",    "B"},
      {__LINE__, "IBM.N",           false, "",     ""},
      {__LINE__, ".REC.X.Y",        false, "",     ""},   // the first character never separates
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(H::isNOXSubject(QMX_String(r.text)), r.subject);
    EXPECT_STREQ(H::getService(r.text).c_str(), r.service);
    EXPECT_STREQ(H::getSector(r.text).c_str(), r.sector);
  }
  QMX_String subject("FEED.PAGE.BRK^A.NaE"), service, sector, symbol;
  H::convertSubject(subject, service, sector, symbol);
  EXPECT_STREQ(service.c_str(), "FEED");
  EXPECT_STREQ(sector.c_str(), "PAGE");
  EXPECT_STREQ(symbol.c_str(), "BRK.A");
  EXPECT_STREQ(H::getExchangeForSymbol("IBM.N"), "N");
  EXPECT_STREQ(H::getExchangeForSymbol("IBM."), "NaE");
  EXPECT_STREQ(H::getExchangeForSymbol(".N"), "NaE");
  EXPECT_STREQ(H::getExchangeForSymbol("AB#.N"), "NaE");
  EXPECT_STREQ(H::getExchangeForSymbol("IBM"), "NaE");
}

TEST(SubjectHelperTest, NaEAndRenameItems) {
  EXPECT_STREQ(H::removeNaE("IBM.NaE").c_str(), "IBM");
  EXPECT_STREQ(H::removeNaE("IBM.NaEX").c_str(), "IBM.NaEX");
  EXPECT_STREQ(H::removeNaE("IBM.N.NaE").c_str(), "IBM.N.NaE");
  EXPECT_STREQ(H::removeNaE(".NaE").c_str(), "");

  ServiceInfo dov;
  dov.setInfrastructureType(DOV);
  ServiceInfo velmora;
  velmora.setInfrastructureType(Velmora);
  QMX_String item("ABC+");
  EXPECT_FALSE(H::isARenameItem(item, &dov, "REC"));
  EXPECT_STREQ(item.c_str(), "ABC+");
  EXPECT_TRUE(H::isARenameItem(item, &dov, "PAGE"));
  EXPECT_STREQ(item.c_str(), "ABCn");
  item = "XYZ-";
  EXPECT_TRUE(H::isARenameItem(item, &dov, "PAGE"));
  EXPECT_STREQ(item.c_str(), "XYZp");
  item = "XYZ-";
  EXPECT_TRUE(H::isARenameItem(item, &velmora, "REC"));
  EXPECT_STREQ(item.c_str(), "XYZ-");
  item = "XYZ";
  EXPECT_FALSE(H::isARenameItem(item, &velmora, "REC"));
}

TEST(SubjectHelperTest, SectorList) {
  H h;
  EXPECT_STREQ(h.getSectorName(1).c_str(), "Invalid Sector");
  h.loadSectorList();
  h.loadSectorList();  // once only
  EXPECT_EQ(h.getSectorList().size(), 3u);
  EXPECT_STREQ(h.getSectorName(6).c_str(), "PAGE");
  EXPECT_STREQ(h.getSectorName(8).c_str(), "Invalid Sector");
  QMX_String link("LINK"), lower("link");
  EXPECT_EQ(h.getSectorIndex(link), 4);
  EXPECT_EQ(h.getSectorIndex(lower), 0);
  EXPECT_EQ(h.getNextSectorIndex(3), 4);
  EXPECT_EQ(h.getNextSectorIndex(7), 0);
  H copy(h);
  EXPECT_STREQ(copy.getSectorName(1).c_str(), "REC");
}

std::string field(int fid, const std::string& value) {
  return "\x1e" + std::to_string(fid) + "\x1f" + value;
}
const std::string FS = "\x1c";

TEST(HeadlineParserTest, Records) {
  struct Row {
    int line;
    std::string record;
    bool ok;
    std::vector<unsigned long> pes;
    const char* error;
  };
  const std::string bits05(1, static_cast<char>(0x40 | 0x21));  // bits 0 and 5
  const std::string off2 = std::string(1, static_cast<char>(0x40 | 2)) + "@@";
  // clang-format off
  const Row rows[] = {
      {__LINE__, FS + field(1, "23") + FS,                              true, {23}, ""},
      {__LINE__, FS + field(456, off2) + field(457, bits05) + FS,        true, {256, 261}, ""},
      {__LINE__, FS + field(1, "30") + field(2, "x") + field(1, "7") + field(1, "12") + FS,
                                                                        true, {7, 12, 30}, ""},
      {__LINE__, FS + field(1, "") + field(456, "") + field(457, "") + FS, true, {}, ""},    // empty values skipped
      {__LINE__, FS + field(1, "5") + "\x1e" "1\x1f" "9\x1f" + field(1, "6") + FS, true, {5, 6}, ""},  // ended by US: nothing
      {__LINE__, FS + "\x1e" + field(1, "4") + FS,                      true, {4}, ""},      // a doubled RS
      {__LINE__, FS + field(457, bits05) + FS, false, {}, "Headline Permissioning error. Fid 457 exists without an offset.  Fid 457 will not be used."},
      {__LINE__, FS + field(123456, "1") + FS, false, {}, "Fid field length is too long, headline permission information ignored."},
      {__LINE__, FS + field(1, std::string(44, '1')) + FS, false, {}, "Fid data length is too long, headline permissioning information ignored."},
      {__LINE__, FS + field(456, std::string(44, 'A')) + FS, false, {}, "Fid data length is too long, headline permissioning information ignored."},
      {__LINE__, FS + field(3, std::string(44, 'A')) + field(1, "8") + FS, true, {8}, ""},   // other fields may be long
      {__LINE__, FS + field(1, "8"),           false, {}, "Headline record is not terminated, headline permissioning information ignored."},
  };
  // clang-format on
  headlinePermParser parser;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    unsigned long pes[1000];
    int count = -1;
    QMX_String error;
    EXPECT_EQ(parser.extractNewsFids(reinterpret_cast<const unsigned char*>(r.record.c_str()), pes,
                                     &count, error),
              r.ok);
    EXPECT_EQ(std::vector<unsigned long>(pes, pes + (count > 0 ? count : 0)), r.pes);
    EXPECT_STREQ(error.c_str(), r.error);
    if (!r.ok) EXPECT_EQ(count, 0);
  }
}

TEST(HeadlineParserTest, NeverWritesPastTheRoomGiven) {
  // 43 characters with every bit set: 258 PEs from one field.
  const std::string all(43, static_cast<char>(0x7F));
  const std::string off1 = std::string(1, static_cast<char>(0x41));
  std::string record = FS + field(456, off1);
  for (int i = 0; i < 5; ++i) record += field(457, all);
  record += FS;
  headlinePermParser parser;
  std::vector<unsigned long> room(1001, 0xDEADu);
  int count = 0;
  QMX_String error;
  EXPECT_FALSE(parser.extractNewsFids(reinterpret_cast<const unsigned char*>(record.c_str()),
                                      room.data(), &count, error, 1000));
  EXPECT_EQ(room[1000], 0xDEADu);
  EXPECT_EQ(count, 0);
  EXPECT_NE(std::string(error.c_str()).find("Too many permission entities"), std::string::npos);
  // With room enough they all come back, sorted.
  std::vector<unsigned long> big(2000);
  EXPECT_TRUE(parser.extractNewsFids(reinterpret_cast<const unsigned char*>(record.c_str()),
                                     big.data(), &count, error, 2000));
  EXPECT_EQ(count, 5 * 258);
  EXPECT_LE(big[0], big[1]);
  // A length bounds a record without its NUL.
  const unsigned char unterminated[] = {0x1c, 0x1e, '1', 0x1f, '5'};
  EXPECT_FALSE(
      parser.extractNewsFids(unterminated, big.data(), &count, error, 2000, sizeof unterminated));
}

TEST(HeadlineParserTest, HelpersAndOrder) {
  headlinePermParser parser;
  char text[] = {static_cast<char>(0x42), static_cast<char>(0x41), 0};
  EXPECT_EQ(parser.computeOffset(text), 2u + 64u);
  EXPECT_EQ(text[0], 2);  // masked in place
  unsigned long pes[4];
  int count = 0;
  const char bits[] = {static_cast<char>(0x40 | 0x03), 0};
  EXPECT_TRUE(parser.computePEValues(bits, 3, pes, &count, 4));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(pes[0], 512u);
  EXPECT_EQ(pes[1], 513u);
  EXPECT_FALSE(parser.computePEValues(bits, 3, pes, &count, 3));
  unsigned long a = 0xFFFFFFFFu, b = 1;  // -1 as a signed 32-bit number
  EXPECT_EQ(headlinePermParser::compareIt(&a, &b), -1);
  EXPECT_EQ(headlinePermParser::compareIt(&b, &a), 1);
  EXPECT_EQ(headlinePermParser::compareIt(&b, &b), 0);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
