// Several publishers of a service: each subscribed subject keeps one record
// of what each publisher has said of it and of the bus link
// (SubjectPublishers), fed by every event the table sees, and every
// decision comes from it: whose records reach the subscribers, when the
// service is asked again, and what the subscribers are told. The sink asks
// here only for a packet of a publisher the node does not follow, a drop or
// refusal, or while the node's record is unsettled; every other packet goes
// its way with one comparison.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "bus/lume3/Lume3Internal.h"
#include "bus/lume3/NoxSubject.h"
#include "bus/sessions/NoxSession.h"
#include "busmsg/msg/NoxRecStatuses.h"

namespace qmx {
namespace nox {

namespace {

// The service is one of `names` (case aside): a service-list answer names it.
bool Names(const std::vector<std::string>& names, const NoxService* service) {
  for (const std::string& name : names)
    if (strcasecmp(name.c_str(), service->name.c_str()) == 0) return true;
  return false;
}

}  // namespace

bool _NoxServiceTable::ListCovers(NoxMsg* list, const char* subject) {
  if (!list || !subject) return false;
  NoxField f;
  for (NoxErr e = f.First(list); e.ok(); e = f.Next())
    if (f.name && NoxSubject::WildcardMatch2(subject, f.name) == 0) return true;
  return false;
}

bool _NoxServiceTable::Covers(const DovHbData* r, const NoxSubjectNode* n) {
  if (r->subjects) return ListCovers(r->subjects, n->Subject());
  // Without a list: the services it has sent records for, and those its
  // service-list answer named; a publisher of other services holds back no
  // refusal.
  return std::find(r->served.begin(), r->served.end(), n->service) != r->served.end() ||
         Names(r->named, n->service);
}

bool _NoxServiceTable::ListNames(NoxMsg* list, const std::string& name) {
  if (!list) return false;
  NoxField f;
  for (NoxErr e = f.First(list); e.ok(); e = f.Next()) {
    if (!f.name) continue;
    if (f.name[0] == '*' || f.name[0] == '>') return true;
    if (strncmp(f.name, name.c_str(), name.size()) == 0 &&
        (f.name[name.size()] == '.' || f.name[name.size()] == '\0'))
      return true;
  }
  return false;
}

bool _NoxServiceTable::OfService(const DovHbData* r, const NoxSubjectNode* n) {
  if (!r->subjects) return Covers(r, n);
  return ListNames(r->subjects, n->service->name);
}

void _NoxServiceTable::NewList(DovHbData* r, NoxMsg* list) {
  NoxMsg* old = r->subjects;
  r->subjects = list;
  // The services a list names: the first part of each pattern.
  auto leavesOut = [](NoxMsg* from, NoxMsg* to) {
    NoxField f;
    for (NoxErr e = f.First(from); e.ok(); e = f.Next()) {
      if (!f.name) continue;
      const char* dot = strchr(f.name, '.');
      if (!ListNames(to, std::string(f.name, dot ? dot - f.name : strlen(f.name)))) return true;
    }
    return false;
  };
  if (old && list && leavesOut(old, list)) {
    delete r->before;
    r->before = old;
    return;
  }
  delete old;
  if (r->before && list && !leavesOut(r->before, list)) {
    delete r->before;
    r->before = nullptr;
  }
}

bool _NoxServiceTable::Tracked(const NoxSubjectNode* n) {
  return n && !n->Has(NoxSubjectNode::kIsWildcard) && !n->Has(NoxSubjectNode::kGroup) &&
         n->Subject();
}

SubjectPublishers& _NoxServiceTable::StateOf(NoxSubjectNode* n) {
  auto it = subjectStates.find(n);
  if (it != subjectStates.end()) return it->second;
  SubjectPublishers& s = subjectStates[n];
  const DQAInfo* d = handles[0] ? handles[0]->dqa : nullptr;
  if (d)
    for (const DovHbData* r : d->dovs) {
      // Its service list says the service is down, or its list leaves out
      // the service that its list before named: down for the subject, with
      // what it served before, so that it keeps the subject open until it
      // is back and answers. Gone down before any list of it naming the
      // service was heard, its records and service list say what it served.
      const std::string& svc = n->service->name;
      const bool down = std::any_of(r->down.begin(), r->down.end(), [&](const std::string& name) {
        return strcasecmp(name.c_str(), svc.c_str()) == 0;
      });
      const bool leftOut = r->subjects && !OfService(r, n);
      if (leftOut && r->before && ListNames(r->before, svc))
        s.Know(r->dovId, r->status == 0, ListCovers(r->before, n->Subject()), true, true, down,
               true);
      else if (leftOut && down &&
               (Names(r->named, n->service) ||
                std::find(r->served.begin(), r->served.end(), n->service) != r->served.end()))
        s.Know(r->dovId, r->status == 0, true, true, true, down, true);
      else
        s.Know(r->dovId, r->status == 0, Covers(r, n), OfService(r, n), r->subjects != nullptr,
               down);
      if (r->linkBack) s.AwaitsLinkHearing(r->dovId);
    }
  if (!lastFollowed.empty()) {
    auto was = lastFollowed.find(n->Subject());
    if (was != lastFollowed.end()) {
      if (was->second.linkEpoch == linkEpoch && Lume3NowMs() - was->second.ms < kResumeMs)
        s.Resume(was->second.publisher);
      lastFollowed.erase(was);
    }
  }
  s.SetLink(linkUp, graceTimer != nullptr);
  s.SetBusAnswered(tellingNotFound || (busAnsweredMs && Lume3NowMs() - busAnsweredMs < GraceMs()));
  return s;
}

void _NoxServiceTable::ForgetState(const NoxSubjectNode* n) {
  if (subjectStates.empty()) return;
  auto it = subjectStates.find(n);
  if (it == subjectStates.end()) return;
  if (it->second.Followed() && linkUp && n->Subject()) {
    const int64_t now = Lume3NowMs();
    if (lastFollowed.size() >= lastFollowedPurgeAt) {
      // Kept a moment only: the ones older than that go as the map grows.
      for (auto old = lastFollowed.begin(); old != lastFollowed.end();)
        old = now - old->second.ms >= kResumeMs ? lastFollowed.erase(old) : std::next(old);
      lastFollowedPurgeAt = std::max<size_t>(64, 2 * lastFollowed.size());
    }
    lastFollowed[n->Subject()] = Followed{it->second.Followed(), now, linkEpoch};
    NoxSession* s = Session();
    if (s && !followedTimer) s->AddTimer(&followedTimer, kResumeMs, FollowedTimerCB, this);
  }
  subjectStates.erase(it);
  // A table that held a universe keeps no bucket array for it once empty.
  if (subjectStates.empty() && subjectStates.bucket_count() > kKeptBuckets)
    std::unordered_map<const NoxSubjectNode*, SubjectPublishers>().swap(subjectStates);
}

void _NoxServiceTable::ForgetOldFollowed() {
  const int64_t now = Lume3NowMs();
  int64_t oldest = now;
  for (auto old = lastFollowed.begin(); old != lastFollowed.end();) {
    if (now - old->second.ms >= kResumeMs) {
      old = lastFollowed.erase(old);
    } else {
      oldest = std::min(oldest, old->second.ms);
      ++old;
    }
  }
  lastFollowedPurgeAt = std::max<size_t>(64, 2 * lastFollowed.size());
  if (lastFollowed.empty()) {
    if (lastFollowed.bucket_count() > kKeptBuckets)
      std::unordered_map<std::string, Followed>().swap(lastFollowed);
    return;
  }
  NoxSession* s = Session();
  if (s && !followedTimer)
    s->AddTimer(&followedTimer, static_cast<uint32_t>(kResumeMs - (now - oldest)), FollowedTimerCB,
                this);
}

void _NoxServiceTable::FollowedTimerCB(void* closure, _NoxEventId* id) {
  _NoxServiceTable* t = static_cast<_NoxServiceTable*>(closure);
  if (!t || id != t->followedTimer) return;
  t->followedTimer = nullptr;  // a one-shot timer: the loop frees it
  t->ForgetOldFollowed();
}

bool _NoxServiceTable::HeldOpen(const NoxSubjectNode* n) const {
  auto it = subjectStates.find(const_cast<NoxSubjectNode*>(n));
  return it != subjectStates.end() && it->second.WasTold() == SubjectPublishers::Told::kStale;
}

SubjectDecision _NoxServiceTable::Decide(NoxSubjectNode* n, SubjectEvent e, uint32_t id, bool arg,
                                         bool ofService, bool listed) {
  if (!Tracked(n)) return SubjectDecision{};
  SubjectPublishers& s = StateOf(n);
  SubjectDecision d = s.On(e, id, arg, ofService, listed);
  n->dovId = s.Followed() ? s.Followed() : n->dovId;
  if (s.Settled())
    n->flags &= ~NoxSubjectNode::kUnsettled;
  else
    n->flags |= NoxSubjectNode::kUnsettled;
  if (d.ask) {
    // Subjects with a subscriber that asked for updates; snapshots and
    // listeners asked a publisher for nothing lasting. Subscribed without
    // an image while the data goes on from whoever serves it; with one (so
    // that every publisher answers, a refusal included) when nobody the
    // subject follows serves it, or a subscriber still waits for its image.
    bool subscribed = false, image = s.NeedsImage();
    for (NoxSubscNode* x = n->subscribers; x; x = x->next) {
      if (!x->Has(NoxSubscNode::kActive) || x->Has(NoxSubscNode::kIsDead)) continue;
      // The ask ends an outage the subscribers were told: the answer's image
      // is theirs (else they would skip it, having had one), and an update
      // that overtakes it waits for it.
      if (d.image && !(x->requestType & LUME3_REQ_SNAPSHOT))
        x->flags &= ~NoxSubscNode::kInitReceived;
      subscribed = subscribed || (x->requestType & LUME3_REQ_SUBSCRIBE);
      image = image || ((x->requestType & LUME3_REQ_QUERY) && !x->Has(NoxSubscNode::kInitReceived));
    }
    if (subscribed)
      n->service->BatchSend(image ? LUME3_REQ_SUBSCRIBE | LUME3_REQ_QUERY : LUME3_REQ_SUBSCRIBE, n,
                            nullptr, nullptr, nullptr);
  }
  if (d.askBus) AskBus();
  return d;
}

void _NoxServiceTable::Tell(NoxSubjectNode* n, const SubjectDecision& d, int type, int status) {
  if (d.notFound && !d.deliver)
    TellNotFound(n, NOX_MSG_DROP, NOX_STATUS_NOT_FOUND);
  else if (d.notFound)
    TellNotFound(n, type, status);
  else if (d.deliver || d.stale)
    DeliverStatus(n, type, status);
}

void _NoxServiceTable::TellNotFound(NoxSubjectNode* n, int type, int status) {
  // The bus has said who publishes the service: a subject subscribed as
  // this is told (the item's next sector, as the connection walks them)
  // needs no new wait, however long ago the answers came.
  AliveRef alive(token);
  const bool was = tellingNotFound;
  tellingNotFound = true;
  DeliverStatus(n, type, status);
  if (alive.alive()) tellingNotFound = was;
}

void _NoxServiceTable::NoteGroupStatus(uint32_t publisher, uint16_t group, bool stale) {
  const auto key = std::make_pair(publisher, group);
  auto it = std::find(staleGroups.begin(), staleGroups.end(), key);
  if (stale && it == staleGroups.end()) staleGroups.push_back(key);
  if (!stale && it != staleGroups.end()) staleGroups.erase(it);
}

bool _NoxServiceTable::GroupStale(uint32_t publisher, uint16_t group) const {
  return std::find(staleGroups.begin(), staleGroups.end(), std::make_pair(publisher, group)) !=
         staleGroups.end();
}

bool _NoxServiceTable::OnPacket(NoxSubjectNode* node, uint32_t publisher, int type, int status,
                                int group, uint8_t* deliverStatus) {
  SubjectEvent e = SubjectEvent::kRecord;
  if (Nox_RecStatusIsRefusal(status))
    e = SubjectEvent::kRefused;
  else if (type == NOX_MSG_DROP && status != NOX_STATUS_NOSUBSCRIBERS)
    e = SubjectEvent::kDropped;
  else
    NoteServing(publisher, node->service);
  // A record of a publisher whose group went stale before the subject
  // heard of it: the subject follows another that serves it or is still to
  // answer, and a "group recovered" is not told to a subject it never
  // served.
  if (e == SubjectEvent::kRecord && group >= 0 && !staleGroups.empty() &&
      GroupStale(publisher, static_cast<uint16_t>(group)) && Tracked(node))
    StateOf(node).GroupStaleBefore(publisher);
  SubjectDecision d = Decide(node, e, publisher);
  if (d.notFound || (d.stale && d.deliver)) {
    // The publisher's own drop or refusal is the subject's answer: told to
    // every subscriber, whether or not it has its image (a refusal comes
    // as a reply, which subscribers that have their image would skip).
    if (d.notFound)
      TellNotFound(node, type, status);
    else
      DeliverStatus(node, type, status);
    return false;
  }
  if (d.deliver) {
    // A record of a publisher whose group is stale: the subscribers keep
    // the stale they were told until its group clears.
    if (deliverStatus && e == SubjectEvent::kRecord && status == NOX_STATUS_OK &&
        StateOf(node).WasTold() == SubjectPublishers::Told::kStale)
      *deliverStatus = NOX_STATUS_FEED_DOWN;
    return true;
  }
  // A refusal that leaves the subject without a publisher while others may
  // still serve it.
  if (d.stale) DeliverStatus(node, NOX_MSG_TRANSIENT, NOX_STATUS_FEED_DOWN);
  return false;
}

void _NoxServiceTable::NoteServing(uint32_t publisher, const NoxService* service) {
  DovHbData* r = handles[0] && handles[0]->dqa ? handles[0]->dqa->Find(publisher) : nullptr;
  if (!r || !service) return;
  if (std::find(r->served.begin(), r->served.end(), service) != r->served.end()) return;
  r->served.push_back(service);
  // Without a list, what each subject's record knows of it follows.
  if (!r->subjects)
    for (auto& state : subjectStates)
      state.second.On(SubjectEvent::kLearned, publisher, Covers(r, state.first),
                      OfService(r, state.first));
}

void _NoxServiceTable::ForEachSubject(const char* service, AliveRef& alive,
                                      const std::function<void(NoxSubjectNode*)>& f) {
  for (size_t i = services.size(); i-- > 0;) {
    NoxService* sv = services[i];
    if (service && strcasecmp(sv->name.c_str(), service) != 0) continue;
    bool prev = sv->BeginWalk();
    for (NoxSubjectNode* n = sv->subjects; n; n = n->next) {
      if (!Tracked(n) || !n->HasSubscribers()) continue;
      f(n);
      if (!alive.alive()) return;
    }
    sv->EndWalk(prev);
    if (!alive.alive()) return;
  }
}

void _NoxServiceTable::PublisherServiceState(uint32_t publisher, const char* service, bool up) {
  if (!publisher || !service) return;
  // Kept for subjects subscribed later.
  if (DovHbData* r = handles[0] && handles[0]->dqa ? handles[0]->dqa->Find(publisher) : nullptr) {
    auto it = std::find_if(r->down.begin(), r->down.end(), [&](const std::string& name) {
      return strcasecmp(name.c_str(), service) == 0;
    });
    if (up && it != r->down.end()) r->down.erase(it);
    if (!up && it == r->down.end()) r->down.push_back(service);
  }
  AliveRef alive(token);
  ForEachSubject(service, alive, [&](NoxSubjectNode* n) {
    SubjectDecision d =
        Decide(n, up ? SubjectEvent::kServiceUp : SubjectEvent::kServiceDown, publisher);
    if (d.stale) Tell(n, d, NOX_MSG_TRANSIENT, NOX_STATUS_FEED_DOWN);
  });
}

void NoxServiceTable::PublisherServiceState(uint32_t publisher, const char* service, bool up) {
  if (impl_) impl_->PublisherServiceState(publisher, service, up);
}

void _NoxServiceTable::LinkState(bool up, bool told) {
  linkUp = up;
  ++linkEpoch;
  if (up) StartGrace();
  if (!up) staleGroups.clear();
  if (!up && handles[0] && handles[0]->dqa) {
    DQAInfo* d = handles[0]->dqa;
    d->inUseAtLinkLoss = InUse();
    for (DovHbData* r : d->dovs) r->inUseAtLinkLoss = r->inUseAtLinkLoss || InUseBy(r);
  }
  for (NoxService* sv : services)
    for (NoxSubjectNode* n = sv->subjects; n; n = n->next)
      if (Tracked(n) && n->HasSubscribers())
        Decide(n, up ? SubjectEvent::kLinkBack : SubjectEvent::kLinkLost, 0, told);
  if (!up) return;
  // Every publisher is asked again, as it is next heard, for what it may
  // serve: the link's loss may have cost it the subscriptions.
  DQAInfo* d = handles[0] ? handles[0]->dqa : nullptr;
  if (d)
    for (DovHbData* r : d->dovs) {
      r->asked = false;
      r->askAll = true;
      r->linkBack = true;
    }
}

uint32_t _NoxServiceTable::GraceMs() const {
  // One beat: every publisher on the bus is heard within it. The services'
  // monitors announce theirs (the longest counts); until one is heard, the
  // configured one.
  const DQAInfo* d = handles[0] ? handles[0]->dqa : nullptr;
  uint64_t beat = dqaWatchUnheard ? watchIntervalMs : hbIntervalMs;
  if (d && d->longestBeat) beat = uint64_t{d->longestBeat} * 1000;
  return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(beat, 100), 2000));
}

