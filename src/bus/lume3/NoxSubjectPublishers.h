// One record per subscribed subject of what each publisher of its service
// has said of it, and of the bus link, with every decision taken from it:
// which publisher's records reach the subscribers, when the service is
// asked for the subject again, and what the subscribers are told (stale,
// the end of a group's staleness, not found).
//
// The rules:
// - The subject follows one publisher at a time: the first that sends a
//   record for it, until that one is lost, drops it, refuses it, lists its
//   service down or leaves it out of its list, has a list that no longer
//   covers the subject, or has its group go stale; then the next publisher
//   that serves it, with nothing told while one does. The one it moves to is
//   asked for it, since it may have restarted unseen and forgotten it.
// - Stale is told once when no live publisher serves the subject any more;
//   the first record after it ends it (the subscriber's own ok). A group
//   status that clears a staleness already ended by a record is not told
//   again. A stale group of the followed publisher holds through that
//   publisher's records (they reach the subscribers, stale) until its group
//   clears, or until the subject moves to a publisher whose group is ok.
// - Every ask after a stale was told and before a record reached the
//   subscribers owes them the publisher's image, which they take anew: a
//   publisher that sends no updates has nothing else to end the outage.
// - A publisher first heard, heard again after its loss or after the link
//   came back, listing the service up again, or with a new subject list is
//   asked for the subject when it may serve it and does not yet (heard
//   again after the link came back, one whose records reached the subject
//   since keeps it: it has the subscription); a new list
//   that covers the subject asks for it even when it serves it (a restarted
//   instance knows nothing of it).
// - A publisher whose service list says the service is down, or whose
//   subject list leaves the service out, is down for the subject until it
//   lists the service up again: still of the service, so that no refusal is
//   final while it is live, and its own refusals meanwhile say nothing. One
//   whose list never covered the subject takes nothing from it going down.
// - A subject told stale is held open (its subscribers' time-outs say
//   nothing) until a publisher serves it again; one subscribed as the link
//   came back while the publisher that may serve it is down or lost is told
//   so as the first beat ends.
// - A publisher may serve the subject when its heartbeat list covers it,
//   or, without a list, when its records or its answer to the bus's
//   service-list request name the subject's service. Only those hold back
//   a refusal; a publisher of another service never does, and the refusal
//   of one that may not serve the subject says nothing of it.
// - Not found is told only once the bus has said who publishes the
//   service: when every publisher that may serve the subject has refused
//   it (or every refusal came from one that may not), nothing serves it,
//   and the grace after the link came up is over, the bus is asked for its
//   service list (the grace itself is that wait when the bus was asked as
//   it began); a publisher first heard in its answers that may serve
//   the subject is asked for it; when the bus has had a beat to answer the
//   subject is closed if every live publisher that may serve it refused,
//   no lost one may serve it and none is down (its service listed down or
//   left out); a refusal after that is final at once. A record starts the
//   round anew.
// - A publisher serves the subject once it sent a record for it, or while
//   its list covers the subject and it was asked for it; only one that
//   sent records is followed.
// - A subject subscribed again a moment after its last subscription ended
//   waits for the publisher it followed, while that one is live and still
//   to answer; the records of others meanwhile only show that they serve
//   it. The link's loss or return ends the wait.
//
// No I/O and no clock: the table feeds it the events and acts on the
// decisions.
#pragma once

#include <cstdint>
#include <vector>

