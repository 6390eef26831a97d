// Activation of a LUME3 service table: the transport handles, attaching up
// to four transports, service-list requests and the service lists that
// answer them, and dictionary fetches with their time-out and replies.
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/lume3/Lume3Internal.h"
#include "bus/lume3/Lume3Validator.h"
#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxTransport.h"
#include "busmsg/msg/NoxCompress.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

// Transports keep their alert closure as long as they live, which may be
// longer than the table: the closure is a key into this registry, and a key
// whose handle has gone finds nothing.
std::mutex alertMutex;
std::unordered_map<uint32_t, _NoxTransportHdl*>& AlertRegistry() {
  static auto* m = new std::unordered_map<uint32_t, _NoxTransportHdl*>;
  return *m;
}
uint32_t nextAlertKey = 1;

struct DictKind {
  unsigned bit;
  const char* subject;
  const char* description;
  const char* name;
};
const DictKind kDictKinds[] = {
    {1, "_DOV.REPLY.LUME.DATA.DICTIONARY", "VODAD dictionary", "VODAD"},
    {2, "_DOV.REPLY.TLINE.DATA.DICTIONARY", "Tickerline dictionary", "Tickerline"},
    {4, "_DOV.REPLY.TLINE.DATA.FULLDICTIONARY", "full Tickerline dictionary", "full Tickerline"},
    {8, "_DOV.REPLY.LUME.DATA.DICTIONARY_COMPRESS", "compressed VODAD dictionary",
     "compressed VODAD"},
    {16, "_DOV.REPLY.TLINE.DATA.DICTIONARY_COMPRESS", "compressed Tickerline dictionary",
     "compressed Tickerline"},
    {32, "_DOV.REPLY.TLINE.DATA.FULLDICTIONARY_COMPRESS", "compressed full Tickerline dictionary",
     "compressed full Tickerline"},
};

}  // namespace

_NoxTransportHdl* Lume3AlertHandle(void* key) {
  std::lock_guard<std::mutex> lock(alertMutex);
  auto it = AlertRegistry().find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)));
  return it == AlertRegistry().end() ? nullptr : it->second;
}

// ---- transport handles ----------------------------------------------------------------

_NoxTransportHdl::_NoxTransportHdl(_NoxServiceTable* t, uint8_t c)
    : table(t), channel(c), dqa(&ownDqa) {
  std::lock_guard<std::mutex> lock(alertMutex);
  do {
    alertKey = nextAlertKey++;
  } while (alertKey == 0 || AlertRegistry().count(alertKey));
  AlertRegistry()[alertKey] = this;
}

_NoxTransportHdl::~_NoxTransportHdl() { Release(); }

void _NoxTransportHdl::Detach() {
  {
    std::lock_guard<std::mutex> lock(alertMutex);
    AlertRegistry().erase(alertKey);
  }
  NoxSession* s = table->Session();
  if (transport && ioAdded && s) transport->RemoveIo(s);
  ioAdded = false;
}

void _NoxTransportHdl::Release() {
  Detach();
  NoxSession* s = table->Session();
  if (transport) {
    for (void** id : {&serviceListen, &serviceRequest, &dqaHbListen, &dqaAlertListen, &dovHbListen})
      if (*id) transport->StopListenSubject(*id);
  }
  serviceListen = serviceRequest = dqaHbListen = dqaAlertListen = dovHbListen = nullptr;
  if (transport)
    for (const ServiceAsk& a : earlierServiceAsks) transport->StopListenSubject(a.request);
  earlierServiceAsks.clear();
  dqaListening = false;
  if (serviceTimer && s) s->RemoveTimer(serviceTimer);
  serviceTimer = nullptr;
  if (dqa == &ownDqa) {
    if (ownDqa.dqaTimer && s) s->RemoveTimer(ownDqa.dqaTimer);
    if (ownDqa.dovTimer && s) s->RemoveTimer(ownDqa.dovTimer);
    if (ownDqa.watchTimer && s) s->RemoveTimer(ownDqa.watchTimer);
    ownDqa.dqaTimer = ownDqa.dovTimer = ownDqa.watchTimer = nullptr;
    ownDqa.heard = false;
    ownDqa.lastLifeMs = ownDqa.probeMs = 0;
    for (DovHbData* d : ownDqa.dovs) {
      delete d->subjects;
      delete d->before;
      delete d;
    }
    ownDqa.dovs.clear();
  }
  while (!fetches.empty()) {
    FetchDictionary* f = fetches.back();
    fetches.pop_back();
    delete f;
  }
  transport = nullptr;
}

