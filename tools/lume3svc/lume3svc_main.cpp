// lume3svc: a LUME3 service on the bus. It joins the bus through a bus
// daemon (tools/qzd) with the project's bus client and serves the LUME3
// subscription protocol for its services: service lists (and their
// updates), subscription requests (images by reply, updates by broadcast at
// a set rate, NOT_FOUND or BAD_NAME for subjects it does not serve), data
// dictionaries from the files in etc/ (plain and compressed), contributions
// (acknowledged, refused or left unanswered by their subject), group
// messages, and the heartbeats of a data-quality monitor and of a
// concentrator. Control lines on standard input let it go quiet, drop or
// restore a service, or rejoin the bus, so outage and recovery can be seen.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/client/qz.h"
#include "busmsg/msg/NoxCompress.h"
#include "busmsg/msg/NoxMsg.h"
#include "foundation/Plat/RegularFile.h"
#include "toolsupport/ToolSupport.h"

using namespace qmx::nox;

namespace {

volatile sig_atomic_t quitFlag = 0;
void onTerm(int) { quitFlag = 1; }

// The control lines served while a join is under way: the bus client asks
// joinGivesWay between its connect attempts and in every wait of a join (at
// least every 100 ms, and at once when joinWakeFd turns readable), so a
// `status` is answered, and a `quit` or a signal ends the join, while the
// daemon is away.
qmx::tools::ControlLines* joinLines = nullptr;
int joinGivesWay() {
  if (joinLines != nullptr) joinLines->read();
  return quitFlag != 0;
}
int joinWakeFd() { return joinLines != nullptr ? joinLines->fd() : -1; }

const uint16_t kSubMagic = 0x5A88;
const uint16_t kDataMagic = 0x5A89;

struct Service {
  std::string name;
  std::set<std::string> items;  // empty: every item of the service
  bool up = true;
};

struct Options {
  std::string daemon = "tcp:7500";
  std::string network;
  std::string etc = "etc";
  std::vector<Service> services;
  double rate = 1.0;      // updates per second per subscribed subject (0, or kMinRate on)
  int heartbeat = 5;      // seconds between heartbeats (0: none)
  uint32_t dovId = 1001;  // publisher id of the records and heartbeats
  // Subjects asked for without a subscription whose counts are kept (the
  // most recently asked); a subscribed subject's count goes with its last
  // subscriber.
  long idleSubjects = 65536;
  bool verbose = false;
  bool showRecords = false;  // every record sent, in hex
  // A REFRESH of a subject renews the interest in it: the subject is
  // broadcast from then on, as after a subscription.
  bool refreshRenews = true;
};

void usage(FILE* out) {
  fputs(
      "usage: lume3svc [options]\n"
      "A LUME3 service on the bus: joins the bus daemon, answers service-list,\n"
      "subscription, dictionary and contribution requests, broadcasts updates\n"
      "of subscribed subjects and publishes data-quality heartbeats.\n"
      "options:\n"
      "  --daemon STRING     the bus daemon: tcp:PORT (on 127.0.0.1) or tcp:HOST:PORT\n"
      "                      (default tcp:7500)\n"
      "  --network TEXT      the bus network\n"
      "  --service SVC[:ITEM,...]  a service and the items it serves (repeatable;\n"
      "                      default LSVC serving every item). An item is the\n"
      "                      subject after 'SVC.', its sector included: the\n"
      "                      library asks for q's IBM.N of LSVC as LSVC.REC.IBM.N\n"
      "                      (the sample's sector REC), which --service\n"
      "                      LSVC:REC.IBM.N serves and LSVC:IBM.N does not\n"
      "  --rate N            updates per second per subscribed subject, 0 to 1000,\n"
      "                      fractions allowed down to 1e-06 (default 1; 0: none).\n"
      "                      A rate the machine cannot keep up with is said on\n"
      "                      standard error\n"
      "  --heartbeat S       seconds between heartbeats (default 5; 0: none). A\n"
      "                      publisher heartbeat lists the subjects served: SVC...\n"
      "                      for a whole service, SVC.ITEM for each item given\n"
      "  --dov-id N          publisher id of records and heartbeats (default 1001)\n"
      "  --idle-subjects N   how many subjects asked for without a subscription keep\n"
      "                      their count for the status line (default 65536; the\n"
      "                      most recently asked)\n"
      "  --etc DIR           where wqt_fields.cf, appendix_a and enumtype.def are\n"
      "                      (default etc, without dictionaries when they are not\n"
      "                      there); a DIR that does not hold them is refused\n"
      "  --verbose           a line for every request\n"
      "  --show-records      a line for every record sent: its subject and bytes\n"
      "                      in hex\n"
      "  --refresh-image-only  a REFRESH request gets an image only; by default it\n"
      "                      also renews the subscription of its subject, so a\n"
      "                      subscriber's periodic refresh finds a restarted\n"
      "                      service and its updates flow again\n"
      "  --help              this text\n"
      "Subjects of a served service whose item is not served get a DROP with\n"
      "NOT_FOUND; a subject of one element gets BAD_NAME. Contributions are\n"
      "acknowledged, except subjects of which an element after the service\n"
      "begins with NAK (refused) or NORESP (never answered). Published records\n"
      "go out to the subscribers of their subjects. A record carries BID, ASK,\n"
      "SEQ and NAME; SEQ counts each subject's updates (an image: the count so\n"
      "far), so an update a client missed shows as a jump of its SEQ.\n"
      "Control lines on standard input:\n"
      "  quiet | resume      stop answering and publishing / start again\n"
      "  drop SVC | restore SVC   take a service out of the list / put it back\n"
      "  group SVC STATUS    a group status for the service's items: STATUS is a\n"
      "                      record status number from 0 to 255 (0: the group\n"
      "                      recovered, else stale with that status)\n"
      "  send-status SUBJECT CODE  send a status record (type 6, not a DROP) with\n"
      "                      record status CODE (0 to 255) for a subject the\n"
      "                      service serves, as this publisher's; the subject\n"
      "                      stays served and subscribed\n"
      "  record SUBJECT HEX  serve these record bytes (a packed message, in hex)\n"
      "                      for the subject, served whatever the service list\n"
      "                      says, and broadcast them at once as an update\n"
      "  restart             leave the bus and join it again\n"
      "  status              one line: subjects subscribed, request messages,\n"
      "                      updates sent, subjects asked for, the subjects whose\n"
      "                      count is kept (those subscribed and the latest others)\n"
      "                      and the most one subject was asked for, cancels; also\n"
      "                      printed at exit\n"
      "  quit\n",
      out);
}

int64_t nowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t nowMs() { return nowUs() / 1000; }

class Lume3Service {
 public:
  explicit Lume3Service(const Options& o) : o_(o) {}

