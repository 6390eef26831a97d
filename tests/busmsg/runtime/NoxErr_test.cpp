#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "busmsg/runtime/NoxErr.h"

using namespace qmx::nox;

namespace {

struct Row {
  int line;
  int cls;
  int code;
  const char* text;
};

const char* kMissing = "NoxErr::Print(): Missing error_code -> string conversion";

TEST(NoxErrTest, TextsByClassAndCode) {
  const Row rows[] = {
      {__LINE__, 0, 0, "None"},
      {__LINE__, 0, 4, "A version mismatch was encountered"},
      {__LINE__, 0, 5, kMissing},  // gap 5..15
      {__LINE__, 0, 19, kMissing},
      {__LINE__, 0, 25, "Unable to determine this host's IP address (gethostbyname failed)"},
      {__LINE__, 0, 27, kMissing},  // gap 27..89
      {__LINE__, 0, 90, "Bad channel value or channels operation failed"},
      {__LINE__, 1, 11, "The session is synchronous and does not support events"},
      {__LINE__, 2, 6, "Socket initialization failed (likely already being used)"},
      {__LINE__, 3, 9, "The specified field was not found"},
      {__LINE__, 3, 15, "A given buffer is not correct follows NoxMsg/Tline/Vodad protocol"},
      {__LINE__, 3, 17, "A given buffer is not correct follows NUVIS format"},
      {__LINE__, 3, 18, kMissing},
      {__LINE__, 4, 4, "Errors occurred attempting to write to log file"},
      {__LINE__, 4, 5, "Unable to reopen log file after swapping files"},
      {__LINE__, 5, 19, "NoxCache read configuration failed"},
      {__LINE__, 6, 3, "Unable to create QZ _INBOX handle for Vantor replies"},
      {__LINE__, 7, 3, "Entitlement Partial (for news)."},
      {__LINE__, 8, 6, "Could not access first/next message from reply message"},
      {__LINE__, 8, 7, "Could not access first/next message from reply message"},
      {__LINE__, 9, 6, "The transport being used is has not been initialized properly"},
      {__LINE__, 9, 13,
       "Failed to request the service list due to a problem with the transport layer"},
      {__LINE__, 10, 3, "Destination buffer size is insufficient for the operation"},
      {__LINE__, 10, 6, kMissing},
      {__LINE__, 11, 0, kMissing},  // class outside 0..10
      {__LINE__, -1, 0, kMissing},
      {__LINE__, 3, -1, kMissing},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_STREQ(NoxErr(r.cls, r.code).Print(nullptr, 0), r.text);
  }
}

TEST(NoxErrTest, EveryClassSaysNoneForZero) {
  for (int cls = 0; cls <= 10; ++cls) {
    SCOPED_TRACE(cls);
    EXPECT_STREQ(NoxErr(cls, 0).Print(nullptr, 0), "None");
  }
}

TEST(NoxErrTest, PrintIntoBufferCutsAndTerminates) {
  char buf[5];
  memset(buf, 'x', sizeof buf);
  const char* text = NoxErr(3, 9).Print(buf, sizeof buf);
  EXPECT_STREQ(buf, "The ");
  EXPECT_STREQ(text, "The specified field was not found");

  char one[1] = {'x'};
  NoxErr(3, 9).Print(one, 1);
  EXPECT_EQ(one[0], '\0');

  char untouched[4] = {'a', 'b', 'c', '\0'};
  NoxErr(3, 9).Print(untouched, 0);  // length 0: only returns the text
  EXPECT_STREQ(untouched, "abc");
}

TEST(NoxErrTest, PrintToStreamAddsNewline) {
  char* data = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&data, &len);
  const char* text = NoxErr(4, 3).Print(fp);
  fclose(fp);
  EXPECT_EQ(std::string(data, len), std::string(text) + "\n");
  EXPECT_STREQ(text, "Unable to open specified file for logging");
  free(data);
}

}  // namespace
