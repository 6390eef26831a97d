// The agent's bus link, on the plain bus client or, in LUME3 mode, on two
// LUME3 service tables over the same sessions. Records arrive as packed
// self-describing messages (opaque bus data): the configuration record, one
// permission record per name and one record per group; the link applies
// them to the instance and publishes property changes, drops, configuration
// records and grant requests.
#include "bus/entitlement/EaQz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bus/client/qz.h"
#include "bus/client/qzsession.h"
#include "bus/entitlement/EaPermList.h"
#include "bus/lume3/NoxDummyEx.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/Clock.h"

using qmx::nox::NOX_DUMMY_EX_GUARD;
using qmx::nox::NoxDummyEx;
using qmx::nox::NoxField;
using qmx::nox::NoxLume3SubHandle;
using qmx::nox::NoxLume3SubUpdate;
using qmx::nox::NoxMsg;
using qmx::nox::NoxOutput;

// Extra seconds of every new group not-found timer: one more for each timer
// started, one less for each removed before it fired, then capped.
int _Group_current_timer_adjustment = 0;
int _Group_max_timer_adjustment = 120;

namespace {

const char* const kConfigSubject = "USER.CONFIG.ENTL.SYS";
const char* const kGrantSubject = "USER.ENTL.REQUEST";
constexpr int kOpaque = 7;

qz_SessionHandle gQzSession = nullptr;
qz_SessionHandle gQzSessionSync = nullptr;
int gGroups = 0;

// LUME3 mode: one service table on the main session (updates only) and one
// on the second session (images and updates), made by the first instance
// and shared by every later one. A table goes with the instance whose
// sessions it runs on, so that no table outlives its bus session.
NoxDummyEx* asyncSvcTable = nullptr;
NoxDummyEx* syncSvcTable = nullptr;
constexpr int kLume3RequestType = qmx::nox::NOX_PROPERTY_REQUEST_TYPE;
constexpr intptr_t kUpdatesOnly = qmx::nox::NOX_LUME3_LISTEN_ONLY;

bool lume3() { return useLume3 == 1; }

// Subscribes a subject on a table: updates only, or images and updates.
// Success is read from the table's own result, as its callers expect.
void* lume3Subscribe(NoxDummyEx* table, const char* subject,
                     void (*cb)(NoxLume3SubHandle*, NoxLume3SubUpdate*), void* closure,
                     bool updatesOnly, bool* failed) {
  NoxLume3SubHandle* h = nullptr;
  if (!table) {
    *failed = true;
    return nullptr;
  }
  if (updatesOnly)
    table->Subscribe(&h, subject, cb, closure, kLume3RequestType, kUpdatesOnly, 0);
  else
    table->Subscribe(&h, subject, cb, closure, 0);
  if (table->LastResult().errCode != 0) *failed = true;
  return h;
}

void lume3Unsubscribe(NoxDummyEx* table, void** handle) {
  auto* h = static_cast<NoxLume3SubHandle*>(*handle);
  if (h && table) table->Unsubscribe(&h);
  *handle = nullptr;
}

struct QzState {
  qz_ListenId config = nullptr;
  qz_ListenId configSync = nullptr;
  void* configSub = nullptr;  // LUME3 subscriptions of the configuration
  void* configSubSync = nullptr;
  bool ownsSync = false;
  uint16_t grantMagic = 0;
};

qz_SessionHandle main(_Ea_Lib_struct* lib) { return static_cast<qz_SessionHandle>(lib->qz); }

// ---- message access ------------------------------------------------------------------

void loadDictionary() {
  qmx::nox::NoxMsg_dict* dict = nullptr;
  uint16_t highest = 0;
  if (NoxMsg::GetDataDictionary(dict, highest) != 0 || !dict)
    NoxMsg::ReadDataDictionary("wqt_fields.cf");
}

// Unpacks a received message, its length known; false when it is not a
// packed message or does not fit the bytes received.
bool unpack(NoxMsg& msg, const void* data, uint32_t size) {
  if (!data || size < 8) return false;
  return msg.UnPackReceived(static_cast<char*>(const_cast<void*>(data)), size).ok();
}

int busType(int noxType) {
  switch (noxType) {
    case 1:
      return 1;
    case 2:
      return 8;
    case 3:
      return 7;
    case 4:
      return 9;
    case 5:
      return 11;
    case 6:
      return 12;
    case 7:
      return 13;
    case 10:
      return 10;
    default:
      return 0;
  }
}

bool readInt(NoxMsg& msg, const char* name, int32_t* out) {
  NoxField f;
  if (!msg.Get(name, f).ok()) return false;
  return f.Convert(*out).ok();
}

bool readText(NoxMsg& msg, const char* name, std::string* out, size_t limit) {
  NoxField f;
  if (!msg.Get(name, f).ok()) return false;
  if (f.value.type != qmx::nox::NOXMSG_STRING || !f.value.val.ptr) return false;
  size_t n = strnlen(f.value.val.ptr, f.value.size);
  if (n > limit) n = limit;
  out->assign(f.value.val.ptr, n);
  return true;
}

int numFields(NoxMsg& msg) {
  NoxField f;
  int n = 0;
  for (qmx::nox::NoxErr e = f.First(&msg); e.ok() && n < 100000; e = f.Next()) ++n;
  return n;
}

// The acceptance rule of every record message: statuses 67 and 68 are
// ignored, and so are short messages that are neither drops nor "no record".
bool accepted(NoxMsg& msg, int32_t* type, int32_t* status) {
  *type = 0;
  *status = 0;
  readInt(msg, "MSG_TYPE", type);
  readInt(msg, "REC_STATUS", status);
  if (*status == 67 || *status == 68) return false;
  if (numFields(msg) <= 4 && *type != 4 && *status != 17) return false;
  return true;
}

std::vector<char> pack(NoxMsg& msg) {
  uint32_t n = msg.PackSize(nullptr);
  std::vector<char> out(n);
  if (n == 0 || !msg.Pack(nullptr, out.data()).ok()) out.clear();
  return out;
}

int send(qz_SessionHandle s, const char* subject, NoxMsg& msg) {
  std::vector<char> bytes = pack(msg);
  if (bytes.empty() || !s) return -1;
  return qz_Send(s, subject, kOpaque, static_cast<uint32_t>(bytes.size()), bytes.data());
}

// ---- callbacks -------------------------------------------------------------------------

void configCb(qz_SessionHandle, const void*, const void*, int, uint32_t size, const void* data,
              void* closure) {
  _Ea_Config_Incoming(static_cast<_Ea_Lib_struct*>(closure), data, size);
}

void recordCb(qz_SessionHandle, const void*, const void*, int, uint32_t size, const void* data,
              void* closure) {
  _Ea_Record_Incoming(static_cast<_Ea_Record_struct*>(closure), data, size);
}

void groupCb(qz_SessionHandle session, const void*, const void*, int, uint32_t size,
             const void* data, void* closure) {
  _Group_Record_Incoming(static_cast<_Group_Entry_struct*>(closure), data, size,
                         session == gQzSessionSync && gQzSessionSync != nullptr);
}

// Each LUME3 callback hands its update to the plain one: the subscription's
// subject, the update's subject as reply subject, opaque data and the
// subscription's closure; the group callbacks name the session behind
// their table.
void _LUME3_Config_Callback(NoxLume3SubHandle* h, NoxLume3SubUpdate* u) {
  if (!h || !u) return;
  configCb(nullptr, h->Subject(), u->Subject(), kOpaque, static_cast<uint32_t>(u->DataSize()),
           u->UpdateData(), h->ClosureData());
}

void _LUME3_Record_Callback(NoxLume3SubHandle* h, NoxLume3SubUpdate* u) {
  if (!h || !u) return;
  recordCb(nullptr, h->Subject(), u->Subject(), kOpaque, static_cast<uint32_t>(u->DataSize()),
           u->UpdateData(), h->ClosureData());
}

void _LUME3Sync_Group_DbaseIncoming(NoxLume3SubHandle* h, NoxLume3SubUpdate* u) {
  if (!h || !u) return;
  groupCb(gQzSessionSync, h->Subject(), u->Subject(), kOpaque, static_cast<uint32_t>(u->DataSize()),
          u->UpdateData(), h->ClosureData());
}

void _LUME3Async_Group_DbaseIncoming(NoxLume3SubHandle* h, NoxLume3SubUpdate* u) {
  if (!h || !u) return;
  groupCb(gQzSession, h->Subject(), u->Subject(), kOpaque, static_cast<uint32_t>(u->DataSize()),
          u->UpdateData(), h->ClosureData());
}

// ---- the bus link's operations -----------------------------------------------------------

void recordClose(_Ea_Record_struct* r) {
  if (lume3()) {
    lume3Unsubscribe(asyncSvcTable, &r->listen);
    lume3Unsubscribe(syncSvcTable, &r->listenSync);
    return;
  }
  if (r->listen)
    qz_Close(static_cast<qz_SessionHandle>(r->qz), static_cast<qz_ListenId>(r->listen));
  if (r->listenSync)
    qz_Close(static_cast<qz_SessionHandle>(r->qzSync), static_cast<qz_ListenId>(r->listenSync));
  r->listen = r->listenSync = nullptr;
}

int recordSubscribe(_Ea_Record_struct* r) {
  recordClose(r);
  if (lume3()) {
    bool failed = false;
    if (r->qz)
      r->listen =
          lume3Subscribe(asyncSvcTable, r->subject, _LUME3_Record_Callback, r, true, &failed);
    if (r->qzSync)
      r->listenSync =
          lume3Subscribe(syncSvcTable, r->subject, _LUME3_Record_Callback, r, false, &failed);
    r->complete = 0;
    return EA_OK;
  }
  qz_ListenId id = nullptr;
  if (r->qz &&
      qz_ListenSubject(static_cast<qz_SessionHandle>(r->qz), &id, r->subject, recordCb, r) == 0)
    r->listen = id;
  id = nullptr;
  if (r->qzSync &&
      qz_ListenSubject(static_cast<qz_SessionHandle>(r->qzSync), &id, r->subject, recordCb, r) == 0)
    r->listenSync = id;
  r->complete = 0;
  return EA_OK;
}

int propertySet(_Ea_Lib_struct* lib, const char* user, const char* qualifier,
                const char* selector) {
  std::string subject = std::string("USER.PERM.") + user +
                        (qualifier ? std::string("@") + qualifier : std::string()) + ".SYS";
  NoxMsg msg;
  msg.Append("MSG_TYPE", int32_t{0});
  msg.Append("REC_TYPE", int32_t{4084});
  msg.Append("REC_STATUS", int32_t{0});
  msg.Append("SEQNO", int32_t{0});
  if (strcmp(selector, "USER_PERM_MNEMONIC") == 0)
    msg.Append("USER_PERM_MNEMONIC", lib->config.mnemonic);
  else
    msg.Append("USER_PERM_GROUP", lib->config.group);
  // A change that did not go out is reported, not taken for success.
  return send(main(lib), subject.c_str(), msg) == 0 ? EA_OK : EA_ERR_NOMEM;
}

int drop(_Ea_Lib_struct* lib, const char* subject, int code, int status) {
  char* user = Ea_Username();
  char* host = Ea_Hostname();
  char text[64];
  snprintf(text, sizeof text, "%s %s %d", user ? user : "", host ? host : "", code);
  free(user);
  free(host);
  NoxMsg msg;
  msg.Append("MSG_TYPE", int32_t{4});
  msg.Append("REC_TYPE", int32_t{0});
  msg.Append("REC_STATUS", static_cast<int32_t>(static_cast<int16_t>(status & 0xffff)));
  msg.Append("SEQNO", int32_t{0});
  msg.Append("DROP", text);
  return send(main(lib), subject, msg) == 0 ? EA_OK : EA_ERR_NOMEM;
}

int setConfig(_Ea_Lib_struct* lib, const char* adminText, unsigned short count, short version) {
  NoxMsg msg;
  msg.Append("ENTL_ADMIN_UIDS", adminText);
  msg.Append("ENTL_UID_CNT", static_cast<int16_t>(count));
  msg.Append("ENTL_RECORD_VER", static_cast<int16_t>(lib->config.recordVersion));
  msg.Append("ENTL_SYSTEM_VER", static_cast<int16_t>(version));
  msg.Append("ENTL_SEMANTICS", lib->config.semanticsWork);
  return send(main(lib), kConfigSubject, msg) == 0 ? EA_OK : EA_ERR_NOMEM;
}

void cacheTimerCb(void*, void* closure, int, void*) {
  auto* lib = static_cast<_Ea_Lib_struct*>(closure);
  lib->cacheTimer = nullptr;
  _Ea_Mark_All_Record_Replied(lib);
}

int startCacheTimer(_Ea_Lib_struct* lib) {
  uint32_t ms = static_cast<uint32_t>(2 * _Ea_Entitlements_timeout * 1000);
  if (lib->cacheTimer)
    return qzevm_ResetTimer(main(lib), static_cast<qzevm_EventId>(lib->cacheTimer), ms) == 0 ? 0
                                                                                             : 5;
  qzevm_EventId id = nullptr;
  if (qzevm_AddTimer(main(lib), &id, ms, cacheTimerCb, lib) != 0) return 5;
  lib->cacheTimer = id;
  return 0;
}

void stopCacheTimer(_Ea_Lib_struct* lib) {
  if (lib->cacheTimer) qzevm_RemoveTimer(main(lib), static_cast<qzevm_EventId>(lib->cacheTimer));
  lib->cacheTimer = nullptr;
}

void shutdown(_Ea_Lib_struct* lib) {
  auto* st = static_cast<QzState*>(lib->busState);
  if (st) {
    lume3Unsubscribe(asyncSvcTable, &st->configSub);
    lume3Unsubscribe(syncSvcTable, &st->configSubSync);
    // Tables over this instance's sessions go before the sessions do.
    if (syncSvcTable && lib->qzSync && syncSvcTable->GetDummyExSConn() == lib->qzSync) {
      delete syncSvcTable;
      syncSvcTable = nullptr;
    }
    if (asyncSvcTable && lib->qz && asyncSvcTable->GetDummyExSConn() == lib->qz) {
      delete asyncSvcTable;
      asyncSvcTable = nullptr;
    }
    if (st->config) qz_Close(main(lib), st->config);
    if (st->configSync && lib->qzSync)
      qz_Close(static_cast<qz_SessionHandle>(lib->qzSync), st->configSync);
    if (st->ownsSync && lib->qzSync) {
      if (gQzSessionSync == lib->qzSync) gQzSessionSync = nullptr;
      qz_Term(static_cast<qz_SessionHandle>(lib->qzSync));
    }
    delete st;
    lib->busState = nullptr;
  }
  lib->qzSync = nullptr;
  if (gQzSession == lib->qz) gQzSession = nullptr;
  if (lib->ownsSession && lib->qz) qz_Term(main(lib));
  lib->qz = nullptr;
}

const Ea_BusLink kLink = {recordSubscribe,  recordClose,     propertySet,    drop,    setConfig,
                          Qz_Sync_MainLoop, startCacheTimer, stopCacheTimer, shutdown};

// ---- group database binding ---------------------------------------------------------------

int groupSubscribe(_Group_Entry_struct* e) {
  e->sequence = 0;
  if (lume3()) {
    bool failed = false;
    e->listen[0] =
        lume3Subscribe(asyncSvcTable, e->name, _LUME3Async_Group_DbaseIncoming, e, true, &failed);
    e->listen[1] =
        lume3Subscribe(syncSvcTable, e->name, _LUME3Sync_Group_DbaseIncoming, e, false, &failed);
    if (failed) return GROUP_ERR_NOT_FOUND;
    ++gGroups;
    return GROUP_OK;
  }
  qz_ListenId id = nullptr;
  int rc = gQzSession ? qz_ListenSubject(gQzSession, &id, e->name, groupCb, e) : -2;
  if (rc != 0) return rc == -1 ? GROUP_ERR_PERMISSION_DENIED : GROUP_ERR_NOT_FOUND;
  e->listen[0] = id;
  id = nullptr;
  if (gQzSessionSync && qz_ListenSubject(gQzSessionSync, &id, e->name, groupCb, e) == 0)
    e->listen[1] = id;
  ++gGroups;
  return GROUP_OK;
}

void groupUnsubscribe(_Group_Entry_struct* e) {
  if (lume3()) {
    lume3Unsubscribe(asyncSvcTable, &e->listen[0]);
    lume3Unsubscribe(syncSvcTable, &e->listen[1]);
    return;
  }
  if (e->listen[0] && gQzSession) qz_Close(gQzSession, static_cast<qz_ListenId>(e->listen[0]));
  if (e->listen[1] && gQzSessionSync)
    qz_Close(gQzSessionSync, static_cast<qz_ListenId>(e->listen[1]));
  e->listen[0] = e->listen[1] = nullptr;
}

void groupTimerCb(void*, void* closure, int, void*) {
  auto* e = static_cast<_Group_Entry_struct*>(closure);
  e->timer = nullptr;
  e->timerRunning = 0;
  _Group_TimerExpired(e);
}

int groupStartTimer(_Group_Entry_struct* e, int step) {
  _Group_current_timer_adjustment += step;
  uint32_t ms = static_cast<uint32_t>(30000 + 1000 * _Group_current_timer_adjustment);
  qzevm_EventId id = nullptr;
  int rc = gQzSession ? qzevm_AddTimer(gQzSession, &id, ms, groupTimerCb, e) : 1;
  if (rc == 0) e->timer = id;
  return rc;
}

void groupRemoveTimer(_Group_Entry_struct* e, int fired) {
  if (!fired) {
    if (e->timer && gQzSession) qzevm_RemoveTimer(gQzSession, static_cast<qzevm_EventId>(e->timer));
    --_Group_current_timer_adjustment;
    if (_Group_current_timer_adjustment > _Group_max_timer_adjustment)
      _Group_current_timer_adjustment = _Group_max_timer_adjustment;
  }
  e->timer = nullptr;
  e->timerRunning = 0;
}

int groupCancel(_Group_Instance_struct* g, _Group_Entry_struct* e) {
  NoxMsg msg;
  msg.Append("MSG_TYPE", static_cast<int16_t>(4 & 0x3fff));
  msg.Append("GROUP_ID", static_cast<int32_t>(g->id));
  msg.Append("GROUP_COUNT", "<0>");
  msg.Append("GROUP_NAME", e->name);
  return send(gQzSession, e->name, msg) == 0 ? GROUP_OK : GROUP_ERR_NOX_ERROR;
}

int groupOutgoing(_Group_Entry_struct*, const unsigned char*, uint32_t) {
  NoxOutput.Out("_Group_Outgoing_qz unsupported\n");
  return GROUP_ERR_NOT_PUBLISHED;
}

}  // namespace