  // Reads the dictionaries of --etc, saying on standard error which one it
  // could not; false unless it read both.
  bool LoadDictionaries() {
    std::string fields = o_.etc + "/wqt_fields.cf";
    std::string appendix = o_.etc + "/appendix_a", enums = o_.etc + "/enumtype.def";
    if (NoxMsg::ReadDataDictionary(fields.c_str()) == NoxMsg_OK) {
      NoxMsg d;
      if (NoxMsg::PackDataDictionary(&d) == NoxMsg_OK) lumeDict_ = Packed(d);
    }
    if (NoxMsg::ReadTlineDictionary(appendix.c_str(), enums.c_str()) == NoxMsg_OK) {
      NoxMsg d, d2;
      if (NoxMsg::PackTlineDictionary(&d) == NoxMsg_OK) tlineDict_ = Packed(d);
      if (NoxMsg::PackTlineDictionary2(&d2) == NoxMsg_OK) tlineFull_ = Packed(d2);
    }
    if (lumeDict_.empty())
      fprintf(stderr, "lume3svc: no VOdad dictionary from %s\n", fields.c_str());
    if (tlineDict_.empty())
      fprintf(stderr, "lume3svc: no Tline dictionary from %s\n", appendix.c_str());
    return !lumeDict_.empty() && !tlineDict_.empty();
  }

  // The control lines to serve while it joins the bus (null: none).
  void ServeWhileJoining(qmx::tools::ControlLines* lines) { joinLines = lines; }

  // Joins the bus; the lines and signals that come meanwhile are served
  // (joinGivesWay). The session is kept in s_ once joined: until then a line
  // that sends (drop, group, record) finds no session and sends nothing.
  bool Join() {
    qz_SessionHandle joined = nullptr;
    qz_SetConnectCancel(&joinGivesWay);
    qz_SetConnectWake(&joinWakeFd);
    int rc = qz_InitSync(&joined, "", o_.network.c_str(), o_.daemon.c_str());
    qz_SetConnectCancel(nullptr);
    qz_SetConnectWake(nullptr);
    // Only the first join's failure is said: after a loss, the one line
    // that says it stands for every round until the daemon is back.
    if (rc != 0) {
      if (!joined_ && !quitFlag)
        fprintf(stderr, "lume3svc: cannot join the bus: %s\n", qz_ErrorText(nullptr, rc));
      return false;
    }
    s_ = joined;
    qz_ListenId id;
    for (const Service& sv : o_.services) {
      Listen(&id, ("_LUME." + sv.name + ".SUB").c_str(), OnRequest);
      Listen(&id, ("_LUME.CONTRIB." + sv.name + "." + sv.name).c_str(), OnContribution);
      Listen(&id, ("_LUME." + sv.name + ".PUB").c_str(), OnPublication);
    }
    Listen(&id, "_LUME.SERVICES.LIST", OnServiceList);
    for (const char* d :
         {"_DOV.REPLY.LUME.DATA.DICTIONARY", "_DOV.REPLY.TLINE.DATA.DICTIONARY",
          "_DOV.REPLY.TLINE.DATA.FULLDICTIONARY", "_DOV.REPLY.LUME.DATA.DICTIONARY_COMPRESS",
          "_DOV.REPLY.TLINE.DATA.DICTIONARY_COMPRESS",
          "_DOV.REPLY.TLINE.DATA.FULLDICTIONARY_COMPRESS"})
      Listen(&id, d, OnDictionary);
    Listen(&id, "_LUME.DQA.DOV.HB", OnOtherHeartbeat);
    // The daemon's loss is ours to say: an advisory the bus client finds no
    // listener for is printed raw, several lines of it, on standard error.
    Listen(&id, "_QZ.WARN.SYSTEM.QZD.DISCONNECTED", OnDisconnected);
    lossSaid_ = false;
    printf("lume3svc: joined the bus at %s\n", o_.daemon.c_str());
    fflush(stdout);
    return true;
  }

