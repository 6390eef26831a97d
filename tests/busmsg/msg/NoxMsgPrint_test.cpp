// Printing of messages and fields, to streams and into bounded buffers, and
// hex dumps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "noxcore_test_util.h"

using namespace qmx::nox;

using noxcore_test::Bytes;
using noxcore_test::nativeMessage;
using noxcore_test::packBody;

namespace {

// Captures what a print to a stream writes.
class StreamCapture {
 public:
  // open_memstream keeps the addresses of buf_ and len_ and updates both on a flush or close. The
  // default initialisers of those members run before this body, so they cannot wipe what the
  // stream stored.
  StreamCapture() { file_ = open_memstream(&buf_, &len_); }
  ~StreamCapture() {
    // The stream must be closed before its buffer is freed, because closing may still write to the
    // buffer.
    if (file_) fclose(file_);
    free(buf_);
  }
  FILE* file() { return file_; }
  std::string text() {
    // Without the flush, buf_ and len_ may lag behind what was printed. The stream stays open, so
    // more can be printed and read again.
    fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  FILE* file_;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

// A message with S (STRING "hi"), O (5 opaque bytes), N (UINT 2 = 7 with a
// STRING hint "h") and M (nested message holding I, INT -1).
class NoxCorePrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int8_t m1 = -1;
    NoxField i("I", NOXMSG_INT, 1, &m1);
    inner_ = packBody({&i});
    NoxMsg nested;
    // nested is laid directly over the packed body bytes and has no header of its own, which is
    // why memory is NOXMSG_FIXED.
    nested.start = nested.caller_buffer = reinterpret_cast<char*>(inner_.data());
    nested.end = nested.start + inner_.size();
    nested.memory = NOXMSG_FIXED;
    NoxField s("S", NOXMSG_STRING, 0, "hi");
    // The five bytes are 'a', 0x01, a space, 'b' and 0x7f, a mix of printable and unprintable
    // ones, so the character form of the dump comes out as "a. b.".
    NoxField o("O", NOXMSG_OPAQUE, 5, "a\x01 b\x7f");
    uint16_t seven = 7;
    NoxField n("N", NOXMSG_UINT, 2, &seven, NOXMSG_STRING, 0, "h");
    NoxField m("M", NOXMSG_MESSAGE, 0, &nested);
    wire_ = nativeMessage(packBody({&s, &o, &n, &m}));
    // The destructor of nested runs when SetUp returns. It is detached first because the storage
    // belongs to inner_.
    nested.start = nested.end = nested.caller_buffer = nullptr;
    msg_.given_length = static_cast<uint32_t>(wire_.size());
    ASSERT_TRUE(msg_.UnPack(nullptr, nullptr, reinterpret_cast<char*>(wire_.data())).ok());
  }
  // Declared ahead of msg_, so these buffers are destroyed after the message that was unpacked
  // from wire_.
  Bytes inner_, wire_;
  NoxMsg msg_;
};

// The first flag ends each top-level field with a newline and the second shows opaque bytes as
// characters instead of a count. The fields inside a nested message get their own indented lines
// even with the first flag at 0.
TEST_F(NoxCorePrintTest, StreamLayouts) {
  {
    StreamCapture out;
    msg_.Print(out.file(), 0, "%s=", 0, nullptr, nullptr);
    EXPECT_EQ(out.text(), "S=\"hi\" O=[5 opaque bytes] N=7 <\"h\"> M={\n  I=-1 \n} \n");
  }
  {
    StreamCapture out;
    msg_.Print(out.file(), 1, "%s=", 1, nullptr, nullptr);
    EXPECT_EQ(out.text(),
              "S=\"hi\" \n"
              "O=a. b.\n"
              "N=7 <\"h\"> \n"
              "M={\n"
              "  I=-1 \n"
              "} \n"
              "\n");
  }
  {
    StreamCapture out;
    // Without a name format the names are left out. The type formats receive a type name and a
    // size, and the hint format is printed even for a field with no hint, as [NODATA/0]. M has
    // size 6: name length 1, name with NUL 2, type 1, size 1, value 1.
    msg_.Print(out.file(), 0, nullptr, 0, "(%s/%u)", "[%s/%u]");
    EXPECT_EQ(out.text(),
              "(STRING/3)\"hi\" [NODATA/0](OPAQUE/5)[5 opaque bytes] [NODATA/0]"
              "(UINT/2)7 [STRING/2]<\"h\"> (MESSAGE/6){\n  (INT/1)-1 [NODATA/0]\n} [NODATA/0]\n");
  }
}

TEST_F(NoxCorePrintTest, BufferIsCutAndStaysTerminatedInsideItsSize) {
  char full[256];
  msg_.Print(full, sizeof full, 0, "%s=", 0, nullptr, nullptr);
  const std::string whole = full;
  // Unlike the print to a stream, the print to a buffer adds no newline after the last field.
  EXPECT_EQ(whole, "S=\"hi\" O=[5 opaque bytes] N=7 <\"h\"> M={\n  I=-1 \n} ");

  // A buffer of N bytes holds N-1 characters and a NUL: size 1 gives an empty string and size 5
  // gives S="h. With whole.size() the last space is lost, and one byte more holds the full text.
  for (uint32_t size : {1u, 2u, 5u, 7u, 8u, 20u, static_cast<uint32_t>(whole.size()),
                        static_cast<uint32_t>(whole.size() + 1)}) {
    SCOPED_TRACE(size);
    // Exactly sized heap block: ASan reports any byte written past it.
    std::unique_ptr<char[]> out(new char[size]);
    EXPECT_EQ(msg_.Print(out.get(), size, 0, "%s=", 0, nullptr, nullptr), out.get());
    EXPECT_EQ(std::string(out.get()), whole.substr(0, size - 1));
  }
  // With size 0 there is no room even for the terminator, so the byte must keep its value.
  char none = 'x';
  msg_.Print(&none, 0, 0, "%s=", 0, nullptr, nullptr);
  EXPECT_EQ(none, 'x');
}

TEST(NoxCorePrint, FieldsOnTheirOwn) {
  char out[128];
  NoxField s("name", NOXMSG_STRING, 0, "text");
  EXPECT_STREQ(s.Print(out, sizeof out, 0, "%s=", 0, nullptr, nullptr), "name=\"text\" ");

  uint16_t elems[3] = {1, 2, 3};
  // For an array the hint arguments carry the element type and size, so 6 bytes of 2-byte elements
  // print as num=3. They are not printed as a hint: the "<%s>" format leaves no trace in the
  // result.
  NoxField arr("a", NOXMSG_ARRAY, 6, elems, NOXMSG_UINT, 2, nullptr);
  EXPECT_STREQ(arr.Print(out, sizeof out, 0, nullptr, 0, nullptr, "<%s>"),
               "[UINT array, num=3, esize=2] ");
  // For a partial field the hint size is the offset. In character form the tab is kept as it is,
  // while control bytes such as 0x01 turn into dots.
  NoxField part("p", NOXMSG_PARTIAL, 3, "x\ty", NOXMSG_UINT, 12, nullptr);
  EXPECT_STREQ(part.Print(out, sizeof out, 0, nullptr, 0, nullptr, nullptr),
               "[3 partial bytes, offset=12] ");
  EXPECT_STREQ(part.Print(out, sizeof out, 0, nullptr, 1, nullptr, nullptr), "x\ty, offset=12");

  double d = 2.5;
  uint8_t hintBytes[2] = {0, 1};
  NoxField real("r", NOXMSG_REAL, 8, &d, NOXMSG_OPAQUE, 2, hintBytes);
  EXPECT_STREQ(real.Print(out, sizeof out, 0, nullptr, 0, nullptr, nullptr),
               "2.5 <[2 opaque bytes]> ");
  // In character form the hint bytes 0 and 1 become two dots, and no space follows the closing
  // bracket.
  EXPECT_STREQ(real.Print(out, sizeof out, 0, nullptr, 1, nullptr, nullptr), "2.5 <..>");
  uint8_t t = 1;
  NoxField b("b", NOXMSG_BOOLEAN, 1, &t, NOXMSG_INT, 1, &t);
  EXPECT_STREQ(b.Print(out, sizeof out, 0, nullptr, 0, nullptr, nullptr), "True <1> ");

  NoxField bad;
  // The type is set directly to a value the printer does not know, which must yield a marker and
  // not a read of the value.
  bad.value.type = static_cast<NoxMsg_type>(17);
  EXPECT_STREQ(bad.Print(out, sizeof out, 0, nullptr, 0, nullptr, nullptr), "***BADDATA*** ");

  NoxField tagged("k", NOXMSG_STRING, 0, "v");
  tagged.form_tag = 4;
  // The setting belongs to the class and not to one message, so it is set back to 0 below to keep
  // it out of later tests.
  NoxMsg::KFormPrintPackedSize(1);
  EXPECT_STREQ(tagged.Print(out, sizeof out, 0, nullptr, 0, nullptr, nullptr),
               "\"v\" <KForm=4> ");
  NoxMsg::KFormPrintPackedSize(0);

  StreamCapture stream;
  s.Print(stream.file(), 1, "%s:", 0, nullptr, nullptr);
  EXPECT_EQ(stream.text(), "name:\"text\" \n");
}

TEST(NoxCorePrint, ReceivedHintWithoutNulIsPrintedWithinItsSize) {
  // A hint STRING of 3 bytes with no NUL, at the very end of the buffer.
  Bytes body = {2, 'N', 0, 0x46, 1, 5, 0x02, 3, 'a', 'b', 'c'};
  Bytes wire = nativeMessage(body);
  // The block ends right behind the hint's last byte, so a search for a NUL there would run out of
  // it. The print has to stop after the 3 bytes the hint's size allows.
  std::unique_ptr<char[]> exact(new char[wire.size()]);
  memcpy(exact.get(), wire.data(), wire.size());
  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(wire.size());
  ASSERT_TRUE(msg.UnPack(nullptr, nullptr, exact.get()).ok());
  char out[64];
  EXPECT_STREQ(msg.Print(out, sizeof out, 0, nullptr, 0, nullptr, nullptr), "5 <\"abc\"> ");
}

TEST(NoxCorePrint, HexDump) {
  struct Row {
    size_t n;
    const char* tail;
  };
  std::string bytes;
  for (int i = 0; i < 33; ++i) bytes += static_cast<char>(i);
  StreamCapture s32, s33, s0;
  // The end pointer is exclusive. 32 bytes fill one line of eight 4-byte groups, the 33rd byte
  // (0x20) opens a second line, and an empty range prints nothing, not even a newline.
  NoxMsg::PrintHex(bytes.data(), bytes.data() + 32, s32.file());
  NoxMsg::PrintHex(bytes.data(), bytes.data() + 33, s33.file());
  NoxMsg::PrintHex(bytes.data(), bytes.data(), s0.file());
  const std::string line1 =
      "00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f\n";
  EXPECT_EQ(s32.text(), line1);
  EXPECT_EQ(s33.text(), line1 + "20\n");
  EXPECT_EQ(s0.text(), "");

  // An ANSI page image prints as a dump of its data.
  NoxMsg page;
  page.format = NOXMSG_FMT_ANSI_PAGE;
  page.start = page.caller_buffer = &bytes[0];
  page.end = page.start + 5;
  page.memory = NOXMSG_FIXED;
  StreamCapture sp, sh;
  // For a page image the format and both flags have no effect: the result equals that of PrintHex.
  page.Print(sp.file(), 1, "%s", 1, nullptr, nullptr);
  page.PrintHex(sh.file());
  EXPECT_EQ(sp.text(), "00010203 04\n");
  EXPECT_EQ(sh.text(), sp.text());
  // The page is detached before it is destroyed, since its data is the storage of the string
  // bytes.
  page.start = page.end = page.caller_buffer = nullptr;
}

}  // namespace

