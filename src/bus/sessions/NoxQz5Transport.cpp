/*
 * Carries bus messages over a qz session and turns listens, requests and advisories into
 * callbacks. Each listen has a NoxTptClosure record, which the library gets as its closure and the
 * caller knows by a handle made of slot and generation. Records wait in active_ while listening
 * and move to stopped_ when they are stopped from inside their own callback, until that callback
 * has returned. One of the Init overloads must succeed before anything can be sent or listened to.
 */
#include "bus/sessions/NoxQz5Transport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bus/sessions/NoxCstSession.h"
#include "bus/sessions/NoxEvm.h"
#include "bus/sessions/NoxQzEvm.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

// The process-wide session that evm_GetQZSession hands out. Both Init overloads of the transport
// reset it to null, without closing it, once they have a session.
qz_SessionHandle evmQZSession = nullptr;

// Passing a null pointer to printf's %s is undefined, hence the substitute text.
const char* orNull(const char* s) { return s ? s : "NULL"; }

const char* const kAdvisorySubjects[3] = {"_QZ.ERROR.SYSTEM.>", "_QZ.WARN.SYSTEM.>",
                                          "_QZ.INFO.SYSTEM.QZD.CONNECTED"};

// A traced message goes through the bus runtime's output, which a host
// process sends to its log.
void printMsg(NoxMsg* msg) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return;
  msg->Print(out, 1, "%-14s : ", 0, "%-7s %3d : ", nullptr);
  // open_memstream makes `text` and `size` valid at a flush or close, so the stream is closed
  // before the text is used; the buffer is then this function's to free.
  fclose(out);
  if (text != nullptr) NoxOutput.Out("%s", text);
  free(text);
}

}  // namespace

void NoxQzBridgeRegister() { qzevm_RegisterBridge(NoxQzBridge()); }

void evm_SetQZSession(qz_SessionHandle session) { evmQZSession = session; }

// Opens the session on first demand and returns the stored one afterwards. noxSession is passed as
// it is: no process session is created here.
qz_SessionHandle evm_GetQZSession() {
  if (evmQZSession) return evmQZSession;
  NoxQzBridgeRegister();
  int rc = qz_InitCst(&evmQZSession, noxSession, nullptr, nullptr, nullptr);
  if (rc != 0) NoxOutput.Err("Failed to initialize QZ:  %s\n", qz_ErrorText(nullptr, rc));
  return evmQZSession;
}

// The constant 1 carries no information about the session, which may be null.
int kvtEvmSetQzSess(void* qzSession) {
  evm_SetQZSession(static_cast<qz_SessionHandle>(qzSession));
  return 1;
}

// Opens a session driven by the process session's event loop. While kvtEvmInit is 0 it first sets
// up the host context and the host-loop session; later calls skip that and give each new session
// its own manager.
int qz_Init(qz_SessionHandle* out, const char* service, const char* network, const char* daemon) {
  if (kvtEvmInit == 0) {
    if (!gblcontext) {
      void* ctx = nullptr;
      if (noxevm_MakeCst(&ctx) == 0) gblcontext = static_cast<kvtNoxContext*>(ctx);
    }
    // An existing NoxCstSession is kept, because evm_InitCstSession refuses to run once any
    // process session exists.
    if (gblcontext && !dynamic_cast<NoxCstSession*>(noxSession) &&
        evm_InitCstSession(gblcontext) != 0) {
      delete gblcontext;
      gblcontext = nullptr;
      return QZ_INIT_FAILED;
    }
  }
  // Counted after the host-loop setup, so a call that returned QZ_INIT_FAILED above leaves the
  // setup to be tried again by the next one.
  kvtEvmInit++;
  NoxQzBridgeRegister();
  qzevm_Manager* manager = nullptr;
  if (qzevm_MakeCst(&manager, noxSession) != 0) return QZ_NO_MEMORY;
  int rc = qz_InitSession(out, manager, service, network, daemon);
  // When no session was opened, nothing else will use the manager, so it is destroyed here; on
  // success it stays alive for the session.
  if (rc != 0) qzevm_Destroy(manager);
  return rc;
}

// ---- NoxQz5Transport ---------------------------------------------------------------------

NoxQz5Transport::NoxQz5Transport(bool trace) : NoxTransport(trace) {}

