// Data quality: heartbeats of the data-quality monitor with their watchdog,
// data-quality alerts, concentrator heartbeats with their loss check, and
// transport advisories, each reported to the table's DQA callback and applied
// to the subject nodes it concerns.
#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "bus/lume3/Lume3Internal.h"
#include "bus/lume3/NoxSubject.h"
#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxTransport.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

const char* const kDqaHb = "DQA.HB.CMON.*";
const char* const kDqaAlert = "DQA.ALERT.CMON.*";
const char* const kDovHb = "_LUME.DQA.DOV.HB";
// The most publishers the watch learns from packets and service lists; the
// life of one beyond them counts for the bus only.
const size_t kMaxWatchedPublishers = 1024;

// The update of a data-quality report.
class _DQASubUpdate : public NoxLume3SubUpdate {
 public:
  const char* Subject() override { return subject; }
  int MsgType() override { return type; }
  int MsgStatus() override { return status; }
  void* UpdateData() override { return data; }
  void* EntitlementData() override { return subjects; }
  void* WireData() override { return wire; }
  unsigned long DataSize() override { return dataSize; }
  unsigned long DovId() override { return dovId; }
  unsigned long WireDataSize() override { return wireSize; }
  void* getMsgRouteList() override { return route; }
  uint8_t getMsgRouteListLength() override { return routeLength; }
  uint8_t GetDQAChannel() override { return channel; }
  bool MatchesDQAAlert(const char* s, unsigned long id) override {
    if (!subjects) return id == dovId;
    if (!s || (dovId && dovId != id)) return false;
    NoxField f;
    for (NoxErr e = f.First(subjects); e.ok(); e = f.Next())
      if (f.name && NoxSubject::WildcardMatch2(s, f.name) == 0) return true;
    return false;
  }

  const char* subject = nullptr;
  int type = NOX_MSG_TRANSIENT;
  int status = NOX_STATUS_NO_REPLY;
  void* data = nullptr;
  NoxMsg* subjects = nullptr;
  void* wire = nullptr;
  unsigned long dataSize = 0;
  unsigned long dovId = 0;
  unsigned long wireSize = 0;
  void* route = nullptr;
  uint8_t routeLength = 0;
  uint8_t channel = 0;
};

int GetUpStatus(int down) {
  switch (down) {
    case NOX_STATUS_DOV_DOWN:
      return NOX_STATUS_DOV_UP;
    case NOX_STATUS_HVR_DOWN:
      return NOX_STATUS_HVR_UP;
    case NOX_STATUS_TMF_DOWN:
      return NOX_STATUS_TMF_UP;
    case NOX_STATUS_HL_ROUTER_DOWN:
      return NOX_STATUS_HL_ROUTER_UP;
    default:
      return NOX_STATUS_FEED_UP;
  }
}

bool Unpack(NoxMsg& msg, void* data, unsigned long size, const char* what) {
  if (Lume3UnpackPacket(msg, data, size)) return true;
  NoxOutput.Err("LUME3: Error on incoming %s packet: %s\n", what,
                NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_NotNoxMsg).Print(nullptr, 0));
  return false;
}

// A period the bus announced, in ms: beyond 32 bits it waits as long as a
// timer can rather than wrapping to a short period or none.
uint32_t Saturated(uint64_t ms) { return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms); }

// The status of a concentrator's return: with state 'W', TMF_UP when its
// beats carry a subject list and DOV_UP when not; else the up status of
// its state.
int ReturnStatus(const DovHbData* r) {
  if (r->state != 'W') return GetUpStatus(r->state);
  return r->noData ? NOX_STATUS_DOV_UP : NOX_STATUS_TMF_UP;
}

bool GetU32(NoxMsg& msg, const char* name, uint32_t& v) {
  NoxField f;
  return msg.Get(name, f).ok() && f.value.type != NOXMSG_MESSAGE && f.Convert(v).ok();
}

void Report(_NoxTransportHdl* h, _DQASubUpdate& u, bool targeted) {
  u.channel = h->channel;
  h->table->DQASink(&u, h, u.status, u.subject, static_cast<uint32_t>(u.dovId), u.subjects,
                    targeted);
}

