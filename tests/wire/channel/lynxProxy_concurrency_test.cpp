// A client channel that starts through an HTTP proxy, against a scripted
// proxy thread of our own: the forms of a proxy's yes that are taken (both
// HTTP versions, any reason phrase, extra header lines, split writes, bare
// LF line ends), and the failures, each of whose texts names the proxy and
// what it answered, with the socket's own error or none.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "scriptedProxy.h"
#include "support/Watchdog.h"
#include "wireChanTestUtil.h"

using namespace wiretest;
using qmx::test::Watchdog;

namespace {

// A client channel to `server` through the proxy at 127.0.0.1:`proxyPort`,
// driven to active (0) or failure (-1) from this thread, with the server's
// side accepted beside it. The last init result; the client's error in *err.
int startThroughProxy(LynxServer* server, const std::string& service, const std::string& proxyHost,
                      const std::string& proxyPort, LynxError* err, LynxChannel** client,
                      LynxChannel** accepted) {
  LynxConnectOptions c;
  lynxClearConnectOpts(&c);
  c.hostName = "127.0.0.1";
  c.serviceName = service.c_str();
  c.proxyHostName = proxyHost.c_str();
  c.proxyPort = proxyPort.c_str();
  *client = lynxConnect(&c, err);
  if (*client == nullptr) return LYNX_CHAN_FAILURE;
  int rc = LYNX_CHAN_INITIALIZING, rs = LYNX_CHAN_INITIALIZING;
  LynxError serverErr{};
  Deadline d(15000);
  while (rc == LYNX_CHAN_INITIALIZING && !d.passed()) {
    rc = lynxInitChannel(*client, nullptr, err);
    if (*accepted == nullptr) *accepted = lynxAccept(server, nullptr, &serverErr);
    if (*accepted != nullptr && rs == LYNX_CHAN_INITIALIZING)
      rs = lynxInitChannel(*accepted, nullptr, &serverErr);
    usleep(500);
  }
  while (rc == LYNX_CHAN_SUCCESS && rs == LYNX_CHAN_INITIALIZING && !d.passed()) {
    if (*accepted == nullptr) *accepted = lynxAccept(server, nullptr, &serverErr);
    if (*accepted != nullptr) rs = lynxInitChannel(*accepted, nullptr, &serverErr);
    usleep(500);
  }
  if (rc == LYNX_CHAN_SUCCESS && rs != LYNX_CHAN_SUCCESS) {
    ADD_FAILURE() << "the server's side did not start: " << serverErr.text;
  }
  return rc;
}

struct Server {
  LynxServer* srv = nullptr;
  std::string service = freePort();
  Server() {
    LynxBindOptions b;
    lynxClearBindOpts(&b);
    b.serviceName = service.c_str();
    b.interfaceName = "127.0.0.1";
    LynxError err{};
    srv = lynxBind(&b, &err);
    EXPECT_NE(srv, nullptr) << err.text;
  }
  ~Server() {
    LynxError e;
    if (srv) lynxCloseServer(srv, &e);
  }
};

void closeBoth(LynxChannel* a, LynxChannel* b) {
  LynxError e;
  if (a) lynxCloseChannel(a, &e);
  if (b) lynxCloseChannel(b, &e);
}

// The library and a channel server to reach through the proxy.
class LynxProxy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server.srv, nullptr); }
  LynxLib lib;
  Server server;
};

TEST_F(LynxProxy, EveryFormOfAProxysYesStartsTheChannel) {
  Watchdog dog(std::chrono::seconds(120), "proxy yes forms");
  struct Row {
    int line;
    std::vector<std::string> answer;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, {"HTTP/1.0 200 Connection established\r\n\r\n"}},
      {__LINE__, {"HTTP/1.0 200 OK\r\n\r\n"}},
      {__LINE__, {"HTTP/1.1 200 Connection established\r\n\r\n"}},  // squid, as HTTP/1.1 asks
      {__LINE__, {"HTTP/1.1 200 OK\r\n\r\n"}},
      {__LINE__, {"HTTP/1.1 200 connection established\r\n\r\n"}},  // a lower-case reason
      {__LINE__, {"HTTP/1.1 200\r\n\r\n"}},                          // no reason phrase
      {__LINE__, {"HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\nVia: 1.1 p\r\n\r\n"}},
      {__LINE__, {"HTTP/1.1 20", "0 Connection established\r\n", "Via: 1.1 p\r\n", "\r\n"}},  // split writes
      {__LINE__, {"HTTP/1.1 200 Connection established\r", "\n\r", "\n"}},  // split inside CR LF
      {__LINE__, {"HTTP/1.1 200 Connection established\n\n"}},            // bare LF
      {__LINE__, {"HTTP/1.1 200 Connection established\nVia: 1.1 p\n\n"}},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ScriptedProxy proxy(r.answer, ScriptedProxy::Relay, atoi(server.service.c_str()));
    LynxError err{};
    LynxChannel *cli = nullptr, *acc = nullptr;
    int rc = startThroughProxy(server.srv, server.service, "127.0.0.1", proxy.l.service(), &err,
                               &cli, &acc);
    EXPECT_EQ(rc, LYNX_CHAN_SUCCESS) << err.text;
    if (rc == LYNX_CHAN_SUCCESS && acc != nullptr) {
      Bytes msg = pattern(3000, unsigned(r.line));
      ASSERT_GE(writeMessage(cli, msg), 0);
      int32_t ret = 0;
      EXPECT_EQ(readMessage(acc, &ret), msg);
    }
    closeBoth(cli, acc);
    EXPECT_EQ(proxy.requestLine(), "CONNECT 127.0.0.1:" + server.service + " HTTP/1.0");
  }
}

