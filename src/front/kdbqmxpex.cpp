// The entry points q binds with 2: (init, sub, usub, ssub, ussub), the only
// symbols the shared library exports (their one list: front/QEntryPoints.h).
// Each runs on q's main thread over the process's one front, which lives as
// long as the process.
//
// Nothing may unwind into q: every entry point turns an exception that
// escapes the front into a q error.

#include "front/EntryGuard.h"
#include "front/ErrorText.h"
#include "front/KdbFront.h"
#include "front/KdbHost.h"
#include "front/QEntryPoints.h"

#define QMX_Q_ENTRY extern "C" __attribute__((visibility("default")))

namespace qmx {
namespace front {
namespace {

KdbFront& hostFront() {
  // Never destroyed: the toolkit's own clean-up at unload may still call
  // the notification client while the process ends.
  static KdbFront* front = new KdbFront();
  return *front;
}

// q reads the text after the entry point returned: it stays here.
ErrorText gEscapedError;

template <typename Call>
K guarded(const char* name, Call call) {
  return guardEntry(name, gEscapedError, [&] { return call(hostFront()); });
}

}  // namespace
}  // namespace front
}  // namespace qmx

using qmx::front::KdbFront;
using qmx::front::guarded;

QMX_Q_ENTRY K init(K x) {
  return guarded("init", [&](KdbFront& f) { return f.init(x); });
}
QMX_Q_ENTRY K ssub(K s, K x) {
  return guarded("ssub", [&](KdbFront& f) { return f.ssub(s, x); });
}
QMX_Q_ENTRY K ussub(K s, K x) {
  return guarded("ussub", [&](KdbFront& f) { return f.ussub(s, x); });
}
QMX_Q_ENTRY K sub(K x) {
  return guarded("sub", [&](KdbFront& f) { return f.sub(x); });
}
QMX_Q_ENTRY K usub(K x) {
  return guarded("usub", [&](KdbFront& f) { return f.usub(x); });
}

// Every entry point of the list is defined above, with the rank it gives.
QMX_Q_ENTRY_POINTS(QMX_CHECK_Q_ENTRY_POINT)
