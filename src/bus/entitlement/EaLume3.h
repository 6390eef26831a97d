// What the agent needs of a LUME3 subscription: the handle and update it
// checks in Lume3_Ea_IsEntitled. The subscription protocol provides them.
#pragma once

#include <stdint.h>

namespace qmx {
namespace nox {
class NoxMsg;
}
}  // namespace qmx

class NoxLume3SubHandle {
 public:
  virtual ~NoxLume3SubHandle() = default;
  virtual const char* Subject() = 0;
  virtual const char* UserName() = 0;
  virtual const char* HostName() = 0;  // null when unknown
  // Fills the message with the handle's cached image: 0 on success.
  virtual int CacheData(qmx::nox::NoxMsg* msg) = 0;
  virtual void* ClosureData() = 0;
};

class NoxLume3SubUpdate {
 public:
  virtual ~NoxLume3SubUpdate() = default;
  virtual const char* Subject() = 0;
  virtual uint32_t DataSize() = 0;
  virtual const void* UpdateData() = 0;
};

// 1 when the subscription (and, when given, its update) is entitled.
int Lume3_Ea_IsEntitled(NoxLume3SubHandle* handle, NoxLume3SubUpdate* update);