// ---- public ----------------------------------------------------------------------------------

int Ea_NoxMsgGet(const void* packed, uint32_t packedSize, const char* name, int* type,
                 unsigned* size, const void** data) {
  static NoxMsg scratch;  // data pointers stay valid until the next read
  loadDictionary();
  scratch.ReUse();
  if (!name || !unpack(scratch, packed, packedSize)) return 11;
  static NoxField f;
  f.CleanUp();
  if (!scratch.Get(name, f).ok()) return 11;
  int t = f.value.type;
  if (size) *size = f.value.size;
  if (data) {
    switch (t) {
      case 4:
      case 5:
      case 6:
      case 7:
      case 10:
        *data = f.value.val.bytes;
        break;
      default:
        *data = f.value.val.ptr;
    }
  }
  if (type && t != 11) *type = busType(t);
  return 0;
}

int Ea_NoxMsgGetConv(const void* packed, uint32_t packedSize, const char* name, int kind, int size,
                     void* out) {
  NoxMsg msg;
  loadDictionary();
  if (!name || !out || !unpack(msg, packed, packedSize)) return 11;
  NoxField f;
  if (!msg.Get(name, f).ok()) return 11;
  switch (kind) {
    case 9:
    case 12: {
      uint32_t v = 0;
      if (size != 1 && size != 2 && size != 4) return 3;
      if (!f.Convert(v).ok()) return 3;
      if (size == 1)
        *static_cast<uint8_t*>(out) = static_cast<uint8_t>(v);
      else if (size == 2)
        *static_cast<uint16_t*>(out) = static_cast<uint16_t>(v);
      else
        *static_cast<uint32_t*>(out) = v;
      return 0;
    }
    case 11: {
      int32_t v = 0;
      if (size != 1 && size != 2 && size != 4) return 3;
      if (!f.Convert(v).ok()) return 3;
      if (size == 1)
        *static_cast<int8_t*>(out) = static_cast<int8_t>(v);
      else if (size == 2)
        *static_cast<int16_t*>(out) = static_cast<int16_t>(v);
      else
        *static_cast<int32_t*>(out) = v;
      return 0;
    }
    case 13: {
      double v = 0;
      if (size != 4 && size != 8) return 3;
      if (!f.Convert(v).ok()) return 3;
      if (size == 4)
        *static_cast<float*>(out) = static_cast<float>(v);
      else
        *static_cast<double*>(out) = v;
      return 0;
    }
    default:
      return 11;
  }
}

