// tools/chansrv as a program: with --port 0 it chooses one free port for
// every link type, names its local sockets after it and prints it, so a
// second instance started the same way listens beside the first. It keeps
// nothing per message it routes, and drops a subscriber that does not read
// while it goes on serving the others.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bus/sessions/NoxDirect.h"
#include "bus/sessions/NoxSession.h"
#include "busmsg/msg/NoxMsg.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using namespace qmx::nox;
using qmx::test::ChildProcess;
using qmx::test::TempDir;

// A client of the channel server in this process, speaking the message
// records: it subscribes, publishes and counts the data it receives.
class ChannelClient : public NoxDirect {
 public:
  using NoxDirect::NoxDirect;
  void OnReceive(char*, unsigned, void*) override { ++received; }
  void OnError(NoxDirectError code, const char*) override {
    if (code == NOXDIRECT_CONNECTION_LOST) lost = true;
  }
  bool Connect(int port) {
    const NoxDirectType tcp = NOXDIRECT_TCP;
    return ConnectToServer("127.0.0.1", port, 1, &tcp, nullptr, 0) && GetMinorVersion() >= 4;
  }
  bool Subscribe(uint32_t sel) {
    NoxMsg m;
    m.Append("msgClass", static_cast<uint8_t>(1));
    m.Append("chanSel", sel);
    return SendMsg(m);
  }
  bool Publish(uint32_t sel, const std::string& payload) {
    NoxMsg m;
    m.Append("msgClass", static_cast<uint8_t>(3));
    m.Append("clientRef", uint32_t{1});
    m.Append("chanSel", sel);
    m.Append("data", NOXMSG_OPAQUE, static_cast<uint32_t>(payload.size()), payload.data());
    return SendMsg(m);
  }
  long received = 0;
  bool lost = false;

 private:
  bool SendMsg(NoxMsg& m) {
    const char* p = m.Packed();
    return p != nullptr && Send(p, m.PackSize(nullptr));
  }
};

constexpr uint32_t kSel = 0x15000002u;

// The resident memory of a process, in kB.
long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
  return -1;
}

// Steps the session until `done` or the time passes; a timer wakes each
// step within 5 ms.
template <class F>
bool cycleUntil(NoxSession& session, F done, int ms = 10000) {
  _NoxEventId* tick = nullptr;
  session.AddTimer(
      &tick, 5, +[](void* s, _NoxEventId* id) { static_cast<NoxSession*>(s)->ResetTimer(id, 5); },
      &session);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) session.MainLoopCycle();
  session.RemoveTimer(tick);
  return done();
}

