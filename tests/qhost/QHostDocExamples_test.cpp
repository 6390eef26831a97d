// The example sessions of the pages, read from the pages themselves and run
// as they are written, so a page cannot drift from what the programs do:
// every block of README.md and docs/tools.md whose lines begin with "$ " is
// a session. Its commands run one after the other, by bash, in a folder
// laid out as the top of the repository (etc/ with the samples, build/dev
// and build/demo with this build's programs and library, build/demo/run as
// scripts/demo makes it); a command ending in "&" is a server, started and
// waited for until it says it listens. The lines a page shows after a
// command are what it must print, as far as a run repeats them: every
// answer of an entry point and every "until" in their order, every stt
// line, as many rec[] and dis[], the items of every f line, and a clean
// end (exit 0, no q object left, no fault). The "start it with" commands
// of docs/tools.md's table start as written, for the programs this test
// has (pexsim, voskd, qzd, lume3svc, sdovd, qzcli).
//
// The one liberty taken: the ports the samples and commands name (8101,
// 7500, 4568, 8211) are moved to free ones, in the samples and the
// commands alike, and a server started without its port option gets one
// (pexsim's older-form port and sdovd's discovery are turned off), so the
// test never meets another program on a fixed port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {
// Named within: the unity build puts several test files in one unit.
namespace docpages {

using qmx::test::ChildProcess;
using qmx::test::qhostLibrary;
using qmx::test::readFile;
using qmx::test::TempDir;

// One "$ " command of a page, its continuation lines joined, and the lines
// the page shows after it.
struct Command {
  int line = 0;  // of the page
  std::string text;
  bool background = false;
  std::vector<std::string> shown;
};

struct Session {
  std::string page;
  int line = 0;
  std::vector<Command> commands;
};

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// The command without a trailing shell remark ("  # port 8101").
std::string withoutRemark(const std::string& s) {
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (quote != 0) {
      if (s[i] == quote) quote = 0;
    } else if (s[i] == '\'' || s[i] == '"') {
      quote = s[i];
    } else if (s[i] == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) {
      return trimmed(s.substr(0, i));
    }
  }
  return trimmed(s);
}

// Every fenced block of `page` whose first line begins with "$ ".
std::vector<Session> sessionsOf(const std::string& page) {
  std::vector<Session> out;
  std::vector<std::string> lines;
  {
    std::istringstream in(readFile(std::string(QMX_SOURCE_DIR) + "/" + page));
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("```", 0) != 0) continue;
    size_t end = i + 1;
    while (end < lines.size() && lines[end].rfind("```", 0) != 0) ++end;
    if (end < lines.size() && i + 1 < end && lines[i + 1].rfind("$ ", 0) == 0) {
      Session s;
      s.page = page;
      s.line = static_cast<int>(i + 2);
      for (size_t k = i + 1; k < end; ++k) {
        if (lines[k].rfind("$ ", 0) == 0) {
          Command c;
          c.line = static_cast<int>(k + 1);
          std::string text = lines[k].substr(2);
          while (!text.empty() && text.back() == '\\' && k + 1 < end) {
            text.pop_back();
            text += " " + trimmed(lines[++k]);
          }
          c.text = withoutRemark(text);
          if (!c.text.empty() && c.text.back() == '&') {
            c.background = true;
            c.text = trimmed(c.text.substr(0, c.text.size() - 1));
          }
          s.commands.push_back(c);
        } else if (!s.commands.empty() && !trimmed(lines[k]).empty()) {
          s.commands.back().shown.push_back(lines[k]);
        }
      }
      out.push_back(s);
    }
    i = end;
  }
  return out;
}