int _Ea_OpenSession(void** out, const char* service, const char* network, const char* daemon) {
  qz_SessionHandle s = nullptr;
  int rc = qz_InitCst(&s, nullptr, service, network, daemon);
  if (rc == 0) *out = s;
  return rc;
}

int _Ea_LibInit_qz(_Ea_Lib_struct* lib) {
  NOX_within_publish_subscribe = 1;
  gQzSession = main(lib);
  auto* st = new (std::nothrow) QzState;
  if (!st) return EA_ERR_NOMEM;
  lib->busState = st;
  lib->bus = &kLink;
  // The second session, with the parameters of the first.
  char service[256] = {}, network[256] = {}, daemon[256] = {};
  _qz_GetSessParms(main(lib), service, sizeof service, network, sizeof network, daemon,
                   sizeof daemon);
  qz_SessionHandle sync = nullptr;
  // Event-driven, the second session runs on the first one's event manager
  // (or on the process session when the first has none).
  qz_SessionHandle first = main(lib);
  int rc;
  if (!use_qz_async)
    rc = qz_InitSync(&sync, service, network, daemon);
  else if (first->manager)
    rc = qz_InitSessionOps(&sync, first->manager, &first->ops, service, network, daemon);
  else
    rc = qz_InitCst(&sync, nullptr, service, network, daemon);
  if (rc != 0) return EA_ERR_LIB_CREATE_FAILED;
  lib->qzSync = sync;
  st->ownsSync = true;
  gQzSessionSync = sync;
  if (lume3()) {
    // The second session's table answers every request at once (no
    // batching): the blocking wait runs only that session's loop.
    if (!syncSvcTable) {
      syncSvcTable = new (std::nothrow) NoxDummyEx(NOX_DUMMY_EX_GUARD, false);
      if (!syncSvcTable) return EA_ERR_NOMEM;
      syncSvcTable->StartDummyExS(NOX_DUMMY_EX_GUARD, sync, nullptr);
      syncSvcTable->StartDummyExP(NOX_DUMMY_EX_GUARD, sync);
      syncSvcTable->SetProperty(qmx::nox::NOX_PROPERTY_MAX_REQUEST_SIZE, intptr_t{0}, 0);
    }
    if (!asyncSvcTable) {
      asyncSvcTable = new (std::nothrow) NoxDummyEx(NOX_DUMMY_EX_GUARD, false);
      if (!asyncSvcTable) return EA_ERR_NOMEM;
      asyncSvcTable->StartDummyExS(NOX_DUMMY_EX_GUARD, main(lib), nullptr);
      asyncSvcTable->StartDummyExP(NOX_DUMMY_EX_GUARD, main(lib));
    }
  }
  _Ea_InitState = EA_INITSTATE_CBE;
  rc = Group_Initialize(&lib->groups, _GROUP_PROP_USE_QZ, lib->qz, 0);
  if (rc != GROUP_OK) {
    NoxOutput.Err("NOX API:  Entitlements memory allocation failed.\n");
    return rc == GROUP_ERR_RESOURCE_DEPLETION ? EA_ERR_NOMEM : EA_ERR_LIB_CREATE_FAILED;
  }
  lib->groups->bus = _Group_BusOps{groupSubscribe,
                                   groupUnsubscribe,
                                   groupStartTimer,
                                   groupRemoveTimer,
                                   groupCancel,
                                   groupOutgoing,
                                   lib};
  char* user = Ea_Username();
  char* host = Ea_Hostname();
  char* station = Ea_Stationname();
  bool ok = user && host && station;
  free(user);
  free(host);
  free(station);
  if (!ok) return EA_ERR_NOMEM;
  _Ea_InitState = EA_INITSTATE_CONFIG;
  if (lume3()) {
    bool failed = false;
    st->configSub =
        lume3Subscribe(asyncSvcTable, kConfigSubject, _LUME3_Config_Callback, lib, true, &failed);
    if (!failed)
      st->configSubSync =
          lume3Subscribe(syncSvcTable, kConfigSubject, _LUME3_Config_Callback, lib, false, &failed);
    if (failed) return EA_ERR_CONFIGINIT_FAILED;
  } else {
    qz_ListenSubject(main(lib), &st->config, kConfigSubject, configCb, lib);
    if (qz_ListenSubject(sync, &st->configSync, kConfigSubject, configCb, lib) != 0)
      return EA_ERR_CONFIGINIT_FAILED;
  }
  _Ea_InitState = EA_INITSTATE_COMPLETE;
  return EA_OK;
}