// Tells the subscribers of concentrator `r` that it is lost: TMF_DOWN with
// its subjects, or DOV_DOWN when it sent no subject list.
void ReportDovLoss(_NoxTransportHdl* h, DovHbData* r) {
  uint8_t idBytes[4];
  NoxMsg::SetU32(reinterpret_cast<char*>(idBytes), r->dovId);
  _DQASubUpdate u;
  u.subject = kDovHb;
  u.status = r->noData ? NOX_STATUS_DOV_DOWN : NOX_STATUS_TMF_DOWN;
  u.data = idBytes;
  u.dataSize = 4;
  u.dovId = r->dovId;
  if (!r->noData) u.subjects = r->subjects;
  r->status = static_cast<uint8_t>(u.status);
  // What comes back may be a new instance: it is asked again then, for
  // everything it serves.
  r->asked = false;
  r->askAll = true;
  Report(h, u, true);
}

// True when two subject lists name the same patterns in the same order.
bool SameList(NoxMsg* a, NoxMsg* b) {
  if (!a || !b) return a == b;
  NoxField x, y;
  NoxErr ex = x.First(a), ey = y.First(b);
  for (; ex.ok() && ey.ok(); ex = x.Next(), ey = y.Next())
    if (!x.name || !y.name || strcmp(x.name, y.name) != 0) return false;
  return !ex.ok() && !ey.ok();
}

}  // namespace

