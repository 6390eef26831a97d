// What the tests of the qhost program share: where the front library is,
// the shipped sample configuration written as a test directory's
// etc/pexed.cfg, the calls of f read back from qhost's lines, qhost run over
// a whole script, and a fixture that talks to one qhost line by line.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostScript.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace qmx {
namespace test {

// The front library the tests load, or "" where this build has none.
inline std::string qhostLibrary() {
  if (const char* e = getenv("QHOST_TEST_LIBRARY")) return e;
#ifdef QMX_LIBRARY
  return QMX_LIBRARY;
#else
  return "";
#endif
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The subjects of a server's request log (sdovd --request-log), with how
// often each was asked for.
inline std::map<std::string, int> requestsIn(const std::string& path) {
  std::map<std::string, int> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) ++out[line];
  return out;
}

// The port a server program's banner ("listening on port N") names, or 0
// when none came in time.
inline int bannerPort(ChildProcess& p) {
  std::string line = p.readyLine("listening on port");
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("listening on port ([0-9]+)"))) return 0;
  return std::stoi(m[1]);
}

#ifdef PEXSIM_PROGRAM
// pexsim on a free port in `dir`, with this tree's dictionaries and `rate`
// update rounds a second; its port comes from bannerPort.
inline std::unique_ptr<ChildProcess> startPexsim(const TempDir& dir,
                                                 const std::string& rate = "20") {
  const std::string src = QMX_SOURCE_DIR;
  return std::make_unique<ChildProcess>(
      PEXSIM_PROGRAM,
      std::vector<std::string>{"--port", "0", "--be-port", "0", "--rate", rate, "--field-file",
                               src + "/etc/appendix_a", "--enum-file", src + "/etc/enumtype.def"},
      dir.path());
}
#endif

// A count pexsim's "status" line gives after `what` ("open items",
// "images", "sessions"), -1 when no such line came in time.
inline int pexsimCount(ChildProcess& pexsim, const std::string& what) {
  pexsim.say("status");
  const std::string line = pexsim.lineWith(what, 5000);
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(what + " ([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

#ifdef QZD_PROGRAM
// qzd on a free port in `dir`; `*port` gets the port its banner names, or
// stays empty when none came in time.
inline std::unique_ptr<ChildProcess> startQzd(const TempDir& dir, std::string* port) {
  auto daemon = std::make_unique<ChildProcess>(QZD_PROGRAM, std::vector<std::string>{"--port", "0"},
                                               dir.path());
  std::smatch m;
  const std::string line = daemon->readyLine("qzd: listening on");
  port->clear();
  if (std::regex_search(line, m, std::regex("listening on [0-9.]+:([0-9]+)"))) *port = m[1];
  return daemon;
}
#endif

// Writes the shipped etc/`sample` as dir's etc/pexed.cfg, each (pattern,
// replacement) applied and the message files taken from this tree.
inline void writeSampleConfig(TempDir& dir, const std::string& sample,
                              const std::vector<std::pair<std::string, std::string>>& edits) {
  const std::string src = QMX_SOURCE_DIR;
  std::string cfg = readFile(src + "/etc/" + sample);
  ASSERT_FALSE(cfg.empty()) << sample;
  for (const auto& e : edits) cfg = std::regex_replace(cfg, std::regex(e.first), e.second);
  cfg = std::regex_replace(cfg, std::regex("\"etc/messages"), "\"" + src + "/etc/messages");
  mkdir((dir.path() + "/etc").c_str(), 0755);
  dir.write("etc/pexed.cfg", cfg);
}

// The sample lume3.cfg against the daemon at `daemon` ("tcp:<port>"),
// retrying every 200 ms, with a watch period of 3 s (the monitor's beat of
// 1 s, three of them missed).
inline void writeWatchedLume3Config(TempDir& dir, const std::string& daemon) {
  writeSampleConfig(
      dir, "lume3.cfg",
      {{"daemon = \"[^\"]*\"", "daemon = \"" + daemon + "\""},
       {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"},
       {"fullRecovery = true",
        "fullRecovery = true\nConnections\\Lume3Connection\\DQA_HeartbeatInterval = 1000"}});
}

// Adds `count` LUME3 connections (L2, L3, ...) to dir's etc/pexed.cfg, a
// sample whose connectionList is "Lume3Connection": each on a bus transport
// of its own (Q2, Q3, ...) at `daemon`, retrying every 200 ms, for a
// service nobody publishes. The bus client tries the daemon for each
// transport in turn.
inline void addLume3Transports(TempDir& dir, const std::string& daemon, int count) {
  std::string list = "Lume3Connection", extra;
  for (int i = 2; i <= count + 1; ++i) {
    const std::string c = "Connections\\L" + std::to_string(i) + "\\";
    const std::string t = "Connections\\Q" + std::to_string(i) + "\\";
    list += ",L" + std::to_string(i);
    extra += c + "connectionType = \"LUME3\"\n" + c + "subscriberQZ_Connection = \"Q" +
             std::to_string(i) + "\"\n" + c + "ServiceList = \"NOSVC\"\n" + c +
             "connectRetryInterval = 200\n" + t + "connectionType = \"QZ\"\n" + t + "daemon = \"" +
             daemon + "\"\n" + t + "connectRetryInterval = 200\n";
  }
  const std::string cfg = readFile(dir.file("etc/pexed.cfg"));
  const std::string head = "connectionList = \"Lume3Connection\"";
  const size_t at = cfg.find(head);
  ASSERT_NE(at, std::string::npos) << cfg;
  dir.write("etc/pexed.cfg", cfg.substr(0, at) + "connectionList = \"" + list + "\"" +
                                 cfg.substr(at + head.size()) + extra);
}

// One call of f as qhost printed it, read back into values.
struct FCall {
  bool fieldMode = false;
  std::vector<std::string> items;    // field mode
  std::vector<std::string> records;  // record bytes
};

inline bool parseFLine(const std::string& line, FCall* out) {
  namespace qh = qmx::qhost;
  if (line.rfind("f[", 0) != 0 || line.back() != ']') return false;
  std::vector<std::string> args = qh::splitArguments(line.substr(2, line.size() - 3));
  std::vector<qh::Value> values;
  for (const std::string& a : args) {
    std::string error;
    K x = qh::parse(a, &error);
    if (!x) return false;
    values.push_back(qh::valueOf(x));
    r0(x);
  }
  out->fieldMode = values.size() == 2;
  if (values.empty() || values.back().type != KQ_LIST) return false;
  for (const qh::Value& r : values.back().items) out->records.push_back(r.text);
  if (out->fieldMode) {
    if (values[0].type != KQ_SYMBOLS) return false;
    for (const qh::Value& s : values[0].items) out->items.push_back(s.text);
  }
  return true;
}

// What q heard of `item` in `lines`, one letter per call, in order: f a
// record of it, s stale (stt state 2), o ok (1), c any other status.
inline std::string itemStory(const std::vector<std::string>& lines, const std::string& item) {
  std::string out;
  const std::string stt = "stt[`" + item + ";";
  for (const std::string& l : lines) {
    if (l.rfind(stt, 0) == 0) {
      out += l.find(";2i]") != std::string::npos   ? 's'
             : l.find(";1i]") != std::string::npos ? 'o'
                                                   : 'c';
      continue;
    }
    FCall c;
    if (l.rfind("f[", 0) != 0 || !parseFLine(l, &c)) continue;
    for (const std::string& i : c.items)
      if (i == item) out += 'f';
  }
  return out;
}

// The records of `item` in the calls of f among `lines`, in order.
inline std::vector<std::string> itemRecords(const std::vector<std::string>& lines,
                                            const std::string& item) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    FCall c;
    if (l.rfind("f[", 0) != 0 || !parseFLine(l, &c)) continue;
    for (size_t i = 0; i < c.items.size() && i < c.records.size(); ++i)
      if (c.items[i] == item) out.push_back(c.records[i]);
  }
  return out;
}

// How often `part` stands in `text`.
inline int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// How many of `lines` are `line`.
inline int countLines(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const std::string& l : lines) n += l == line;
  return n;
}