// The words of a command as the shell splits them (quotes kept together).
std::vector<std::string> wordsOf(const std::string& s) {
  std::vector<std::string> out;
  std::string word;
  bool any = false;
  char quote = 0;
  for (char c : s) {
    if (quote != 0) {
      if (c == quote)
        quote = 0;
      else
        word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      any = true;
    } else if (c == ' ' || c == '\t') {
      if (any || !word.empty()) out.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
    }
  }
  if (any || !word.empty()) out.push_back(word);
  return out;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A server program of the pages: the line by which it says it is ready,
// the option of its port and the port it takes without one.
struct Server {
  const char* name;
  const char* ready;
  const char* portOption;
  int defaultPort;
  const char* extra[2];  // options that keep it off other fixed ports
};
const Server kServers[] = {
    {"pexsim", "listening on", "--port", 8101, {"--be-port", "0"}},
    {"sdovd", "listening on", "--port", 4568, {"--disc-port", "0"}},
    {"qzd", "listening on", "--port", 7500, {nullptr, nullptr}},
    {"voskd", "listening on", "--port", 8211, {nullptr, nullptr}},
    {"lume3svc", "joined the bus", "--daemon", 7500, {nullptr, nullptr}},
    {"qzcli", "listening", "--daemon", 7500, {nullptr, nullptr}},
};

const Server* serverNamed(const std::string& name) {
  for (const Server& s : kServers)
    if (name == s.name) return &s;
  return nullptr;
}

// The folder laid out as the top of the repository, and the free ports that
// stand for the fixed ones.
class QHostDocExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    for (int fixed : {8101, 7500, 4568, 8211}) {
      ports_[fixed] = qmx::test::freePort();
      ASSERT_GT(ports_[fixed], 0);
    }
    const std::string src = QMX_SOURCE_DIR;
    const std::string lib = qhostLibrary();
    const std::string build = lib.substr(0, lib.rfind('/'));
    const std::string top = top_.path();
    // etc: the samples with the ports moved, everything else linked.
    mkdir((top + "/etc").c_str(), 0755);
    for (const char* name :
         {"appendix_a", "enumtype.def", "messages", "Entitle.cf", "nox_api.cf", "service.tokens",
          "wqt_fields.cf", "wqt_records.cf", "lumesvc_fields.cf", "lumesvc_records.cf",
          "ostrand_fields.cf", "ostrand_flist.cf"})
      symlink((src + "/etc/" + name).c_str(), (top + "/etc/" + name).c_str());
    for (const char* name : {"pexed.cfg", "pexed-entitled.cfg", "sdov.cfg", "lume3.cfg",
                             "voskd.cfg", "lynxprov.cfg", "lynxcons.cfg"})
      top_.write(std::string("etc/") + name, movePorts(readFile(src + "/etc/" + name)));
    // build/dev: this build; build/demo: its programs and library, and the
    // run folder scripts/demo makes (the sample, its message files named by
    // absolute paths).
    mkdir((top + "/build").c_str(), 0755);
    symlink(build.c_str(), (top + "/build/dev").c_str());
    mkdir((top + "/build/demo").c_str(), 0755);
    symlink((build + "/tools").c_str(), (top + "/build/demo/tools").c_str());
    symlink(lib.c_str(), (top + "/build/demo/libqmx.so").c_str());
    mkdir((top + "/build/demo/run").c_str(), 0755);
    mkdir((top + "/build/demo/run/etc").c_str(), 0755);
    top_.write("build/demo/run/etc/pexed.cfg",
               std::regex_replace(readFile(top + "/etc/pexed.cfg"), std::regex("\"etc/messages"),
                                  "\"" + src + "/etc/messages"));
  }

  std::string movePorts(const std::string& text) const {
    std::string out = text;
    for (const auto& p : ports_)
      out = std::regex_replace(out, std::regex("\\b" + std::to_string(p.first) + "\\b"),
                               std::to_string(p.second));
    return out;
  }

  // The words of a server's command with the ports moved, and the options
  // it gets when the command gives none.
  std::vector<std::string> serverWords(const std::string& text, const Server& server) const {
    std::vector<std::string> words = wordsOf(movePorts(text));
    std::vector<std::string> added;
    auto has = [&](const char* option) {
      for (const std::string& w : words)
        if (w == option) return true;
      return false;
    };
    if (!has(server.portOption)) {
      const std::string port = std::to_string(ports_.at(server.defaultPort));
      added.push_back(server.portOption);
      added.push_back(std::string(server.portOption) == "--daemon" ? "tcp:" + port : port);
    }
    if (server.extra[0] != nullptr && !has(server.extra[0])) {
      added.push_back(server.extra[0]);
      added.push_back(server.extra[1]);
    }
    // qzcli takes its options before the command word.
    words.insert(words.begin() + 1, added.begin(), added.end());
    return words;
  }

  // Starts a server command in `dir` and waits for its ready line; null
  // (with a failure) when it does not come.
  std::unique_ptr<ChildProcess> startServer(const std::string& text, const std::string& dir,
                                            const std::string& where) {
    std::vector<std::string> words = wordsOf(text);
    std::string env;
    while (!words.empty() && words[0].find('=') != std::string::npos) {
      env = words[0];
      words.erase(words.begin());
    }
    const Server* server = words.empty() ? nullptr : serverNamed(baseName(words[0]));
    if (server == nullptr || !env.empty()) {
      ADD_FAILURE() << where << ": a server this test does not start: " << text;
      return nullptr;
    }
    std::string rest = text.substr(text.find(words[0]) + words[0].size());
    words = serverWords(words[0] + rest, *server);
    std::string program = words[0];
    if (program.find('/') == std::string::npos)
      program = built(program);
    else if (program[0] != '/')
      program = dir + "/" + program;
    auto child = std::make_unique<ChildProcess>(
        program, std::vector<std::string>(words.begin() + 1, words.end()), dir);
    if (child->readyLine(server->ready).empty()) {
      ADD_FAILURE() << where << ": " << text << " did not say \"" << server->ready
                    << "\": " << child->all();
      return nullptr;
    }
    return child;
  }

  // A program of this build by its name.
  static std::string built(const std::string& name) {
    const std::string lib = qhostLibrary();
    return lib.substr(0, lib.rfind('/')) + "/tools/" + name + "/" + name;
  }

  // Runs a session of `page` as written: each command in turn, servers kept
  // until the end, and what each prints held against what the page shows.
  void runSession(const Session& s) {
    std::vector<std::unique_ptr<ChildProcess>> servers;
    std::string dir = top_.path();
    for (const Command& c : s.commands) {
      const std::string where = s.page + ":" + std::to_string(c.line);
      SCOPED_TRACE(where);
      if (c.background) {
        std::unique_ptr<ChildProcess> server = startServer(c.text, dir, where);
        if (server == nullptr) return;
        servers.push_back(std::move(server));
        continue;
      }
      ChildProcess shell("/bin/bash", {"-c", movePorts(c.text)}, dir);
      const std::vector<std::string> lines = shell.restOfLines(60000);
      const int status = shell.wait(15000);
      EXPECT_EQ(status, 0) << c.text << "\n" << qmx::test::joinedLines(lines, 200);
      compare(c.shown, lines);
      std::smatch m;
      if (std::regex_search(c.text, m, std::regex("^cd ([^ ;&]+) &&"))) dir += "/" + m[1].str();
    }
  }

  // What a run must repeat of the lines a page shows.
  static void compare(const std::vector<std::string>& shown, const std::vector<std::string>& got) {
    const std::string all = qmx::test::joinedLines(got, 200);
    const std::regex reached("^(until [0-9]+ [a-z]+): reached \\([0-9]+ ms\\)$");
    auto ordered = [&](const std::string& l) {
      std::smatch m;
      if (std::regex_match(l, m, reached)) return m[1].str() + ": reached";
      return l.find(" -> ") != std::string::npos && l.rfind("f[", 0) != 0 ? l : std::string();
    };
    // Answers and waits in their order.
    size_t at = 0;
    for (const std::string& l : shown) {
      const std::string want = ordered(l);
      if (want.empty()) continue;
      while (at < got.size() && ordered(got[at]) != want) ++at;
      EXPECT_LT(at, got.size()) << "not printed (in this order): " << l << "\n" << all;
      if (at < got.size()) ++at;
    }
    auto count = [](const std::vector<std::string>& v, const std::string& line) {
      long n = 0;
      for (const std::string& l : v) n += l == line;
      return n;
    };
    std::set<std::string> items;  // of the f lines printed
    for (const std::string& l : got) {
      if (l.rfind("f[", 0) != 0) continue;
      const std::string head = l.substr(2, l.find(';') - 2);
      for (size_t b = head.find('`'); b != std::string::npos; b = head.find('`', b + 1))
        items.insert(head.substr(b + 1, head.find('`', b + 1) - b - 1));
    }
    for (const std::string& l : shown) {
      if (l.rfind("stt[", 0) == 0) EXPECT_EQ(count(got, l), 1) << l << "\n" << all;
      if (l.rfind("f[", 0) == 0) {
        const std::string head = l.substr(2, l.find(';') - 2);
        for (size_t b = head.find('`'); b != std::string::npos; b = head.find('`', b + 1)) {
          const std::string item = head.substr(b + 1, head.find('`', b + 1) - b - 1);
          EXPECT_EQ(items.count(item), 1u) << "no record of " << item << " reached f\n" << all;
        }
      }
      if (l.rfind("qhost: ", 0) == 0) {
        bool clean = false;
        for (const std::string& g : got)
          clean |= g.rfind("qhost: ", 0) == 0 &&
                   g.find("objects alive 0, faults 0") != std::string::npos;
        EXPECT_TRUE(clean) << all;
      }
    }
    for (const char* call : {"rec[]", "dis[]"})
      if (count(shown, call) > 0)
        EXPECT_EQ(count(got, call), count(shown, call)) << call << "\n" << all;
  }

  TempDir top_;
  std::map<int, int> ports_;
};