static void Attach(_NoxServiceTable* t, _NoxTransportHdl* h, NoxTransport* transport) {
  NoxSession* s = t->Session();
  if (h->transport && h->transport != transport) h->Release();
  h->transport = transport;
  if (s && !h->ioAdded) h->ioAdded = transport->AddIo(s);
  transport->RegisterAlerts(_NoxServiceTable::AdvisoryHandler, h->AlertKey());
}

NoxErr NoxServiceTable::ActivateSubscriber(NoxTransport* first, NoxTransport* second) {
  _NoxServiceTable* t = impl_;
  if (!t || !first) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  Attach(t, t->handles[0], first);
  if (second) Attach(t, t->handles[1], second);
  // Refusals wait for every publisher on the bus to answer first.
  t->StartGrace();
  if (t->heartbeat && !t->heartbeatTimer && t->Session())
    t->Session()->AddTimer(&t->heartbeatTimer, 0, _NoxServiceTable::SendDQAHeartbeat, t);
  int rc = 0;
  if ((t->serviceChannel & 1) && t->serviceCallback) rc = t->handles[0]->RegisterServicesCallback();
  if ((t->dictChannel & 1) && rc == 0) t->handles[0]->RequestDictionaries();
  if (rc != 0) return Result(rc);
  if (t->dqaEarlyRequest && !t->handles[0]->dqaListening && (t->dqaChannel & 1)) {
    rc = t->handles[0]->StartListenDQAs();
    if (rc != 0) return Result(rc);
    if (t->handles[1]->transport && !t->handles[1]->dqaListening) {
      t->handles[1]->dqa = t->handles[0]->dqa;
      return Result(t->handles[1]->StartListenDQAs());
    }
  }
  return Result(NOX_LUME3_ERR_NONE);
}

static NoxErr ActivateOne(NoxServiceTable* owner, _NoxServiceTable* t, _NoxTransportHdl* h,
                          NoxTransport* transport, NoxErr (NoxServiceTable::*)(int32_t)) {
  (void)owner;
  Attach(t, h, transport);
  int rc = 0;
  if ((t->serviceChannel & h->channel) && t->serviceCallback) rc = h->RegisterServicesCallback();
  if ((t->dictChannel & h->channel) && rc == 0) h->RequestDictionaries();
  if (rc == 0 && t->dqaEarlyRequest && !h->dqaListening && (t->dqaChannel & h->channel))
    rc = h->StartListenDQAs();
  return NoxErr(NOX_ERR_CLASS_LUME3, rc);
}

NoxErr NoxServiceTable::ActivatePublisher(NoxTransport* transport) {
  if (!impl_ || !transport) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  NoxErr e = ActivateOne(this, impl_, impl_->handles[2], transport, &NoxServiceTable::Result);
  return Result(e.errCode);
}

NoxErr NoxServiceTable::ActivateContribution(NoxTransport* transport) {
  if (!impl_ || !transport) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  NoxErr e = ActivateOne(this, impl_, impl_->handles[3], transport, &NoxServiceTable::Result);
  return Result(e.errCode);
}

void NoxServiceTable::RequestDictionaries() {
  if (!impl_) return;
  for (int i : {0, 2, 3}) {
    _NoxTransportHdl* h = impl_->handles[i];
    if (h->transport && (impl_->dictChannel & h->channel)) h->RequestDictionaries();
  }
}

void NoxServiceTable::RequestServiceTable() {
  if (!impl_) return;
  for (int i : {0, 2, 3}) {
    _NoxTransportHdl* h = impl_->handles[i];
    if (h->transport && (impl_->serviceChannel & h->channel)) h->RegisterServicesCallback();
  }
}

// ---- service lists --------------------------------------------------------------------

