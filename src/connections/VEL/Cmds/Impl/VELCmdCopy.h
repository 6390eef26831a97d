// Copying an implementation object into a command or spec: the new object is
// made in full before the old one goes, so a failed copy leaves the target as
// it was and a source that borrows the target's own message is cloned before
// that message is deleted.
#pragma once

#include <memory>

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

template <class Impl>
void replaceImplWithCopy(std::unique_ptr<Impl>& target, const Impl& source) {
  std::unique_ptr<Impl> fresh(new Impl(source));
  QMX_VERIFY(fresh != nullptr);
  target = std::move(fresh);
}

}  // namespace sessionLayer
}  // namespace qmx
