// One subject's record of what each publisher of its service said of it,
// driven by sequences of events as the table feeds them, with two and three
// publishers. Each row names what q hears: "rN" a record of publisher N,
// "stale", "ok" (an ok status, or the ok that comes with the first record
// after a stale), "nf" the item closed not found, and "ask" when the
// service is asked for the item again (also as it moves to another
// publisher, which may have restarted unseen and know nothing of it),
// "img" when that ask owes the subscribers the publisher's image anew (they
// were told stale since its last record reached them: its image must reach
// them, not only its later updates), and
// "bus" when the bus is asked for its service list before a refusal is
// final (its wait ends with kBusAnswered).
#include "bus/lume3/NoxSubjectPublishers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmx {
namespace nox {
namespace {

using E = SubjectEvent;

struct Step {
  E event;
  uint32_t id;
  bool arg;        // kHeard/kListed/kReturned/kAnswered: the publisher may serve the subject;
                   // link events: told
  bool ofService;  // kHeard/kListed/kReturned/kAnswered: the publisher names the service
  bool listed;     // a heartbeat list says what it serves (else its records and answers)
};

Step S(E e, uint32_t id = 0, bool arg = true, bool ofService = true, bool listed = true) {
  return Step{e, id, arg, ofService, listed};
}

// A publisher without heartbeats, as it answers or is heard.
Step U(E e, uint32_t id, bool serves = true) { return Step{e, id, serves, serves, false}; }

// A publisher known when the subject is subscribed.
struct Known {
  uint32_t id;
  bool live;
  bool covers;
  bool ofService = true;
  bool listed = true;       // else known by its records only
  bool listedDown = false;  // its service list says the service is down
  bool leftOut = false;     // its list leaves the service out (covers: its list before)
  bool linkBack = false;    // still to be heard again for the link's return
};

struct Row {
  int line;
  const char* name;
  std::vector<Known> known;
  bool grace;  // subscribed within the grace after the link came up
  std::vector<Step> steps;
  const char* heard;
  uint32_t followed;     // the publisher followed at the end (0: none)
  bool fresh = false;    // subscribed within a beat of the bus's answers (an item's next sector)
  uint32_t resumed = 0;  // subscribed again a moment after its last subscription ended, while
                         // it followed this publisher
};

// What q hears of one decision.
std::string Heard(const SubjectPublishers& s, SubjectPublishers::Told before, const Step& st,
                  const SubjectDecision& d) {
  std::string out;
  auto add = [&](const std::string& w) { out += (out.empty() ? "" : " ") + w; };
  if (d.ask) add("ask");
  if (d.image) add("img");
  if (d.askBus) add("bus");
  switch (st.event) {
    case E::kRecord:
      if (d.deliver) {
        // A record that ends a stale comes with its ok; one of a publisher
        // whose group is still stale leaves the item stale.
        if (before == SubjectPublishers::Told::kStale &&
            s.WasTold() != SubjectPublishers::Told::kStale)
          add("ok");
        add("r" + std::to_string(st.id));
      }
      break;
    case E::kGroupOk:
    case E::kReturned:
      if (d.deliver) add("ok");
      break;
    case E::kLinkLost:
      if (st.arg) add("stale");
      break;
    case E::kLinkBack:
      if (st.arg) add("ok");
      break;
    default:
      break;
  }
  if (d.stale) add("stale");
  if (d.notFound) add("nf");
  return out;
}

std::string Play(const Row& r, SubjectPublishers& s) {
  for (const Known& k : r.known) {
    s.Know(k.id, k.live, k.covers, k.ofService, k.listed, k.listedDown, k.leftOut);
    if (k.linkBack) s.AwaitsLinkHearing(k.id);
  }
  s.SetLink(true, r.grace);
  s.SetBusAnswered(r.fresh);
  if (r.resumed) s.Resume(r.resumed);
  std::string all;
  s.On(E::kSubscribed);
  for (const Step& st : r.steps) {
    const SubjectPublishers::Told before = s.WasTold();
    const std::string h =
        Heard(s, before, st, s.On(st.event, st.id, st.arg, st.ofService, st.listed));
    if (!h.empty()) all += (all.empty() ? "" : " ") + h;
  }
  return all;
}

TEST(SubjectPublishers, EachSequenceOfEventsTellsQWhatItMust) {
  const Known a{1, true, true}, b{2, true, true}, c{3, true, true};
  const Known aNot{1, true, false}, bNot{2, true, false};
  // Without heartbeats: known by records or a service-list answer that
  // name the service (or of another service).
  const Known aBare{1, true, true, true, false}, bBare{2, true, true, true, false};
  const Known xOther{9, true, false, false, false};
  const Known aBare3{3, true, true, true, false};
  const Row rows[] = {
      // -- one stream per item -------------------------------------------------
      {__LINE__,
       "the first publisher with a record is followed; the other's never reach q",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kRecord, 1), S(E::kRecord, 2)},
       "r1 r1",
       1},
      {__LINE__,
       "the followed publisher lost while the other serves: nothing told",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kLost, 1), S(E::kRecord, 1), S(E::kRecord, 2)},
       "r1 ask r2",
       2},
      {__LINE__,
       "the followed publisher drops the item while the other serves",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kDropped, 1), S(E::kRecord, 2)},
       "r1 ask r2",
       2},
      {__LINE__,
       "the followed publisher refuses the item while the other serves",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kRefused, 1), S(E::kRecord, 1), S(E::kRecord, 2)},
       "r1 ask r2",
       2},
      {__LINE__,
       "three publishers: two lost in turn, the third carries on",
       {a, b, c},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kRecord, 3), S(E::kLost, 1), S(E::kRecord, 2),
        S(E::kLost, 2), S(E::kRecord, 3)},
       "r1 ask r2 ask r3",
       3},
      {__LINE__,
       "three publishers: all lost, then one back is asked and ends the stale",
       {a, b, c},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kLost, 1), S(E::kLost, 2), S(E::kLost, 3),
        S(E::kLost, 3), S(E::kHeard, 3), S(E::kRecord, 3), S(E::kRecord, 3)},
       "r1 ask stale ask img ok r3 r3",
       3},
      // -- (1) a publisher's drop and restore while the other lists the service up
      {__LINE__,
       "drop then restore of the item's only publisher; the other lists it up",
       {a, bNot},
       false,
       {S(E::kRecord, 1), S(E::kServiceUp, 2), S(E::kDropped, 1), S(E::kDropped, 1),
        S(E::kServiceUp, 2), S(E::kServiceUp, 1), S(E::kServiceUp, 1), S(E::kRecord, 1)},
       "r1 stale ask img ok r1",
       1},
      {__LINE__,
       "a second drop and restore right after the first: each ends with ok and an image",
       {a, bNot},
       false,
       {S(E::kRecord, 1), S(E::kDropped, 1), S(E::kServiceUp, 1), S(E::kRecord, 1),
        S(E::kDropped, 1), S(E::kServiceUp, 1), S(E::kRecord, 1)},
       "r1 stale ask img ok r1 stale ask img ok r1",
       1},
      {__LINE__,
       "dropped again before the restore's image came: one stale, the last restore's image",
       {a, bNot},
       false,
       {S(E::kRecord, 1), S(E::kDropped, 1), S(E::kServiceUp, 1), S(E::kDropped, 1),
        S(E::kServiceUp, 1), S(E::kRecord, 1)},
       "r1 stale ask img ask img ok r1",
       1},
      {__LINE__,
       "drop then restore while the other serves too: it asks, nothing told",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kDropped, 1), S(E::kRecord, 2),
        S(E::kServiceUp, 1), S(E::kRecord, 1), S(E::kRecord, 2)},
       "r1 ask r2 ask r2",
       2},
      // -- (2) a daemon outage where the item's only publisher comes back last ---
      {__LINE__,
       "outage: the other answers first and refuses; the lost one back serves",
       {aNot, b},
       false,
       {S(E::kRecord, 2), S(E::kLinkLost, 0, true), S(E::kLinkBack, 0, true), S(E::kRefused, 1),
        S(E::kGraceOver), S(E::kLost, 2), S(E::kHeard, 2, true), S(E::kRecord, 2)},
       "r2 stale ok stale ask img ok r2",
       2},
      {__LINE__,
       "subscribed again after the outage while its publisher is frozen",
       {aNot, Known{2, true, true}},
       true,
       {S(E::kRefused, 1), S(E::kGraceOver), S(E::kLost, 2), S(E::kHeard, 2, true),
        S(E::kRecord, 2)},
       "stale ask img ok r2",
       2},
      // -- (3) and (4): group statuses ---------------------------------------------
      {__LINE__,
       "a group stale from both publishers: the item is told stale once",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kGroupStale, 1), S(E::kGroupStale, 2)},
       "r1 ask stale",
       2},
      {__LINE__,
       "a group stale from the followed publisher while the other serves: it moves",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kGroupStale, 1), S(E::kRecord, 1),
        S(E::kRecord, 2), S(E::kRecord, 1)},
       "r1 ask r2",
       2},
      {__LINE__,
       "a group stale from the other publisher says nothing",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kGroupStale, 2), S(E::kRecord, 1),
        S(E::kGroupOk, 2), S(E::kRecord, 1)},
       "r1 r1 r1",
       1},
      // -- (5) an item no live publisher serves any more ---------------------------
      {__LINE__,
       "both restarted with lists without the item: asked, refused, not found",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kLost, 1), S(E::kHeard, 1, false), S(E::kLost, 2),
        S(E::kHeard, 2, false), S(E::kRefused, 1), S(E::kRefused, 2), S(E::kBusAnswered)},
       "r1 ask stale ask img bus nf",
       0},
      // -- (6) partitions asked right after the link came up -------------------------
      {__LINE__,
       "in the grace: the first publisher refuses, the second serves",
       {},
       true,
       {S(E::kRefused, 1), S(E::kRecord, 2), S(E::kGraceOver), S(E::kRecord, 2)},
       "r2 r2",
       2},
      {__LINE__,
       "in the grace: both refuse; not found as the grace ends (the bus answered within it)",
       {},
       true,
       {S(E::kRefused, 1), S(E::kRefused, 2), S(E::kGraceOver), S(E::kBusAnswered)},
       "nf",
       0},
      {__LINE__,
       "after the grace: not found once every publisher that may serve refused and the bus "
       "answered",
       {aNot, b},
       false,
       {S(E::kRefused, 2), S(E::kRefused, 1), S(E::kBusAnswered)},
       "bus nf",
       0},
      // Subscribed while the item's only publisher (1) lists the service
      // DOWN, its list before covering the item: the refusal of another
      // whose list does not cover it says nothing, and neither does 1's;
      // the item is stale until 1 is back, asked then, and serves it.
      {__LINE__,
       "its only publisher down (list left out): open until it lists the service up and names it",
       {Known{1, true, true, true, true, true, true}, bNot},
       false,
       {S(E::kRefused, 2), S(E::kRefused, 1), S(E::kBusAnswered), S(E::kServiceUp, 1),
        S(E::kListed, 1, true), S(E::kRecord, 1)},
       "stale ask img ok r1",
       1},
      {__LINE__,
       "...its list naming the item again before its service list says up",
       {Known{1, true, true, true, true, true, true}, bNot},
       false,
       {S(E::kRefused, 1), S(E::kRefused, 2), S(E::kListed, 1, true), S(E::kServiceUp, 1),
        S(E::kRecord, 1)},
       "stale ask img ok r1",
       1},
      {__LINE__,
       "...without heartbeats, its service list alone saying down",
       {Known{1, true, true, true, false, true, false}, bNot},
       false,
       {S(E::kRefused, 2), S(E::kRefused, 1), S(E::kBusAnswered), S(E::kServiceUp, 1),
        S(E::kRecord, 1)},
       "stale ask img ok r1",
       1},
      {__LINE__,
       "...and with none that may serve it, another's refusal closes it",
       {aNot, bNot},
       false,
       {S(E::kRefused, 2), S(E::kRefused, 1), S(E::kBusAnswered)},
       "bus nf",
       0},
      {__LINE__,
       "a refusal of a publisher whose list lacks the item waits for the one that has it",
       {aNot, b},
       false,
       {S(E::kRefused, 1), S(E::kRecord, 2)},
       "r2",
       2},
      {__LINE__,
       "a lost publisher that may serve it keeps the refusal from being final",
       {a, Known{2, false, true}},
       false,
       {S(E::kRefused, 1), S(E::kHeard, 2, true), S(E::kRecord, 2)},
       "stale ask img ok r2",
       2},
      // -- (8) one ok per outage ----------------------------------------------------
      {__LINE__,
       "a group stale, a record (stale still), then the group cleared: one ok, at the clear",
       {a},
       false,
       {S(E::kRecord, 1), S(E::kGroupStale, 1), S(E::kRecord, 1), S(E::kGroupOk, 1),
        S(E::kRecord, 1)},
       "r1 stale r1 ok r1",
       1},
      {__LINE__,
       "a group stale cleared before any record: its ok is told",
       {a},
       false,
       {S(E::kRecord, 1), S(E::kGroupStale, 1), S(E::kGroupOk, 1), S(E::kRecord, 1)},
       "r1 stale ok r1",
       1},
      {__LINE__,
       "a group cleared outside any outage is passed on",
       {a},
       false,
       {S(E::kRecord, 1), S(E::kGroupOk, 1)},
       "r1 ok",
       1},
      // -- the link ---------------------------------------------------------------------
      {__LINE__,
       "the link lost and back: stale once, ok once; each publisher back is asked",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kLinkLost, 0, true), S(E::kLost, 1), S(E::kLost, 2),
        S(E::kLinkBack, 0, true), S(E::kHeard, 1, true), S(E::kHeard, 2, true), S(E::kRecord, 2),
        S(E::kRecord, 1)},
       "r1 stale ok ask img ask img r2",
       2},
      // After the bus link's return (a daemon outage) the item follows the
      // first publisher whose record reaches it; one without heartbeats (3)
      // heard again later, before or after its first record, or one with
      // heartbeats heard again, never takes away an item it serves.
      {__LINE__,
       "link back: heard again after its first record reached the item: it keeps the item",
       {a, aBare3},
       false,
       {S(E::kRecord, 1), S(E::kLinkLost, 0, true), S(E::kLinkBack, 0, true), S(E::kRecord, 3),
        S(E::kRecord, 1), U(E::kHeard, 3), S(E::kHeard, 1, true), S(E::kRecord, 1),
        S(E::kRecord, 3)},
       "r1 stale ok r3 r3",
       3},
      {__LINE__,
       "link back: heard again before its first record: the first record's publisher keeps it",
       {a, aBare3},
       false,
       {S(E::kRecord, 1), S(E::kLinkLost, 0, true), S(E::kLinkBack, 0, true), U(E::kHeard, 3),
        S(E::kRecord, 1), S(E::kRecord, 3), S(E::kHeard, 1, true), S(E::kRecord, 3),
        S(E::kRecord, 1)},
       "r1 stale ok ask img r1 r1",
       1},
      {__LINE__,
       "link back: the followed one lost and heard again is a new instance: the item moves",
       {a, aBare3},
       false,
       {S(E::kRecord, 1), S(E::kLinkLost, 0, true), S(E::kLinkBack, 0, true), S(E::kRecord, 3),
        S(E::kLost, 3), U(E::kHeard, 3), S(E::kRecord, 1), S(E::kRecord, 3)},
       "r1 stale ok r3 stale ask img ok r1",
       1},
      {__LINE__,
       "subscribed again after the link's return, before its publishers were heard again: the "
       "first record's publisher keeps the item as each is heard",
       {Known{1, true, true, true, true, false, false, true},
        Known{3, true, true, true, false, false, false, true}},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 3), S(E::kHeard, 1, true), U(E::kHeard, 3),
        S(E::kRecord, 3), S(E::kRecord, 1)},
       "r1 r1",
       1},
      {__LINE__,
       "...or the one without heartbeats first, heard again after it",
       {Known{1, true, true, true, true, false, false, true},
        Known{3, true, true, true, false, false, false, true}},
       false,
       {S(E::kRecord, 3), S(E::kRecord, 1), U(E::kHeard, 3), S(E::kHeard, 1, true),
        S(E::kRecord, 1), S(E::kRecord, 3)},
       "r3 r3",
       3},
      {__LINE__,
       "heard again with no return of the link since (its data fell silent): the item moves",
       {a, aBare3},
       false,
       {S(E::kRecord, 3), S(E::kRecord, 1), U(E::kHeard, 3), S(E::kRecord, 1), S(E::kRecord, 3)},
       "r3 ask r1",
       1},
      // An item whose connection asks for it again as the link comes back
      // (with full recovery the adapter and the session each do, one right
      // after the other) is subscribed anew a moment after its last
      // subscription ended: it goes on from the publisher it followed, not
      // from whichever answers the new request first.
      {__LINE__,
       "subscribed again a moment after its last subscription: the one it followed answers first",
       {a, aBare3},
       false,
       {S(E::kRecord, 3), S(E::kRecord, 1), S(E::kRecord, 3), S(E::kRecord, 1)},
       "r1 r1",
       1,
       false,
       1},
      {__LINE__,
       "...another's refusal meanwhile does not hand the item to the one whose record came first",
       {a, b, aBare3},
       false,
       {S(E::kRecord, 2), S(E::kRefused, 3), S(E::kRecord, 2), S(E::kRecord, 1), S(E::kRecord, 2),
        S(E::kRecord, 1)},
       "r1 r1",
       1,
       false,
       1},
      {__LINE__,
       "...the one it followed refuses: the other, whose record came first, takes it, asked",
       {a, b},
       false,
       {S(E::kRecord, 2), S(E::kRefused, 1), S(E::kRecord, 2), S(E::kRecord, 1)},
       "ask r2",
       2,
       false,
       1},
      {__LINE__,
       "...the one it followed lost before it answers: the other takes it, asked",
       {a, b},
       false,
       {S(E::kRecord, 2), S(E::kLost, 1), S(E::kRecord, 2)},
       "ask r2",
       2,
       false,
       1},
      {__LINE__,
       "...the one it followed lost already: the first record's publisher takes it",
       {Known{1, false, true}, b},
       false,
       {S(E::kRecord, 2), S(E::kHeard, 1, true), S(E::kRecord, 1), S(E::kRecord, 2)},
       "r2 ask r2",
       2,
       false,
       1},
      {__LINE__,
       "...the link lost and back before it answers: the first record after the return wins",
       {a, b},
       false,
       {S(E::kLinkLost, 0, false), S(E::kLinkBack, 0, false), S(E::kRecord, 2), S(E::kRecord, 1),
        S(E::kRecord, 2)},
       "r2 r2",
       2,
       false,
       1},
      // The same as the daemon came back (its publishers still to be heard
      // again for the link's return), the one without heartbeats (3) heard
      // again before or after its record.
      {__LINE__,
       "...its publishers heard again for the link's return, the one without heartbeats first",
       {Known{1, true, true, true, true, false, false, true},
        Known{3, true, true, true, false, false, false, true}},
       false,
       {U(E::kHeard, 3), S(E::kRecord, 3), S(E::kHeard, 1, true), S(E::kRecord, 1),
        S(E::kRecord, 3)},
       "ask ask r1",
       1,
       false,
       1},
      {__LINE__,
       "...the one without heartbeats heard again after its record was held",
       {Known{1, true, true, true, true, false, false, true},
        Known{3, true, true, true, false, false, false, true}},
       false,
       {S(E::kRecord, 3), U(E::kHeard, 3), S(E::kRecord, 1), S(E::kHeard, 1, true),
        S(E::kRecord, 3), S(E::kRecord, 1)},
       "r1 r1",
       1,
       false,
       1},
      {__LINE__,
       "a publisher's return ends a stale it caused, once",
       {a},
       false,
       {S(E::kRecord, 1), S(E::kLost, 1), S(E::kReturned, 1), S(E::kReturned, 1),
        S(E::kHeard, 1, true), S(E::kRecord, 1)},
       "r1 stale ok ask img r1",
       1},
      {__LINE__,
       "no stale before the first record while a publisher may still answer",
       {a, b},
       false,
       {S(E::kLost, 1), S(E::kRecord, 2)},
       "r2",
       2},
      // -- edges: every publisher down, lists that change, no heartbeats -------------
      {__LINE__,
       "both list the service down (and leave it out); a newcomer's refusal is not final",
       {a, b, Known{3, true, false, true}},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kServiceDown, 1), S(E::kListed, 1, false, false),
        S(E::kServiceDown, 2), S(E::kListed, 2, false, false), S(E::kHeard, 3, false),
        S(E::kRefused, 3), S(E::kRefused, 1), S(E::kServiceUp, 1), S(E::kListed, 1, true),
        S(E::kRecord, 1)},
       "r1 ask stale ask img ok r1",
       1},
      {__LINE__,
       "both down, lost and back still listing the service down: a newcomer's refusal waits",
       {a, b, Known{3, true, false, true}},
       false,
       {S(E::kRecord, 1), S(E::kServiceDown, 1), S(E::kListed, 1, false, false),
        S(E::kServiceDown, 2), S(E::kListed, 2, false, false), S(E::kLost, 1),
        S(E::kHeard, 1, false, false), S(E::kLost, 2), S(E::kHeard, 2, false, false),
        S(E::kHeard, 3, false), S(E::kRefused, 3), S(E::kServiceUp, 1), S(E::kListed, 1, true),
        S(E::kRecord, 1)},
       "r1 stale ask img ok r1",
       1},
      {__LINE__,
       "both down, known by their service-list answers until their first lists leave the "
       "service out: their next answers do not make a newcomer's refusal final",
       {aBare, Known{3, true, true, true, false}},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 3), S(E::kServiceDown, 1), S(E::kDropped, 1),
        S(E::kServiceDown, 3), S(E::kDropped, 3), S(E::kListed, 1, false, false),
        S(E::kListed, 3, false, false), S(E::kHeard, 5, false), S(E::kAnswered, 1, false, false),
        S(E::kAnswered, 3, false, false), S(E::kServiceUp, 5), S(E::kRefused, 5),
        S(E::kBusAnswered), S(E::kServiceUp, 1), S(E::kListed, 1, true), S(E::kRecord, 1)},
       "r1 ask stale ask img ok r1",
       1},
      {__LINE__,
       "both down, lost and back (the return told before it is heard) still leaving the "
       "service out: a newcomer's refusal waits",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kServiceDown, 1), S(E::kListed, 1, false, false),
        S(E::kServiceDown, 2), S(E::kListed, 2, false, false), S(E::kLost, 1),
        S(E::kReturned, 1, false, false), S(E::kHeard, 1, false, false), S(E::kLost, 2),
        S(E::kReturned, 2, false, false), S(E::kHeard, 2, false, false), S(E::kHeard, 3, false),
        S(E::kServiceUp, 3), S(E::kRefused, 3), S(E::kBusAnswered), S(E::kServiceUp, 1),
        S(E::kListed, 1, true), S(E::kRecord, 1)},
       "r1 stale ask img ok r1",
       1},
      {__LINE__,
       "a publisher that leaves the service out of its list is down until it lists it again",
       {a, Known{3, true, false, true}},
       false,
       {S(E::kRecord, 1), S(E::kListed, 1, false, false), S(E::kRefused, 3), S(E::kRefused, 1),
        S(E::kListed, 1, true), S(E::kRecord, 1)},
       "r1 stale ask img ok r1",
       1},
      {__LINE__,
       "the followed publisher's new list no longer covers the item: the other takes it",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kListed, 1, false), S(E::kRecord, 1),
        S(E::kRecord, 2)},
       "r1 ask r2",
       2},
      {__LINE__,
       "the only publisher's new list no longer covers the item: stale once",
       {a, bNot},
       false,
       {S(E::kRecord, 1), S(E::kListed, 1, false), S(E::kListed, 1, false), S(E::kRefused, 1),
        S(E::kRefused, 2), S(E::kBusAnswered)},
       "r1 ask img stale bus nf",
       0},
      {__LINE__,
       "a new list that covers the item asks for it even while its publisher serves it",
       {a},
       false,
       {S(E::kRecord, 1), S(E::kListed, 1, true), S(E::kRecord, 1)},
       "r1 ask r1",
       1},
      {__LINE__,
       "a first list of a publisher known without one, not covering the item: its answer to "
       "the one request is awaited, not asked for again",
       {Known{1, true, true, true, false}},
       false,
       {S(E::kListed, 1, false), S(E::kRefused, 1), S(E::kBusAnswered)},
       "bus nf",
       0},
      {__LINE__,
       "a first list of a publisher known without one that leaves out the item it sends: a "
       "new instance's, which does not serve it; the item moves to the other publisher",
       {Known{1, true, true, true, false}, Known{2, true, true}},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kListed, 1, false), S(E::kRecord, 1),
        S(E::kRecord, 2)},
       "r1 ask r2",
       2},
      // Known by its answer to the bus's service-list request only, asked
      // for the item and silent since: its first list may be a restarted
      // instance's, to which the request never came.
      {__LINE__,
       "a first list of a publisher known without one, covering an item it has not answered: "
       "asked again",
       {Known{1, true, true, true, false}},
       false,
       {S(E::kListed, 1, true), S(E::kRecord, 1), S(E::kRecord, 1)},
       "ask r1 r1",
       1},
      {__LINE__,
       "...covering an item it serves: not asked again",
       {Known{1, true, true, true, false}},
       false,
       {S(E::kRecord, 1), S(E::kListed, 1, true), S(E::kRecord, 1)},
       "r1 r1",
       1},
      {__LINE__,
       "...covering an item it refused: not asked again",
       {Known{1, true, true, true, false}, b},
       false,
       {S(E::kRefused, 1), S(E::kListed, 1, true), S(E::kRecord, 2)},
       "r2",
       2},
      {__LINE__,
       "without lists: a refusal counts once the refuser's records show it serves the service",
       {Known{1, true, false, false}},
       false,
       {S(E::kLearned, 1, true, true), S(E::kRefused, 1), S(E::kBusAnswered)},
       "bus nf",
       0},
      {__LINE__,
       "without lists: one first heard in the grace is asked and serves; the other's refusal waits",
       {a},
       true,
       {S(E::kRefused, 1), S(E::kListed, 2, true, true), S(E::kGraceOver), S(E::kRecord, 2),
        S(E::kLearned, 2, true, true)},
       "ask r2",
       2},
      {__LINE__,
       "without lists: one asked that sent no record yet does not serve the item",
       {a, Known{2, true, true, true, false}},
       false,
       {S(E::kRecord, 1), S(E::kLost, 1), S(E::kRecord, 2)},
       "r1 stale ok r2",
       2},
      {__LINE__,
       "the item moves to a standby that sends nothing: it is asked for it",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kLost, 1)},
       "r1 ask",
       2},
      {__LINE__,
       "a return whose new list no longer covers the item tells it nothing",
       {a, bNot},
       false,
       {S(E::kRecord, 1), S(E::kLost, 1), S(E::kReturned, 1, false), S(E::kHeard, 1, false)},
       "r1 stale ask img",
       0},
      // -- not found only once the bus has said who publishes the service ---------
      // An item asked in the first beat after the link came up (both of
      // "XYZ" and "NOPE.L" in REC, which no list covers): the bus was asked
      // for its service list as the link came up, so the beat is the wait
      // for its answers, and a refusal held to its end is final as it ends,
      // whatever came between the ask, the refusal and the beat's end; the
      // next sector, asked then, needs no new wait. Two beats were too close
      // to an item time-out that a subject's own timer rounds down to whole
      // seconds (two beats of 2 s against 5 s made 4 s): the item closed
      // TIMEOUT before its next sector was asked.
      {__LINE__,
       "first beat: asked, refused, the beat ends: not found as it ends",
       {aNot},
       true,
       {S(E::kRefused, 1), S(E::kGraceOver), S(E::kBusAnswered)},
       "nf",
       0},
      {__LINE__,
       "first beat: the publisher first known by its refusal, its first list after",
       {},
       true,
       {S(E::kRefused, 1), S(E::kListed, 1, false), S(E::kGraceOver)},
       "nf",
       0},
      {__LINE__,
       "first beat: the publisher's answer to the bus before its refusal",
       {aNot},
       true,
       {S(E::kAnswered, 1, false), S(E::kRefused, 1), S(E::kGraceOver)},
       "nf",
       0},
      {__LINE__,
       "first beat: the publisher's answer to the bus and its service up after its refusal",
       {aNot},
       true,
       {S(E::kRefused, 1), S(E::kAnswered, 1, false), S(E::kServiceUp, 1), S(E::kGraceOver)},
       "nf",
       0},
      {__LINE__,
       "first beat: another item's wait for the bus ends within it",
       {aNot},
       true,
       {S(E::kRefused, 1), S(E::kBusAnswered), S(E::kGraceOver)},
       "nf",
       0},
      {__LINE__,
       "first beat: asked again (the publisher heard anew) after its refusal, refused again",
       {aNot},
       true,
       {S(E::kRefused, 1), S(E::kHeard, 1, false), S(E::kRefused, 1), S(E::kGraceOver)},
       "ask nf",
       0},
      {__LINE__,
       "first beat: the refusal comes after the beat ended: one beat's wait after it",
       {aNot},
       true,
       {S(E::kGraceOver), S(E::kRefused, 1), S(E::kBusAnswered)},
       "bus nf",
       0},
      {__LINE__,
       "first beat: the bus not asked as it began: asked as it ends, not found a beat later",
       {aNot},
       true,
       {S(E::kRefused, 1), S(E::kGraceOver, 0, false), S(E::kBusAnswered)},
       "bus nf",
       0},
      {__LINE__,
       "after the first beat, a publisher first heard by a list without the item: no stale "
       "before its refusal and the bus's answer",
       {},
       false,
       {S(E::kListed, 1, false), S(E::kRefused, 1), S(E::kBusAnswered)},
       "ask bus nf",
       0},
      {__LINE__,
       "the next sector asked as the first beat ended, refused: not found at once",
       {aNot},
       false,
       {S(E::kRefused, 1)},
       "nf",
       0,
       true},
      {__LINE__,
       "the next sector asked as the first beat ended, served (PAGE.XYZ.NaE): its image",
       {a},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 1)},
       "r1 r1",
       1,
       true},
      {__LINE__,
       "after the first beat (the next sector of an item): the bus is asked before not found",
       {aNot},
       false,
       {S(E::kRefused, 1), S(E::kBusAnswered)},
       "bus nf",
       0},
      {__LINE__,
       "one without heartbeats first heard in the bus's answers is asked and serves",
       {aNot},
       false,
       {S(E::kRefused, 1), U(E::kAnswered, 2), S(E::kRecord, 2), S(E::kBusAnswered)},
       "bus ask r2",
       2},
      {__LINE__,
       "in the first beat, without heartbeats: a newcomer found in the bus's answers serves",
       {aBare},
       true,
       {S(E::kRefused, 1), U(E::kAnswered, 2), S(E::kGraceOver), S(E::kRecord, 2)},
       "ask r2",
       2},
      {__LINE__,
       "...and found in the answers asked for as the first beat ended (none asked before)",
       {aBare},
       true,
       {S(E::kRefused, 1), S(E::kGraceOver, 0, false), U(E::kAnswered, 2), S(E::kRecord, 2),
        S(E::kBusAnswered)},
       "bus ask r2",
       2},
      {__LINE__,
       "a newcomer found in the bus's answers that refuses too: not found at its refusal",
       {a},
       false,
       {S(E::kRefused, 1), U(E::kAnswered, 2), S(E::kBusAnswered), S(E::kRefused, 2)},
       "bus ask nf",
       0},
      {__LINE__,
       "a publisher whose answer names another service holds back no refusal",
       {aNot, Known{9, true, true, true, false}},
       false,
       {U(E::kAnswered, 9, false), S(E::kRefused, 1), S(E::kBusAnswered)},
       "bus nf",
       0},
      {__LINE__,
       "a publisher of another service known from the start holds back nothing either",
       {xOther},
       true,
       {S(E::kRefused, 1), S(E::kGraceOver), S(E::kBusAnswered)},
       "nf",
       0},
      {__LINE__,
       "a service-list answer of a publisher the item knows asks it nothing again",
       {aBare, b},
       false,
       {S(E::kRecord, 2), U(E::kAnswered, 1), S(E::kRecord, 2)},
       "r2 r2",
       2},
      {__LINE__,
       "a publisher down and back in its service list: an item another serves hears nothing",
       {aNot, bBare},
       false,
       {S(E::kRecord, 2), S(E::kServiceDown, 1), S(E::kServiceUp, 1), S(E::kRecord, 2)},
       "r2 r2",
       2},
      {__LINE__,
       "...and one it serves too keeps following whom it follows, asked without a stale",
       {a, bBare},
       false,
       {S(E::kRecord, 2), S(E::kRecord, 1), S(E::kServiceDown, 1), S(E::kServiceUp, 1),
        S(E::kRecord, 1), S(E::kRecord, 2)},
       "r2 ask r2",
       2},
      {__LINE__,
       "the refusal of one whose list does not cover the item says nothing after a return",
       {aBare, bNot},
       false,
       {S(E::kRecord, 1), S(E::kLost, 1), U(E::kReturned, 1), S(E::kRecord, 1), U(E::kHeard, 1),
        S(E::kRefused, 2), S(E::kRecord, 1)},
       "r1 stale ok r1 ask r1",
       1},
      // -- the end of an outage owes the subscribers the publisher's image -------
      // Every event that ends an outage asks with an image that the
      // subscribers take anew, though they had one before: a publisher
      // sending no updates has nothing else to end the outage with.
      {__LINE__,
       "its only publisher drops and restores the service: the restore asks for the image",
       {a},
       false,
       {S(E::kRecord, 1), S(E::kServiceDown, 1), S(E::kServiceUp, 1), S(E::kRecord, 1),
        S(E::kRecord, 1)},
       "r1 stale ask img ok r1 r1",
       1},
      {__LINE__,
       "killed and restarted while another publisher serves another item: its return's ok, "
       "then its image",
       {a, bNot},
       false,
       {S(E::kRecord, 1), S(E::kLost, 1), S(E::kReturned, 1), S(E::kHeard, 1, true),
        S(E::kRecord, 1), S(E::kRecord, 1)},
       "r1 stale ok ask img r1 r1",
       1},
      {__LINE__,
       "the daemon back: the publisher heard again is asked for the image",
       {a},
       false,
       {S(E::kRecord, 1), S(E::kLinkLost, 0, true), S(E::kLinkBack, 0, true), S(E::kHeard, 1, true),
        S(E::kRecord, 1), S(E::kRecord, 1)},
       "r1 stale ok ask img r1 r1",
       1},
      {__LINE__,
       "a publisher newly heard after the only one was lost: asked for the image",
       {a},
       false,
       {S(E::kRecord, 1), S(E::kLost, 1), S(E::kHeard, 2, true), S(E::kRecord, 2),
        S(E::kListed, 2, true)},
       "r1 stale ask img ok r2 ask",
       2},
      // -- a down publisher whose list never covered the item --------------------
      {__LINE__,
       "a down publisher whose list before never covered the item refuses first: not found "
       "only",
       {Known{1, true, false, true, true, true, true}, bNot},
       false,
       {S(E::kRefused, 1), S(E::kRefused, 2), S(E::kBusAnswered)},
       "bus nf",
       0},
      {__LINE__,
       "...or second",
       {Known{1, true, false, true, true, true, true}, bNot},
       false,
       {S(E::kRefused, 2), S(E::kRefused, 1), S(E::kBusAnswered)},
       "bus nf",
       0},
      {__LINE__,
       "...its service listed down again (each service-list answer says so) or dropping it",
       {Known{1, true, false, true, true, true, true}, bNot},
       false,
       {S(E::kRefused, 2), S(E::kServiceDown, 1), S(E::kDropped, 1), S(E::kRefused, 1),
        S(E::kBusAnswered)},
       "bus nf",
       0},
      {__LINE__,
       "subscribed again as the link came back while its only publisher is down: stale at the "
       "grace's end",
       {Known{3, true, true, true, true, true, true}, aNot},
       true,
       {S(E::kRefused, 3), S(E::kRefused, 1), S(E::kGraceOver), S(E::kServiceUp, 3),
        S(E::kListed, 3, true), S(E::kRecord, 3)},
       "stale ask img ok r3",
       3},
      {__LINE__,
       "...and lost as the link came back",
       {Known{3, false, true, true, true, true, true}, aNot},
       true,
       {S(E::kRefused, 1), S(E::kGraceOver), S(E::kHeard, 3, false, false), S(E::kServiceUp, 3),
        S(E::kListed, 3, true), S(E::kRecord, 3)},
       "stale ask img ok r3",
       3},
      {__LINE__,
       "...while one whose list before covered it keeps it open, stale",
       {Known{1, true, true, true, true, true, true}, bNot},
       false,
       {S(E::kRefused, 1), S(E::kRefused, 2), S(E::kBusAnswered)},
       "stale",
       0},
      // -- a group stale holds until the same publisher's group 0 ----------------
      {__LINE__,
       "the only publisher's records while its group is stale reach q, still stale",
       {a},
       false,
       {S(E::kRecord, 1), S(E::kGroupStale, 1), S(E::kRecord, 1), S(E::kRecord, 1),
        S(E::kGroupOk, 1), S(E::kRecord, 1)},
       "r1 stale r1 r1 ok r1",
       1},
      {__LINE__,
       "a group stale cleared with no record between: its stream went on, no image owed",
       {a},
       false,
       {S(E::kRecord, 1), S(E::kGroupStale, 1), S(E::kGroupOk, 1), S(E::kListed, 1, true),
        S(E::kRecord, 1)},
       "r1 stale ok ask r1",
       1},
      {__LINE__,
       "a group stale while another publisher is still to answer: the other's record ends it",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kGroupStale, 1), S(E::kRecord, 1), S(E::kRecord, 2),
        S(E::kGroupOk, 1), S(E::kRecord, 1)},
       "r1 r2",
       2},
      {__LINE__,
       "both publishers' groups stale, records of both: the item keeps the one it took",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kGroupStale, 1), S(E::kGroupStale, 2),
        S(E::kRecord, 2), S(E::kRecord, 1), S(E::kRecord, 2), S(E::kRecord, 1)},
       "r1 ask stale r2 r2",
       2},
      {__LINE__,
       "...the first record after the last group went stale is the other's: it stays out",
       {a, b},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kGroupStale, 1), S(E::kRecord, 1),
        S(E::kGroupStale, 2), S(E::kRecord, 1), S(E::kRecord, 2), S(E::kRecord, 1),
        S(E::kRecord, 2)},
       "r1 ask stale r2 r2",
       2},
      {__LINE__,
       "...and a publisher lost meanwhile does not hand the item to the next stale record",
       {a, b, c},
       false,
       {S(E::kRecord, 1), S(E::kRecord, 2), S(E::kRecord, 3), S(E::kGroupStale, 1),
        S(E::kGroupStale, 3), S(E::kGroupStale, 2), S(E::kLost, 3), S(E::kRecord, 1),
        S(E::kRecord, 2), S(E::kGroupOk, 1), S(E::kRecord, 1), S(E::kRecord, 2)},
       "r1 ask stale r2 ok r1",
       1},
      {__LINE__,
       "a group stale of the only publisher, then another heard: the item moves to it",
       {a},
       false,
       {S(E::kRecord, 1), S(E::kGroupStale, 1), S(E::kHeard, 2, true), S(E::kRecord, 1),
        S(E::kRecord, 2), S(E::kGroupOk, 1), S(E::kRecord, 1)},
       "r1 stale ask img ok r2",
       2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("line ") + std::to_string(r.line) + ": " + r.name);
    SubjectPublishers s;
    EXPECT_EQ(Play(r, s), r.heard);
    EXPECT_EQ(s.Followed(), r.followed);
  }
}

