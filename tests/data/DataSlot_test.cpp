// The payload slot: starts as an empty payload, destroys each value by its
// real class, and is never left empty by a throwing constructor.
#include "data/DataSlot.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "data/DataInt.h"
#include "data/DataTypes.h"

namespace qmx {
namespace data {
namespace {

int g_destroyed = 0;

// Owns heap memory of its own: destroyed as a NoData it would leak it.
class OwningValue : public common::Data {
 public:
  explicit OwningValue(const char* text) : Data(201), _text(new std::string(text)) {}
  ~OwningValue() override {
    delete _text;
    ++g_destroyed;
  }
  const std::string& text() const { return *_text; }

 private:
  std::string* _text;
};

class ThrowingValue : public common::Data {
 public:
  ThrowingValue() : Data(202) { throw std::runtime_error("no"); }
};

TEST(DataSlotTest, StartsAsEmptyPayloadInTheGivenMode) {
  for (bool copy : {false, true}) {
    DataSlot slot(copy);
    ASSERT_NE(slot.as<NoData>(), nullptr);
    EXPECT_TRUE(slot.get().isBlank());
    EXPECT_EQ(DataInt(slot.get()).copyMode(), copy);
    EXPECT_EQ(DataInt(slot.get()).dataType(), kNoDataType);
  }
}

TEST(DataSlotTest, EmplaceDestroysPreviousValueByItsRealClass) {
  g_destroyed = 0;
  {
    DataSlot slot(true);
    OwningValue& v = slot.emplace<OwningValue>("one");
    EXPECT_EQ(v.text(), "one");
    EXPECT_EQ(slot.as<NoData>(), nullptr);
    EXPECT_EQ(&slot.get(), static_cast<common::Data*>(&v));
    slot.emplace<OwningValue>("two");
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(slot.as<OwningValue>()->text(), "two");
  }
  EXPECT_EQ(g_destroyed, 2);  // the slot's destructor, by the real class too
}

TEST(DataSlotTest, ThrowingConstructorLeavesAnEmptyPayload) {
  DataSlot slot(true);
  slot.emplace<OwningValue>("x");
  EXPECT_THROW(slot.emplace<ThrowingValue>(), std::runtime_error);
  ASSERT_NE(slot.as<NoData>(), nullptr);
  EXPECT_TRUE(slot.get().isBlank());
}

}  // namespace
}  // namespace data
}  // namespace qmx