void _Ea_Config_Incoming(_Ea_Lib_struct* lib, const void* data, uint32_t size) {
  if (!lib || lib->self != lib) return;
  NoxMsg msg;
  loadDictionary();
  if (!unpack(msg, data, size)) return;
  int32_t type = 0, status = 0;
  if (!accepted(msg, &type, &status)) return;
  lib->configReceived = 1;
  ++lib->counter;
  if (lib->callback) lib->callback(lib, lib->closure, 0, 0);
  int32_t version = 0;
  readInt(msg, "ENTL_RECORD_VER", &version);
  if (status == 17 || version != lib->config.recordVersion) return;
  _Ea_EntlConfig_struct& c = lib->config;
  std::string sem;
  if (readText(msg, "ENTL_SEMANTICS", &sem, static_cast<size_t>(c.semanticsCapacity - 1))) {
    memcpy(c.semantics, sem.c_str(), sem.size() + 1);
  }
  int32_t sysver = 0;
  if (readInt(msg, "ENTL_SYSTEM_VER", &sysver)) {
    c.configVersion = static_cast<short>(sysver);
    if (!lib->isPrivate && sysver != 0 && sysver != _Ea_Entitlements_version)
      _Ea_Entitlements_version = sysver;
  }
  int32_t count = 0;
  readInt(msg, "ENTL_UID_CNT", &count);
  if (count < 0) count = 0;
  if (count > 16) count = 16;
  c.adminCount = static_cast<unsigned short>(count);
  if (count > 0) {
    std::string admins;
    if (readText(msg, "ENTL_ADMIN_UIDS", &admins, static_cast<size_t>(c.adminCapacity)))
      memcpy(c.adminText, admins.c_str(), admins.size() + 1);
    strcpy(c.splitBuffer, c.adminText);
    c.adminList[0] = c.splitBuffer;
    int n = 0;
    for (char* p = c.splitBuffer; *p; ++p) {
      if (*p != ' ') continue;
      *p = '\0';
      ++n;
      if (n < count) c.adminList[n] = p + 1;
    }
    // Fewer words than the count: the missing names are empty.
    for (int i = n + 1; i < count; ++i) c.adminList[i] = c.splitBuffer + strlen(c.adminText);
    c.adminList[count] = nullptr;
  } else {
    c.adminText[0] = '\0';
  }
  char* user = Ea_Username();
  lib->level = Ea_UserLevel(lib, user);
  free(user);
  if (lib == Ea_MyLibrary() && lib->defaultCache) lib->defaultCache->level = Ea_MyLevel(lib);
}