// The next sector of an item, subscribed within a beat of the bus's
// answers for the sector before: its refusal needs no new round, so an item
// that walks its sectors after its time-out ran out is closed NOT_FOUND
// before its short request time-out.
TEST(SubjectPublishers, ARefusalJustAfterTheBusAnsweredIsFinalAtOnce) {
  for (bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "the bus answered a moment ago" : "no recent answer");
    SubjectPublishers s;
    s.Know(1, true, false);
    s.SetBusAnswered(fresh);
    s.On(E::kSubscribed);
    const SubjectDecision d = s.On(E::kRefused, 1);
    EXPECT_EQ(d.notFound, fresh);
    EXPECT_EQ(d.askBus, !fresh);
  }
}

// Once a record of the followed publisher needs no decision, the packet
// path passes it with one comparison; anything that may change what q hears
// unsettles the subject first.
TEST(SubjectPublishers, SettledOnlyWhileTheFollowedPublisherServesAndNothingIsOwed) {
  SubjectPublishers s;
  s.Know(1, true, true);
  s.Know(2, true, true);
  s.On(E::kSubscribed);
  EXPECT_FALSE(s.Settled());
  s.On(E::kRecord, 1);
  EXPECT_TRUE(s.Settled());
  s.On(E::kRecord, 2);
  EXPECT_TRUE(s.Settled());
  s.On(E::kLost, 1);
  EXPECT_TRUE(s.Settled()) << "follows 2 at once";
  EXPECT_EQ(s.Followed(), 2u);
  s.On(E::kLinkLost, 0, true);
  EXPECT_FALSE(s.Settled());
  s.On(E::kLinkBack, 0, true);
  EXPECT_FALSE(s.Settled()) << "nobody answered since the link came back";
  s.On(E::kRecord, 2);
  EXPECT_TRUE(s.Settled());
}