namespace {

TEST(NoxCorePrint, LongValuesIntoBuffersOfEverySize) {
  const std::string text(30000, 'q');
  // The size leaves out the NUL, so the value is exactly 30000 characters. With two quotes and a
  // space the print is 30003 long: a buffer of 30003 loses the space, and 30004 is the smallest
  // that holds everything.
  NoxField s("s", NOXMSG_STRING, static_cast<uint32_t>(text.size()), text.data());
  const std::string whole = "\"" + text + "\" ";
  for (uint32_t size : {3u, 100u, 10001u, 30003u, 30004u, 70000u}) {
    SCOPED_TRACE(size);
    std::unique_ptr<char[]> out(new char[size]);
    s.Print(out.get(), size, 0, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(std::string(out.get()), whole.substr(0, size - 1));
  }
}

}  // namespace

namespace {

TEST(NoxCorePrint, DeepNestingIsCutShort) {
  // 100 nested messages, each the only field of the one around it.
  Bytes body = {2, 'I', 0, 0x05, 1, 7};
  for (int i = 0; i < 100; ++i) {
    // Each turn puts 8 bytes in front of the body: name length, name with NUL, type and a
    // four-byte size. After 100 turns the 6 starting bytes have grown to 806.
    Bytes outer = {2, 'M', 0, 0x81};
    noxcore_test::put32(outer, static_cast<uint32_t>(body.size()));
    outer.insert(outer.end(), body.begin(), body.end());
    body.swap(outer);
  }
  Bytes wire = nativeMessage(body);
  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(wire.size());
  ASSERT_TRUE(msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(wire.data())).ok());
  // The buffer is far larger than the cut output, so it is the depth limit and not the buffer size
  // that shortens the text.
  std::vector<char> out(1 << 16);
  msg.Print(out.data(), static_cast<uint32_t>(out.size()), 0, nullptr, 0, nullptr, nullptr);
  const std::string text = out.data();
  // The dots stand at 65 levels of two spaces, 130 in all, in place of the contents of the next
  // message.
  EXPECT_NE(text.find("{\n" + std::string(2 * 65, ' ') + "...\n"), std::string::npos);
  EXPECT_EQ(text.find("7 "), std::string::npos);  // the innermost value is beyond the cut
  // The final space follows the outermost closing brace, so the levels opened before the cut are
  // still closed.
  EXPECT_EQ(text.back(), ' ');
}

}  // namespace
