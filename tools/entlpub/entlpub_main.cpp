// entlpub: publishes the records of an entitlement system on a bus daemon,
// from a small text description: the configuration record, permission
// records (user, user@station, group, "+") and group records. Each record is
// a packed self-describing message sent as opaque data on its subject; the
// permission lists and group images are laid out as the agent reads them.
//
// The description (one item a line, '#' starts a remark):
//   config [recver=1] [sysver=4] [semantics=110] [admins=ann,bob]
//   record NAME [group=G] [mnemonic=M] [missing]
//     grant|revoke METHOD SERVICE SUBJECT [EXPRESSION...]
//   group GROUP.NAME [missing]
//     terminal NAME | subgroup GROUP.NAME
//
// Control lines on standard input, each answered with one line, "entlpub:
// WORD done" or "entlpub: " and what was wrong:
//   publish            publish every record now
//   load FILE          read another description and publish it
//   drop NAME [STATUS] publish a drop of record NAME of the description
//                      (message type 4)
//   status NAME CODE   publish record NAME, without entitlements, with this status
//   interval MS        publish every record again this often (0: stop)
//   quit
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "bus/client/qz.h"
#include "busmsg/msg/NoxMsg.h"
#include "foundation/Plat/ByteOrder.h"
#include "foundation/Plat/RegularFile.h"
#include "toolsupport/ToolSupport.h"

using qmx::nox::NoxMsg;