int _NoxTransportHdl::RegisterServicesCallback(bool retry) {
  if (!transport) {
    NoxOutput.Err("LUME3: Transport must be activated to retrieve service list.\n");
    return NOX_LUME3_ERR_SERVICE_LIST;
  }
  if (retry) serviceReceived = false;
  if (serviceListen) transport->StopListenSubject(serviceListen);
  // The ask before stays open for its answers; those past their life go.
  const int64_t now = Lume3NowMs();
  if (serviceRequest) earlierServiceAsks.push_back(ServiceAsk{serviceRequest, serviceRequestMs});
  const int64_t life = ServiceAskLifeMs();
  size_t expired = 0;
  while (expired < earlierServiceAsks.size() && now - earlierServiceAsks[expired].sentMs >= life)
    transport->StopListenSubject(earlierServiceAsks[expired++].request);
  earlierServiceAsks.erase(earlierServiceAsks.begin(),
                           earlierServiceAsks.begin() + static_cast<long>(expired));
  serviceListen = serviceRequest = nullptr;
  Lume3Trace("SERVICETABLE", "Send service table request\nSubject: %s\n", "_LUME.SERVICES.LIST");
  if (transport->SendRequest(&serviceRequest, "_LUME.SERVICES.LIST", nullptr,
                             _NoxServiceTable::ServicesCBHandler, this, 5) != 0) {
    serviceRequest = nullptr;
    return NOX_LUME3_ERR_SERVICE_LIST;
  }
  serviceRequestMs = now;
  if (transport->StartListenSubject(&serviceListen, "_LUME.SERVICES.UPDATE",
                                    _NoxServiceTable::ServicesCBHandler, this) != 0) {
    transport->StopListenSubject(serviceRequest);
    serviceRequest = serviceListen = nullptr;
    return NOX_LUME3_ERR_SERVICE_LIST;
  }
  // Asked on a subscriber link within the grace after it came up: the
  // answers are in by the grace's end.
  if (table->graceTimer && (this == table->handles[0] || this == table->handles[1]))
    table->graceAsked = true;
  NoxSession* s = table->Session();
  if (retry && table->serviceTimeout && s) {
    if (serviceTimer)
      s->ResetTimer(serviceTimer, static_cast<uint32_t>(table->serviceTimeout));
    else
      s->AddTimer(&serviceTimer, static_cast<uint32_t>(table->serviceTimeout), ServiceTimerCB,
                  this);
  }
  return NOX_LUME3_ERR_NONE;
}

int64_t _NoxTransportHdl::ServiceAskLifeMs() const {
  return table->serviceTimeout > 0 ? 4 * static_cast<int64_t>(table->serviceTimeout) : 0;
}

void _NoxTransportHdl::ServiceTimerCB(void* closure, _NoxEventId* id) {
  _NoxTransportHdl* h = static_cast<_NoxTransportHdl*>(closure);
  if (!h) {
    NoxOutput.Err("LUME3: servicetable TimerCB() was called without closure.\n");
    return;
  }
  if (id != h->serviceTimer) {
    NoxOutput.Err("LUME3: Wrong servicetable TimerCB() got called\n");
    return;
  }
  h->serviceTimer = nullptr;  // a one-shot timer: the loop frees it
  if (!h->serviceReceived) h->RegisterServicesCallback();
}