void _NoxServiceTable::StartGrace() {
  NoxSession* s = Session();
  if (!s) return;
  graceAsked = false;
  if (graceTimer)
    s->ResetTimer(graceTimer, GraceMs());
  else
    s->AddTimer(&graceTimer, GraceMs(), GraceTimerCB, this);
}

void _NoxServiceTable::GraceTimerCB(void* closure, _NoxEventId* id) {
  _NoxServiceTable* t = static_cast<_NoxServiceTable*>(closure);
  if (!t || id != t->graceTimer) return;
  t->graceTimer = nullptr;  // a one-shot timer: the loop frees it
  // Asked for its service list as the link came up (the connection asks
  // then), the bus has had the grace to answer: the refusals held to its
  // end are final now, and a next sector asked as they are told needs no
  // new wait (TellNotFound). Its answers stay fresh for a beat from their
  // arrival, not from here: a publisher heard of since is asked.
  t->DecideEverySubject(SubjectEvent::kGraceOver, t->graceAsked);
}

void _NoxServiceTable::DecideEverySubject(SubjectEvent e, bool arg) {
  AliveRef alive(token);
  ForEachSubject(nullptr, alive, [&](NoxSubjectNode* n) {
    // Not found, or stale: these events carry no packet of their own.
    Tell(n, Decide(n, e, 0, arg), NOX_MSG_TRANSIENT, NOX_STATUS_FEED_DOWN);
  });
}