namespace {

using qmx::tools::parseNumber;

// Record statuses and the interval in milliseconds a control line may give.
constexpr long kMaxStatus = 2147483647L;
constexpr long kMaxIntervalMs = 86400000L;

volatile sig_atomic_t quitFlag = 0;
void onTerm(int) { quitFlag = 1; }

struct Entitlement {
  int action;  // 0 grant, 1 revoke
  std::string method, service, subject, expression;
};
struct Record {
  std::string name, group, mnemonic;
  bool missing = false;
  std::vector<Entitlement> entitlements;
};
struct Item {
  int type;  // 1 terminal, 2 subgroup
  std::string name;
};
struct Group {
  std::string name;
  bool missing = false;
  std::vector<Item> items;
};
struct Description {
  bool hasConfig = false;
  int recver = 1, sysver = 4;
  std::string semantics = "110";
  std::vector<std::string> admins;
  std::vector<Record> records;
  std::vector<Group> groups;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

bool load(const std::string& path, Description* out, std::string* error) {
  // A regular file only: a directory would read as empty (no records), a
  // FIFO or a device would hold the reader.
  FILE* f = qmx::support::fopenRegularFile(path.c_str());
  if (f == nullptr) {
    *error = "cannot read " + path + ": " + qmx::support::regularFileError(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  const bool readAll = !ferror(f);
  fclose(f);
  if (!readAll) {
    *error = "cannot read " + path;
    return false;
  }
  std::istringstream in(text);
  Description d;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    auto bad = [&](const std::string& why) {
      *error = path + ":" + std::to_string(n) + ": " + why;
      return false;
    };
    if (w[0] == "config") {
      d.hasConfig = true;
      for (size_t i = 1; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos) return bad("config takes key=value");
        std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
        long n = 0;
        if (k == "recver" || k == "sysver") {
          if (!parseNumber(v, -32768, 32767, &n))
            return bad(k + " must be a number from -32768 to 32767: " + v);
          (k == "recver" ? d.recver : d.sysver) = static_cast<int>(n);
        } else if (k == "semantics")
          d.semantics = v;
        else if (k == "admins") {
          std::stringstream ss(v);
          for (std::string a; std::getline(ss, a, ',');)
            if (!a.empty()) d.admins.push_back(a);
        } else
          return bad("unknown config key " + k);
      }
    } else if (w[0] == "record") {
      if (w.size() < 2) return bad("record needs a name");
      Record r;
      r.name = w[1];
      for (size_t i = 2; i < w.size(); ++i) {
        if (w[i] == "missing")
          r.missing = true;
        else if (w[i].rfind("group=", 0) == 0)
          r.group = w[i].substr(6);
        else if (w[i].rfind("mnemonic=", 0) == 0)
          r.mnemonic = w[i].substr(9);
        else
          return bad("unknown record option " + w[i]);
      }
      d.records.push_back(r);
    } else if (w[0] == "grant" || w[0] == "revoke") {
      if (d.records.empty() || w.size() < 4)
        return bad("grant/revoke METHOD SERVICE SUBJECT [EXPR] after a record");
      Entitlement e{w[0] == "grant" ? 0 : 1, w[1], w[2], w[3], ""};
      for (size_t i = 4; i < w.size(); ++i) e.expression += (i > 4 ? " " : "") + w[i];
      d.records.back().entitlements.push_back(e);
    } else if (w[0] == "group") {
      if (w.size() < 2) return bad("group needs a name");
      Group g;
      g.name = w[1];
      g.missing = w.size() > 2 && w[2] == "missing";
      d.groups.push_back(g);
    } else if (w[0] == "terminal" || w[0] == "subgroup") {
      if (d.groups.empty() || w.size() != 2) return bad("terminal/subgroup NAME after a group");
      d.groups.back().items.push_back(Item{w[0] == "terminal" ? 1 : 2, w[1]});
    } else {
      return bad("unknown line " + w[0]);
    }
  }
  *out = d;
  return true;
}

// A string of the permission list: a big-endian 2-byte length, the bytes,
// and a pad byte to an even offset.
void putString(std::string& out, const std::string& s) {
  char length[2];
  qmx::support::storeBe16(length, static_cast<uint16_t>(s.size()));
  out.append(length, 2);
  out += s;
  if (out.size() % 2) out += '\0';
}

std::string permissionList(const Record& r) {
  std::string out;
  for (const Entitlement& e : r.entitlements) {
    out += static_cast<char>(e.action);
    out += '\0';
    putString(out, e.method);
    putString(out, e.service);
    putString(out, e.subject);
    putString(out, e.expression);
  }
  return out;
}

void put32(std::string& b, size_t at, uint32_t v) { qmx::support::storeBe32(&b[at], v); }

std::string groupImage(const Group& g, uint32_t sequence) {
  std::string names;
  std::string image(80 + 12 * g.items.size(), '\0');
  put32(image, 4, sequence);
  put32(image, 64, static_cast<uint32_t>(g.items.size()));
  put32(image, 68, static_cast<uint32_t>(80 + 12 * g.items.size()));
  for (size_t i = 0; i < g.items.size(); ++i) {
    size_t at = 80 + 12 * i;
    size_t len = g.items[i].name.size() + 1;
    qmx::support::storeBe16(&image[at], static_cast<uint16_t>(len));
    qmx::support::storeBe16(&image[at + 2], static_cast<uint16_t>(names.size()));
    image[at + 4] = 2;  // old
    image[at + 5] = static_cast<char>(g.items[i].type);
    names.append(g.items[i].name.c_str(), len);
  }
  put32(image, 72, static_cast<uint32_t>(names.size()));
  put32(image, 76, 0x1cc1c11c);
  return image + names;
}

int sendMsg(qz_SessionHandle s, const std::string& subject, NoxMsg& msg) {
  uint32_t n = msg.PackSize(nullptr);
  std::vector<char> bytes(n);
  if (n == 0 || !msg.Pack(nullptr, bytes.data()).ok()) return -1;
  return qz_Send(s, subject.c_str(), 7, n, bytes.data());
}

void header(NoxMsg& m, int32_t type, int32_t status) {
  m.Append("MSG_TYPE", type);
  m.Append("REC_TYPE", int32_t{4084});
  m.Append("REC_STATUS", status);
  m.Append("SEQNO", int32_t{0});
}

int publishRecord(qz_SessionHandle s, const Record& r, int32_t status) {
  NoxMsg m;
  header(m, 1, r.missing ? 17 : status);
  if (!r.missing) {
    std::string list = permissionList(r);
    m.Append("USER_PERM_VER", int32_t{1});
    m.Append("USER_PERM_LEN", static_cast<uint16_t>(list.size()));
    m.Append("USER_PERM_LIST", qmx::nox::NOXMSG_OPAQUE, static_cast<uint32_t>(list.size()),
             list.data());
    if (!r.group.empty()) m.Append("USER_PERM_GROUP", r.group.c_str());
    if (!r.mnemonic.empty()) m.Append("USER_PERM_MNEMONIC", r.mnemonic.c_str());
  }
  return sendMsg(s, "USER.PERM." + r.name + ".SYS", m);
}

// What a round of publishing could not send, by kind.
struct Unsent {
  bool config = false;
  size_t records = 0, groups = 0;
  bool any() const { return config || records > 0 || groups > 0; }
};

Unsent publishAll(qz_SessionHandle s, const Description& d, uint32_t* sequence) {
  Unsent unsent;
  if (d.hasConfig) {
    NoxMsg m;
    m.Append("MSG_TYPE", int32_t{1});
    m.Append("REC_STATUS", int32_t{0});
    m.Append("ENTL_RECORD_VER", static_cast<int16_t>(d.recver));
    m.Append("ENTL_SYSTEM_VER", static_cast<int16_t>(d.sysver));
    m.Append("ENTL_SEMANTICS", d.semantics.c_str());
    std::string admins;
    for (const std::string& a : d.admins) admins += (admins.empty() ? "" : " ") + a;
    m.Append("ENTL_UID_CNT", static_cast<int16_t>(d.admins.size()));
    m.Append("ENTL_ADMIN_UIDS", admins.c_str());
    unsent.config = sendMsg(s, "USER.CONFIG.ENTL.SYS", m) != 0;
  }
  for (const Record& r : d.records) unsent.records += publishRecord(s, r, 0) != 0;
  ++*sequence;
  for (const Group& g : d.groups) {
    NoxMsg m;
    header(m, 1, g.missing ? 17 : 0);
    if (!g.missing) {
      std::string image = groupImage(g, *sequence);
      m.Append("GROUP_DATA", qmx::nox::NOXMSG_OPAQUE, static_cast<uint32_t>(image.size()),
               image.data());
    }
    unsent.groups += sendMsg(s, g.name, m) != 0;
  }
  return unsent;
}

// Publishes every record; false, with *why naming what could not be sent
// ("the configuration, 2 of the records and 1 of the groups"), when some
// could not.
bool publishAllOr(qz_SessionHandle s, const Description& d, uint32_t* sequence, std::string* why) {
  const Unsent unsent = publishAll(s, d, sequence);
  if (!unsent.any()) return true;
  std::vector<std::string> parts;
  if (unsent.config) parts.push_back("the configuration");
  if (unsent.records > 0) parts.push_back(std::to_string(unsent.records) + " of the records");
  if (unsent.groups > 0) parts.push_back(std::to_string(unsent.groups) + " of the groups");
  *why = "could not publish ";
  for (size_t i = 0; i < parts.size(); ++i)
    *why += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return false;
}

// Carries out one control line; false, with *why saying what was wrong
// (left empty for a line it does not know), when it did nothing.
bool control(qz_SessionHandle s, Description& d, uint32_t* sequence, long* interval,
             const std::string& line, std::string* why) {
  std::vector<std::string> w = words(line);
  if (w.empty()) return false;
  if (w[0] == "publish" && w.size() == 1) return publishAllOr(s, d, sequence, why);
  if (w[0] == "load") {
    if (w.size() != 2) {
      *why = "load needs one description file: " + line;
      return false;
    }
    Description next;
    if (!load(w[1], &next, why)) return false;
    d = next;
    return publishAllOr(s, d, sequence, why);
  }
  long n = 1;
  if (w[0] == "drop") {
    if ((w.size() != 2 && w.size() != 3) ||
        (w.size() == 3 && !parseNumber(w[2], -kMaxStatus - 1, kMaxStatus, &n))) {
      *why = "drop needs a record name and maybe a whole status number: " + line;
      return false;
    }
    // A drop of a record nobody published tells the agent nothing.
    bool known = false;
    for (const Record& r : d.records) known = known || r.name == w[1];
    if (!known) {
      *why = "no record " + w[1];
      return false;
    }
    NoxMsg m;
    header(m, 4, static_cast<int32_t>(n));
    m.Append("DROP", w[1].c_str());
    if (sendMsg(s, "USER.PERM." + w[1] + ".SYS", m) == 0) return true;
    *why = "could not publish the drop of " + w[1];
    return false;
  }
  if (w[0] == "status") {
    // The record without entitlements, under the given record status.
    if (w.size() != 3 || !parseNumber(w[2], -kMaxStatus - 1, kMaxStatus, &n)) {
      *why = "status needs a record name and a whole status number: " + line;
      return false;
    }
    Record empty;
    empty.name = w[1];
    if (publishRecord(s, empty, static_cast<int32_t>(n)) == 0) return true;
    *why = "could not publish the status of " + w[1];
    return false;
  }
  if (w[0] == "interval") {
    if (w.size() != 2 || !parseNumber(w[1], 0, kMaxIntervalMs, interval)) {
      *why = "interval needs a number of milliseconds from 0 to " + std::to_string(kMaxIntervalMs) +
             ": " + line;
      return false;
    }
    return true;
  }
  if (w[0] == "quit" && w.size() == 1) {
    quitFlag = 1;
    return true;
  }
  return false;
}

void usage(FILE* out) {
  fputs(
      "usage: entlpub [options] DESCRIPTION\n"
      "Publishes the entitlement records of DESCRIPTION on a bus daemon, then\n"
      "takes control lines on standard input (publish, load FILE, drop NAME\n"
      "[STATUS], status NAME CODE, interval MS, quit), answering each with one\n"
      "line: \"entlpub: WORD done\" or \"entlpub: \" and why it did nothing.\n"
      "options:\n"
      "  --daemon STRING    the daemon (default tcp:7500)\n"
      "  --service TEXT, --network TEXT\n"
      "  --interval MS      publish every record again this often, up to 86400000\n"
      "                     (default 0: once)\n"
      "  --help             this text\n",
      out);
}

int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  std::string daemon = "tcp:7500", service, network, path;
  long interval = 0;
  qmx::tools::ToolOptions args(argc, argv);
  while (args.next()) {
    if (args.help()) {
      usage(stdout);
      return 0;
    } else if (args.is("--daemon")) {
      if (!args.daemon(&daemon)) break;
    } else if (args.is("--service")) {
      if (!args.value(&service)) break;
    } else if (args.is("--network")) {
      if (!args.value(&network)) break;
    } else if (args.is("--interval")) {
      if (!args.number(0, kMaxIntervalMs, &interval)) break;
    } else if (args.name().empty() || args.name()[0] == '-') {
      args.unknown();
      break;
    } else if (!path.empty()) {
      args.fail("one DESCRIPTION only: " + path + ", " + args.name());
      break;
    } else {
      path = args.name();
    }
  }
  if (!args.error().empty()) {
    fprintf(stderr, "entlpub: %s\n", args.error().c_str());
    usage(stderr);
    return 2;
  }
  if (path.empty()) {
    usage(stderr);
    return 2;
  }
  Description d;
  std::string error;
  if (!load(path, &d, &error)) {
    fprintf(stderr, "entlpub: %s\n", error.c_str());
    return 1;
  }
  signal(SIGTERM, onTerm);
  signal(SIGINT, onTerm);
  signal(SIGPIPE, SIG_IGN);
  qz_SessionHandle s = nullptr;
  int rc = qz_InitSync(&s, service.c_str(), network.c_str(), daemon.c_str());
  if (rc != 0) {
    fprintf(stderr, "entlpub: cannot join the bus: %s\n", qz_ErrorText(nullptr, rc));
    return 1;
  }
  // The daemon's loss is said in one line of its own: an advisory the bus
  // client finds no listener for is printed raw, several lines of it. It is
  // not joined again, so nothing more reaches the bus.
  qz_ListenId lost;
  qz_ListenSubject(
      s, &lost, "_QZ.WARN.SYSTEM.QZD.DISCONNECTED",
      [](qz_SessionHandle, const void*, const void*, int, uint32_t, const void*, void*) {
        fprintf(stderr, "entlpub: the daemon is gone; nothing more is published\n");
      },
      nullptr);
  uint32_t sequence = 0;
  publishAll(s, d, &sequence);
  printf("entlpub: published %zu records and %zu groups\n", d.records.size(), d.groups.size());
  fflush(stdout);
  int64_t next = nowMs() + interval;
  qmx::tools::ControlLines lines("entlpub", [&](const std::string& line, std::string* why) {
    return control(s, d, &sequence, &interval, line, why);
  });
  while (!quitFlag) {
    // A descriptor of -1 (the input ended) is passed over by poll.
    struct pollfd p = {lines.fd(), POLLIN, 0};
    if (poll(&p, 1, 50) > 0) lines.read();
    qz_NextMessage(s, 0);
    if (interval > 0 && nowMs() >= next) {
      publishAll(s, d, &sequence);
      next = nowMs() + interval;
    }
  }
  qz_Term(s);
  return 0;
}
