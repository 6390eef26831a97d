#include "bus/lume3/NoxSubjectPublishers.h"

namespace qmx {
namespace nox {

SubjectPublisher* SubjectPublishers::Find(uint32_t id) {
  for (SubjectPublisher& p : pubs_)
    if (p.id == id) return &p;
  return nullptr;
}

SubjectPublisher& SubjectPublishers::Get(uint32_t id) {
  if (SubjectPublisher* p = Find(id)) return *p;
  pubs_.push_back(SubjectPublisher{});
  pubs_.back().id = id;
  return pubs_.back();
}

void SubjectPublishers::Know(uint32_t id, bool live, bool covers, bool ofService, bool listed,
                             bool listedDown, bool leftOut) {
  SubjectPublisher& p = Get(id);
  p.live = live;
  p.covers = covers;
  p.ofService = ofService;
  p.listed = listed;
  p.listedDown = listedDown;
  p.leftOut = leftOut;
  if (listedDown || leftOut) p.says = PubSays::kDown;
}

bool SubjectPublishers::FollowedServes() const {
  for (const SubjectPublisher& p : pubs_)
    if (p.id == followed_) return p.live && p.says == PubSays::kServing;
  return false;
}

bool SubjectPublishers::FollowedStreams() const {
  for (const SubjectPublisher& p : pubs_)
    if (p.id == followed_)
      return p.live && (p.says == PubSays::kServing || p.says == PubSays::kGroupStale);
  return false;
}

bool SubjectPublishers::Served() const {
  if (!linkUp_) return false;
  // One whose list covers the subject and that was asked for it serves it
  // as far as the subscribers are concerned: its records are on their way.
  for (const SubjectPublisher& p : pubs_)
    if (p.live &&
        (p.says == PubSays::kServing || (p.says == PubSays::kAsked && p.covers && p.listed)))
      return true;
  return false;
}

bool SubjectPublishers::ServedByOther(uint32_t id) const {
  if (!linkUp_) return false;
  for (const SubjectPublisher& p : pubs_)
    if (p.id != id && p.live && p.says == PubSays::kServing) return true;
  return false;
}

void SubjectPublishers::GroupStaleBefore(uint32_t id) {
  SubjectPublisher& p = Get(id);
  if (p.says == PubSays::kUnheard || p.says == PubSays::kAsked) p.says = PubSays::kGroupStale;
}

bool SubjectPublishers::HeldByOther(uint32_t id) const {
  if (!linkUp_) return false;
  for (const SubjectPublisher& p : pubs_)
    if (p.id != id && p.live && MayServe(p) &&
        (p.says == PubSays::kServing || p.says == PubSays::kAsked))
      return true;
  return false;
}

bool SubjectPublishers::Hopeless() const {
  if (Served()) return false;
  for (const SubjectPublisher& p : pubs_)
    if (p.live && MayServe(p) && (p.says == PubSays::kUnheard || p.says == PubSays::kAsked))
      return false;
  return true;
}

bool SubjectPublishers::HeldByAbsent() const {
  for (const SubjectPublisher& p : pubs_)
    if (MayServe(p) && (!p.live || p.says == PubSays::kDown)) return true;
  return false;
}

bool SubjectPublishers::RefusedByAll() const {
  if (!linkUp_ || told_ == Told::kClosed || Served()) return false;
  bool refused = false;
  for (const SubjectPublisher& p : pubs_) {
    refused = refused || (p.live && p.says == PubSays::kRefused);
    if (!MayServe(p)) continue;
    // A lost publisher that may serve it is waited for, as is one that has
    // not answered or whose service is down.
    if (!p.live || p.says != PubSays::kRefused) return false;
  }
  return refused;
}

void SubjectPublishers::ToNotFound(SubjectDecision& d) {
  if (grace_ || !RefusedByAll()) return;
  if (bus_ == Bus::kUnasked) {
    // Who publishes the service is the bus's to say: a publisher without
    // heartbeats, or one that joined since, is heard in its answers.
    bus_ = Bus::kWaiting;
    d.askBus = true;
    return;
  }
  if (bus_ != Bus::kAnswered) return;
  d.notFound = true;
  told_ = Told::kClosed;
}

bool SubjectPublishers::AwaitsResumed() const {
  if (!resumed_ || followed_ != 0 || !linkUp_) return false;
  for (const SubjectPublisher& p : pubs_)
    if (p.id == resumed_)
      return p.live && MayServe(p) && (p.says == PubSays::kUnheard || p.says == PubSays::kAsked);
  return false;
}

bool SubjectPublishers::Refollow(uint32_t prefer) {
  if (FollowedServes() || AwaitsResumed()) return false;
  const uint32_t was = followed_;
  followed_ = 0;
  for (const SubjectPublisher& p : pubs_)
    if (p.live && p.says == PubSays::kServing && (followed_ == 0 || p.id == prefer))
      followed_ = p.id;
  if (followed_ == 0) {
    // Nobody else serves it: the followed publisher keeps the subject while
    // it streams on with its group stale, so that another stale group's
    // records never take it.
    followed_ = was;
    if (!FollowedStreams()) followed_ = 0;
  }
  return followed_ != 0 && followed_ != was;
}

bool SubjectPublishers::AskService() {
  if (!linkUp_) return false;
  // The request goes to the service: every live publisher not yet asked
  // hears it.
  for (SubjectPublisher& q : pubs_)
    if (q.live && q.says == PubSays::kUnheard) q.says = PubSays::kAsked;
  return true;
}

bool SubjectPublishers::AnyCovers() const {
  for (const SubjectPublisher& p : pubs_)
    if (p.covers) return true;
  return false;
}

bool SubjectPublishers::AskIfNeeded(SubjectPublisher& p) {
  // When no publisher may serve the subject, those of its service are asked
  // all the same: their refusals are the answer that closes it.
  if (!p.live || p.says != PubSays::kUnheard || !(MayServe(p) || (p.ofService && !AnyCovers())))
    return false;
  return AskService();
}

bool SubjectPublishers::StaysDown(SubjectPublisher& p, bool listed, bool ofService) {
  if (!(p.listedDown || p.leftOut) || !LeavesOut(p, listed, ofService)) return false;
  // Down as before, with what its list said before.
  p.leftOut = p.leftOut || !p.listedDown;
  p.listed = true;
  return true;
}

void SubjectPublishers::GoDown(SubjectPublisher& p, SubjectDecision& d) {
  // One that never served the subject and may not serve it takes nothing
  // away from it going down: not found is the others' to decide.
  const bool mattered = MayServe(p) || followed_ == p.id || p.says == PubSays::kServing;
  p.says = PubSays::kDown;
  if (!mattered) return;
  Refollow(0);
  TellLoss(d);
  d.deliver = d.stale;
}

void SubjectPublishers::TellLoss(SubjectDecision& d) {
  if (Served() || told_ == Told::kStale || told_ == Told::kClosed) return;
  // Before its first record a subject still waits for the answers of the
  // publishers that may serve it, and for every publisher in the grace.
  if (!everServed_ && (grace_ || !Hopeless())) return;
  d.stale = true;
  told_ = Told::kStale;
  imageOwed_ = true;
}

SubjectDecision SubjectPublishers::On(SubjectEvent e, uint32_t id, bool arg, bool ofService,
                                      bool listed) {
  SubjectDecision d;
  const uint32_t followedBefore = followed_;
  switch (e) {
    case SubjectEvent::kSubscribed:
      // The request goes to the service: every live publisher hears it,
      // and one that refused before answers again.
      for (SubjectPublisher& p : pubs_)
        if (p.live && (p.says == PubSays::kUnheard || p.says == PubSays::kRefused))
          p.says = PubSays::kAsked;
      bus_ = busFresh_ ? Bus::kAnswered : Bus::kUnasked;
      busFresh_ = false;
      break;
    case SubjectEvent::kHeard: {
      SubjectPublisher& p = Get(id);
      const bool linkBack = p.linkBack;
      p.linkBack = false;
      // Heard again for the link's return, after its records reached the
      // subject since: it has the subscription, and a subject it serves
      // stays with it.
      if (linkBack && p.live && p.says == PubSays::kServing) break;
      // A new instance, or one back after its loss: it knows nothing of the
      // subscription.
      p.live = true;
      if (!StaysDown(p, listed, ofService)) {
        p.covers = arg;
        p.ofService = ofService;
        p.leftOut = false;
        p.listed = listed;
      }
      p.says = p.listedDown || p.leftOut ? PubSays::kDown : PubSays::kUnheard;
      Refollow(0);
      d.ask = AskIfNeeded(p);
      break;
    }
    case SubjectEvent::kListed: {
      const bool known = Find(id) != nullptr;
      SubjectPublisher& p = Get(id);
      p.live = true;
      if (known && LeavesOut(p, listed, ofService)) {
        // It left the service out of its list: down for the subject, and
        // still of the service, as its list was before. Its first list may
        // be this one (it was known by its service-list answer): from here
        // its lists, not its answers, say what it serves.
        p.leftOut = true;
        p.listed = true;
        GoDown(p, d);
        break;
      }
      if (known && listed && !p.listed && (arg || p.says != PubSays::kServing)) {
        // Its first list, after it was known without one (by its answer to
        // the service-list request or by its records): what it said of the
        // subject stands. It is asked if it never was, and again if it was
        // and has not answered: the list may be that of an instance
        // restarted since, to which the request never came (a publisher
        // heard first by its answer, stopped as the subject was asked for).
        // A first list that leaves out a subject it sends records for is a
        // new instance's, which does not serve it: that is a list that no
        // longer covers it, below.
        p.covers = arg;
        p.ofService = ofService;
        p.listed = true;
        d.ask = AskIfNeeded(p);
        if (!d.ask && p.covers && p.live && p.says == PubSays::kAsked) d.ask = AskService();
        break;
      }
      const bool back = p.leftOut;
      const bool gained = arg && (!p.covers || back);
      // (A publisher first heard here never covered the subject.)
      const bool lost = known && !arg && p.covers;
      p.leftOut = false;
      p.covers = arg;
      p.ofService = ofService;
      p.listed = listed;
      if (gained && (p.says == PubSays::kRefused || (p.says == PubSays::kDown && !p.listedDown)))
        p.says = PubSays::kUnheard;
      if (lost && p.says != PubSays::kRefused && !p.listedDown) {
        // Its list no longer covers the subject: it does not serve it.
        p.says = PubSays::kUnheard;
        Refollow(0);
        TellLoss(d);
      }
      d.ask = AskIfNeeded(p);
      // A new list that covers the subject may be a new instance's, which
      // knows nothing of it: asked again even while it serves it.
      if (!d.ask && p.covers && (p.says == PubSays::kServing || p.says == PubSays::kAsked))
        d.ask = AskService();
      break;
    }
    case SubjectEvent::kLearned: {
      // Decides nothing (it comes with another subject's record): its
      // refusals count from here as its records say.
      SubjectPublisher* p = Find(id);
      if (!p) break;
      p->covers = arg;
      p->ofService = ofService;
      p->listed = false;
      break;
    }
    case SubjectEvent::kRecord: {
      SubjectPublisher& p = Get(id);
      p.live = true;
      // A publisher whose group is stale does not take the subject from
      // one that serves it or is still to answer for it.
      if (p.says == PubSays::kGroupStale && HeldByOther(id)) break;
      if (id != resumed_ && AwaitsResumed()) {
        // Subscribed again: the publisher it followed answers first. This
        // one serves it too, should that one refuse it or go.
        if (p.says != PubSays::kGroupStale) p.says = PubSays::kServing;
        break;
      }
      everServed_ = true;
      bus_ = Bus::kUnasked;
      if (p.says == PubSays::kGroupStale) {
        // Its group is still stale and nobody else serves the subject: its
        // records reach the subscribers, and the stale holds until its
        // group clears. While the followed one streams on stale too, the
        // subject keeps it: records of two publishers never both reach q.
        if (!FollowedStreams()) followed_ = id;
        if (followed_ == id) {
          d.deliver = true;
          imageOwed_ = false;
        }
        break;
      }
      p.says = PubSays::kServing;
      if (!FollowedServes()) followed_ = id;
      if (followed_ == id) {
        d.deliver = true;
        imageOwed_ = false;
        if (told_ != Told::kNothing) told_ = Told::kOk;
      }
      break;
    }
    case SubjectEvent::kRefused: {
      SubjectPublisher& p = Get(id);
      // Refusals of a publisher whose service is down say nothing new; one
      // whose list (before it went down) never covered the subject says
      // nothing of it at all: not found is the others' to decide.
      if ((p.listedDown || p.leftOut) && !MayServe(p) && followed_ != id) {
        ToNotFound(d);
        break;
      }
      if (!p.listedDown && !p.leftOut) {
        // One that may not serve the subject and does not says nothing of
        // it: the subject keeps whom it follows and what it was told.
        const bool mattered = MayServe(p) || p.says == PubSays::kServing;
        p.says = PubSays::kRefused;
        if (!mattered) {
          ToNotFound(d);
          break;
        }
      }
      Refollow(0);
      ToNotFound(d);
      if (d.notFound) {
        d.deliver = true;
        break;
      }
      // Waiting for the bus's answers (asked now or before): what they
      // bring is told then.
      if (bus_ != Bus::kWaiting) TellLoss(d);
      break;
    }
    case SubjectEvent::kDropped:
      GoDown(Get(id), d);
      break;
    case SubjectEvent::kServiceDown: {
      SubjectPublisher& p = Get(id);
      p.listedDown = true;
      GoDown(p, d);
      break;
    }
    case SubjectEvent::kServiceUp: {
      SubjectPublisher& p = Get(id);
      p.listedDown = false;
      if (p.says == PubSays::kDown && !p.leftOut) p.says = PubSays::kUnheard;
      d.ask = AskIfNeeded(p);
      break;
    }
    case SubjectEvent::kGroupStale: {
      SubjectPublisher& p = Get(id);
      if (p.says == PubSays::kRefused || p.says == PubSays::kDown) break;
      p.says = PubSays::kGroupStale;
      Refollow(0);
      TellLoss(d);
      d.deliver = d.stale;
      break;
    }
    case SubjectEvent::kGroupOk: {
      SubjectPublisher& p = Get(id);
      if (p.says == PubSays::kGroupStale) p.says = PubSays::kServing;
      Refollow(followed_ ? followed_ : id);
      if (followed_ != id && followed_ != 0) break;
      if (told_ == Told::kOk) {
        // A record ended the staleness already, with its ok.
        told_ = Told::kNothing;
        break;
      }
      if (told_ == Told::kClosed) break;
      d.deliver = true;
      if (told_ == Told::kStale) told_ = Told::kOk;
      // Its stream went on through its stale group: nothing to make up.
      if (FollowedServes()) imageOwed_ = false;
      break;
    }
    case SubjectEvent::kLost: {
      SubjectPublisher* p = Find(id);
      if (!p) break;
      // The loss of a publisher that neither carried the subject nor may
      // serve it says nothing of the subject.
      const bool mattered = followed_ == id || MayServe(*p);
      p->live = false;
      p->linkBack = false;
      Refollow(0);
      if (mattered) TellLoss(d);
      break;
    }
    case SubjectEvent::kReturned: {
      // Its return is the subject's ok when the subject was told stale and
      // the publisher's list on its return covers it.
      SubjectPublisher* p = Find(id);
      // Back still listing the service down, or leaving it out: no ok.
      if (!p || StaysDown(*p, listed, ofService)) break;
      p->covers = arg;
      p->ofService = ofService;
      p->listed = listed;
      p->leftOut = false;
      if (told_ != Told::kStale || !p->covers || !linkUp_ || p->listedDown) break;
      d.deliver = true;
      told_ = Told::kOk;
      break;
    }
    case SubjectEvent::kLinkLost:
      linkUp_ = false;
      resumed_ = 0;
      if (arg && told_ != Told::kClosed) {
        told_ = Told::kStale;
        imageOwed_ = true;
      }
      break;
    case SubjectEvent::kLinkBack:
      // The publishers answer again for the subject; until one does it
      // follows none.
      linkUp_ = true;
      grace_ = true;
      bus_ = Bus::kUnasked;
      for (SubjectPublisher& p : pubs_) {
        if (p.says != PubSays::kDown) p.says = PubSays::kUnheard;
        p.linkBack = true;
      }
      followed_ = 0;
      if (arg && told_ == Told::kStale) told_ = Told::kOk;
      break;
    case SubjectEvent::kGraceOver:
      // The first beat after the link came up is the bus's answer wait when
      // the bus was asked for its service list as it began (`arg`): every
      // publisher on the bus was heard or answered within it, so refusals
      // held to its end need no second wait.
      grace_ = false;
      if (arg && bus_ == Bus::kUnasked && RefusedByAll()) bus_ = Bus::kAnswered;
      ToNotFound(d);
      // Held to the grace's end by a publisher that is down or lost: stale
      // from here until it is back and answers.
      if (!d.notFound && bus_ != Bus::kWaiting && HeldByAbsent()) TellLoss(d);
      break;
    case SubjectEvent::kAnswered: {
      // A publisher first heard here is a new one to the subject: asked
      // when it may serve it. Without a list, its answer says whether it
      // serves the service.
      SubjectPublisher* known = Find(id);
      SubjectPublisher& p = known ? *known : Get(id);
      if (!known) {
        p.live = true;
        p.listed = listed;
        p.covers = arg;
        p.ofService = ofService;
        p.says = PubSays::kUnheard;
      } else if (!p.listed && !p.listedDown && !p.leftOut) {
        // (One that is down keeps what it served: its items wait for it.)
        p.covers = arg;
        p.ofService = ofService;
      }
      d.ask = AskIfNeeded(p);
      break;
    }
    case SubjectEvent::kBusAnswered:
      if (bus_ != Bus::kWaiting) break;
      bus_ = Bus::kAnswered;
      ToNotFound(d);
      if (!d.notFound) TellLoss(d);
      break;
  }
  // The subject moved to a publisher other than the one the event is of:
  // that one is asked for it, since it may have restarted unseen (within
  // one watch period) and know nothing of it.
  if (followed_ != 0 && followed_ != followedBefore && followed_ != id && !d.ask)
    d.ask = AskService();
  if (resumed_ && !AwaitsResumed()) resumed_ = 0;
  d.image = d.ask && imageOwed_;
  return d;
}

}  // namespace nox
}  // namespace qmx
