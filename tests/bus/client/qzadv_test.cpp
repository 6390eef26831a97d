// Advisories: building, reading, and the guard on "SYSTEM" advisories.
#include <gtest/gtest.h>

#include "QzTestHelpers.h"

namespace {

TEST(QzAdv, InitAndGet) {
  alignas(8) unsigned char m[512];
  // The public builder turns away source "SYSTEM", while the private one takes the very same
  // arguments. The guard therefore depends on which entry point is called and not on the message
  // buffer.
  EXPECT_EQ(qzadv_Init(nullptr, m, sizeof m, "WARN", "SYSTEM", "X", nullptr), QZMSG_BAD_ARGUMENT);
  ASSERT_EQ(qzadv_InitPrivate(nullptr, m, sizeof m, "WARN", "SYSTEM", "X", nullptr), 0);
  // Class and source each fill one element of the subject "_QZ.class.source.name", so a dot in the
  // class would shift the elements after it. Both builders refuse it; the name comes last and may
  // hold dots, as "DISK.FULL" does below.
  for (auto init : {qzadv_Init, qzadv_InitPrivate})
    EXPECT_EQ(init(nullptr, m, sizeof m, "A.B", "APP", "X", nullptr), QZMSG_BAD_NAME);
  unsigned char subject[600];
  EXPECT_EQ(qzadv_InitPrivateSubj(nullptr, m, sizeof m, "A.B", "APP", "X", nullptr, subject,
                                  sizeof subject),
            QZMSG_BAD_NAME);
  // The three texts may hold 489 characters together.
  std::string name489 = std::string(240, 'n') + "." + std::string(240, 'n');  // 481
  // Together with "INFO" and "SYST" the 481-character name makes 4 + 4 + 481 = 489, the longest
  // accepted; one more character gives 490 and fails as an argument error before room matters.
  std::string name490 = name489 + "n";
  EXPECT_EQ(qzadv_InitPrivateSubj(nullptr, m, sizeof m, "INFO", "SYST", name489.c_str(), nullptr,
                                  subject, 600),
            QZMSG_NO_ROOM);  // the subject fits; the 512-byte message does not
  EXPECT_EQ(qzadv_InitPrivateSubj(nullptr, m, sizeof m, "INFO", "SYST", name490.c_str(), nullptr,
                                  subject, 600),
            QZMSG_BAD_ARGUMENT);

  qmx::test::QzEventLoop loop;
  qz_SessionHandle s = nullptr;
  ASSERT_EQ(qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", "-"), 0);
  ASSERT_EQ(qzadv_InitPrivate(s, m, sizeof m, "WARN", "APP", "DISK.FULL", "nearly"), 0);
  const char *cls, *source, *name, *desc;
  ASSERT_EQ(qzadv_Get(s, m, &cls, &source, &name, &desc), 0);
  EXPECT_STREQ(cls, "WARN");
  EXPECT_STREQ(name, "DISK.FULL");
  EXPECT_STREQ(desc, "nearly");
  // Built by hand without ADV_NAME, to show that the reader needs all three naming fields.
  unsigned char partial[128];
  qzmsg_Init(s, partial, sizeof partial);
  qzmsg_Append(s, partial, sizeof partial, "ADV_CLASS", QZMSG_STRING, 0, "WARN");
  qzmsg_Append(s, partial, sizeof partial, "ADV_SOURCE", QZMSG_STRING, 0, "APP");
  EXPECT_EQ(qzadv_Get(s, partial, &cls, &source, &name, &desc), QZMSG_NOT_FOUND);
  // A field that is present but holds an integer is bad data, not a missing field.
  int32_t v = 1;
  qzmsg_Append(s, partial, sizeof partial, "ADV_NAME", QZMSG_INT, 4, &v);
  EXPECT_EQ(qzadv_Get(s, partial, &cls, &source, &name, &desc), QZMSG_BAD_DATA);
  EXPECT_EQ(qzadv_Get(s, partial, nullptr, &source, &name, &desc), QZMSG_BAD_ARGUMENT);
  qz_Term(s);
}

TEST(QzAdv, SendingGuardsSystemAdvisories) {
  qztest::quickLinks();
  qztest::QzdProcess qzd;
  qmx::test::QzEventLoop loop;
  qz_SessionHandle s = nullptr;
  ASSERT_EQ(qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", qzd.daemon().c_str()), 0);
  qztest::Inbox got;
  qz_ListenId l;
  ASSERT_EQ(qz_ListenSubject(s, &l, "_QZ.*.*.X", qztest::Inbox::take, &got), 0);
  alignas(8) unsigned char app[256], sys[256];
  ASSERT_EQ(qzadv_Init(s, app, sizeof app, "WARN", "APP", "X", nullptr), 0);
  ASSERT_EQ(qzadv_InitPrivate(s, sys, sizeof sys, "WARN", "SYSTEM", "X", nullptr), 0);
  // With an explicit subject the guard looks at the subject text: this one is refused although the
  // message itself names source "APP". With a null subject, as in the next call, the source inside
  // the message decides.
  EXPECT_EQ(qzadv_Send(s, "_QZ.WARN.SYSTEM.X", app), QZMSG_BAD_NAME);
  EXPECT_EQ(qzadv_Send(s, nullptr, sys), QZMSG_BAD_NAME);
  EXPECT_EQ(qzadv_SendPrivate(s, nullptr, sys), QZ_BAD_SUBJECT);  // the send itself refuses SYSTEM
  EXPECT_EQ(qzadv_Send(s, "_QZ.OTHER.SYSTEM.X", app), 0);
  EXPECT_EQ(qzadv_Send(s, nullptr, app), 0);
  // Only the two accepted sends may arrive, in the order sent; a refused one that leaked out would
  // spoil the count or the subjects below.
  ASSERT_TRUE(loop.runUntil([&] { return got.got.size() == 2; }));
  EXPECT_EQ(got.got[0].subject, "_QZ.OTHER.SYSTEM.X");
  EXPECT_EQ(got.got[1].subject, "_QZ.WARN.APP.X");
  EXPECT_EQ(got.got[1].type, QZMSG_MSG);
  qz_Term(s);
}

}  // namespace