  // The first join failed: the program ends with status 1.
  bool JoinFailed() const { return joinFailed_; }

  // What the requests asked for: subjects asked for (a subject named twice
  // counts twice), the subjects whose count is kept (every subscribed one,
  // and the latest of those asked for without a subscription), the most any
  // one subject was asked for, and cancels.
  std::string Counts() const {
    char text[160];
    snprintf(text, sizeof text,
             "%ld subject requests for %zu subjects (at most %ld for one), %ld cancels",
             subjectRequests_, asked_.size(), mostAsked_, cancels_);
    return text;
  }

  void Leave() {
    if (s_) qz_Term(s_);
    s_ = nullptr;
    // The subscriptions end; their subjects' counts are kept as those of
    // subjects asked for without one, so that a subscriber asking again
    // after the restart shows in them.
    for (const auto& entry : subscribed_) Idle(entry.first);
    subscribed_.clear();
    TrimIdle();
  }

  // One turn: bus traffic for up to the given time (less when the next
  // round of updates is due sooner), then due timers.
  void Turn(uint32_t ms) {
    if (!s_) {
      nextUpdate_ = 0;
      if (nowMs() >= retryAt_) {
        if (Join()) {
          joined_ = true;
        } else if (quitFlag) {
          return;  // a quit line or a signal ended the join
        } else if (!joined_) {
          // The first join found no daemon (the bus client tried it for
          // its attempts): it cannot do its work, as every program that
          // joins the bus says. Once joined, a lost daemon is joined again
          // until it comes back, to show outage and recovery.
          joinFailed_ = true;
          quitFlag = 1;
          return;
        } else {
          retryAt_ = nowMs() + 1000;
        }
      }
      usleep(ms * 1000);
      return;
    }
    const bool updating = !quiet_ && o_.rate > 0;
    if (!updating) nextUpdate_ = 0;
    uint32_t wait = ms;
    if (updating && nextUpdate_ != 0) {
      const int64_t until = nextUpdate_ - nowUs();
      wait = until <= 0 ? 0 : std::min<uint32_t>(ms, static_cast<uint32_t>((until + 999) / 1000));
    }
    int rc = qz_NextMessage(s_, wait);
    if (rc == QZ_NOT_CONNECTED) {
      SayLoss();
      Leave();
      retryAt_ = nowMs() + 500;
      return;
    }
    if (updating) UpdateWhenDue();
    const int64_t now = nowMs();
    if (!quiet_ && o_.heartbeat > 0 && now >= nextBeat_) {
      nextBeat_ = now + o_.heartbeat * 1000;
      Heartbeats();
    }
  }

  // Carries out one control line; false, with *why, when it did nothing
  // (qmx::tools::ControlLines answers it).
  bool Control(const std::string& line, std::string* why) {
    if (line == "record" || line.compare(0, 7, "record ") == 0)
      return SetRecord(line.size() > 7 ? line.substr(7) : std::string(), why);
    char word[64] = {}, arg[256] = {}, number[32] = {};
    int n = sscanf(line.c_str(), "%63s %255s %31s", word, arg, number);
    std::string w = n > 0 ? word : "";
    if (w == "quiet") {
      quiet_ = true;
    } else if (w == "resume") {
      quiet_ = false;
      nextBeat_ = 0;
    } else if (w == "drop" || w == "restore") {
      Service* sv = n >= 2 ? Find(arg) : nullptr;
      if (!sv) {
        *why = n >= 2 ? "no service " + std::string(arg) : w + " needs a service: " + line;
        return false;
      }
      sv->up = w == "restore";
      SendServiceList("_LUME.SERVICES.UPDATE", nullptr);
      if (!sv->up) {
        DropSubjects(*sv);
        TrimIdle();
      }
    } else if (w == "group") {
      long status = 0;
      if (n < 3 || !qmx::tools::parseNumber(number, 0, 255, &status)) {
        *why = "group needs a service and a status number from 0 to 255: " + line;
        return false;
      }
      if (!Find(arg)) {
        *why = "no service " + std::string(arg);
        return false;
      }
      Group(arg, static_cast<int>(status));
    } else if (w == "send-status") {
      long status = 0;
      if (n < 3 || !qmx::tools::parseNumber(number, 0, 255, &status)) {
        *why = "send-status needs a subject and a code from 0 to 255: " + line;
        return false;
      }
      if (Serves(arg) != 0) {
        *why = "send-status needs a subject this service serves: " + line;
        return false;
      }
      // A plain status record (not a DROP), as this publisher's.
      if (!quiet_) Send(arg, Packet(6, static_cast<int>(status), false, {{arg, ""}}));
    } else if (w == "restart") {
      Leave();
      retryAt_ = 0;
    } else if (w == "status") {
      printf("lume3svc: %s, %zu subjects subscribed, %ld requests, %ld updates, %s\n",
             quiet_ ? "quiet" : "serving", subscribed_.size(), requests_, updates_,
             Counts().c_str());
    } else if (w == "quit") {
      quitFlag = 1;
    } else {
      return false;
    }
    return true;
  }