TEST_F(LynxProxy, AProxysRefusalIsNamedWithWhatItAnswered) {
  Watchdog dog(std::chrono::seconds(120), "proxy refusals");
  struct Row {
    int line;
    std::vector<std::string> answer;
    std::string said;  // after "proxy 127.0.0.1:P "
    ScriptedProxy::Then then;
  };
  const auto W = ScriptedProxy::WaitForClient;
  const auto C = ScriptedProxy::Close;
  // clang-format off
  const Row rows[] = {
      {__LINE__, {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, "answered HTTP/1.1 403 Forbidden", W},
      {__LINE__, {"HTTP/1.0 403 Access violation\r\n"}, "answered HTTP/1.0 403 Access violation", W},  // said at its line end
      {__LINE__, {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n"}, "answered HTTP/1.0 407 Proxy Authentication Required", W},
      {__LINE__, {"HTTP/1.1 502 Bad", " Gateway\n\n"}, "answered HTTP/1.1 502 Bad Gateway", C},
      {__LINE__, {"HTTP/1.1 403 \x1b[2J\r\n\r\n"}, "answered HTTP/1.1 403 ?[2J", W},  // no control bytes in the log
      {__LINE__, {}, "closed the connection before answering", C},
      {__LINE__, {"HTTP/1.1 200 Conn"}, "closed the connection before its answer was complete", C},
      {__LINE__, {"SSH-2.0-OpenSSH_9.2\r\n"}, "with no HTTP status line: SSH-2.0-OpenSSH_9.2??", W},
      {__LINE__, {"HTTP/2 200\r\n\r\n"}, "with no HTTP status line: HTTP/2 200????", W},
      {__LINE__, {"HTTP/1.0 200 OK\r\n\r\nEXTRA"}, "sent bytes behind its header after HTTP/1.0 200 OK", W},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ScriptedProxy proxy(r.answer, r.then);
    LynxError err{};
    LynxChannel *cli = nullptr, *acc = nullptr;
    int rc = startThroughProxy(server.srv, server.service, "127.0.0.1", proxy.l.service(), &err,
                               &cli, &acc);
    EXPECT_EQ(rc, LYNX_CHAN_FAILURE);
    const std::string text = err.text;
    EXPECT_NE(text.find("proxy 127.0.0.1:" + proxy.l.service() + " " + r.said), std::string::npos)
        << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(err.systemError, 0) << text;
    closeBoth(cli, acc);
  }
}

TEST_F(LynxProxy, AProxyThatCannotBeReachedIsNamed) {
  Watchdog dog(std::chrono::seconds(60), "proxy unreachable");
  const std::string nobody = freePort();
  struct Row {
    int line;
    std::string host, port;
    std::string said;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "127.0.0.1", nobody, "proxy 127.0.0.1:" + nobody + ": Connection refused"},
      {__LINE__, "nosuch.invalid", nobody, "proxy nosuch.invalid:" + nobody + ": unknown host nosuch.invalid"},
      {__LINE__, "", nobody, "proxy localhost:" + nobody + ": Connection refused"},  // the local host
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    LynxError err{};
    LynxChannel *cli = nullptr, *acc = nullptr;
    int rc = startThroughProxy(server.srv, server.service, r.host, r.port, &err, &cli, &acc);
    EXPECT_EQ(rc, LYNX_CHAN_FAILURE);
    EXPECT_NE(std::string(err.text).find(r.said), std::string::npos) << err.text;
    closeBoth(cli, acc);
  }
}

// The server's host and service go into the CONNECT line as they are: one
// that would end the line early is refused, never sent.
TEST_F(LynxProxy, AHostThatWouldBreakTheRequestLineIsNotSent) {
  Watchdog dog(std::chrono::seconds(60), "proxy request line");
  ScriptedProxy proxy({"HTTP/1.0 200 OK\r\n\r\n"}, ScriptedProxy::Close);
  LynxConnectOptions c;
  lynxClearConnectOpts(&c);
  c.hostName = "127.0.0.1\r\nX-Injected: 1";
  c.serviceName = "27001";
  c.proxyHostName = "127.0.0.1";
  std::string pport = proxy.l.service();
  c.proxyPort = pport.c_str();
  LynxError err{};
  LynxChannel* cli = lynxConnect(&c, &err);
  ASSERT_NE(cli, nullptr) << err.text;
  int rc = LYNX_CHAN_INITIALIZING;
  Deadline d(10000);
  while (rc == LYNX_CHAN_INITIALIZING && !d.passed()) {
    rc = lynxInitChannel(cli, nullptr, &err);
    usleep(500);
  }
  EXPECT_EQ(rc, LYNX_CHAN_FAILURE);
  EXPECT_NE(std::string(err.text).find("blank or control character"), std::string::npos)
      << err.text;
  closeBoth(cli, nullptr);
}

}  // namespace
