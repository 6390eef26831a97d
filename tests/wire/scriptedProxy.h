// A CONNECT proxy of our own on 127.0.0.1, on a thread: it takes one client,
// reads its request through the empty line, answers with the scripted
// pieces (one write each, a pause between them, so a reader sees them
// apart), and then relays bytes both ways to the server's port until a side
// closes, waits for the client to close, or closes at once. No pieces at
// all: it closes before answering.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wireChanTestUtil.h"

namespace wiretest {

struct ScriptedProxy {
  RawListener l;
  std::thread t;
  std::atomic<bool> stop{false};
  // The request line the client sent, once it came ("" before).
  std::string requestLine() {
    std::lock_guard<std::mutex> g(m);
    return request;
  }

  enum Then { Relay, WaitForClient, Close };
  // Relays to `serverPort` after the answer with `Relay`.
  ScriptedProxy(std::vector<std::string> answer, Then then, int serverPort = 0) {
    t = std::thread([this, answer, then, serverPort] {
      int c = l.accept(10000);
      if (c < 0) return;
      std::string h;
      while (h.size() < 4 || h.compare(h.size() - 4, 4, "\r\n\r\n") != 0) {
        Bytes one = readExactly(c, 1, 5000);
        if (one.empty()) break;
        h.push_back(char(one[0]));
      }
      {
        std::lock_guard<std::mutex> g(m);
        request = h.substr(0, h.find("\r\n"));
      }
      for (size_t i = 0; i < answer.size(); ++i) {
        if (i > 0) usleep(30000);
        writeAll(c, Bytes(answer[i].begin(), answer[i].end()));
      }
      int s = then == Relay && !answer.empty() ? rawConnect(serverPort) : -1;
      if (then == WaitForClient && !answer.empty()) peerClosed(c, 10000);
      while (!stop && s >= 0) {
        pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
        if (poll(p, 2, 50) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
          unsigned char buf[8192];
          ssize_t n = read(p[i].fd, buf, sizeof buf);
          closed = n <= 0;
          if (!closed) writeAll(p[1 - i].fd, Bytes(buf, buf + n));
        }
        if (closed) break;
      }
      if (s >= 0) close(s);
      close(c);
    });
  }
  ~ScriptedProxy() {
    stop = true;
    t.join();
  }

 private:
  std::mutex m;
  std::string request;
};

}  // namespace wiretest