// Runs qhost in `dir` with `script` to its end; its lines, and its exit
// status in *status.
inline std::vector<std::string> runQHost(const TempDir& dir, const std::vector<std::string>& script,
                                         int* status) {
  std::vector<std::string> args{"--lib", qhostLibrary(), "--width", "0"};
  args.insert(args.end(), script.begin(), script.end());
  ChildProcess host(QHOST_PROGRAM, args, dir.path());
  std::vector<std::string> lines = host.restOfLines(60000);
  *status = host.wait(15000);
  return lines;
}

// The lines, each cut to `width`, for a failure message.
inline std::string joinedLines(const std::vector<std::string>& lines, size_t width) {
  std::string out;
  for (const std::string& l : lines) out += l.substr(0, width) + "\n";
  return out;
}

// A test that talks to one qhost reading its script from stdin. qhost's
// lines are kept: an answer is looked for from where the last answer was,
// a call of f, stt, rec or dis from after the last one taken, so a call
// printed before the answer to a command is not lost.
class QHostConversation : public ::testing::Test {
 protected:
  // `waitMs`: how long ask, next and nextF wait unless told otherwise.
  explicit QHostConversation(int waitMs) : waitMs_(waitMs) {}

  // With separateErrors, qhost's standard error is kept apart from its
  // lines (host_->errors()).
  void startHost(bool separateErrors = false) {
    host_ = std::make_unique<ChildProcess>(
        QHOST_PROGRAM, std::vector<std::string>{"--lib", qhostLibrary(), "--script", "-"},
        dir_.path(), separateErrors);
    ASSERT_TRUE(host_->started());
  }