namespace {
struct AddWalk {
  _Ea_Record_struct* record;
  int rc;
};

int addEntry(const Ea_PermEntry& e, void* closure) {
  auto* w = static_cast<AddWalk*>(closure);
  std::string method(e.method, e.methodLength), service(e.service, e.serviceLength),
      subject(e.subject, e.subjectLength), expression(e.expression, e.expressionLength);
  int rc = _Ea_Entitlement_Add(w->record, &e.type, method.c_str(), service.c_str(), subject.c_str(),
                               expression.c_str());
  if (rc == EA_ERR_NOMEM) {
    w->rc = rc;
    return 1;
  }
  return 0;
}
}  // namespace

void _Ea_Record_Incoming(_Ea_Record_struct* r, const void* data, uint32_t size) {
  if (!r || r->magic != 547) return;
  NoxMsg msg;
  loadDictionary();
  if (!unpack(msg, data, size)) return;
  int32_t type = 0, status = 0;
  if (!accepted(msg, &type, &status)) return;
  _Ea_Lib_struct* lib = r->lib;
  lib->configReceived = 1;
  r->damaged = 0;
  r->complete = 1;
  ++lib->counter;
  if (status == 17) {
    // No such record: it stays empty, and the waits for it end.
    r->complete = 0;
    _Ea_Record_NotFound(r);
    return;
  }
  if (type == 4) {
    _Ea_Record_PopGroup(r);
    _Ea_Record_Drop_Incoming(r, Ea_DropCode_FromRecStatus(status));
    _Ea_CallCacheChange();
    return;
  }
  _Ea_Record_Reset(r, 0);
  int32_t len = 0;
  NoxField lf;
  if (msg.Get("USER_PERM_LEN", lf).ok()) {
    uint32_t v = 0;
    if (lf.Convert(v).ok()) len = static_cast<int32_t>(v & 0xffff);
  }
  if (len > lib->config.permBufferSize) {
    r->damaged = 1;
    Ea_Record_Changed(r, EA_PROPERTY_STATECHANGE_CODE, EA_STATECHANGE_UPDATE, 0);
    return;
  }
  std::string group;
  bool hasGroup = readText(msg, "USER_PERM_GROUP", &group, 64) && !group.empty();
  bool differs = hasGroup != (r->group != nullptr) || (hasGroup && group != r->group);
  if (differs) {
    _Ea_Record_PopGroup(r);
    if (hasGroup && Ea_Record_LinkAllowed(r->name, group.c_str(), 0) == EA_OK) {
      r->group = Ea_StrDup(group.c_str());
      if (!r->group) {
        r->damaged = 1;
        Ea_Record_Changed(r, EA_PROPERTY_STATECHANGE_CODE, EA_STATECHANGE_DAMAGED, 0);
        return;
      }
      r->groupLength = static_cast<int>(group.size()) + 1;
      _Ea_Record_Append(r, group.c_str());
    }
  }
  std::string mnemonic;
  if (readText(msg, "USER_PERM_MNEMONIC", &mnemonic, 64) && !mnemonic.empty()) {
    r->mnemonic = Ea_StrDup(mnemonic.c_str());
    if (!r->mnemonic) {
      r->damaged = 1;
      Ea_Record_Changed(r, EA_PROPERTY_STATECHANGE_CODE, EA_STATECHANGE_UPDATE, 0);
      return;
    }
    r->mnemonicLength = static_cast<int>(mnemonic.size());
  }
  int code = EA_STATECHANGE_UPDATE;
  NoxField list;
  if (!msg.Get("USER_PERM_LIST", list).ok()) len = 0;
  if (len > 0) {
    const unsigned char* bytes =
        list.value.type == qmx::nox::NOXMSG_OPAQUE || list.value.type == qmx::nox::NOXMSG_STRING
            ? reinterpret_cast<const unsigned char*>(list.value.val.ptr)
            : nullptr;
    // Nothing past the list the message carries is read: a length beyond it
    // damages the record like a bad entry.
    uint32_t avail = bytes ? list.value.size : 0;
    uint32_t n = static_cast<uint32_t>(len) <= avail ? static_cast<uint32_t>(len) : avail;
    memcpy(lib->config.permBuffer, bytes ? bytes : reinterpret_cast<const unsigned char*>(""), n);
    AddWalk w{r, EA_OK};
    int walk = Ea_PermList_Walk(lib->config.permBuffer, n, addEntry, &w);
    if (w.rc == EA_ERR_NOMEM || walk < 0 || n < static_cast<uint32_t>(len)) {
      r->damaged = 1;
      code = EA_STATECHANGE_DAMAGED;
    }
  }
  Ea_Record_Changed(r, EA_PROPERTY_STATECHANGE_CODE, code, 0);
  _Ea_CallCacheChange();
}

