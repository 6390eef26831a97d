// Base of the open message model's interest specs: what an application hands
// to registerClient() of a VEL consumer or provider. The event source tells
// the concrete class by getInterestSpecType() alone (VELTypes.h).
//
// Every concrete spec holds only its type and an owned implementation object;
// copies are deep (see VELItemIntSpec.h for the message rules). A spec is used
// by one thread at a time; event sources read it during the call and keep at
// most a clone.
#pragma once

#include "connections/VEL/VELTypes.h"
#include "events/Event/InterestSpec.h"

namespace qmx {
namespace sessionLayer {

class VELIntSpec : public common::InterestSpec {
 public:
  ~VELIntSpec() override;

 protected:
  explicit VELIntSpec(SessionLayerInterestSpecType type) : InterestSpec(type) {}
};

}  // namespace sessionLayer
}  // namespace qmx