TEST_F(QHostDocExamples, EverySessionOfThePagesRunsAsWrittenAndPrintsWhatThePageShows) {
  qmx::test::Watchdog dog(std::chrono::seconds(300), "the pages' sessions");
  std::vector<Session> sessions;
  for (const char* page : {"README.md", "docs/tools.md"}) {
    const std::vector<Session> found = sessionsOf(page);
    EXPECT_FALSE(found.empty()) << page << " shows no session";
    sessions.insert(sessions.end(), found.begin(), found.end());
  }
  // The front page's first session and one for each road.
  EXPECT_GE(sessions.size(), 4u);
  for (const Session& s : sessions) {
    SCOPED_TRACE(s.page + ":" + std::to_string(s.line));
    runSession(s);
  }
}

// The "start it with" column of docs/tools.md's table of programs: each
// command of the programs this test has starts as written (the servers say
// they listen, in the table's order, so the bus clients find the daemon),
// the bus client's message reaches its listener, and each road's server
// serves the items q asks for with the road's sample.
TEST_F(QHostDocExamples, EveryStartCommandOfTheToolsTableStarts) {
  qmx::test::Watchdog dog(std::chrono::seconds(240), "the tools' start commands");
  std::istringstream in(readFile(std::string(QMX_SOURCE_DIR) + "/docs/tools.md"));
  std::string line;
  std::vector<std::unique_ptr<ChildProcess>> running;
  ChildProcess* listener = nullptr;
  int row = 0, started = 0;
  const std::regex cell("`([^`]+)`");
  bool inTable = false;
  while (std::getline(in, line)) {
    ++row;
    if (line.find("| start it with |") != std::string::npos) inTable = true;
    if (line.rfind("|", 0) != 0) inTable = false;
    if (!inTable || line.rfind("| `", 0) != 0) continue;
    const std::string last = line.substr(line.rfind('|', line.size() - 2));
    const std::string name = line.substr(3, line.find('`', 3) - 3);
    if (serverNamed(name) == nullptr) continue;
    const std::string where = "docs/tools.md:" + std::to_string(row);
    SCOPED_TRACE(where);
    for (std::sregex_iterator m(last.begin(), last.end(), cell), e; m != e; ++m) {
      const std::string command = (*m)[1].str();
      const std::vector<std::string> words = wordsOf(command);
      ASSERT_FALSE(words.empty());
      EXPECT_EQ(baseName(words[0]), name) << command;
      if (name == "qzcli" && words.size() > 1 && words[1] == "send") {
        // A message to the listener started by the cell before.
        std::vector<std::string> args = serverWords(command, *serverNamed("qzcli"));
        ChildProcess send(built("qzcli"), std::vector<std::string>(args.begin() + 1, args.end()),
                          top_.path());
        EXPECT_EQ(send.wait(20000), 0) << command << ": " << send.all();
        ASSERT_NE(listener, nullptr);
        EXPECT_NE(listener->lineWith("MD.EUR", 10000), "") << listener->all();
        ++started;
        continue;
      }
      std::unique_ptr<ChildProcess> p = startServer(command, top_.path(), where);
      ASSERT_NE(p, nullptr);
      if (name == "qzcli") listener = p.get();
      running.push_back(std::move(p));
      ++started;
    }
  }
  // pexsim, voskd, qzd, both qzcli commands, lume3svc and sdovd.
  EXPECT_EQ(started, 7);
  // What they serve is what q asks for with the samples: the front page's
  // items of IDN from pexsim (etc/pexed.cfg) and sdovd (etc/sdov.cfg), and
  // of LSVC from lume3svc (etc/lume3.cfg).
  const struct {
    const char* sample;
    const char* service;
  } roads[] = {{"pexed.cfg", "IDN"}, {"sdov.cfg", "IDN"}, {"lume3.cfg", "LSVC"}};
  for (const auto& road : roads) {
    const std::string dir = top_.path() + "/q-" + road.sample;
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/etc").c_str(), 0755);
    symlink("../../etc/messages", (dir + "/etc/messages").c_str());
    top_.write(std::string("q-") + road.sample + "/etc/pexed.cfg",
               readFile(top_.path() + "/etc/" + road.sample));
    // One item a run: its first record can be no other item's.
    for (const char* item : {"IBM.N", "VOD.L"}) {
      SCOPED_TRACE(std::string(road.sample) + " " + item);
      ChildProcess q(
          QHOST_PROGRAM,
          {"--lib", qhostLibrary(), "--width", "0", "init[\"field\"]",
           std::string("ssub[`") + road.service + ";`" + item + "]", "until 1 records 20000"},
          dir);
      const std::vector<std::string> lines = q.restOfLines(60000);
      EXPECT_EQ(q.wait(15000), 0) << qmx::test::joinedLines(lines, 200);
      bool imaged = false;
      for (const std::string& l : lines)
        imaged |= l.rfind("f[", 0) == 0 && l.find(std::string("`") + item) < l.find(';');
      EXPECT_TRUE(imaged) << qmx::test::joinedLines(lines, 200);
    }
  }
}

}  // namespace docpages
}  // namespace