// Local sockets go to $XDG_RUNTIME_DIR: a folder of the test's own.
class ChansrvTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = getenv("XDG_RUNTIME_DIR");
    hadRuntime_ = saved != nullptr;
    if (hadRuntime_) savedRuntime_ = saved;
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadRuntime_) {
      setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // Starts chansrv with `links` on port 0; the port it prints, 0 when none.
  int start(const std::string& links, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--port", "0", "--links", links};
    args.insert(args.end(), more.begin(), more.end());
    children_.push_back(std::make_unique<ChildProcess>(CHANSRV_PROGRAM, args, dir_.path()));
    const std::string line = children_.back()->readyLine("chansrv listening on ");
    banner_ = line;
    const size_t at = line.rfind(' ');
    return at == std::string::npos ? 0 : atoi(line.c_str() + at + 1);
  }

  bool localSocket(const std::string& name) const {
    struct stat st;
    return stat(dir_.file(name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  static bool acceptsTcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  TempDir dir_;
  std::string banner_;  // the last start()'s first line
  bool hadRuntime_ = false;
  std::string savedRuntime_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

TEST_F(ChansrvTool, PortZeroNamesLocalSocketsAfterThePortItChose) {
  // The banner names a TCP port only when one is open; the line after it
  // names what listens for each link type: DEFAULT is the local socket, as
  // LOCAL is, and opens no TCP port.
  const struct {
    const char* links;
    bool tcp;
    const char* banner;  // "{port}" filled in
    const char* says;    // "{dir}", "{port}" filled in
  } cases[] = {{"LOCAL,TCP", true, "chansrv listening on port {port}",
                "chansrv: LOCAL and DEFAULT on {dir}/nox{port}, TCP on 127.0.0.1:{port}"},
               {"LOCAL", false, "chansrv listening on local port {port}",
                "chansrv: LOCAL and DEFAULT on {dir}/nox{port}"},
               {"DEFAULT", false, "chansrv listening on local port {port}",
                "chansrv: LOCAL and DEFAULT on {dir}/nox{port}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.links);
    const int first = start(c.links);
    ASSERT_GT(first, 0) << children_.back()->all();
    std::string banner = c.banner, says = c.says;
    for (std::string* text : {&banner, &says})
      for (const auto& v : {std::make_pair(std::string("{dir}"), dir_.path()),
                            std::make_pair(std::string("{port}"), std::to_string(first))})
        for (size_t at; (at = text->find(v.first)) != std::string::npos;)
          text->replace(at, v.first.size(), v.second);
    EXPECT_EQ(banner_, banner);
    EXPECT_EQ(children_.back()->lineWith("chansrv: "), says);
    EXPECT_TRUE(localSocket("nox" + std::to_string(first)));
    EXPECT_FALSE(localSocket("nox0"));
    if (c.tcp) EXPECT_TRUE(acceptsTcp(first));
    // A second instance listens beside the first, on a port of its own.
    const int second = start(c.links);
    ASSERT_GT(second, 0) << children_.back()->all();
    EXPECT_NE(second, first);
    EXPECT_TRUE(localSocket("nox" + std::to_string(second)));
  }
  for (auto& child : children_) {
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(5000), 0);
  }
}

// The local sockets' folder: $XDG_RUNTIME_DIR only when it is a private
// folder of this user's own, given by an absolute path; any other value is
// passed over for /tmp/qmx-<uid>, which the line after the first names.
TEST_F(ChansrvTool, TakesTheRuntimeFolderOnlyWhenItIsPrivate) {
  const std::string fallback = "/tmp/qmx-" + std::to_string(geteuid());
  struct stat st;
  if (lstat(fallback.c_str(), &st) == 0 &&
      (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0))
    GTEST_SKIP() << fallback << " is not a private folder of this user's";
  const std::string folder = dir_.file("run");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(symlink(folder.c_str(), dir_.file("link").c_str()), 0);
  const std::string open = dir_.file("open");
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0750), 0);
  const struct {
    std::string value;
    std::string taken;
  } cases[] = {{folder, folder},
               {open, fallback},               // group may enter
               {dir_.file("link"), fallback},  // a link, even to a private folder
               {"run", fallback}};             // relative
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    qmx::test::EnvGuard runtime("XDG_RUNTIME_DIR", c.value.c_str());
    const int port = start("LOCAL,TCP");
    ASSERT_GT(port, 0) << children_.back()->all();
    const std::string socket = c.taken + "/nox" + std::to_string(port);
    EXPECT_EQ(
        children_.back()->lineWith("chansrv: "),
        "chansrv: LOCAL and DEFAULT on " + socket + ", TCP on 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    children_.back()->signal(SIGTERM);
    EXPECT_EQ(children_.back()->wait(5000), 0);
  }
}

// With neither folder private (/tmp/qmx-<uid> made by someone else, or open
// to others), a local link is refused in one line, exit 1, instead of a TCP
// listener alone beside a line that names a socket that is not there. Run
// as another user (nobody) whose /tmp/qmx-<uid> this test makes open; only
// a root run can, and only when that folder is not there yet.
TEST_F(ChansrvTool, RefusesALocalLinkWithoutAPrivateFolder) {
  const uid_t nobody = 65534;
  const std::string fallback = "/tmp/qmx-" + std::to_string(nobody);
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv";
  // Made here, open to others; left alone when it is there already.
  if (mkdir(fallback.c_str(), 0755) != 0) GTEST_SKIP() << fallback << ": " << strerror(errno);
  struct Removed {
    const std::string& path;
    ~Removed() { rmdir(path.c_str()); }
  } removed{fallback};
  ASSERT_EQ(chmod(fallback.c_str(), 0755), 0);  // whatever the umask
  ASSERT_EQ(chown(fallback.c_str(), nobody, nobody), 0);
  // A copy of the program and a working folder the other user can reach.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string program = dir_.write("chansrv", TempDir::read(CHANSRV_PROGRAM));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const std::string id = std::to_string(nobody);
  for (const char* links : {"LOCAL,TCP", "LOCAL", "TCP,SHMEM"}) {
    SCOPED_TRACE(links);
    qmx::test::EnvGuard runtime("XDG_RUNTIME_DIR", nullptr);
    ChildProcess child("/usr/bin/setpriv",
                       {"--reuid=" + id, "--regid=" + id, "--clear-groups", program, "--port", "0",
                        "--links", links},
                       dir_.path());
    const std::vector<std::string> lines = child.restOfLines(10000);
    EXPECT_EQ(child.wait(5000), 1);
    ASSERT_EQ(lines.size(), 1u) << child.all();
    EXPECT_EQ(lines[0], "chansrv: no folder for the local socket: neither $XDG_RUNTIME_DIR nor " +
                            fallback + " is a folder of this user's own with no rights for others");
  }
}

// What goes through the server is not kept: its memory stays where it was
// however much it routes. (Freed memory is reused at once, also under the
// address sanitizer, so that only what is kept shows.)
TEST_F(ChansrvTool, KeepsNothingOfWhatItRoutes) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady, "chansrv memory");
  const char* saved = getenv("ASAN_OPTIONS");
  const std::string savedOptions = saved ? saved : "";
  setenv("ASAN_OPTIONS", (savedOptions + ":quarantine_size_mb=0").c_str(), 1);
  const int port = start("TCP");
  if (saved)
    setenv("ASAN_OPTIONS", savedOptions.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  ASSERT_GT(port, 0);
  NoxSession session;
  ChannelClient pub(&session), reader(&session);
  ASSERT_TRUE(pub.Connect(port));
  ASSERT_TRUE(reader.Connect(port));
  ASSERT_TRUE(reader.Subscribe(kSel));
  const std::string payload(4096, 'p');
  auto route = [&](int n) {
    const long want = reader.received + n;
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(pub.Publish(kSel, payload));
      if (i % 16 == 0)
        cycleUntil(
            session, [] { return false; }, 1);
    }
    ASSERT_TRUE(cycleUntil(session, [&] { return reader.received >= want; }))
        << reader.received << " of " << want;
  };
  // The first routing settles the server's own buffers.
  ASSERT_TRUE(cycleUntil(session, [&] {
    pub.Publish(kSel, payload);
    return reader.received > 0;
  }));
  route(1000);
  const long before = residentKb(children_.back()->pid());
  route(5000);  // 20 MB
  const long after = residentKb(children_.back()->pid());
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 8 * 1024) << "from " << before << " kB to " << after << " kB";
}

