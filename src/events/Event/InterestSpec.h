// Interest specs: what a client registers for with an event source. Each
// kind is a subclass with a fixed type number; a handle keeps its own clone
// of the interest spec it was registered with.
#pragma once

#include <cstdint>

namespace qmx {
namespace common {

class InterestSpec {
 public:
  explicit InterestSpec(int32_t type) : type_(type) {}
  InterestSpec(const InterestSpec&) = default;
  InterestSpec& operator=(const InterestSpec&) = delete;
  // A new copy (same type) that the caller owns and deletes.
  virtual InterestSpec* clone() const = 0;
  virtual ~InterestSpec();

  int32_t getInterestSpecType() const { return type_; }

 private:
  const int32_t type_;
};

}  // namespace common
}  // namespace qmx