void _NoxServiceTable::ServicesCBHandler(char* subject, void* data, unsigned long size,
                                         void* closure) {
  _NoxTransportHdl* h = static_cast<_NoxTransportHdl*>(closure);
  if (!h) return;
  _NoxServiceTable* t = h->table;
  NoxServiceTable* owner = t->owner;
  if (owner->FailSafe() && owner->Validator()) {
    NoxErr v = owner->Validator()->ValidateServiceListMsg(static_cast<char*>(data), size);
    NoxOutput.Err("LUME3 Fail-Safe status: %s\n", v.Print(nullptr, 0));
    if (v.errCode == NOX_LUME3_ERR_VALIDATION_ERROR) return;
  }
  if (!data || size < NOXMSG_HEADER_SIZE) return;
  NoxMsg msg;
  {
    // Dropped silently when it does not unpack.
    const char* p = static_cast<const char*>(data);
    if (NoxMsg::GetU32(p) != NOXMSG_MAGIC || NoxMsg::GetU32(p + 5) > size - NOXMSG_HEADER_SIZE)
      return;
    msg.given_length = NOXMSG_HEADER_SIZE + NoxMsg::GetU32(p + 5);
    if (!msg.UnPack(nullptr, nullptr, static_cast<char*>(data)).ok()) return;
  }
  NoxField f;
  uint16_t magic = 0;
  if (!f.First(&msg).ok() || !f.Convert(magic).ok() || magic != NOX_LUME3_PUB_MAGIC ||
      !t->serviceCallback)
    return;
  NoxLume3ServiceList list;
  for (NoxErr e = f.Next(); e.ok(); e = f.Next()) {
    if (!f.name) continue;
    if (strcmp(f.name, "U") == 0) {
      uint32_t v = 0;
      list.publisherId = f.Convert(v).ok() ? v : 0;
    } else if (strcmp(f.name, "D") == 0) {
      list.data = const_cast<char*>(f.value.data);
      list.dataSize = f.value.size;
    }
  }
  if (!list.data || !list.dataSize) return;
  t->HeardFrom(list.publisherId);
  {
    // The services it names: who publishes which service, as each subject
    // learns before a refusal of it is final.
    std::vector<std::string> names;
    NoxMsg services;
    if (Lume3UnpackPacket(services, list.data, list.dataSize)) {
      NoxField s;
      for (NoxErr e = s.First(&services); e.ok(); e = s.Next())
        if (s.name) names.emplace_back(s.name);
    }
    AliveRef alive(t->token);
    t->ServiceListAnswer(list.publisherId, std::move(names),
                         !subject || strcmp(subject, "_LUME.SERVICES.UPDATE") != 0);
    if (!alive.alive()) return;
  }
  if (Lume3TraceOn("SERVICETABLE"))
    Lume3Trace("SERVICETABLE",
               "Service table received\nSubject: %s\nData Size: %d\nData In Hex:\n%s\n",
               subject ? subject : "", static_cast<int>(list.dataSize),
               NoxLogMsgToHex(list.data, list.dataSize).c_str());
  h->serviceReceived = true;
  list.wireData = data;
  list.wireDataSize = size;
  list.channel = h->channel;
  t->serviceCallback(&list, t->serviceClosure);
}

// ---- dictionaries ---------------------------------------------------------------------

void _NoxTransportHdl::RequestDictionaries() {
  for (const DictKind& k : kDictKinds)
    if (table->dictionaries & k.bit) RequestDictionary(k.subject, k.bit, k.description);
}

void _NoxTransportHdl::RequestDictionary(const char* subject, unsigned long kind,
                                         const char* description) {
  if (!transport) {
    NoxOutput.Err("LUME3: Transport must be activated to retrieve dictionary.\n");
    return;
  }
  FetchDictionary* f = new FetchDictionary(this, subject, table, kind);
  fetches.push_back(f);
  int rc = f->SendRequest();
  if (rc == 0) return;
  char text[512];
  snprintf(text, sizeof text, "LUME3: Failed to request dictionary (type %s): %s", description,
           NoxErr(NOX_ERR_CLASS_LUME3, rc).Print(nullptr, 0));
  if (f->callback) {
    _NoxLume3SubUpdate u;
    u.type = NOX_MSG_TRANSIENT;
    u.status = NOX_STATUS_TRANSPORT_DISCONNECTED;
    u.statusText = text;
    u.dictChannel = channel;
    f->callback(&u, kind, f->closure);
  } else {
    NoxOutput.Err("%s", text);
  }
}

FetchDictionary::FetchDictionary(_NoxTransportHdl* h, const char* s, _NoxServiceTable* t,
                                 unsigned long k)
    : handle(h), subject(s), table(t), kind(k), token(new AliveToken) {
  callback = t->dictCallback;
  closure = t->dictClosure;
}

FetchDictionary::~FetchDictionary() {
  KillToken(token);
  if (request && handle->transport) handle->transport->StopListenSubject(request);
  request = nullptr;
  NoxSession* s = table->Session();
  if (timer && s) s->RemoveTimer(timer);
  timer = nullptr;
}