// A subscriber that stops reading is dropped once more than --max-pending
// bytes wait for it; the others are served throughout and after.
TEST_F(ChansrvTool, DropsASubscriberThatDoesNotReadAndServesTheOthers) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + qmx::test::kChildReady, "chansrv slow reader");
  const int port = start("TCP", {"--max-pending", "1048576"});
  ASSERT_GT(port, 0);
  NoxSession serving, stalled;
  ChannelClient pub(&serving), reader(&serving), sleeper(&stalled);
  sleeper.SetSocketBufferSize(8192);  // so the kernel holds little for it
  ASSERT_TRUE(pub.Connect(port));
  ASSERT_TRUE(reader.Connect(port));
  ASSERT_TRUE(sleeper.Connect(port));
  ASSERT_TRUE(reader.Subscribe(kSel));
  ASSERT_TRUE(sleeper.Subscribe(kSel));
  // Both subscribed: each hears a publication; from then on the sleeper's
  // session is not run, so it reads nothing.
  ASSERT_TRUE(cycleUntil(serving, [&] {
    pub.Publish(kSel, "hello");
    cycleUntil(
        stalled, [] { return false; }, 5);
    return reader.received > 0 && sleeper.received > 0;
  }));
  const std::string payload(16384, 'p');
  long sent = 0;
  std::string dropped;
  const long before = reader.received;
  while (dropped.empty() && sent < 4096) {  // 64 MB at most
    for (int i = 0; i < 16; ++i, ++sent) ASSERT_TRUE(pub.Publish(kSel, payload));
    ASSERT_TRUE(cycleUntil(serving, [&] { return reader.received >= before + sent; }))
        << reader.received - before << " of " << sent;
    dropped = children_.back()->lineWith("chansrv: dropped", 20);
  }
  EXPECT_EQ(dropped,
            "chansrv: dropped 1 subscriber(s) that did not read (more than 1048576 bytes waiting)");
  EXPECT_LT(sent, 1024) << "dropped only after " << sent * 16 << " kB";
  // The reader is served on, the sleeper finds its link gone.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pub.Publish(kSel, payload));
  EXPECT_TRUE(cycleUntil(serving, [&] { return reader.received >= before + sent + 10; }));
  EXPECT_TRUE(cycleUntil(stalled, [&] { return sleeper.lost; }));
  EXPECT_FALSE(reader.lost);
  EXPECT_FALSE(pub.lost);
}

}  // namespace