void _Group_Record_Incoming(_Group_Entry_struct* e, const void* data, uint32_t size,
                            bool onSecondSession) {
  if (!e || e->tag != 0x18764587) return;
  NoxMsg msg;
  loadDictionary();
  if (!unpack(msg, data, size)) return;
  int32_t type = 0, status = 0;
  if (!accepted(msg, &type, &status)) return;
  if (onSecondSession && gGroups > 0) --gGroups;
  if (status == 17) {
    _Group_Incoming(e, nullptr, 0, GROUP_ERR_NOT_FOUND);
    return;
  }
  if (type == 4) {
    _Group_Dropped(e);
    return;
  }
  NoxField f;
  if (!msg.Get("GROUP_DATA", f).ok() || !f.value.val.ptr ||
      (f.value.type != qmx::nox::NOXMSG_OPAQUE && f.value.type != qmx::nox::NOXMSG_STRING)) {
    _Group_Incoming(e, nullptr, 0, GROUP_ERR_FORM_ERROR);
    return;
  }
  // A zeroed copy rounded up to whole 80-byte blocks; the image reader checks
  // every offset against the bytes received.
  uint32_t n = f.value.size;
  std::vector<unsigned char> image((n / 80 + 1) * 80, 0);
  memcpy(image.data(), f.value.val.ptr, n);
  _Group_Incoming(e, image.data(), n, 0);
  _Ea_CallCacheChange();
}