// Ends the listens first and deletes the records last, since the library holds raw record pointers
// as closures. An owned session is terminated as a whole; a borrowed one stays open and has its
// listens closed one by one.
NoxQz5Transport::~NoxQz5Transport() {
  for (int i = 0; i < numAlerts_; i++)
    if (alerts_[i]) StopListenSubject(handleOf(alerts_[i]));
  numAlerts_ = 0;
  if (ownsSession_ && session_) {
    qz_Term(session_);
  } else if (session_) {
    // The session outlives the transport: its listens must not call back
    // into records about to go.
    for (NoxListItem* it = active_.head; it; it = it->next) {
      auto* r = static_cast<NoxTptClosure*>(it);
      if (r->listener) qz_Close(session_, r->listener);
      r->listener = nullptr;
    }
  }
  session_ = nullptr;
  active_.DeleteAll();
  stopped_.DeleteAll();
}

const char* NoxQz5Transport::Info() {
  return "This is the NOX LUME3 transport object which implements the QZ5 interface.";
}

// Opens a session that the transport owns and terminates in its destructor. If one is already set,
// the call succeeds and the new parameters are ignored.
int NoxQz5Transport::Init(const char* service, const char* network, const char* daemon,
                          NoxSession* session) {
  if (NoxOutput.log)
    NoxOutput.Out("Initialize Qz5 transport\nService: '%s'\nNetwork: '%s'\nDaemon: '%s'\n",
                  orNull(service), orNull(network), orNull(daemon));
  if (session_) return NOXLUME3_OK;
  NoxQzBridgeRegister();
  qz_SessionHandle s = nullptr;
  int rc = qz_InitCst(&s, session, service, network, daemon);
  if (rc != 0) {
    NoxOutput.Err("LUME3/QZ: Failed to initialize Qz session for %s, %s, %s\n\t%s\n",
                  orNull(service), orNull(network), orNull(daemon), qz_ErrorText(nullptr, rc));
    return NOXLUME3_TRANSPORT;
  }
  if (NoxOutput.log) NoxOutput.Out("Qz5 transport initialization succeeded\n");
  session_ = s;
  evm_SetQZSession(nullptr);
  ownsSession_ = true;
  state_ = 1;
  return NOXLUME3_OK;
}

int NoxQz5Transport::Init(qz_SessionHandle session) {
  if (!session) {
    NoxOutput.Err("LUME3/QZ: Can't initialize NoxQz5Transport with null session.\n");
    return NOXLUME3_BAD_ARGUMENT;
  }
  if (session_ && session_ != session) {
    NoxOutput.Err("LUME3/QZ: qzSession was already activiated");
    return NOXLUME3_BAD_ARGUMENT;
  }
  // A session handed in from outside is not owned. Passing the current session again leaves the
  // ownership as it was, so one opened by the other Init is still terminated.
  if (session_ != session) ownsSession_ = false;
  session_ = session;
  evm_SetQZSession(nullptr);
  state_ = 1;
  return NOXLUME3_OK;
}

// Creates an active record and gives it a slot, without putting it on a list. The caller either
// appends it to active_ or undoes this with releaseSlot and delete; null means that memory ran out
// and nothing was kept.
NoxTptClosure* NoxQz5Transport::newRecord(NoxTptCallback cb, void* closure) {
  auto* r = new (std::nothrow) NoxTptClosure;
  if (!r) return nullptr;
  r->transport = this;
  r->callback = cb;
  r->closure = closure;
  r->flags = NoxTptClosure::kActive;
  try {
    if (freeSlots_.empty()) {
      slots_.push_back(Slot{r, 1});
      r->slot = static_cast<uint32_t>(slots_.size() - 1);
    } else {
      // A reused slot keeps the generation that releaseSlot advanced, which is what tells its new
      // handle from the old ones.
      r->slot = freeSlots_.back();
      freeSlots_.pop_back();
      slots_[r->slot].record = r;
    }
  } catch (const std::bad_alloc&) {
    delete r;
    return nullptr;
  }
  return r;
}

// Handles are slot + 1 in the low word and the slot's generation in the high
// word, so a handle is never null and a reused slot refuses its old handles.
void* NoxQz5Transport::handleOf(const NoxTptClosure* r) const {
  // Slot 4 at generation 2 gives 0x0000000200000005.
  uint64_t h = (static_cast<uint64_t>(slots_[r->slot].generation) << 32) | (r->slot + 1ull);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(h));
}

