// The subscription transport: how the bus subscription protocol (the LUME3
// service table) moves its packed messages. The table takes a NoxTransport
// for each of its roles and knows nothing of what carries it; the transport
// factory (bus/sessions/NoxTransportFactory.h) makes them, today
// NoxQz5Transport (bus/sessions/NoxQz5Transport.h) over the bus client
// library.
#pragma once

#include "bus/names/NoxNames.h"

namespace qmx {
namespace nox {

class NoxSession;
class NoxMsg;

// Listens, requests and alerts call back with (subject, data, size,
// closure); an alert hands its record status code in place of the data
// pointer (read it back through intptr_t) with size 1: one of the record
// status table's transport codes, NOX_STATUS_TRANSPORT_DISCONNECTED,
// _CONNECTED, _SLOWCONSUMER and _FASTPRODUCER (bus/names/NoxNames.h).
using NoxTptCallback = void (*)(char* subject, void* data, unsigned long size, void* closure);

enum NoxLume3Result { NOXLUME3_OK = 0, NOXLUME3_BAD_ARGUMENT = 1, NOXLUME3_TRANSPORT = 7 };

// What the table asks of a transport: listens on subjects, data sent on a
// subject, requests whose replies come back through a callback, and alerts
// of the transport's own state (its record status codes). The int results
// are NoxLume3Result codes; the handles a listen or request gives are
// opaque to the table and only handed back to the same transport.
class NoxTransport {
 public:
  explicit NoxTransport(bool trace) : trace_(trace) {}
  virtual ~NoxTransport() = default;
  NoxTransport(const NoxTransport&) = delete;
  NoxTransport& operator=(const NoxTransport&) = delete;

  virtual void* GetPackedReplyHdl(unsigned long* size) {
    if (size) *size = 0;
    return nullptr;
  }
  virtual bool RequiresSubjectInData() { return true; }
  virtual int GetUpdateStatus(char*) { return 0; }
  virtual int StartListenSubject(void** handle, const char* subject, NoxTptCallback cb,
                                 void* closure) = 0;
  virtual int StopListenSubject(void* handle) = 0;
  virtual int SendData(const char* subject, NoxMsg* msg) = 0;
  virtual int SendRequest(void** handle, const char* subject, NoxMsg* msg, NoxTptCallback cb,
                          void* closure, int type) = 0;
  virtual void RegisterAlerts(NoxTptCallback cb, void* closure) = 0;
  virtual const char* Info() = 0;
  virtual bool AddIo(NoxSession*) { return true; }
  virtual bool RemoveIo(NoxSession*) { return true; }

  // 0 before initialisation, 1 connected, 2 disconnected.
  int State() const { return state_; }

 protected:
  int reserved1_ = 9;
  int reserved2_ = 0;
  bool trace_;
  int state_ = 0;
};

}  // namespace nox
}  // namespace qmx
