// The one place that knows which subscription transports exist. A
// connection entry names its transport by its "connectionType"; the factory
// checks the entry's bus names, makes the transport (NoxTransport.h) and,
// where the transport has one, its advisory source (what the bus under it
// says of its session). The LUME3 engine, the LUME3 adapter and NoxDummyEx
// take what it makes through these two seams and name no transport.
//
// A second transport is a NoxTransport and an advisory source of its own
// (a file pair beside NoxQz5Transport) and one row in the factory's table
// (NoxTransportFactory.cpp); entries of its type then work wherever a
// LUME3 connection names a transport.
#pragma once

#include <cstdint>
#include <string>

#include "bus/sessions/NoxTransport.h"

namespace qmx {
namespace nox {

class NoxSession;

// The bus names of a connection entry, as its transport reads them.
struct NoxTransportEntry {
  const char* type = nullptr;  // the entry's connection type; null: the first row
  const char* service = nullptr;
  const char* network = nullptr;
  const char* daemon = nullptr;
};

// One advisory of a transport's bus, sorted by what a connection may do on
// it. `subject` and `host` are valid only during the callback.
struct NoxAdvisory {
  enum Kind { kDataLoss, kSlowConsumer, kOther };
  Kind kind = kOther;
  const char* subject = "";
  // The host a data-loss advisory names, "Unknown" when it names none that
  // can be read; empty for the other kinds.
  const char* host = "";
};

using NoxAdvisoryCallback = void (*)(const NoxAdvisory& advisory, void* closure);

// The error advisories of one transport's bus session. Deleting the source
// ends its listen; it must go before the transport does. The callback runs
// on the thread that serves the transport's session.
class NoxAdvisorySource {
 public:
  virtual ~NoxAdvisorySource() = default;
  NoxAdvisorySource() = default;
  NoxAdvisorySource(const NoxAdvisorySource&) = delete;
  NoxAdvisorySource& operator=(const NoxAdvisorySource&) = delete;

  // Starts handing the advisories to `cb` (once); false when the bus
  // refused the listen, and nothing is handed on.
  virtual bool Listen(NoxAdvisoryCallback cb, void* closure) = 0;
  // The name of the advisories, for the line that says a listen was refused.
  virtual const char* Name() const = 0;
};

// How the transports' connects to their bus give way: a connect under way
// asks `cancel` between its tries (non-zero: give up), waits on `wakeFd`'s
// descriptor beside the peer's (-1: none), and with `attemptFailed` set
// makes one attempt of its round per call, telling the attempts in a round
// and the pause between them (non-zero: the caller tries again itself).
// Any of them may be null. Process-wide, like the bus client's own.
struct NoxConnectHooks {
  int (*cancel)() = nullptr;
  int (*wakeFd)() = nullptr;
  int (*attemptFailed)(int attemptsPerRound, uint32_t pauseMs) = nullptr;
};

class NoxTransportFactory {
 public:
  // Whether entries of `type` (exactly as written, case included) name a
  // transport.
  static bool Knows(const char* type);
  // Why the entry's bus names can never reach its bus, e.g.
  //   tcp:70000: port 70000 is out of the port range 1 to 65535
  // empty when they can (a host is looked up only as the transport opens).
  static std::string EntryFault(const NoxTransportEntry& entry);
  // A transport of the entry's type started by its bus names, its events run
  // on `session` (null: the process bus session), with `*rc` the start's
  // NoxLume3Result (0: started; otherwise the bus error output says why).
  // The caller owns it, started or not. Null, with `*rc` set, for a type
  // the factory does not know.
  static NoxTransport* Open(const NoxTransportEntry& entry, NoxSession* session, bool trace,
                            int* rc);
  // A transport of the first row over an existing bus session (the session
  // stays the caller's), with `*rc` as for Open; the caller owns it.
  static NoxTransport* Attach(void* busSession, bool trace, int* rc);
  // The bus session under a transport this factory made, or null.
  static void* BusSession(const NoxTransport* transport);
  // A new advisory source over the transport's bus session; null when the
  // transport has none (or no session yet). Owned by the caller.
  static NoxAdvisorySource* Advisories(NoxTransport* transport);
  // Hands the hooks to every transport's bus client; the previous ones are
  // replaced where a hook is given (null hooks are left as they were).
  static void SetConnectHooks(const NoxConnectHooks& hooks);
};

}  // namespace nox
}  // namespace qmx