// A subject subscribed while one publisher's group is stale: that one's
// first record does not take the subject while the other is still to
// answer, and its group cleared later tells the subject nothing. Alone (the
// other refused), it is followed.
TEST(SubjectPublishers, APublisherWhoseGroupWasStaleBeforeTheSubjectGivesWayToTheOther) {
  {
    SubjectPublishers s;
    s.Know(1, true, true);
    s.Know(2, true, true);
    s.On(E::kSubscribed);
    s.GroupStaleBefore(1);
    EXPECT_FALSE(s.On(E::kRecord, 1).deliver);
    EXPECT_TRUE(s.On(E::kRecord, 2).deliver);
    EXPECT_EQ(s.Followed(), 2u);
    const SubjectDecision ok = s.On(E::kGroupOk, 1);
    EXPECT_FALSE(ok.deliver || ok.stale || ok.notFound);
    EXPECT_EQ(s.Followed(), 2u);
    EXPECT_FALSE(s.On(E::kRecord, 1).deliver);
  }
  {
    SubjectPublishers s;
    s.Know(1, true, true);
    s.Know(2, true, true);
    s.On(E::kSubscribed);
    s.GroupStaleBefore(1);
    s.On(E::kRefused, 2);
    EXPECT_TRUE(s.On(E::kRecord, 1).deliver);
    EXPECT_EQ(s.Followed(), 1u);
  }
}

}  // namespace
}  // namespace nox
}  // namespace qmx