// Finds a handle's record without dereferencing the handle, so a stale one can be passed. Low word
// 0, which includes a null handle, and slots beyond the table give null. Once slot 4 has moved
// from generation 2 to 3, 0x0000000200000005 gives null too.
NoxTptClosure* NoxQz5Transport::Lookup(void* handle) const {
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  uint64_t index = (h & 0xffffffffu);
  if (index == 0 || index > slots_.size()) return nullptr;
  const Slot& s = slots_[index - 1];
  return s.generation == static_cast<uint32_t>(h >> 32) ? s.record : nullptr;
}

void NoxQz5Transport::releaseSlot(NoxTptClosure* r) {
  Slot& s = slots_[r->slot];
  // Does nothing if the slot no longer belongs to this record, so a later owner is not evicted.
  if (s.record != r) return;
  s.record = nullptr;
  // New slots start at generation 1, and a wrap from 0xffffffff skips 0 to return there.
  if (++s.generation == 0) s.generation = 1;
  try {
    freeSlots_.push_back(r->slot);
  } catch (const std::bad_alloc&) {
    // The slot stays unused; its handles are refused all the same.
  }
}

// Passes a received message to the record's callback. The callback may stop its own listen, so the
// record is marked as in use meanwhile and is disposed of afterwards if it was stopped.
void NoxQz5Transport::dispatch(qz_SessionHandle, const void* subject, const void*, int,
                               uint32_t size, const void* data, void* closure) {
  auto* r = static_cast<NoxTptClosure*>(closure);
  // Remembers whether an outer callback on the same record is running. A nested call then leaves
  // the flag set, and the record survives until the outermost call returns.
  unsigned was = r->flags & NoxTptClosure::kInCallback;
  r->flags |= NoxTptClosure::kInCallback;
  if (r->callback)
    r->callback(static_cast<char*>(const_cast<void*>(subject)), const_cast<void*>(data), size,
                r->closure);
  r->flags = (r->flags & ~NoxTptClosure::kInCallback) | was;
  if (!(r->flags & (NoxTptClosure::kInCallback | NoxTptClosure::kActive)))
    r->transport->stopped_.DeleteItem(r);
}

void NoxQz5Transport::advisory(qz_SessionHandle, const void* subject, const void*, int, uint32_t,
                               const void*, void* closure) {
  auto* r = static_cast<NoxTptClosure*>(closure);
  r->transport->ProcessAdvisory(r, static_cast<const char*>(subject));
}

// Reports a status through the ordinary message callback: the data pointer carries the status
// number itself, with size 1, and must not be dereferenced. The record may be gone on return, as
// in dispatch, so callers must not touch it afterwards.
void NoxQz5Transport::alert(NoxTptClosure* r, const char* subject, int status) {
  unsigned was = r->flags & NoxTptClosure::kInCallback;
  r->flags |= NoxTptClosure::kInCallback;
  if (r->callback)
    r->callback(const_cast<char*>(subject), reinterpret_cast<void*>(static_cast<intptr_t>(status)),
                1, r->closure);
  r->flags = (r->flags & ~NoxTptClosure::kInCallback) | was;
  if (!(r->flags & (NoxTptClosure::kInCallback | NoxTptClosure::kActive))) stopped_.DeleteItem(r);
}

void NoxQz5Transport::ProcessAdvisory(NoxTptClosure* r, const char* subject) {
  if (!subject) return;
  // The order of the tests matters: "DISCONNECTED" contains "CONNECTED", so it has to be tested
  // first or a lost daemon would be taken for a connected one.
  if (strstr(subject, "SLOWCONSUMER")) {
    alert(r, subject, NOX_STATUS_TRANSPORT_SLOWCONSUMER);
  } else if (strstr(subject, "DISCONNECTED")) {
    state_ = 2;
    NoxOutput.Err("\nLUME3: The NOX/Assemblage daemon has been disconnected.\n");
    alert(r, subject, NOX_STATUS_TRANSPORT_DISCONNECTED);
  } else if (strstr(subject, "FASTPRODUCER")) {
    alert(r, subject, NOX_STATUS_TRANSPORT_FASTPRODUCER);
  } else if (strstr(subject, "CONNECTED")) {
    state_ = 1;
    // The first connection is at most logged and does not reach the callback; later ones are
    // reported as reconnections.
    if (!connectedOnce_) {
      if (NoxOutput.log) NoxOutput.Out("Advisory from QZ daemon: %s\n", subject);
      connectedOnce_ = true;
    } else {
      NoxOutput.Err("\nLUME3: The NOX/Assemblage daemon has (re)connected.\n");
      alert(r, subject, NOX_STATUS_TRANSPORT_CONNECTED);
    }
  }
}