namespace qmx {
namespace nox {

// What one publisher has said of the subject since it was last heard anew.
enum class PubSays : uint8_t {
  kUnheard,     // nothing yet: new, back after its loss, or the link came back
  kAsked,       // the service was asked for the subject; no answer of its yet
  kServing,     // it sent a record for the subject
  kRefused,     // it refused the subject (not found, bad name, ...)
  kDown,        // it dropped the subject, or its list says the service is down
  kGroupStale,  // its group status says the subject's data is stale
};

enum class SubjectEvent : uint8_t {
  kSubscribed,   // a new subscription: every publisher was asked
  kHeard,        // the publisher first heard, or heard again after its loss
  kListed,       // the publisher's subject list changed (covers or not)
  kLearned,      // what a publisher without a list serves changed (it sent
                 // records of a service it had not): covers or not
  kRecord,       // a record of the publisher for the subject
  kRefused,      // the publisher refused the subject
  kDropped,      // the publisher dropped the subject
  kServiceDown,  // the publisher's service list says the subject's service is down
  kServiceUp,    // the publisher's service list says the subject's service is up
  kGroupStale,   // the publisher's group status of the subject is stale
  kGroupOk,      // the publisher's group status of the subject cleared
  kLost,         // the publisher is lost
  kReturned,     // the publisher's return was told to the subject (covers or not)
  kLinkLost,     // the bus link or the bus was lost (told to every subject)
  kLinkBack,     // the bus link came back (told to every subject)
  kGraceOver,    // every publisher on the bus has had time to answer: `arg` when the
                 // bus was asked for its service list as the grace began
  kAnswered,     // the publisher answered the bus's service-list request: `arg`
                 // whether it may serve the subject (its list covers it, or
                 // without a list its answer names the service)
  kBusAnswered,  // the bus had a beat to answer the service-list request
};

// What the table does for one event.
struct SubjectDecision {
  bool deliver = false;   // the event's packet or status reaches the subscribers
  bool stale = false;     // ...and it tells them the subject is stale
  bool notFound = false;  // tell the subscribers the subject is not found
  bool ask = false;       // ask the service for the subject again
  bool askBus = false;    // ask the bus for its service list; kBusAnswered a beat later
  bool image = false;     // ...the ask ends an outage told: the subscribers take the
                          // publisher's image anew, though they had one before
};

struct SubjectPublisher {
  uint32_t id = 0;
  PubSays says = PubSays::kUnheard;
  bool live = true;         // not lost since last heard
  bool covers = true;       // it may serve the subject (see MayServe)
  bool ofService = true;    // it serves the subject's service (by its list or records)
  bool listed = true;       // a heartbeat list says what it serves (else its records)
  bool listedDown = false;  // its service list says the service is down
  bool leftOut = false;     // its subject list leaves the service out (covers and
                            // ofService are those of its list before)
  bool linkBack = false;    // the link came back since it was last heard anew
};

class SubjectPublishers {
 public:
  // What the subscribers were last told of the subject's state.
  enum class Told : uint8_t { kNothing, kStale, kOk, kClosed };

  // The bus answered a service-list request within the last beat when the
  // subject is subscribed (the next sector of an item just refused): its
  // refusals need no new round.
  void SetBusAnswered(bool fresh) { busFresh_ = fresh; }
  // A publisher known when the subject is subscribed; `listedDown` when its
  // service list says the service is down, `leftOut` when its list leaves
  // the service out (`covers` and `ofService` then say what its list before
  // did): down for the subject.
  void Know(uint32_t id, bool live, bool covers, bool ofService = true, bool listed = true,
            bool listedDown = false, bool leftOut = false);
  // The publisher is still to be heard again for the bus link's return
  // (the subject is subscribed again after it): its records from here show
  // it has the subscription.
  void AwaitsLinkHearing(uint32_t id) { Get(id).linkBack = true; }
  // The subject is subscribed again a moment after its last subscription
  // ended, while it followed `id` (a connection's recovery asks for its
  // items again, and more than one layer may do so in turn): while that
  // publisher is live and still to answer the new request, another's
  // records do not take the subject, so that its subscribers' stream goes
  // on from one publisher.
  void Resume(uint32_t id) { resumed_ = id; }
  // The link is down (or up) when the subject is subscribed, and whether
  // the grace after it came up is still running.
  void SetLink(bool up, bool grace) {
    linkUp_ = up;
    grace_ = grace;
  }

  // Applies one event of publisher `id` (0 for kSubscribed, the link's
  // events, kGraceOver and kBusAnswered). For kHeard, kListed and kAnswered
  // `arg` says whether the publisher may serve the subject (its list covers
  // it) and `ofService` whether it serves the subject's service at all (so
  // for kLearned and kReturned), and `listed` whether a heartbeat list says
  // so (else its records or answer); for the link's events `arg` says
  // whether the subscribers were told.
  SubjectDecision On(SubjectEvent e, uint32_t id = 0, bool arg = true, bool ofService = true,
                     bool listed = true);