int FetchDictionary::SendRequest() {
  NoxTransport* t = handle->transport;
  if (!t) return NOX_LUME3_ERR_TRANSPORT;
  if (request) t->StopListenSubject(request);
  request = nullptr;
  Lume3Trace("DATADICT", "Send data dict request\nSubject: %s\n", subject.c_str());
  if (t->SendRequest(&request, subject.c_str(), nullptr, FetchCBHandler, this, 4) != 0) {
    request = nullptr;
    return NOX_LUME3_ERR_TRANSPORT;
  }
  NoxSession* s = table->Session();
  const uint32_t ms = table->dictTimeout ? static_cast<uint32_t>(table->dictTimeout) : 5000;
  if (s) {
    if (timer)
      s->ResetTimer(timer, ms);
    else
      s->AddTimer(&timer, ms, TimerCB, this);
  }
  return NOX_LUME3_ERR_NONE;
}

void FetchDictionary::FetchCBHandler(char*, void* data, unsigned long size, void* closure) {
  FetchDictionary* f = static_cast<FetchDictionary*>(closure);
  if (!f) {
    NoxOutput.Err("LUME3/DICTCB: Callback with empty closure");
    return;
  }
  if (f->request && f->handle->transport) f->handle->transport->StopListenSubject(f->request);
  f->request = nullptr;
  NoxSession* s = f->table->Session();
  if (f->timer && s) s->RemoveTimer(f->timer);
  f->timer = nullptr;
  AliveRef alive(f->token);
  int answer = f->table->DictionarySink(0, f->kind, data, size, f);
  if (answer != 0 && alive.alive()) f->SendRequest();
}

void FetchDictionary::TimerCB(void* closure, _NoxEventId* id) {
  FetchDictionary* f = static_cast<FetchDictionary*>(closure);
  if (!f) {
    NoxOutput.Err("LUME3: dictionary TimerCB() was called without closure.\n");
    return;
  }
  if (id != f->timer) {
    NoxOutput.Err("LUME3: Wrong dictionary TimerCB() got called\n");
    return;
  }
  f->timer = nullptr;
  if (!f->request) return;
  AliveRef alive(f->token);
  int answer = f->table->DictionarySink(NOX_STATUS_NO_REPLY, f->kind, nullptr, 0, f);
  if (answer != 0 && alive.alive()) f->SendRequest();
}

// The largest decompressed dictionary accepted: its size comes from the
// peer and sizes an allocation.
unsigned long lume3MaxDictionarySize = 64ul * 1024 * 1024;

namespace {

// Decompresses a compressed dictionary reply into `plain` (at least 250000
// bytes, more when the reply announces more, up to lume3MaxDictionarySize);
// false when it does not decompress.
bool DecompressDictionary(const void* data, unsigned long size, std::vector<char>& plain,
                          uint32_t& out) {
  uint32_t need = 0;
  const uint32_t inLen = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  Nox_UnCompressSize(static_cast<const char*>(data), inLen, &need);
  out = 0;
  if (need > lume3MaxDictionarySize) return false;
  plain.resize(need > 250000 ? need : 250000);
  out = static_cast<uint32_t>(plain.size());
  return Nox_UnCompress(plain.data(), &out, static_cast<const char*>(data), inLen) == 0;
}

}  // namespace

