// A registry that gives each live object of a kind a use number to append to
// its configured name, so that two live objects of one name still get
// distinct names ("Queue1" + "1", "Queue1" + "2", ...).
//
// setName() registers one more holder of a name and returns its use number:
// the number grows with every setName() while the name stays registered and
// starts again at 1 once every holder has called releaseName(). A null name
// counts as the empty text. Any thread may call either operation.
#pragma once

#include <cstdint>

#include "foundation/Support/OS/Mutex.h"
#include "foundation/Util/Struct/KVTDLinkList.h"

namespace qmx {
namespace support {

class ActiveName : public KVTDLink1 {
 public:
  explicit ActiveName(const char* name);
  ~ActiveName();
  ActiveName(const ActiveName&) = delete;
  ActiveName& operator=(const ActiveName&) = delete;

  char* name;          // owned copy
  uint32_t useNumber;  // 1 at creation
  uint32_t holders;    // live holders, 1 at creation
};

class ActiveNaming {
 public:
  ActiveNaming() = default;
  ~ActiveNaming();
  ActiveNaming(const ActiveNaming&) = delete;
  ActiveNaming& operator=(const ActiveNaming&) = delete;

  uint32_t setName(const char* name);
  // Drops one holder; a name that is not registered is ignored.
  void releaseName(const char* name);

  // Number of registered names (for tests and diagnostics).
  int count();

 private:
  ActiveName* find(const char* name);

  KVTDLinkList<ActiveName, KVTDLink1> names_;
  NonReentrantMutex lock_;
};

}  // namespace support
}  // namespace qmx
