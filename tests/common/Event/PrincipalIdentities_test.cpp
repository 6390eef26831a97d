// Principal identities: kinds, clones, NUL-cut texts, token copies, and the
// password wiped when overwritten.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "common/Event/Impl/StandardPrincipalIdentityImpl.h"
#include "common/Event/StandardPrincipalIdentity.h"
#include "common/Event/TokenizedPrincipalIdentity.h"

namespace qmx {
namespace common {
namespace {

TEST(PrincipalIdentityTest, StandardIdentity) {
  StandardPrincipalIdentity id;
  EXPECT_EQ(1, id.getIdentityType());
  EXPECT_EQ(0u, id.getName().length());
  EXPECT_EQ(0u, id.getPassword().length());
  id.setName(QMX_String("us\0er", 5, true));  // kept up to the first NUL
  id.setAppName("app");
  id.setPosition("pos");
  id.setPassword("pw");
  EXPECT_STREQ("us", id.getName().c_str());
  EXPECT_STREQ("pw", id.getPassword().c_str());

  std::unique_ptr<PrincipalIdentity> clone(id.clone());
  auto* standard = dynamic_cast<StandardPrincipalIdentity*>(clone.get());
  ASSERT_NE(nullptr, standard);
  standard->setName("other");
  EXPECT_STREQ("us", id.getName().c_str());
  EXPECT_STREQ("app", standard->getAppName().c_str());
  EXPECT_STREQ("pos", standard->getPosition().c_str());
  EXPECT_STREQ("pw", standard->getPassword().c_str());

  StandardPrincipalIdentity assigned;
  assigned = id;
  EXPECT_STREQ("pw", assigned.getPassword().c_str());
  StandardPrincipalIdentity& alias = assigned;
  assigned = alias;
  EXPECT_STREQ("app", assigned.getAppName().c_str());

  // Setting the password from itself keeps it.
  assigned.setPassword(assigned.getPassword());
  EXPECT_STREQ("pw", assigned.getPassword().c_str());
}

TEST(PrincipalIdentityTest, OverwrittenPasswordLeavesNoBytesBehind) {
  StandardPrincipalIdentityImpl impl;
  impl.setPassword("correct horse battery");
  const char* buf = impl.password.c_str();
  uint32_t cap = impl.password.capacity();
  impl.setPassword("short");  // fits: the buffer is reused
  ASSERT_EQ(buf, impl.password.c_str());
  EXPECT_STREQ("short", buf);
  for (uint32_t i = 6; i <= cap; ++i) EXPECT_EQ(0, buf[i]) << i;

  // Wiping zeroes the whole buffer before it can be freed.
  impl.password.wipe();
  for (uint32_t i = 0; i <= cap; ++i) EXPECT_EQ(0, buf[i]) << i;
}

TEST(PrincipalIdentityTest, TokenizedIdentity) {
  TokenizedPrincipalIdentity id;
  EXPECT_EQ(2, id.getIdentityType());
  EXPECT_EQ(0, id.getBuffer().getSize());
  EXPECT_TRUE(id.getBuffer().ownsMemory());
  {
    std::vector<unsigned char> mem = {1, 2, 3};
    Buffer borrowed(mem.data(), 3, 3, false);
    id.setBuffer(borrowed);
  }  // the borrowed memory is gone; the identity holds its own copy (ASan)
  ASSERT_EQ(3, id.getBuffer().getSize());
  EXPECT_EQ(3, id.getBuffer().getData()[2]);
  EXPECT_TRUE(id.getBuffer().ownsMemory());

  std::unique_ptr<PrincipalIdentity> clone(id.clone());
  auto* tokenized = dynamic_cast<TokenizedPrincipalIdentity*>(clone.get());
  ASSERT_NE(nullptr, tokenized);
  const unsigned char other[] = {9};
  tokenized->setBuffer(Buffer(other, 1));
  EXPECT_EQ(3, id.getBuffer().getSize());
  TokenizedPrincipalIdentity assigned;
  assigned = *tokenized;
  EXPECT_EQ(9, assigned.getBuffer().getData()[0]);
  EXPECT_EQ(nullptr, dynamic_cast<StandardPrincipalIdentity*>(clone.get()));
}

}  // namespace
}  // namespace common
}  // namespace qmx
