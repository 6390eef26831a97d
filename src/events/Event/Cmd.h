// Base of the request objects an application submits to an event source other
// than interest specs; the event source reads the command type to decide how
// to treat it.
#pragma once

#include <cstdint>

namespace qmx {
namespace common {

class Cmd {
 public:
  explicit Cmd(uint32_t type) : cmdType_(type) {}
  Cmd(const Cmd&) = default;
  Cmd& operator=(const Cmd&) = delete;
  virtual ~Cmd();
  // A copy of the command that the caller owns.
  virtual Cmd* clone() const = 0;

  uint32_t getCmdType() const { return cmdType_; }

 private:
  const uint32_t cmdType_;
};

}  // namespace common
}  // namespace qmx