 private:
  // One round of updates when it is due. Rounds are timed from when each
  // was due, not from when it went out, so a late round does not put off
  // the ones after it; a machine that falls more than a second (and two
  // rounds) behind says so and counts again from now.
  void UpdateWhenDue() {
    const int64_t now = nowUs();
    const int64_t interval = static_cast<int64_t>(1e6 / o_.rate);
    if (nextUpdate_ == 0) nextUpdate_ = now;
    if (now < nextUpdate_) return;
    if (now - nextUpdate_ > std::max<int64_t>(1000000, 2 * interval)) {
      if (now >= nextLagNote_) {
        fprintf(stderr,
                "lume3svc: cannot keep up with --rate %g for %zu subjects: %lld rounds "
                "behind; going on from now\n",
                o_.rate, subscribed_.size(),
                static_cast<long long>((now - nextUpdate_) / std::max<int64_t>(interval, 1)));
        nextLagNote_ = now + 10000000;
      }
      nextUpdate_ = now;
    }
    nextUpdate_ += std::max<int64_t>(interval, 1);
    Broadcast();
  }

  // The subject was asked for, or lost its subscribers: its count is kept
  // among those of the most recently asked subjects without a subscription.
  void Idle(const std::string& subject) {
    auto it = asked_.find(subject);
    if (it != asked_.end()) idle_.emplace_back(subject, it->second.lastAsk);
  }

  // Forgets the counts of the subjects without a subscription beyond the
  // most recent --idle-subjects.
  void TrimIdle() {
    while (idle_.size() > static_cast<size_t>(o_.idleSubjects)) {
      auto it = asked_.find(idle_.front().first);
      if (it != asked_.end() && it->second.lastAsk == idle_.front().second &&
          subscribed_.count(it->first) == 0)
        asked_.erase(it);
      idle_.pop_front();
    }
  }