// The record is made before the listen because the library needs it as closure. On failure the
// listen, slot and record are all undone and *handle is set to null; on success the handle stays
// valid until StopListenSubject.
int NoxQz5Transport::StartListenSubject(void** handle, const char* subject, NoxTptCallback cb,
                                        void* closure) {
  if (!handle || !subject) return NOXLUME3_BAD_ARGUMENT;
  if (trace_) NoxOutput.Out("Listening to subject %s\n", subject);
  NoxTptClosure* r = newRecord(cb, closure);
  if (!r) return NOXLUME3_TRANSPORT;
  qz_ListenId listener = nullptr;
  int rc = session_ ? qz_ListenSubject(session_, &listener, subject, dispatch, r) : QZ_INIT_FAILED;
  if (rc != 0) {
    if (listener) qz_Close(session_, listener);
    releaseSlot(r);
    delete r;
    NoxOutput.Err("LUME3/QZ: Failed to listen for subject '%s': %s\n", subject,
                  qz_ErrorText(session_, rc));
    *handle = nullptr;
    return NOXLUME3_TRANSPORT;
  }
  r->listener = listener;
  active_.AppendEnd(r);
  *handle = handleOf(r);
  return NOXLUME3_OK;
}

// Closes the listen behind a handle and makes the handle stale. It may be called from the record's
// own callback. A second call with the same handle gets NOXLUME3_BAD_ARGUMENT.
int NoxQz5Transport::StopListenSubject(void* handle) {
  if (!session_) {
    NoxOutput.Err("LUME3/QZ: Qz Session has not been activated.\n");
    return NOXLUME3_TRANSPORT;
  }
  NoxTptClosure* r = Lookup(handle);
  if (!r || !r->listener) return NOXLUME3_BAD_ARGUMENT;
  int result = NOXLUME3_OK;
  int rc = qz_Close(session_, r->listener);
  // A failed close is reported in the result, but the record is still taken down and its handle
  // refused from here on.
  if (rc != 0) {
    NoxOutput.Err("LUME3: Failed to close subject : %s\n", qz_ErrorText(session_, rc));
    result = NOXLUME3_TRANSPORT;
  }
  r->listener = nullptr;
  active_.RemoveItem(r);
  releaseSlot(r);
  // dispatch or alert is still using this record further up the stack, so deletion is left to
  // them: clearing kActive tells them to do it.
  if (r->flags & NoxTptClosure::kInCallback) {
    r->flags &= ~NoxTptClosure::kActive;
    stopped_.AppendEnd(r);
  } else {
    delete r;
  }
  for (int i = 0; i < numAlerts_; i++)
    if (alerts_[i] == r) alerts_[i] = nullptr;
  return result;
}

int NoxQz5Transport::SendData(const char* subject, NoxMsg* msg) {
  if (!subject || !msg) return NOXLUME3_BAD_ARGUMENT;
  if (!session_) {
    NoxOutput.Err("LUME3: Qz session has not been activated.\n");
    return NOXLUME3_TRANSPORT;
  }
  if (trace_) printMsg(msg);
  uint32_t size = msg->PackSize(static_cast<NoxField*>(nullptr));
  char* data = msg->Packed();
  // A null packed buffer is reported as QZ_NO_MEMORY through the same error path as a failed send.
  int rc = data ? qz_Send(session_, subject, 7, size, data) : QZ_NO_MEMORY;
  if (rc != 0) {
    NoxOutput.Err("LUME3/QZ: Error on sendData: %s\n", qz_ErrorText(session_, rc));
    return NOXLUME3_TRANSPORT;
  }
  return NOXLUME3_OK;
}