  // Finds the first line at or after `from` that `match` accepts, reading
  // more within ms; returns its index or -1.
  long find(size_t from, const std::function<bool(const std::string&)>& match, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (size_t i = from;; ++i) {
      while (i >= lines_.size()) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) return -1;
        std::string line = host_->lineWith("", left);
        if (line.empty() && host_->wait(0) >= 0) return -1;
        if (!line.empty()) lines_.push_back(line);
      }
      if (match(lines_[i])) return static_cast<long>(i);
    }
  }

  // Reads qhost's lines for ms without looking for any.
  void readFor(int ms) {
    find(
        lines_.size(), [](const std::string&) { return false; }, ms);
  }

  // Reads qhost's lines until `done` holds or ms pass; true when it held.
  template <class F>
  bool waitFor(F done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      readFor(static_cast<int>(std::min<long>(left, 100)));
    }
    return true;
  }

  // Asks `service` for `item` (ssub) until an answer only its server gives
  // comes back: the first record of the item, or its status holding
  // `answer` (e.g. "Item not found" for an item the server does not have);
  // true when one came within ms. A service that answered is up in the
  // session, so what is asked after this sees it up. A request made before
  // that waits for the service or is refused, and is asked again. The
  // calls read here are taken (next() goes on after the answer).
  bool waitServiceAnswers(const std::string& service, const std::string& item,
                          const std::string& answer, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto left = [&] {
      return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count());
    };
    const std::string status = "stt[`" + item + ";", record = "`" + item;
    auto ofItem = [&](const std::string& l) {
      return l.rfind(status, 0) == 0 ||
             (l.rfind("f[", 0) == 0 && l.find(record) != std::string::npos);
    };
    while (left() > 0) {
      const size_t from = lines_.size();
      if (ask("ssub[`" + service + ";`" + item + "]", left()).empty()) return false;
      // Its statuses until one closes it (then it is asked again).
      for (long at = find(from, ofItem, left()); at >= 0; at = find(at + 1, ofItem, left())) {
        const std::string& l = lines_[static_cast<size_t>(at)];
        if (l.rfind("f[", 0) == 0 || l.find(answer) != std::string::npos) {
          taken_ = std::max(taken_, static_cast<size_t>(at) + 1);
          return true;
        }
        if (l.find(";3i]") != std::string::npos || l.find(";4i]") != std::string::npos) break;
      }
      readFor(std::max(0, std::min(left(), 100)));
    }
    return false;
  }

  // Lines of the library's log (qmx.log in the test's folder) that
  // `pattern` (a regular expression) finds.
  size_t logLines(const std::string& pattern) const {
    const std::regex re(pattern);
    std::istringstream log(readFile(dir_.file("qmx.log")));
    size_t n = 0;
    for (std::string line; std::getline(log, line);) n += std::regex_search(line, re);
    return n;
  }

  // Reads qhost's lines until `pattern` finds `atLeast` lines of the log or
  // ms pass; true when it did.
  bool waitForLog(const std::string& pattern, size_t atLeast, int ms) {
    return waitFor([&] { return logLines(pattern) >= atLeast; }, ms);
  }

  // Lines from `from` on that start with `prefix` and hold `part`.
  int countFrom(size_t from, const std::string& prefix, const std::string& part) const {
    int n = 0;
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].rfind(prefix, 0) == 0 && lines_[i].find(part) != std::string::npos) ++n;
    return n;
  }

  // Sends a command line and returns qhost's answer ("<line> -> <answer>").
  std::string ask(const std::string& line, int ms = 0) {
    EXPECT_TRUE(host_->say(line));
    std::string head = line + " -> ";
    long i = find(
        answered_, [&](const std::string& l) { return l.rfind(head, 0) == 0; }, wait(ms));
    if (i < 0) return "";
    answered_ = static_cast<size_t>(i) + 1;
    return lines_[static_cast<size_t>(i)].substr(head.size());
  }

  // The next line that starts with `prefix`, or "" after ms.
  std::string next(const std::string& prefix, int ms = 0) {
    long i = find(
        taken_, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, wait(ms));
    if (i < 0) return "";
    taken_ = static_cast<size_t>(i) + 1;
    return lines_[static_cast<size_t>(i)];
  }

  // The next call of f.
  FCall nextF(int ms = 0) {
    FCall c;
    std::string line = next("f[", ms);
    EXPECT_TRUE(parseFLine(line, &c)) << "no call of f: " << line << "\n" << all();
    return c;
  }

  // Ends qhost with "quit" and returns its exit status.
  int quitHost() {
    host_->say("quit");
    host_->closeInput();
    for (const std::string& l : host_->restOfLines(15000)) lines_.push_back(l);
    return host_->wait(15000);
  }

  // Quits (expecting exit 0) and returns how long qhost took to end.
  long timedQuit() {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(quitHost(), 0) << all();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - begin)
                                 .count());
  }

  std::string all() const {
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> host_;
  std::vector<std::string> lines_;
  size_t answered_ = 0, taken_ = 0;

 private:
  int wait(int ms) const { return ms > 0 ? ms : waitMs_; }
  int waitMs_;
};

}  // namespace test
}  // namespace qmx