void _Ea_Mark_All_Record_Replied(_Ea_Lib_struct* lib) {
  if (!lib || !lib->records) return;
  for (int i = 0; i < lib->records->count; ++i) {
    auto* r = static_cast<_Ea_Record_struct*>(lib->records->items[i]);
    if (!r->complete) {
      r->complete = 1;
      Ea_Record_Changed(r, 0);
      if (!lib->records) return;
    }
  }
  for (int i = 0; i < lib->records->count; ++i) {
    auto* r = static_cast<_Ea_Record_struct*>(lib->records->items[i]);
    if (lume3())
      lume3Unsubscribe(syncSvcTable, &r->listenSync);
    else if (r->listenSync && r->qzSync)
      qz_Close(static_cast<qz_SessionHandle>(r->qzSync), static_cast<qz_ListenId>(r->listenSync));
    r->listenSync = nullptr;
    r->qzSync = nullptr;
  }
}

void Qz_Sync_MainLoop(_Ea_Lib_struct* lib) {
  if (use_qz_async || !lib || !lib->qzSync) return;
  int64_t start = qmx::support::monotonicMs();
  int64_t limit = int64_t{2} * _Ea_Entitlements_timeout * 1000;
  for (;;) {
    qz_NextMessage(static_cast<qz_SessionHandle>(lib->qzSync), 1000);
    if (qmx::support::monotonicMs() - start > limit) break;
    bool waiting = gGroups > 0;
    for (int i = 0; lib->records && i < lib->records->count && !waiting; ++i)
      if (!static_cast<_Ea_Record_struct*>(lib->records->items[i])->complete) waiting = true;
    if (!waiting) break;
  }
  _Ea_Mark_All_Record_Replied(lib);
}

