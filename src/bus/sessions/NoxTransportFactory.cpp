// The table of transports: one row per connection type whose entries name a
// subscription transport. The first row is the transport of callers that
// name none (NoxDummyEx's users hand it bus sessions or bus names).
#include "bus/sessions/NoxTransportFactory.h"

#include <cstring>

#include "bus/client/qz.h"
#include "bus/sessions/NoxQz5Advisories.h"
#include "bus/sessions/NoxQz5Transport.h"
#include "config/ConfigPort.h"

namespace qmx {
namespace nox {

namespace {

struct TransportRow {
  const char* type;
  std::string (*entryFault)(const NoxTransportEntry&);
  // The transport, started by the entry's names or over a bus session; *rc
  // its start's result.
  NoxTransport* (*open)(const NoxTransportEntry&, NoxSession*, bool trace, int* rc);
  NoxTransport* (*attach)(void* busSession, bool trace, int* rc);
  // Null for a transport of another row.
  void* (*busSession)(const NoxTransport*);
  NoxAdvisorySource* (*advisories)(NoxTransport*);
  void (*setHooks)(const NoxConnectHooks&);
};

// ---- the bus client library ("QZ" entries) ----------------------------------------------

// The longest host name of a bus daemon "tcp:HOST:PORT" the bus client reads.
constexpr size_t kQzDaemonHostMax = 127;

// Empty for "" (the default "tcp:7500"), "-" (no daemon), "tcp:PORT" and
// "tcp:HOST:PORT" with a port of 1 to 65535 in at most five digits. A port
// past 16 bits would reach whatever listens on its low 16 bits; a form the
// bus client cannot read would never connect.
std::string qzEntryFault(const NoxTransportEntry& entry) {
  const std::string daemon = entry.daemon != nullptr ? entry.daemon : "";
  if (daemon.empty() || daemon == "-") return std::string();
  // The bus client reads "tcp" exactly, then the host up to the next ':'
  // when there is one, then the port: decimal digits, five at most.
  if (daemon.compare(0, 4, "tcp:") != 0)
    return daemon + ": a bus daemon is written tcp:PORT or tcp:HOST:PORT";
  const size_t colon = daemon.find(':', 4);
  if (colon == 4) return daemon + ": no host before the port";
  if (colon != std::string::npos && colon - 4 > kQzDaemonHostMax)
    return daemon + ": the host is longer than " + std::to_string(kQzDaemonHostMax) + " characters";
  const std::string port = daemon.substr(colon == std::string::npos ? 4 : colon + 1);
  const std::string fault = config::portTextFault(port, false);
  if (!fault.empty()) return daemon + ": port " + port + " is " + fault;
  if (port.size() > 5) return daemon + ": port " + port + " has more than five digits";
  return std::string();
}

NoxTransport* qzOpen(const NoxTransportEntry& entry, NoxSession* session, bool trace, int* rc) {
  auto* t = new NoxQz5Transport(trace);
  *rc = t->Init(entry.service, entry.network, entry.daemon, session);
  return t;
}

NoxTransport* qzAttach(void* busSession, bool trace, int* rc) {
  auto* t = new NoxQz5Transport(trace);
  *rc = t->Init(static_cast<qz_SessionHandle>(busSession));
  return t;
}

void* qzBusSession(const NoxTransport* t) {
  const auto* qz = dynamic_cast<const NoxQz5Transport*>(t);
  return qz != nullptr ? qz->GetSession() : nullptr;
}

NoxAdvisorySource* qzAdvisories(NoxTransport* t) {
  auto* qz = dynamic_cast<NoxQz5Transport*>(t);
  if (qz == nullptr || qz->GetSession() == nullptr) return nullptr;
  return new NoxQz5Advisories(qz->GetSession());
}

void qzSetHooks(const NoxConnectHooks& hooks) {
  if (hooks.cancel != nullptr) qz_SetConnectCancel(hooks.cancel);
  if (hooks.wakeFd != nullptr) qz_SetConnectWake(hooks.wakeFd);
  if (hooks.attemptFailed != nullptr) qz_SetConnectAttemptFailed(hooks.attemptFailed);
}

const TransportRow kRows[] = {
    {"QZ", &qzEntryFault, &qzOpen, &qzAttach, &qzBusSession, &qzAdvisories, &qzSetHooks},
};

const TransportRow* rowOf(const char* type) {
  if (type == nullptr) return &kRows[0];
  for (const TransportRow& r : kRows)
    if (std::strcmp(r.type, type) == 0) return &r;
  return nullptr;
}

}  // namespace

bool NoxTransportFactory::Knows(const char* type) { return type != nullptr && rowOf(type); }

std::string NoxTransportFactory::EntryFault(const NoxTransportEntry& entry) {
  const TransportRow* row = rowOf(entry.type);
  if (row == nullptr) return std::string(entry.type) + ": no transport of that type";
  return row->entryFault(entry);
}

NoxTransport* NoxTransportFactory::Open(const NoxTransportEntry& entry, NoxSession* session,
                                        bool trace, int* rc) {
  const TransportRow* row = rowOf(entry.type);
  if (row == nullptr) {
    *rc = NOXLUME3_BAD_ARGUMENT;
    return nullptr;
  }
  return row->open(entry, session, trace, rc);
}

NoxTransport* NoxTransportFactory::Attach(void* busSession, bool trace, int* rc) {
  return kRows[0].attach(busSession, trace, rc);
}

void* NoxTransportFactory::BusSession(const NoxTransport* transport) {
  if (transport == nullptr) return nullptr;
  for (const TransportRow& r : kRows)
    if (void* s = r.busSession(transport)) return s;
  return nullptr;
}

NoxAdvisorySource* NoxTransportFactory::Advisories(NoxTransport* transport) {
  if (transport == nullptr) return nullptr;
  for (const TransportRow& r : kRows)
    if (NoxAdvisorySource* a = r.advisories(transport)) return a;
  return nullptr;
}

void NoxTransportFactory::SetConnectHooks(const NoxConnectHooks& hooks) {
  for (const TransportRow& r : kRows) r.setHooks(hooks);
}

}  // namespace nox
}  // namespace qmx