int64_t Lume3NowMs() {
  timeval tv;
  NoxGetTimeOfDay(&tv);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int _NoxTransportHdl::StartListenDQAs() {
  if (!transport) {
    NoxOutput.Err("LUME3: Transport has not been activated.\n");
    return NOX_LUME3_ERR_TRANSPORT;
  }
  struct Row {
    const char* subject;
    void** id;
    NoxTptCallback cb;
  } rows[] = {{kDqaHb, &dqaHbListen, _NoxServiceTable::DQACBHandler},
              {kDqaAlert, &dqaAlertListen, _NoxServiceTable::DQAAlertCBHandler},
              {kDovHb, &dovHbListen, _NoxServiceTable::DovHbCBHandler}};
  for (size_t i = 0; i < 3; ++i) {
    if (*rows[i].id) continue;
    int rc = transport->StartListenSubject(rows[i].id, rows[i].subject, rows[i].cb, this);
    if (rc != 0) {
      NoxOutput.Err("LUME3: Error on ListenDQA(%s)\n", rows[i].subject);
      *rows[i].id = nullptr;
      for (size_t j = 0; j < i; ++j) {
        if (*rows[j].id) transport->StopListenSubject(*rows[j].id);
        *rows[j].id = nullptr;
      }
      return rc;
    }
  }
  dqaListening = true;
  StartUnheardDQATimer();
  return NOX_LUME3_ERR_NONE;
}

void _NoxTransportHdl::StartDQATimer() {
  NoxSession* s = table->Session();
  const uint32_t period = Saturated(uint64_t{dqa->missedBeats} * dqa->beatInterval * 1000);
  if (s) {
    if (period) {
      if (dqa->dqaTimer)
        s->ResetTimer(dqa->dqaTimer, period);
      else
        s->AddTimer(&dqa->dqaTimer, period, _NoxServiceTable::DQAListenTimerCB, this);
    } else if (dqa->dqaTimer) {
      s->RemoveTimer(dqa->dqaTimer);
      dqa->dqaTimer = nullptr;
    }
  }
  dqa->beatsSeen = 0;
}

void _NoxTransportHdl::StartUnheardDQATimer() {
  if (!table->dqaWatchUnheard || !dqaHbListen || !table->Session()) return;
  _NoxTransportHdl* o = DqaOwner();
  DQAInfo* d = dqa;
  // The watch replaces the monitor's watchdog and the concentrator check.
  NoxSession* s = table->Session();
  for (_NoxEventId** id : {&d->dqaTimer, &d->dovTimer}) {
    if (*id) s->RemoveTimer(*id);
    *id = nullptr;
  }
  // The silence is counted from the listen.
  if (!d->lastLifeMs) d->lastLifeMs = Lume3NowMs();
  o->Watch();
}

_NoxTransportHdl* _NoxTransportHdl::DqaOwner() {
  for (_NoxTransportHdl* x : table->handles)
    if (x && &x->ownDqa == dqa) return x;
  return this;
}

uint32_t _NoxTransportHdl::WatchPeriod() const {
  if (dqa->heard) return Saturated(uint64_t{dqa->missedBeats} * dqa->beatInterval * 1000);
  return Saturated(uint64_t{table->watchIntervalMs} * table->watchMissedBeats);
}

void _NoxTransportHdl::Life(uint32_t id, bool now, bool data) {
  _NoxTransportHdl* o = DqaOwner();
  if (o != this) {
    o->Life(id, now, data);
    return;
  }
  DQAInfo* d = dqa;
  const int64_t t = Lume3NowMs();
  d->lastLifeMs = t;
  d->unheardSinceLink = false;
  bool back = false;
  // A publisher heard and not yet asked for the subscriptions is asked by
  // the watch, as soon as a return would be reported.
  bool ask = false;
  if (!d->up) back = d->heardSinceLoss = true;
  if (id) {
    DovHbData* rec = d->Find(id);
    if (!rec && d->dovs.size() >= kMaxWatchedPublishers) id = 0;
    if (id && !rec) {
      // Heard in its packets or service list before any heartbeat of its:
      // lost and back as a concentrator without a subject list.
      rec = new DovHbData;
      rec->dovId = id;
      rec->noData = 1;
      d->dovs.insert(d->dovs.begin(), rec);
      // First heard by a record: its service list says which services it
      // publishes, up or down, so a service another publisher lists down
      // stays up with it.
      if (data && transport && table->serviceCallback) RegisterServicesCallback(false);
    }
    if (rec) {
      rec->lastMs = t;
      rec->inUseAtLinkLoss = false;
      if (data) {
        rec->lastDataMs = t;
        rec->dataSilent = false;
      }
      if (rec->status)
        back = rec->heardSinceLoss = true;
      else if (!rec->asked)
        ask = true;
    }
  }
  if (now && (back || ask)) {
    Watch();
    return;
  }
  NoxSession* s = table->Session();
  if (!s) return;
  if (back || ask) {
    if (d->watchTimer)
      s->ResetTimer(d->watchTimer, 0);
    else
      s->AddTimer(&d->watchTimer, 0, _NoxServiceTable::WatchTimerCB, this);
  } else if (!d->watchTimer && WatchPeriod()) {
    s->AddTimer(&d->watchTimer, 0, _NoxServiceTable::WatchTimerCB, this);
  }
}

void _NoxTransportHdl::Watch() {
  DQAInfo* d = dqa;
  _NoxServiceTable* t = table;
  NoxSession* s = t->Session();
  if (!t->dqaWatchUnheard || !dqaHbListen || !s) return;
  AliveRef alive(t->token);
  // Returns first: the bus, then each publisher heard since its loss.
  if (!d->up && d->heardSinceLoss) {
    d->up = 1;
    _DQASubUpdate u;
    u.subject = kDqaHb;
    u.status = NOX_STATUS_DQA_ACTIVE;
    Report(this, u, false);
    if (!alive.alive()) return;
  }
  for (size_t i = 0; i < d->dovs.size(); ++i) {
    DovHbData* r = d->dovs[i];
    if (!r->status || !r->heardSinceLoss) continue;
    uint8_t idBytes[4];
    NoxMsg::SetU32(reinterpret_cast<char*>(idBytes), r->dovId);
    _DQASubUpdate u;
    u.subject = kDovHb;
    u.status = ReturnStatus(r);
    u.data = idBytes;
    u.dataSize = 4;
    u.dovId = r->dovId;
    u.subjects = r->noData ? nullptr : r->subjects;
    r->status = 0;
    Report(this, u, true);
    if (!alive.alive()) return;
  }
  // Then each publisher heard and not asked yet (new, back, or with a new
  // subject list) is asked for the subscriptions it is to serve.
  for (size_t i = 0; i < d->dovs.size(); ++i)
    if (!d->dovs[i]->status && !d->dovs[i]->asked && !t->AskPublisher(d->dovs[i])) return;
  const int64_t now = Lume3NowMs();
  const int64_t period = WatchPeriod();
  if (!period) {
    if (d->watchTimer) s->RemoveTimer(d->watchTimer);
    d->watchTimer = nullptr;
    return;
  }
  const int64_t half = period / 2 > 0 ? period / 2 : 1;
  int64_t next = now + period;
  auto due = [&](int64_t at) {
    if (at < next) next = at;
  };
  // Silence of half a period while in use asks for the service list: a
  // quiet service that is still there answers, which is life. While
  // something stays lost it is asked for once a period.
  bool probe = false, lostInUse = false;
  for (size_t i = 0; i < d->dovs.size(); ++i) {
    DovHbData* r = d->dovs[i];
    if (!r->lastMs) continue;  // heard only before the watch ran
    // In use: its subjects are subscribed, or were when the link was lost
    // and it has not been heard since.
    const bool inUse = r->inUseAtLinkLoss || t->InUseBy(r);
    if (r->status) {
      lostInUse = lostInUse || inUse;
      continue;
    }
    // Without a subject list, heard (its service list answers the probes)
    // but no data for a period while in use: its subjects go to whichever
    // publisher sends them, and it is asked for them again.
    if (!r->subjects && r->lastDataMs && !r->dataSilent) {
      if (now - r->lastDataMs < period) {
        due(r->lastDataMs + period);
      } else if (r->lastMs > r->lastDataMs && now - r->lastMs < period && t->InUseBy(r)) {
        // (Silent altogether, it is lost instead, below.)
        r->dataSilent = true;
        r->askAll = true;
        if (!t->AskPublisher(r)) return;
      }
    }
    const int64_t silent = now - r->lastMs;
    if (silent < half) {
      due(r->lastMs + half);
      continue;
    }
    if (!inUse) {
      // Nothing of it subscribed: its period starts again.
      r->lastMs = now;
      due(now + half);
      continue;
    }
    if (silent < period) {
      probe = true;
      due(r->lastMs + period);
      continue;
    }
    r->heardSinceLoss = false;
    lostInUse = true;
    ReportDovLoss(this, r);
    if (!alive.alive()) return;
  }
  if (d->up) {
    const int64_t silent = now - d->lastLifeMs;
    if (silent < half) {
      due(d->lastLifeMs + half);
    } else if (!t->InUse() && !d->unheardSinceLink) {
      d->lastLifeMs = now;
      due(now + half);
    } else if (silent < period) {
      probe = true;
      due(d->lastLifeMs + period);
    } else {
      d->up = 0;
      d->heardSinceLoss = false;
      _DQASubUpdate u;
      u.subject = kDqaHb;
      u.status = NOX_STATUS_DQA_SUSPECT;
      Report(this, u, false);
      if (!alive.alive()) return;
      lostInUse = true;
    }
  } else {
    lostInUse = true;
  }
  if (lostInUse) {
    if (now - d->probeMs >= period)
      probe = true;
    else
      due(d->probeMs + period);
  }
  if (probe && now - d->probeMs >= half) {
    d->probeMs = now;
    // Asked once: the watch asks again when its rule says so, not at the
    // service time-out's pace.
    if (transport && t->serviceCallback) RegisterServicesCallback(false);
  }
  if (d->probeMs && lostInUse) due(d->probeMs + period);
  const int64_t wait = next > now ? next - now : 0;
  const uint32_t ms = static_cast<uint32_t>(wait > UINT32_MAX ? UINT32_MAX : wait);
  if (d->watchTimer)
    s->ResetTimer(d->watchTimer, ms);
  else
    s->AddTimer(&d->watchTimer, ms, _NoxServiceTable::WatchTimerCB, this);
}

void _NoxTransportHdl::LinkBack() {
  if (!dqaListening) return;
  if (!table->dqaWatchUnheard) {
    // The monitor's watchdog and the concentrators' count start again from
    // the link's return: the silence of the outage itself was told with the
    // link's loss.
    if (dqa->dqaTimer) StartDQATimer();
    for (DovHbData* r : dqa->dovs)
      if (!r->status) r->countdown = static_cast<int16_t>(table->missedBeats);
    return;
  }
  _NoxTransportHdl* o = DqaOwner();
  DQAInfo* d = o->dqa;
  // Its user reports the connection up with the link; a bus the watch had
  // found silent before is watched from here, not left lost for good.
  d->up = 1;
  d->heardSinceLoss = false;
  d->lastLifeMs = Lume3NowMs();
  d->unheardSinceLink = d->inUseAtLinkLoss || table->InUse();
  o->Watch();
}

void _NoxServiceTable::WatchTimerCB(void* closure, _NoxEventId* id) {
  _NoxTransportHdl* h = static_cast<_NoxTransportHdl*>(closure);
  if (!h || id != h->dqa->watchTimer) return;
  h->dqa->watchTimer = nullptr;  // a one-shot timer: the loop frees it
  h->Watch();
}

void _NoxServiceTable::HeardFrom(uint32_t publisher, bool data) {
  if (!dqaWatchUnheard) return;
  for (_NoxTransportHdl* h : handles)
    if (h && h->dqaListening && h->dqa == &h->ownDqa) {
      h->Life(publisher, false, data);
      return;
    }
}

bool _NoxServiceTable::InUseBy(const DovHbData* r) const {
  for (const NoxService* sv : services) {
    // Without a subject list: a service it sent records for, subscribed.
    if (!r->subjects && sv->subjects &&
        std::find(r->served.begin(), r->served.end(), sv) != r->served.end())
      return true;
    for (NoxSubjectNode* n = sv->subjects; n; n = n->next) {
      if (n->dovId == r->dovId) return true;
      if (ListCovers(r->subjects, n->Subject())) return true;
    }
  }
  return false;
}

bool _NoxServiceTable::InUse() const {
  for (const NoxService* sv : services)
    if (sv->subjects) return true;
  return false;
}

void _NoxTransportHdl::StartDovHbTimer() {
  NoxSession* s = table->Session();
  if (table->dqaWatchUnheard) return;  // the watch follows each concentrator
  if (s && !dqa->dovTimer)
    s->AddTimer(&dqa->dovTimer, table->hbIntervalMs, _NoxServiceTable::DovHbTimerCB, this);
}

void _NoxServiceTable::DQACBHandler(char*, void* data, unsigned long size, void* closure) {
  _NoxTransportHdl* h = static_cast<_NoxTransportHdl*>(closure);
  NoxMsg msg;
  if (!h || !Unpack(msg, data, size, "DQA HB")) return;
  DQAInfo* d = h->dqa;
  if (d->beatsSeen < UINT8_MAX) ++d->beatsSeen;
  uint32_t interval = d->beatInterval, missed = d->missedBeats;
  GetU32(msg, "BEAT_INTERVAL", interval);
  GetU32(msg, "MISSED_BEATS", missed);
  const bool changed = interval != d->beatInterval || missed != d->missedBeats;
  d->beatInterval = interval;
  d->longestBeat = std::max(d->longestBeat, interval);
  d->missedBeats = missed;
  const bool first = !d->heard;
  d->heard = true;
  if (h->table->dqaWatchUnheard) {
    // Life; the first beat replaces the watch's own period with the
    // announced one, counted from this beat.
    _NoxTransportHdl* o = h->DqaOwner();
    o->Life(0, true);
    if (first || changed || !d->watchTimer) o->Watch();
    return;
  }
  if (changed || !d->dqaTimer) h->StartDQATimer();
  if (!d->up) {
    d->up = 1;
    _DQASubUpdate u;
    u.subject = kDqaHb;
    u.status = NOX_STATUS_DQA_ACTIVE;
    Report(h, u, false);
    return;
  }
  d->up = 1;
}

void _NoxServiceTable::DQAListenTimerCB(void* closure, _NoxEventId* id) {
  _NoxTransportHdl* h = static_cast<_NoxTransportHdl*>(closure);
  if (!h || id != h->dqa->dqaTimer || !h->dqaHbListen) return;
  DQAInfo* d = h->dqa;
  d->dqaTimer = nullptr;
  if (d->beatsSeen) {
    h->StartDQATimer();
    return;
  }
  d->up = 0;
  _DQASubUpdate u;
  u.subject = kDqaHb;
  u.status = NOX_STATUS_DQA_SUSPECT;
  Report(h, u, false);
}

void _NoxServiceTable::DQAAlertCBHandler(char*, void* data, unsigned long size, void* closure) {
  _NoxTransportHdl* h = static_cast<_NoxTransportHdl*>(closure);
  NoxMsg msg;
  if (!h || !Unpack(msg, data, size, "DQA Alert")) return;
  _DQASubUpdate u;
  u.wire = data;
  u.wireSize = size;
  uint32_t status = NOX_STATUS_DATA_SUSPECT;
  GetU32(msg, "STATUS", status);
  u.status = static_cast<int>(status);
  std::string subject = kDqaAlert;
  NoxField f;
  if (msg.Get("SUBJECT", f).ok() && f.value.type == NOXMSG_STRING && f.value.data) {
    subject.clear();
    for (uint32_t i = 0; i < f.value.size && f.value.data[i] && subject.size() < 2000; ++i)
      if (f.value.data[i] != '*') subject += f.value.data[i];
  }
  u.subject = subject.c_str();
  uint32_t id = 0;
  GetU32(msg, "DOVID", id);
  u.dovId = id;
  NoxField r;
  if (msg.Get("MSGROUTELIST", r).ok() && r.value.data) {
    u.route = const_cast<char*>(r.value.data);
    u.routeLength = static_cast<uint8_t>(r.value.size > 255 ? 255 : r.value.size);
  }
  Report(h, u, false);
}

void _NoxServiceTable::DovHbCBHandler(char*, void* data, unsigned long size, void* closure) {
  _NoxTransportHdl* h = static_cast<_NoxTransportHdl*>(closure);
  NoxMsg msg;
  if (!h || !Unpack(msg, data, size, "Dov HB")) return;
  uint32_t id = 0;
  if (!GetU32(msg, "U", id) && !GetU32(msg, "ID", id)) return;
  uint8_t state = 'W';
  {
    NoxField f;
    uint8_t v = 0;
    if (msg.Get("S", f).ok() && f.Convert(v).ok()) state = v;
  }
  NoxMsg* list = nullptr;
  {
    NoxField f;
    // Kept past this packet: a copy of its own bytes.
    if (msg.Get("D", f).ok() && f.value.type == NOXMSG_MESSAGE && f.value.val.msg) {
      list = new NoxMsg;
      list->SetInstanceNameSeparator(0);
      if (!list->Copy(f.value.val.msg).ok()) {
        delete list;
        list = nullptr;
      }
    }
  }
  const bool hasData = list != nullptr;
  DQAInfo* d = h->dqa;
  DovHbData* rec = d->Find(id);
  // A publisher heard for the first time is asked for its service list too:
  // a service every other publisher lists down is up again with it.
  if (!rec && h->transport && h->table->serviceCallback) h->RegisterServicesCallback(false);
  if (h->table->dqaWatchUnheard) {
    // The watch reports the losses and returns; the beat is life of its
    // concentrator.
    if (!rec) {
      rec = new DovHbData;
      rec->dovId = id;
      d->dovs.insert(d->dovs.begin(), rec);
    }
    rec->state = state;
    if (!SameList(rec->subjects, list)) rec->asked = false;
    // Its first list, after it was known by its service-list answer or its
    // records, is that instance's unless it leaves out a subject it sent
    // records for: then it was restarted unseen and knows nothing of the
    // subscriptions, and is asked for all it serves, as after its loss.
    if (!rec->subjects && list && !rec->status && h->table->SendsBeyond(id, list))
      rec->askAll = true;
    NewList(rec, list);
    rec->noData = hasData ? 0 : 1;
    h->Life(id, true);
    return;
  }
  uint8_t idBytes[4];
  NoxMsg::SetU32(reinterpret_cast<char*>(idBytes), id);
  _NoxServiceTable* t = h->table;
  AliveRef alive(t->token);
  if (!d->up) {
    _DQASubUpdate u;
    u.subject = kDovHb;
    u.status = NOX_STATUS_DQA_ACTIVE;
    u.data = idBytes;
    u.dataSize = 4;
    u.dovId = id;
    d->up = 1;
    Report(h, u, false);
    if (!alive.alive()) {
      delete list;
      return;
    }
  }
  if (rec && rec->status) {
    _DQASubUpdate u;
    u.subject = kDovHb;
    u.status = rec->state == 'W' ? (hasData ? NOX_STATUS_TMF_UP : NOX_STATUS_DOV_UP)
                                 : GetUpStatus(rec->state);
    u.data = idBytes;
    u.dataSize = 4;
    u.dovId = id;
    u.subjects = rec->subjects;
    rec->status = 0;
    Report(h, u, true);
    if (!alive.alive()) {
      delete list;
      return;
    }
  }
  d->up = 1;
  if (!rec) {
    rec = new DovHbData;
    d->dovs.insert(d->dovs.begin(), rec);
  }
  rec->state = state;
  rec->countdown = static_cast<int16_t>(t->missedBeats);
  rec->dovId = id;
  if (!SameList(rec->subjects, list)) rec->asked = false;
  NewList(rec, list);
  rec->noData = hasData ? 0 : 1;
  rec->status = 0;
  h->StartDovHbTimer();
  // New, back, or with a new subject list: asked for the subscriptions.
  if (!rec->asked) t->AskPublisher(rec);  // the table may be gone after it
}

void _NoxServiceTable::DovHbTimerCB(void* closure, _NoxEventId* id) {
  _NoxTransportHdl* h = static_cast<_NoxTransportHdl*>(closure);
  if (!h || id != h->dqa->dovTimer) return;
  DQAInfo* d = h->dqa;
  d->dovTimer = nullptr;
  AliveRef alive(h->table->token);
  bool anyAlive = false;
  for (size_t i = 0; i < d->dovs.size(); ++i) {
    DovHbData* r = d->dovs[i];
    if (r->countdown-- > 0) {
      anyAlive = true;
      continue;
    }
    r->countdown = 0;
    if (r->status == 0) {
      ReportDovLoss(h, r);
      if (!alive.alive()) return;
    }
  }
  if (anyAlive || !d->up) {
    if (d->up) h->StartDovHbTimer();
  } else {
    d->up = 0;
    _DQASubUpdate u;
    u.subject = kDovHb;
    u.status = NOX_STATUS_DQA_SUSPECT;
    Report(h, u, false);
  }
}

void _NoxServiceTable::AdvisoryHandler(char*, void* data, unsigned long, void* closure) {
  _NoxTransportHdl* h = Lume3AlertHandle(closure);
  if (!h) return;  // the table that registered it has gone
  const int code = static_cast<int>(reinterpret_cast<intptr_t>(data));
  if (code != NOX_STATUS_TRANSPORT_CONNECTED && code != NOX_STATUS_TRANSPORT_DISCONNECTED &&
      code != NOX_STATUS_TRANSPORT_SLOWCONSUMER && code != NOX_STATUS_TRANSPORT_FASTPRODUCER) {
    NoxOutput.Err("_NoxServiceTable : Unknown advisory message type from the transport.\n");
    return;
  }
  if (code == NOX_STATUS_TRANSPORT_CONNECTED) h->LinkBack();
  _DQASubUpdate u;
  u.subject = kDqaHb;
  u.status = code;
  Report(h, u, false);
}

void _NoxServiceTable::DQASink(NoxLume3SubUpdate* update, _NoxTransportHdl* handle, int status,
                               const char* subject, uint32_t dovId, NoxMsg* list, bool targeted) {
  Lume3Trace("DQA", "DQA message received\nSubject: %s, Msg Status: %s, Msg Type: %s\n",
             subject ? subject : "", Nox_RecStatusString(status),
             Nox_MsgTypeString(update->MsgType()));
  // The link's (or the bus's) loss and return go to every subject's record,
  // with whether the subjects are told so below.
  const bool linkLoss =
      status == NOX_STATUS_DQA_SUSPECT || status == NOX_STATUS_TRANSPORT_DISCONNECTED;
  const bool linkBack = status == NOX_STATUS_DQA_ACTIVE || status == NOX_STATUS_TRANSPORT_CONNECTED;
  if ((linkLoss || linkBack) && (handle == handles[0] || handle == handles[1]))
    LinkState(linkBack, (dqaMode & 2) && (linkLoss || dqaActiveSupport));
  switch (status) {
    case NOX_STATUS_HVR_DOWN:
    case NOX_STATUS_HVR_UP:
      return;
    case NOX_STATUS_DQA_ACTIVE:
    case NOX_STATUS_TRANSPORT_CONNECTED:
      if (!dqaActiveSupport) return;
      targeted = false;
      break;
    case NOX_STATUS_DOV_UP:
    case NOX_STATUS_TMF_UP:
      if (!dqaActiveSupport) return;
      targeted = true;
      break;
    case NOX_STATUS_DOV_DOWN:
    case NOX_STATUS_TMF_DOWN:
      targeted = true;
      break;
    default:
      targeted = false;
      break;
  }
  AliveRef alive(token);
  if (dqaCallback && (dqaMode & 1)) {
    dqaCallback(update, dqaClosure);
    if (!alive.alive()) return;
  }
  if (!(dqaMode & 2) || (handle != handles[0] && handle != handles[1])) return;
  std::string first = subject ? subject : "";
  first = first.substr(0, first.find('.'));
  if (first.size() > 511) first.resize(511);
  const bool all = status == NOX_STATUS_DQA_SUSPECT || status == NOX_STATUS_DQA_ACTIVE ||
                   status == NOX_STATUS_TRANSPORT_DISCONNECTED ||
                   status == NOX_STATUS_TRANSPORT_CONNECTED;
  for (size_t i = services.size(); i-- > 0;) {
    NoxService* sv = services[i];
    if (targeted && dovId) {
      ApplyLume3DQAStatus(update->MsgType(), status, dovId, sv, alive);
    } else if (targeted && list) {
      continue;  // a loss without a publisher id: nothing to apply it to
    } else if (all || sv->name == first) {
      bool prev = sv->BeginWalk();
      for (NoxSubjectNode* n = sv->subjects; n; n = n->next) {
        if (!all &&
            (!subject || !n->Subject() || NoxSubject::WildcardMatch2(n->Subject(), subject)))
          continue;
        DeliverStatus(n, update->MsgType(), status);
        if (!alive.alive()) return;
      }
      sv->EndWalk(prev);
    }
    if (!alive.alive()) return;
  }
}

void _NoxServiceTable::ApplyLume3DQAStatus(int type, int status, uint32_t id, NoxService* sv,
                                           AliveRef& alive) {
  // A subject that another publisher still serves has lost nothing: the
  // loss of one of its publishers, and that one's return, say nothing of
  // its data. Its record says which subjects are told.
  const bool loss = status == NOX_STATUS_DOV_DOWN || status == NOX_STATUS_TMF_DOWN;
  if (loss)
    staleGroups.erase(
        std::remove_if(staleGroups.begin(), staleGroups.end(),
                       [id](const std::pair<uint32_t, uint16_t>& g) { return g.first == id; }),
        staleGroups.end());
  const DovHbData* r = handles[0] && handles[0]->dqa ? handles[0]->dqa->Find(id) : nullptr;
  bool prev = sv->BeginWalk();
  for (NoxSubjectNode* n = sv->subjects; n; n = n->next) {
    if (!Tracked(n) || !n->HasSubscribers()) continue;
    // A return reaches only the subjects its list (as it is now) covers.
    SubjectDecision d = Decide(n, loss ? SubjectEvent::kLost : SubjectEvent::kReturned, id,
                               !r || Covers(r, n), !r || OfService(r, n), !r || r->subjects);
    if (!d.stale && !d.deliver) continue;
    DeliverStatus(n, type, status);
    if (!alive.alive()) return;
  }
  sv->EndWalk(prev);
}

bool _NoxServiceTable::SendsBeyond(uint32_t id, NoxMsg* list) const {
  for (const auto& state : subjectStates)
    for (const SubjectPublisher& p : state.second.Publishers())
      if (p.id == id && p.live && p.says == PubSays::kServing && state.first->Subject() &&
          !ListCovers(list, state.first->Subject()))
        return true;
  return false;
}

bool _NoxServiceTable::AskPublisher(DovHbData* r) {
  // Back after its loss (or the link's) it is a new instance for every
  // subject; heard anew otherwise, its list may have changed.
  const SubjectEvent e = r->askAll ? SubjectEvent::kHeard : SubjectEvent::kListed;
  r->asked = true;
  r->askAll = false;
  r->linkBack = false;
  AliveRef alive(token);
  ForEachSubject(nullptr, alive, [&](NoxSubjectNode* n) {
    // A list that leaves the subject out or the service may leave it
    // without a publisher: told stale.
    SubjectDecision d =
        Decide(n, e, r->dovId, Covers(r, n), OfService(r, n), r->subjects != nullptr);
    if (d.stale) Tell(n, d, NOX_MSG_TRANSIENT, NOX_STATUS_FEED_DOWN);
  });
  return alive.alive();
}

void _NoxServiceTable::DeliverStatus(NoxSubjectNode* n, int type, int status) {
  n->DataUpdate(n->Subject(), LUME3_IND_FORCE, type, status, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                nullptr, 0, false, 0, nullptr);
}

int _NoxServiceTable::GetUpdateStatus(NoxSubjectNode* node, const char* subject, uint32_t from) {
  if (!subject || !handles[0]) return 0;
  const DQAInfo* d = handles[0]->dqa;
  for (DovHbData* r : d->dovs) {
    if (r->status == 0 || !r->subjects) continue;
    // An image sent by another publisher, which is there, owes nothing to
    // this one's loss.
    if (from && from != r->dovId) continue;
    if (!ListCovers(r->subjects, subject)) continue;
    auto it = subjectStates.find(node);
    if (it == subjectStates.end() || !it->second.HeldByOther(r->dovId)) return r->status;
  }
  return 0;
}

}  // namespace nox
}  // namespace qmx