void _NoxServiceTable::AskBus() {
  NoxSession* s = Session();
  if (!s || busTimer) return;
  _NoxTransportHdl* h = handles[0];
  if (h && h->transport && serviceCallback) h->RegisterServicesCallback(false);
  s->AddTimer(&busTimer, GraceMs(), BusTimerCB, this);
}

void _NoxServiceTable::BusTimerCB(void* closure, _NoxEventId* id) {
  _NoxServiceTable* t = static_cast<_NoxServiceTable*>(closure);
  if (!t || id != t->busTimer) return;
  t->busTimer = nullptr;  // a one-shot timer: the loop frees it
  t->DecideEverySubject(SubjectEvent::kBusAnswered);
}

void _NoxServiceTable::ServiceListAnswer(uint32_t publisher, std::vector<std::string> services,
                                         bool answer) {
  if (!publisher) return;
  if (answer) busAnsweredMs = Lume3NowMs();
  DovHbData* r = handles[0] && handles[0]->dqa ? handles[0]->dqa->Find(publisher) : nullptr;
  if (r) r->named = std::move(services);
  AliveRef alive(token);
  ForEachSubject(nullptr, alive, [&](NoxSubjectNode* n) {
    if (r) {
      Decide(n, SubjectEvent::kAnswered, publisher, Covers(r, n), OfService(r, n),
             r->subjects != nullptr);
    } else {
      const bool named = Names(services, n->service);
      Decide(n, SubjectEvent::kAnswered, publisher, named, named, false);
    }
  });
}

}  // namespace nox
}  // namespace qmx