int _NoxServiceTable::DictionarySink(int, unsigned long kind, void* data, unsigned long size,
                                     FetchDictionary* fetch) {
  _NoxLume3SubUpdate u;
  u.type = 0;
  u.status = 0;
  const DictKind* k = nullptr;
  for (const DictKind& d : kDictKinds)
    if (kind & d.bit) {
      k = &d;
      break;
    }
  const char* name = k ? k->name : "UNDEFINED";
  const unsigned family = k ? (k->bit == 1 || k->bit == 8    ? 1
                               : k->bit == 2 || k->bit == 16 ? 2
                                                             : 4)
                            : 0;
  bool loaded = false;
  if (family == 1) {
    NoxMsg_dict* a = nullptr;
    uint16_t hi = 0;
    loaded = NoxMsg::GetDataDictionary(a, hi) == NoxMsg_OK && a;
  } else if (family == 2) {
    NoxMsg_tline* a = nullptr;
    uint16_t n = 0, p = 0;
    loaded = NoxMsg::GetTlineDictionary(a, n, p) == NoxMsg_OK && a;
  } else if (family == 4) {
    NoxMsg_textra* a = nullptr;
    uint16_t n = 0, p = 0;
    loaded = NoxMsg::GetTlineExtra(a, n, p) == NoxMsg_OK && a;
  }
  char text[512] = {};
  // The packed dictionary (decompressed for the compressed kinds) the
  // callback is given when the reply is good or the dictionary was loaded
  // already; a reply that failed carries no bytes.
  std::vector<char> plain;
  char* good = nullptr;
  unsigned long goodSize = 0;
  if (!data || size == 0) {
    u.type = NOX_MSG_TRANSIENT;
    u.status = NOX_STATUS_NO_REPLY;
    snprintf(text, sizeof text, "LUME3: request for %s data dictionary timed out\n", name);
  } else if (loaded || !family) {
    good = static_cast<char*>(data);
    goodSize = size;
    if (kind & (8 | 16 | 32)) {
      // Handed on decompressed, like a reply that is loaded here.
      uint32_t out = 0;
      const bool ok = DecompressDictionary(data, size, plain, out);
      good = ok ? plain.data() : nullptr;
      goodSize = ok ? out : 0;
    }
  } else {
    char* bytes = static_cast<char*>(data);
    unsigned long length = size;
    bool ok = true;
    if (kind & (8 | 16 | 32)) {
      uint32_t out = 0;
      if (!DecompressDictionary(data, size, plain, out)) {
        // The announced size sizes the buffer: one above the limit is
        // refused like a member that does not decompress.
        u.type = NOX_MSG_TRANSIENT;
        u.status = NOX_STATUS_DATA_SUSPECT;
        snprintf(text, sizeof text, "LUME3: Failed to uncompress %s data dictionary: %s\n", name,
                 "");
        ok = false;
      } else {
        bytes = plain.data();
        length = out;
      }
    }
    if (ok) {
      NoxMsg m;
      if (!Lume3UnpackPacket(m, bytes, length)) {
        u.type = NOX_MSG_TRANSIENT;
        u.status = NOX_STATUS_NO_CACHED_DATA;
        snprintf(text, sizeof text, "LUME3: error unpacking %s data dictionary: %s\n", name,
                 NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_NotNoxMsg).Print(nullptr, 0));
      } else {
        NoxMsg_error r = family == 1   ? NoxMsg::UnPackDataDictionary(&m)
                         : family == 2 ? NoxMsg::UnPackTlineDictionary(&m)
                                       : NoxMsg::UnPackTlineDictionary2(&m);
        if (r == NoxMsg_OK) {
          good = bytes;
          goodSize = length;
          snprintf(text, sizeof text,
                   "LUME3: successfully unpacked %s data dictionary (%u bytes)\n", name,
                   static_cast<unsigned>(size));
        } else {
          u.type = NOX_MSG_TRANSIENT;
          u.status = NOX_STATUS_NO_CACHED_DATA;
          snprintf(text, sizeof text, "LUME3: error unpacking %s data dictionary: %s\n", name,
                   NoxErr(NOX_ERR_CLASS_MSG, r).Print(nullptr, 0));
        }
      }
    }
  }
  u.statusText = text;
  u.data = good;
  u.dataSize = good ? goodSize : 0;
  if (!fetch) {
    u.statusText = "LUME3: Callback with empty closure";
    NoxOutput.Err("%s", u.statusText);
    return 0;
  }
  u.dictChannel = fetch->handle->channel;
  Lume3Trace("DATADICT",
             "Data dictionary message received\nDict Type: %s\nMsg Status: %s\nMsg Type: %s\nErr "
             "Text: %s\n",
             name, Nox_RecStatusString(u.status), Nox_MsgTypeString(u.type), text);
  if (fetch->callback) {
    int answer = fetch->callback(&u, kind, fetch->closure);
    return u.status == 0 ? 0 : answer;
  }
  NoxOutput.Err("%s", text);
  return 0;
}

}  // namespace nox
}  // namespace qmx