// Types 0 and 2 send with a reply inbox that stays open across requests, a separate one for each
// type. Other types make a qz_Rpc call with a new record each time. For types 0 and 2 *handle is
// read as well as written, so it must be null or an earlier handle; while that handle is live its
// inbox is reused, and the `cb` and `closure` of the new call are ignored.
int NoxQz5Transport::SendRequest(void** handle, const char* subject, NoxMsg* msg, NoxTptCallback cb,
                                 void* closure, int type) {
  if (!handle || !subject) return NOXLUME3_BAD_ARGUMENT;
  const void* data = "dummy_arg";
  uint32_t size = 0;
  if (msg) {
    if (trace_) printMsg(msg);
    size = msg->PackSize(static_cast<NoxField*>(nullptr));
    data = msg->Packed();
    if (!data) return NOXLUME3_TRANSPORT;
  }
  if (!session_) {
    NoxOutput.Err("LUME3/QZ: Qz session has not been activated.\n");
    return NOXLUME3_TRANSPORT;
  }
  int rc = 0;
  if (type == 0 || type == 2) {
    char* inbox = type == 0 ? inbox0_ : inbox2_;
    if (*handle && !Lookup(*handle)) *handle = nullptr;  // stopped since: a new inbox
    if (!*handle) {
      NoxTptClosure* r = newRecord(cb, closure);
      qz_ListenId listener = nullptr;
      // Zeroed and one byte longer than the limit passed to qz_ListenInbox, so the name is
      // terminated even if it fills all 100 bytes.
      char buf[101] = {};
      rc = r ? qz_ListenInbox(session_, &listener, buf, 100, dispatch, r) : QZ_NO_MEMORY;
      if (rc == 0) {
        r->listener = listener;
        active_.AppendEnd(r);
        // Copied after the listen has succeeded, so a failure leaves the previous inbox name
        // untouched.
        memcpy(inbox, buf, sizeof buf);
        *handle = handleOf(r);
      } else {
        if (listener) qz_Close(session_, listener);
        if (r) releaseSlot(r);
        delete r;
        *handle = nullptr;
      }
    }
    // If this send fails, the inbox and *handle stay in place: a retry with the same handle reuses
    // them, and StopListenSubject is still needed to close them.
    if (rc == 0) rc = qz_SendWithReply(session_, subject, inbox, 7, size, data);
  } else {
    NoxTptClosure* r = newRecord(cb, closure);
    qz_ListenId listener = nullptr;
    rc = r ? qz_Rpc(session_, &listener, subject, 8, size, data, dispatch, r) : QZ_NO_MEMORY;
    if (rc == 0) {
      r->listener = listener;
      active_.AppendEnd(r);
      *handle = handleOf(r);
    } else {
      if (r) releaseSlot(r);
      delete r;
      *handle = nullptr;
    }
  }
  if (rc != 0) {
    NoxOutput.Err("LUME3/QZ: Error on SendRequest: %s\n", qz_ErrorText(session_, rc));
    return NOXLUME3_TRANSPORT;
  }
  return NOXLUME3_OK;
}

// Listens to the advisory subjects, with `advisory` rather than dispatch as the handler, so that
// ProcessAdvisory can translate them into statuses. Does nothing without a session or once at
// least one alert has been registered.
void NoxQz5Transport::RegisterAlerts(NoxTptCallback cb, void* closure) {
  if (numAlerts_ > 0 || !session_) return;
  for (const char* subject : kAdvisorySubjects) {
    NoxTptClosure* r = newRecord(cb, closure);
    qz_ListenId listener = nullptr;
    int rc = r ? qz_ListenSubject(session_, &listener, subject, advisory, r) : QZ_NO_MEMORY;
    if (rc != 0) {
      if (listener) qz_Close(session_, listener);
      if (r) releaseSlot(r);
      delete r;
      NoxOutput.Err("LUME3/QZ: Failed to register QZ alerts\n");
      // One refused subject does not stop the others. The entries stay contiguous: if the first
      // subject fails, the second takes alerts_[0]. If all of them fail, numAlerts_ is still 0 and
      // a later call tries again.
      continue;
    }
    r->listener = listener;
    active_.AppendEnd(r);
    alerts_[numAlerts_++] = r;
  }
}

}  // namespace nox
}  // namespace qmx