int _Ea_Entl_Grant_qz(_Ea_Lib_struct* lib, const char* user, const char* service,
                      const char* subject, const char* method, unsigned char type,
                      const char* expression) {
  auto* st = static_cast<QzState*>(lib->busState);
  if (!st) return EA_ERR_NOMEM;
  char userSubject[600];
  if (make_user_subj(userSubject, sizeof userSubject, user) != 0) return EA_ERR_BAD_PARAM;
  char* host = Ea_Hostname();
  NoxMsg inner;
  inner.Append("PERM_USER", user);
  inner.Append("PERM_VER", int8_t{1});
  inner.Append("APPNAME", "Unknown");
  inner.Append("HOSTNAME", host ? host : "");
  inner.Append("PID", static_cast<int32_t>(getpid()));
  inner.Append("USER_SUB", userSubject);
  inner.Append("SPEC_TYPE", static_cast<int8_t>(type));
  inner.Append("SPEC_METH", method);
  inner.Append("SPEC_SERV", service);
  inner.Append("SPEC_SUBJ", subject);
  if (expression) inner.Append("SPEC_CBE", expression);
  free(host);
  NoxMsg outer;
  outer.Append("ENTL_VER", int8_t{1});
  outer.Append("ENTL_REQ_TYPE_PERM", int8_t{1});
  outer.Append("ENTL_MAGIC", static_cast<int16_t>(st->grantMagic));
  outer.Append("ENTL_SUBJ", userSubject);
  if (!outer.Append("PSPEC", &inner).ok()) return EA_ERR_NOMEM;
  return send(main(lib), kGrantSubject, outer) == 0 ? EA_OK : EA_ERR_NOMEM;
}