  // The publisher whose records reach the subscribers (0: none yet).
  uint32_t Followed() const { return followed_; }
  // True when a record of the followed publisher needs no decision: it is
  // delivered and changes nothing.
  bool Settled() const {
    return followed_ != 0 && told_ != Told::kStale && linkUp_ && FollowedServes();
  }
  Told WasTold() const { return told_; }
  // An ask needs an image (and so an answer from every publisher, a
  // refusal included): no publisher the subject follows serves it, or it
  // was told stale (or the link's loss) and no record reached it since.
  bool NeedsImage() const { return told_ == Told::kStale || imageOwed_ || !FollowedServes(); }
  // Some live publisher other than `id` serves the subject.
  bool ServedByOther(uint32_t id) const;
  // Some live publisher other than `id` that may serve the subject serves
  // it or was asked for it and has not refused it.
  bool HeldByOther(uint32_t id) const;
  const std::vector<SubjectPublisher>& Publishers() const { return pubs_; }
  // The publisher said its group of the subject is stale before the
  // subject heard anything of it (the subject was subscribed, or its group
  // learned, after the group status): it counts as group stale until it
  // says otherwise. Tells nothing.
  void GroupStaleBefore(uint32_t id);

 private:
  SubjectPublisher* Find(uint32_t id);
  SubjectPublisher& Get(uint32_t id);
  bool FollowedServes() const;
  // The followed publisher is live and sends its records, its group stale
  // or not.
  bool FollowedStreams() const;
  // A live publisher sends records for the subject, or its list covers it
  // and it was asked for it.
  bool Served() const;
  // No live publisher serves it, and none that may serve it is still to answer.
  bool Hopeless() const;
  // Its list covers the subject, or without a list its records or its
  // service-list answer name the service: its answer is one to wait for.
  static bool MayServe(const SubjectPublisher& p) { return p.covers; }
  // Nothing serves the subject, no publisher that may serve it is still to
  // answer, and some publisher refused it: the bus is asked (or, once it
  // answered, the subject is closed).
  bool RefusedByAll() const;
  // A publisher that may serve the subject is lost or down for it: the
  // subject waits for it, stale.
  bool HeldByAbsent() const;
  bool AnyCovers() const;
  // After a refusal or the grace's end: asks the bus, or closes once it
  // answered.
  void ToNotFound(SubjectDecision& d);
  // Follows another serving publisher when the followed one no longer
  // serves (with none, keeps the followed one while its group is stale and
  // it streams on); true when the subject moved to one that was not the
  // followed.
  bool Refollow(uint32_t prefer);
  // A subject list (`listed`) without the subject's service (not
  // `ofService`), of a publisher that was of it: it leaves the service out.
  static bool LeavesOut(const SubjectPublisher& p, bool listed, bool ofService) {
    return listed && !ofService && (p.ofService || p.covers);
  }
  // Heard again (back, or returned) with a list that still leaves the
  // service out, while it is down for the subject: it stays down, with what
  // its list said before. True when so; else nothing changes.
  static bool StaysDown(SubjectPublisher& p, bool listed, bool ofService);
  // Down for the subject: its service list says down or its list leaves the
  // service out.
  void GoDown(SubjectPublisher& p, SubjectDecision& d);
  // The publisher is asked when it may serve the subject (or, when none
  // may, it is of the subject's service) and has not said it does; every
  // live publisher still unheard hears the same request.
  bool AskIfNeeded(SubjectPublisher& p);
  // Asks the service (false while the link is down).
  bool AskService();
  // After an event that can leave the subject without a publisher.
  void TellLoss(SubjectDecision& d);
  // The subject follows nobody yet since it was subscribed again, and the
  // publisher it followed before (Resume) is live and still to answer.
  bool AwaitsResumed() const;

  std::vector<SubjectPublisher> pubs_;
  uint32_t followed_ = 0;
  bool linkUp_ = true;
  bool grace_ = false;
  bool everServed_ = false;
  Told told_ = Told::kNothing;
  // Told stale (or the link's loss) since a record last reached the
  // subscribers: the next image is theirs, though they had one before.
  bool imageOwed_ = false;
  // Where the subject is in asking the bus who publishes its service.
  enum class Bus : uint8_t { kUnasked, kWaiting, kAnswered };
  Bus bus_ = Bus::kUnasked;
  bool busFresh_ = false;
  uint32_t resumed_ = 0;  // see Resume; 0 once it answered or no longer can
};

}  // namespace nox
}  // namespace qmx
