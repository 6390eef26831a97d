// The entitlement daemon's server: entitlement clients connect to it, get
// its dictionary and log their users in.
//
// It accepts WIPC 1.0 connections (the standard opening, and the port
// renegotiation, in which it calls the client back on the port the client
// names, at the address the client came from), carries the entitlement
// frames inside standard WIPC frames, and answers as a daemon does: a start
// message gets the dictionary (in as many fragments as configured), logins
// and relogins get the configured user's profiles or a denial, logouts and
// keep-alives their answers. Frames of any other type are read and ignored.
//
//   VoskdConfig c;                   // dictionary image and users
//   VoskdServer d(c);
//   if (d.start("127.0.0.1", 8211, &error) != 0) ...
//   ... d.port() ...
//   d.stop();                        // also done by the destructor
//
// One thread serves every connection; a connection that is slow to open,
// or stops reading, holds back no other beyond a bounded write time-out.
// Tests script it further (with keepReceived on): the frames it received,
// frames or raw bytes sent on a session, a dropped link, changed answers.
// Sessions are numbered from 0 in the order their opening completed.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Plat/AcceptPause.h"
#include "voskd/VoskdImage.h"

namespace qmx {
namespace voskd {

struct VoskdUser {
  bool deny = false;
  std::string denyText = "Access denied by daemon";
  std::vector<ProfileSpec> profiles;
  std::string resolved = "pos/resolved";
};

struct VoskdConfig {
  Bytes image;        // dictionary image sent after a start message
  int fragments = 1;  // pieces of the dictionary message
  bool sendDictionary = true;
  bool answerLogins = true;
  bool answerKeepAlive = true;
  int replyDelayMs = 0;       // before every automatic answer
  bool splitWrites = false;   // every write in two pieces with a pause
  bool keepReceived = false;  // keep every received frame for received()
  std::map<std::string, VoskdUser> users;
  // Told of every login, relogin and logout answered, and of connections
  // opened and closed (one line each, on the serving thread).
  std::function<void(const std::string&)> log;
};

// The frames of a dictionary message of `image` in `fragments` pieces: the
// first carries the element header, every later one a 3-byte prefix the
// client skips.
std::vector<Bytes> voskdDictionaryFrames(const Bytes& image, int fragments);

// The number of fragments an image needs so that no frame passes the
// protocol's 65536 bytes.
int voskdFragmentsFor(const Bytes& image);

// Takes the first whole WIPC frame out of `in`: 1 with the entitlement
// frame inside it in *frame, 0 while more bytes are needed, -1 when the
// bytes are no frame of this protocol (a length below its own header or
// above the largest frame).
int voskdTakeFrame(Bytes& in, Bytes* frame);

// The daemon's answer to a received entitlement frame under `cfg`: the
// frames to send back, in order (none for frames it does not answer), and
// in *logLine what to report (empty for nothing).
std::vector<Bytes> voskdAnswer(const VoskdConfig& cfg, const Bytes& frame, std::string* logLine);

class VoskdServer {
 public:
  explicit VoskdServer(VoskdConfig cfg = {});
  ~VoskdServer();
  VoskdServer(const VoskdServer&) = delete;
  VoskdServer& operator=(const VoskdServer&) = delete;

  // Listens on `bindAddress` (a dotted IPv4 address; "127.0.0.1" this host
  // only) and `port` (0: any free port) and starts the serving thread. 0, or
  // -1 with *error set.
  int start(const std::string& bindAddress, int port, std::string* error);
  // Ends the serving thread and closes every connection. Safe to call twice.
  void stop();

  int port() const { return port_; }
  // The listening socket's local address, "ADDRESS:PORT"; empty when not
  // listening.
  std::string listeningAddress() const;

  // Received entitlement frames (with keepReceived), with their session.
  struct Got {
    int session;
    Bytes frame;
  };
  std::vector<Got> received();
  // Waits until `count` frames of `type` have arrived; false on time-out.
  bool waitFor(uint8_t type, size_t count = 1, int ms = 5000);
  size_t count(uint8_t type);
  std::vector<Parsed> frames(uint8_t type);
  // Sessions whose opening completed (closed ones included).
  int sessions();
  bool waitSessions(int n, int ms = 5000);
  // Sends an entitlement frame on a session (wrapped in a WIPC frame).
  void send(int session, const Bytes& f);
  // Writes bytes as they are, without the WIPC frame around them.
  void sendRaw(int session, const Bytes& b);
  // Closes a session's link.
  void drop(int session);
  // Changes the configuration on the serving thread.
  void setConfig(const std::function<void(VoskdConfig&)>& f);
  // Returns once the commands queued before it have run (at most 5 s).
  void sync();

 private:
  struct Session {
    int fd = -1;
    Bytes in;
  };
  // A connection whose opening has not completed yet.
  struct Opening {
    int fd = -1;
    sockaddr_in peer{};
    Bytes in;
    int64_t deadlineMs = 0;
  };

  size_t countLocked(uint8_t type) const;
  void post(std::function<void()> f);
  void writeAll(int session, const Bytes& b);
  void sendFrame(int session, const Bytes& f);
  int addSession(int fd);
  void closeSession(int session);
  void acceptOne();
  // Reads what an opening connection sent; true when it is done (opened,
  // refused or gone) and leaves the opening list.
  bool advanceOpening(Opening& o);
  void answer(int session, const Bytes& f);
  void drain(int session);
  void say(const std::string& line);
  void run();

  VoskdConfig cfg_;
  int lfd_ = -1;
  // Out of descriptors the listening socket is left alone for a pause at a
  // time (the server's thread only).
  support::AcceptPause acceptPause_;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  std::map<uint8_t, size_t> gotCount_;
  std::vector<Session> sessions_;
  std::vector<Opening> openings_;
  std::mutex cmdMu_;
  std::vector<std::function<void()>> cmds_;
  std::thread thread_;
};

}  // namespace voskd
}  // namespace qmx