  // "SUBJECT HEX": the subject's record from now on.
  bool SetRecord(const std::string& rest, std::string* why) {
    size_t space = rest.find(' ');
    std::string subject = rest.substr(0, space);
    std::string hex = space == std::string::npos ? std::string() : rest.substr(space + 1);
    while (!hex.empty() && (hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
    std::string bytes;
    bool ok = !subject.empty() && !hex.empty() && hex.size() % 2 == 0;
    for (size_t i = 0; ok && i < hex.size(); i += 2) {
      char pair[3] = {hex[i], hex[i + 1], 0};
      char* end = nullptr;
      long v = strtol(pair, &end, 16);
      ok = end == pair + 2;
      bytes += static_cast<char>(v);
    }
    if (!ok) {
      *why = "record needs a subject and whole bytes in hex";
      return false;
    }
    fixed_[subject] = bytes;
    // Broadcast whether or not anybody asked: listeners that made no
    // request hear it too.
    if (!quiet_) {
      Send(subject.c_str(), Packet(1, 0, false, {{subject, bytes}}));
      ++updates_;
    }
    return true;
  }

  static std::string Packed(NoxMsg& m) {
    const char* p = m.Packed();
    return p ? std::string(p, m.PackSize(nullptr)) : std::string();
  }

  void Listen(qz_ListenId* id, const char* subject, qz_ListenCallback cb) {
    int rc = qz_ListenSubject(s_, id, subject, cb, this);
    if (rc != 0)
      fprintf(stderr, "lume3svc: cannot listen on %s: %s\n", subject, qz_ErrorText(s_, rc));
  }

  void Send(const char* subject, const std::string& bytes) {
    if (!s_ || bytes.empty()) return;
    int rc = qz_Send(s_, subject, QZMSG_OPAQUE, static_cast<uint32_t>(bytes.size()), bytes.data());
    if (rc != 0) fprintf(stderr, "lume3svc: send to %s: %s\n", subject, qz_ErrorText(s_, rc));
  }

  Service* Find(const std::string& name) {
    for (Service& sv : o_.services)
      if (sv.name == name) return &sv;
    return nullptr;
  }

  // Unpacks received bytes with their length known; false when they are
  // not a message.
  static bool Unpack(NoxMsg& m, const void* data, uint32_t size) {
    if (!data || size < NOXMSG_HEADER_SIZE) return false;
    m.given_length = size;
    return m.UnPack(nullptr, nullptr, static_cast<char*>(const_cast<void*>(data))).ok();
  }

  uint32_t SeqOf(const std::string& subject) const {
    auto it = seq_.find(subject);
    return it == seq_.end() ? 0 : it->second;
  }

  std::string Record(const std::string& subject, uint32_t seq) {
    auto fixed = fixed_.find(subject);
    if (fixed != fixed_.end()) return fixed->second;
    NoxMsg r;
    r.Append("BID", 100.0 + (seq % 100) / 100.0);
    r.Append("ASK", 100.5 + (seq % 100) / 100.0);
    r.Append("SEQ", seq);
    r.Append("NAME", subject.c_str());
    std::string bytes = Packed(r);
    if (o_.showRecords) {
      static const char digits[] = "0123456789abcdef";
      std::string hex;
      for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
      }
      printf("lume3svc: record %s %s\n", subject.c_str(), hex.c_str());
      fflush(stdout);
    }
    return bytes;
  }

  // A data packet: header fields and one record per subject.
  std::string Packet(int type, int status, bool image,
                     const std::vector<std::pair<std::string, std::string>>& records) {
    NoxMsg m;
    m.Append("M", kDataMagic);
    if (image) m.Append("I", static_cast<uint8_t>(2));
    if (type != 1) m.Append("T", static_cast<uint8_t>(type));
    if (status) m.Append("S", static_cast<uint8_t>(status));
    m.Append("G", static_cast<uint16_t>(1));
    m.Append("U", o_.dovId);
    NoxMsg d;
    d.SetInstanceNameSeparator(0);
    for (const auto& r : records) {
      if (r.second.empty()) {
        NoxMsg empty;
        d.Append(r.first.c_str(), &empty);
      } else {
        d.Append(r.first.c_str(), NOXMSG_OPAQUE, static_cast<uint32_t>(r.second.size()),
                 r.second.data());
      }
    }
    m.Append("D", &d);
    return Packed(m);
  }

  // 0 served, else the record status of a refusal.
  int Serves(const std::string& subject) {
    size_t dot = subject.find('.');
    Service* sv = dot == std::string::npos ? nullptr : Find(subject.substr(0, dot));
    // A subject given its record is served, unless its service is dropped.
    if (fixed_.count(subject)) return sv && !sv->up ? 17 : 0;
    if (dot == std::string::npos || dot + 1 >= subject.size()) return 1;  // BAD_NAME
    if (!sv || !sv->up) return 17;                                        // NOT_FOUND
    std::string item = subject.substr(dot + 1);
    if (!sv->items.empty() && !sv->items.count(item)) return 17;
    return 0;
  }

  static void OnRequest(qz_SessionHandle, const void* subject, const void* reply, int,
                        uint32_t size, const void* data, void* closure) {
    auto* self = static_cast<Lume3Service*>(closure);
    if (self->quiet_) return;
    NoxMsg m;
    if (!Unpack(m, data, size)) return;
    uint16_t magic = 0, code = 0;
    if (!m.Get("M", magic).ok() || magic != kSubMagic || !m.Get("T", code).ok()) return;
    NoxField s;
    if (!m.Get("S", s).ok() || s.value.type != NOXMSG_MESSAGE) return;
    ++self->requests_;
    const std::string inbox = reply ? static_cast<const char*>(reply) : "";
    std::vector<std::pair<std::string, std::string>> images;
    std::vector<std::pair<std::string, int>> refused;
    NoxField f;
    for (NoxErr e = f.First(s.value.val.msg); e.ok(); e = f.Next()) {
      if (!f.name) continue;
      std::string subj = f.name;
      if (self->o_.verbose)
        printf("lume3svc: request %u %s on %s\n", code, subj.c_str(),
               static_cast<const char*>(subject));
      const bool cancel = (code & 8) != 0;
      const bool subscribe =
          ((code & 2) != 0 || (self->o_.refreshRenews && (code & 32) != 0)) && !cancel;
      const bool image = !cancel && (code & (1 | 4 | 16 | 32 | 128)) != 0;
      if (cancel) {
        ++self->cancels_;
        // One subscriber's cancel leaves the others subscribed; the last
        // one's ends the interest, and the subject's count goes with it.
        auto it = self->subscribed_.find(subj);
        if (it != self->subscribed_.end()) {
          it->second.erase(inbox);
          if (it->second.empty()) {
            self->subscribed_.erase(it);
            self->asked_.erase(subj);
          }
        }
        continue;
      }
      ++self->subjectRequests_;
      Asked& asked = self->asked_[subj];
      self->mostAsked_ = std::max(self->mostAsked_, ++asked.times);
      asked.lastAsk = ++self->asks_;
      int refusal = self->Serves(subj);
      if (refusal) {
        refused.emplace_back(subj, refusal);
      } else {
        if (subscribe) self->subscribed_[subj].insert(inbox);
        if (image) images.emplace_back(subj, self->Record(subj, self->SeqOf(subj)));
      }
      if (self->subscribed_.count(subj) == 0) self->Idle(subj);
    }
    self->TrimIdle();
    fflush(stdout);
    const char* to = static_cast<const char*>(reply);
    if (!to) return;
    if (!images.empty()) self->Send(to, self->Packet(8, 0, true, images));
    for (const auto& r : refused) self->Send(to, self->Packet(4, r.second, false, {{r.first, ""}}));
  }

  void Broadcast() {
    for (const auto& entry : subscribed_) {
      const std::string& subj = entry.first;
      Send(subj.c_str(), Packet(1, 0, false, {{subj, Record(subj, ++seq_[subj])}}));
      ++updates_;
    }
  }

  void DropSubjects(const Service& sv) {
    for (auto it = subscribed_.begin(); it != subscribed_.end();) {
      if (it->first.compare(0, sv.name.size() + 1, sv.name + ".") == 0) {
        Send(it->first.c_str(), Packet(4, 12, false, {{it->first, ""}}));  // DROP, FEED_DOWN
        Idle(it->first);
        it = subscribed_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void SendServiceList(const char* subject, const char* reply) {
    // One record per service: its state, record format (packed messages)
    // and infrastructure.
    NoxMsg list;
    std::vector<NoxMsg> records(o_.services.size());
    for (size_t i = 0; i < o_.services.size(); ++i) {
      const Service& sv = o_.services[i];
      records[i].Append("STATE", sv.up ? "UP" : "DOWN");
      records[i].Append("DATA_FORMAT", static_cast<int32_t>(5));
      records[i].Append("INFRASTRUCTURE", "NOX");
      list.Append(sv.name.c_str(), &records[i]);
    }
    std::string body = Packed(list);
    NoxMsg m;
    m.Append("M", kDataMagic);
    m.Append("U", o_.dovId);
    m.Append("D", NOXMSG_OPAQUE, static_cast<uint32_t>(body.size()), body.data());
    Send(reply ? reply : subject, Packed(m));
  }

  static void OnServiceList(qz_SessionHandle, const void* subject, const void* reply, int, uint32_t,
                            const void*, void* closure) {
    auto* self = static_cast<Lume3Service*>(closure);
    if (self->quiet_ || !reply) return;
    self->SendServiceList(static_cast<const char*>(subject), static_cast<const char*>(reply));
  }

  static void OnDictionary(qz_SessionHandle, const void* subject, const void* reply, int, uint32_t,
                           const void*, void* closure) {
    auto* self = static_cast<Lume3Service*>(closure);
    if (self->quiet_ || !reply) return;
    std::string s = static_cast<const char*>(subject);
    const bool compress = s.size() > 9 && s.compare(s.size() - 9, 9, "_COMPRESS") == 0;
    const std::string& plain = s.find("FULLDICTIONARY") != std::string::npos ? self->tlineFull_
                               : s.find("TLINE") != std::string::npos        ? self->tlineDict_
                                                                             : self->lumeDict_;
    if (plain.empty()) return;
    if (!compress) {
      self->Send(static_cast<const char*>(reply), plain);
      return;
    }
    std::vector<char> out(plain.size() + plain.size() / 10 + 1024);
    uint32_t n = static_cast<uint32_t>(out.size());
    if (Nox_Compress(out.data(), &n, plain.data(), static_cast<uint32_t>(plain.size())) == 0)
      self->Send(static_cast<const char*>(reply), std::string(out.data(), n));
  }

  // An element of the dotted item (its sector, symbol or exchange) begins
  // with `prefix`.
  static bool HasElement(const std::string& item, const char* prefix) {
    return item.rfind(prefix, 0) == 0 || item.find(std::string(".") + prefix) != std::string::npos;
  }

  static void OnContribution(qz_SessionHandle, const void*, const void* reply, int, uint32_t size,
                             const void* data, void* closure) {
    auto* self = static_cast<Lume3Service*>(closure);
    if (self->quiet_ || !reply) return;
    NoxMsg m;
    if (!Unpack(m, data, size)) return;
    NoxField c;
    if (!m.Get("C", c).ok() || c.value.type != NOXMSG_MESSAGE) return;
    NoxMsg d;
    d.SetInstanceNameSeparator(0);
    bool any = false;
    NoxField f;
    for (NoxErr e = f.First(c.value.val.msg); e.ok(); e = f.Next()) {
      if (!f.name) continue;
      std::string subj = f.name;
      std::string item = subj.substr(subj.find('.') == std::string::npos ? 0 : subj.find('.') + 1);
      if (HasElement(item, "NORESP")) continue;
      const uint8_t status = HasElement(item, "NAK") ? 82 : 81;  // CONTRIB_NACK / _ACK
      if (f.hint.type != NOXMSG_NODATA && f.hint.data)
        d.Append(subj.c_str(), NOXMSG_UINT, 1, &status, NOXMSG_OPAQUE, f.hint.size, f.hint.data);
      else
        d.Append(subj.c_str(), NOXMSG_UINT, 1, &status);
      any = true;
      printf("lume3svc: contribution %s %s\n", subj.c_str(), status == 81 ? "ACK" : "NAK");
    }
    fflush(stdout);
    if (!any) return;
    NoxMsg r;
    r.Append("M", kDataMagic);
    r.Append("S", static_cast<uint8_t>(81));
    r.Append("F", "contribution processed");
    r.Append("D", &d);
    self->Send(static_cast<const char*>(reply), Packed(r));
  }

  static void OnPublication(qz_SessionHandle, const void* subject, const void*, int, uint32_t size,
                            const void* data, void* closure) {
    auto* self = static_cast<Lume3Service*>(closure);
    NoxMsg m;
    if (!Unpack(m, data, size)) return;
    NoxField d;
    if (!m.Get("D", d).ok() || d.value.type != NOXMSG_MESSAGE) return;
    // The publisher's records go out to the subscribers of their subjects,
    // with the publication's message type and record status.
    uint8_t type = 1, status = 0;
    m.Get("T", type);
    m.Get("S", status);
    NoxField f;
    for (NoxErr e = f.First(d.value.val.msg); e.ok(); e = f.Next()) {
      printf("lume3svc: publication %s on %s\n", f.name ? f.name : "",
             static_cast<const char*>(subject));
      if (!f.name || self->quiet_) continue;
      std::string bytes;
      if (f.value.type == NOXMSG_OPAQUE && f.value.data) bytes.assign(f.value.data, f.value.size);
      self->Send(f.name, self->Packet(type, status, false, {{f.name, bytes}}));
    }
    fflush(stdout);
  }

  static void OnOtherHeartbeat(qz_SessionHandle, const void*, const void*, int, uint32_t,
                               const void*, void*) {}

  // The bus client's advisory of the daemon's loss: the loss is said once,
  // whether the advisory or the lost connection shows it first.
  static void OnDisconnected(qz_SessionHandle, const void*, const void*, int, uint32_t, const void*,
                             void* closure) {
    static_cast<Lume3Service*>(closure)->SayLoss();
  }

  void SayLoss() {
    if (lossSaid_) return;
    lossSaid_ = true;
    fprintf(stderr, "lume3svc: the daemon is gone; joining again\n");
  }

  void Group(const std::string& service, int status) {
    NoxMsg m;
    m.Append("M", kDataMagic);
    m.Append("GRP_MSG_TYPE", static_cast<uint8_t>(21));
    m.Append("MSG_TYPE", static_cast<uint8_t>(status ? 9 : 1));
    m.Append("OLD_GROUP", static_cast<uint16_t>(1));
    m.Append("REC_STATUS", static_cast<uint8_t>(status));
    m.Append("U", o_.dovId);
    m.Append("F", status ? "group status from lume3svc" : "group recovered");
    Send(("_LUME.GROUP." + service + ".1").c_str(), Packed(m));
  }

  void Heartbeats() {
    ++beats_;
    if (o_.verbose) {
      printf("lume3svc: heartbeat %ld\n", beats_);
      fflush(stdout);
    }
    NoxMsg hb;
    hb.Append("BEAT_INTERVAL", static_cast<uint32_t>(o_.heartbeat));
    hb.Append("MISSED_BEATS", static_cast<uint32_t>(3));
    Send("DQA.HB.CMON.LUME3SVC", Packed(hb));
    NoxMsg dov;
    dov.Append("M", kDataMagic);
    dov.Append("U", o_.dovId);
    NoxMsg list;
    list.SetInstanceNameSeparator(0);
    // The subjects it serves: a service whole ("SVC..."), or each of the
    // items it was given, so a subscriber knows which publisher of a
    // partitioned service serves an item.
    for (const Service& sv : o_.services) {
      if (!sv.up) continue;
      if (sv.items.empty())
        list.Append((sv.name + "...").c_str(), NOXMSG_BOOLEAN, static_cast<uint8_t>(1));
      for (const std::string& item : sv.items)
        list.Append((sv.name + "." + item).c_str(), NOXMSG_BOOLEAN, static_cast<uint8_t>(1));
    }
    dov.Append("D", &list);
    Send("_LUME.DQA.DOV.HB", Packed(dov));
  }

  Options o_;
  qz_SessionHandle s_ = nullptr;
  bool quiet_ = false;
  int64_t retryAt_ = 0;
  bool joined_ = false;      // joined the bus once at least
  bool lossSaid_ = false;    // the daemon's loss since the last join is said
  bool joinFailed_ = false;  // the first join failed
  int64_t nextUpdate_ = 0;   // when the next round of updates is due, in us (0: now)
  int64_t nextLagNote_ = 0;
  int64_t nextBeat_ = 0;
  // Each subscribed subject's count of updates, its records' SEQ: an
  // image carries the count so far, each update one more, so a client that
  // misses an update sees its subject's SEQ jump.
  std::unordered_map<std::string, uint32_t> seq_;
  long requests_ = 0;
  long updates_ = 0;
  long beats_ = 0;
  long subjectRequests_ = 0;
  long cancels_ = 0;
  struct Asked {
    long times = 0;        // times asked for
    uint64_t lastAsk = 0;  // the number of its latest ask
  };
  std::unordered_map<std::string, Asked> asked_;
  // Subjects asked for without a subscription (or left without one), with
  // the number of that ask, oldest first; a subject's count is forgotten
  // when its entry leaves the most recent --idle-subjects.
  std::deque<std::pair<std::string, uint64_t>> idle_;
  uint64_t asks_ = 0;
  long mostAsked_ = 0;
  // Subscribed subjects and their subscribers (the inboxes they ask from).
  std::map<std::string, std::set<std::string>> subscribed_;
  std::map<std::string, std::string> fixed_;  // records set by control lines
  std::string lumeDict_, tlineDict_, tlineFull_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool etcNamed = false;
  qmx::tools::ToolOptions args(argc, argv);
  while (args.next()) {
    std::string v;
    if (args.help()) {
      usage(stdout);
      return 0;
    } else if (args.is("--daemon")) {
      if (!args.daemon(&o.daemon)) break;
    } else if (args.is("--network")) {
      if (!args.value(&o.network)) break;
    } else if (args.is("--service")) {
      if (!args.value(&v)) break;
      Service sv;
      size_t colon = v.find(':');
      sv.name = v.substr(0, colon);
      if (colon != std::string::npos) {
        std::string items = v.substr(colon + 1);
        size_t p = 0;
        while (p <= items.size()) {
          size_t c = items.find(',', p);
          std::string item = items.substr(p, c == std::string::npos ? std::string::npos : c - p);
          if (!item.empty() && item != "*") sv.items.insert(item);
          if (c == std::string::npos) break;
          p = c + 1;
        }
      }
      if (sv.name.empty()) {
        args.fail("--service names no service before its items: " + v);
        break;
      }
      if (sv.name.find('.') != std::string::npos) {
        args.fail("a service name has no dots: " + v);
        break;
      }
      o.services.push_back(sv);
    } else if (args.is("--rate")) {
      if (!args.rate(1000, &o.rate)) break;
    } else if (args.is("--heartbeat")) {
      if (!args.number(0, 86400, &o.heartbeat)) break;
    } else if (args.is("--dov-id")) {
      long id = 0;
      if (!args.number(0, 4294967295L, &id)) break;
      o.dovId = static_cast<uint32_t>(id);
    } else if (args.is("--idle-subjects")) {
      if (!args.number(0, 100000000L, &o.idleSubjects)) break;
    } else if (args.is("--etc")) {
      if (!args.value(&o.etc)) break;
      etcNamed = true;
    } else if (args.is("--verbose")) {
      if (!args.flag()) break;
      o.verbose = true;
    } else if (args.is("--refresh-image-only")) {
      if (!args.flag()) break;
      o.refreshRenews = false;
    } else if (args.is("--show-records")) {
      if (!args.flag()) break;
      o.showRecords = true;
    } else {
      args.unknown();
      break;
    }
  }
  if (!args.error().empty()) {
    fprintf(stderr, "lume3svc: %s\n", args.error().c_str());
    usage(stderr);
    return 2;
  }
  // A folder named by --etc is meant to serve dictionaries: one that does
  // not hold them readable is refused rather than served without them.
  for (const char* name : {"wqt_fields.cf", "appendix_a", "enumtype.def"}) {
    if (!etcNamed) break;
    const std::string path = o.etc + "/" + name;
    const int fd = qmx::support::openRegularFile(path.c_str());
    if (fd < 0) {
      fprintf(stderr, "lume3svc: --etc %s: cannot read %s: %s\n", o.etc.c_str(), path.c_str(),
              qmx::support::regularFileError(errno));
      return 2;
    }
    close(fd);
  }
  if (o.services.empty()) o.services.push_back(Service{"LSVC", {}, true});
  signal(SIGTERM, onTerm);
  signal(SIGINT, onTerm);
  signal(SIGPIPE, SIG_IGN);
  qz_SetDaemonProgram(getenv("QZD_PROGRAM"));
  Lume3Service svc(o);
  if (!svc.LoadDictionaries() && etcNamed) return 2;
  qmx::tools::ControlLines control("lume3svc", [&svc](const std::string& line, std::string* why) {
    return svc.Control(line, why);
  });
  svc.ServeWhileJoining(&control);
  while (!quitFlag) {
    svc.Turn(20);
    control.read();
  }
  // The figures of the whole run, so a run ended by a signal still shows
  // what it was asked for: the status line alone, as no line asked for it.
  if (svc.JoinFailed()) return 1;
  std::string why;
  svc.Control("status", &why);
  fflush(stdout);
  svc.Leave();
  return 0;
}
