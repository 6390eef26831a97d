#include "bus/sessions/NoxDirect.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bus/sessions/NoxComShmem.h"
#include "bus/sessions/NoxComSocket.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

char* dupText(const char* s) { return s ? strdup(s) : nullptr; }

int linkTypeOf(const char* word) {
  if (!word) return 0;
  if (strcmp(word, "DEFAULT") == 0) return NOXDIRECT_DEFAULT;
  if (strcmp(word, "LOCAL") == 0) return NOXDIRECT_LOCAL;
  if (strcmp(word, "TCP") == 0) return NOXDIRECT_TCP;
  if (strcmp(word, "SHMEM") == 0) return NOXDIRECT_SHMEM;
  return 0;
}

}  // namespace

_NoxDirect::~_NoxDirect() {
  free(host);
  free(types);
  free(serverCommand);
}

int NoxDirectParseConnect(const char* text, char* host, size_t hostSize, int* port) {
  if (!text || strlen(text) > _NoxDirect::kMaxConnectText || hostSize == 0) return -1;
  host[0] = '\0';
  const char* colon = strchr(text, ':');
  const char* num = text;
  if (colon) {
    size_t n = static_cast<size_t>(colon - text);
    if (n >= hostSize) return -1;
    memcpy(host, text, n);
    host[n] = '\0';
    num = colon + 1;
  }
  if (sscanf(num, "%d", port) != 1) return -1;
  return 0;
}

NoxDirect::NoxDirect(NoxSession* session) : session_(session), d_(new _NoxDirect) {}

NoxDirect::~NoxDirect() {
  if (d_->reconnectTimer && session_) session_->RemoveTimer(d_->reconnectTimer);
  d_->reconnectTimer = nullptr;
  for (int i = 0; i < d_->NumItems(); i++) {
    auto* l = static_cast<NoxCom*>(d_->GetItem(i));
    l->SetOwner(nullptr);
    delete l;
  }
  d_->RemoveAll();
  if (d_->link) {
    NoxCom* l = d_->link;
    d_->link = nullptr;
    l->SetOwner(nullptr);
    delete l;
  }
  reapServer();
  delete d_;
  free(listenHost_);
}

void NoxDirect::OnError(NoxDirectError code, const char* text) {
  NoxOutput.Err("NOX API:  %d, %s\n", static_cast<int>(code), text ? text : "");
}

void NoxDirect::SetSyncTimeoutMs(int ms) {
  syncTimeoutMs_ = ms > 0 ? ms : 1;
  if (d_->link) d_->link->SetSyncTimeoutMs(syncTimeoutMs_);
  for (int i = 0; i < d_->NumItems(); i++)
    static_cast<NoxCom*>(d_->GetItem(i))->SetSyncTimeoutMs(syncTimeoutMs_);
}

void NoxDirect::SetMaxMessage(unsigned bytes) {
  maxMessage_ = bytes;
  if (d_->link) d_->link->SetMaxMessage(bytes);
  for (int i = 0; i < d_->NumItems(); i++)
    static_cast<NoxCom*>(d_->GetItem(i))->SetMaxMessage(bytes);
}

void NoxDirect::SetListenHost(const char* host) {
  free(listenHost_);
  listenHost_ = dupText(host);
}

int NoxDirect::GetListenPort() {
  for (int i = 0; i < d_->NumItems(); i++) {
    auto* s = dynamic_cast<NoxComSocket*>(static_cast<NoxCom*>(d_->GetItem(i)));
    if (s && s->GetBoundPort() > 0) return s->GetBoundPort();
  }
  return 0;
}

NoxCom* NoxDirect::makeLink(int type) {
  NoxCom* link = nullptr;
  switch (type) {
    case NOXDIRECT_DEFAULT:
    case NOXDIRECT_LOCAL:
    case NOXDIRECT_TCP: {
      auto* s = new (std::nothrow) NoxComSocket(session_, type == NOXDIRECT_TCP);
      if (s && type == NOXDIRECT_TCP) s->SetListenHost(listenHost_);
      if (s && socketBuffer_) s->SetBufferSize(socketBuffer_);
      link = s;
      break;
    }
    case NOXDIRECT_SHMEM:
      link = new (std::nothrow) NoxComShmem(session_);
      break;
    default:
      return nullptr;
  }
  if (link) {
    link->SetSyncTimeoutMs(syncTimeoutMs_);
    link->SetMaxMessage(maxMessage_);
  }
  return link;
}

bool NoxDirect::ConnectToDuVaroda(int argc, char** argv) {
  int port = 4500;
  int types[_NoxDirect::kMaxLinkTypes];
  int typeCount = 0;

  NoxCfile cf;
  if (cf.ReadCfile("nox_api.cf")) {
    if (NoxCfileToken* t = cf.Find("LINK_PORT")) {
      int v;
      if (t->GetValueInt(v)) port = v;
    }
    if (NoxCfileToken* t = cf.Find("LINK_TYPE")) {
      for (NoxCfileToken* c = t->first; c; c = c->next) {
        const char* word = c->name ? c->name : c->value;
        int type = linkTypeOf(word);
        if (!type) {
          NoxOutput.Err("NOX API:  %s[%u]:  Invalid LINK_TYPE value, %s", c->file ? c->file : "",
                        c->line, word ? word : "");
          continue;
        }
        if (typeCount == _NoxDirect::kMaxLinkTypes) {
          // The list holds ten types; the rest are refused, never stored.
          NoxOutput.Err("NOX API:  %s[%u]:  More than %d LINK_TYPE values, %s ignored\n",
                        c->file ? c->file : "", c->line, _NoxDirect::kMaxLinkTypes, word);
          continue;
        }
        types[typeCount++] = type;
      }
    }
  }

  const char* text = nullptr;
  const char* source = nullptr;
  for (int i = 1; i < argc; i++) {
    if (argv[i] && strcmp(argv[i], "-p") == 0) {
      if (i + 1 >= argc || !argv[i + 1]) {
        NoxOutput.Err("NOX API:  Invalid command line -p <host:port>\n");
        return false;
      }
      text = argv[++i];
      source = "command line -p <host:port>";
    }
  }
  if (!text && (text = getenv("NOX_CONNECT"))) source = "environment variable NOX_CONNECT";
  if (!text && (text = getenv("CICHANPORT"))) source = "environment variable CICHANPORT";

  char host[_NoxDirect::kMaxConnectText + 1];
  host[0] = '\0';
  if (text) {
    if (strlen(text) > _NoxDirect::kMaxConnectText ||
        NoxDirectParseConnect(text, host, sizeof host, &port) != 0) {
      NoxOutput.Err("NOX API:  Invalid %s, %.*s\n", source, 200, text);
      return false;
    }
    if (host[0]) {
      types[0] = NOXDIRECT_TCP;
      typeCount = 1;
    }
  }
  if (typeCount == 0) {
    types[0] = NOXDIRECT_LOCAL;
    types[1] = NOXDIRECT_SHMEM;
    types[2] = NOXDIRECT_TCP;
    typeCount = 3;
  }
  const char* command = getenv("NOX_SERVER");
  NoxDirectType typed[_NoxDirect::kMaxLinkTypes];
  for (int i = 0; i < typeCount; i++) typed[i] = static_cast<NoxDirectType>(types[i]);
  return ConnectToServer(host[0] ? host : nullptr, port, typeCount, typed, command,
                         command ? 1.0 : 0.0);
}

bool NoxDirect::ConnectToServer(const char* host, int port, int typeCount,
                                const NoxDirectType* types, const char* serverCommand,
                                double retrySeconds) {
  if (typeCount < 1 || !types) return false;
  free(d_->host);
  d_->host = dupText(host);
  d_->port = port;
  free(d_->types);
  d_->types = static_cast<int*>(malloc(sizeof(int) * static_cast<size_t>(typeCount)));
  if (!d_->types) {
    d_->typeCount = 0;
    return false;
  }
  for (int i = 0; i < typeCount; i++) d_->types[i] = types[i];
  d_->typeCount = typeCount;
  free(d_->serverCommand);
  d_->serverCommand = dupText(serverCommand);
  d_->retryInterval = retrySeconds;
  if (Connect()) {
    d_->connected = true;
    return true;
  }
  if (d_->retryInterval <= 0) return false;
  if (d_->serverCommand && *d_->serverCommand) StartServer(d_->serverCommand);
  armReconnect();
  return true;
}

bool NoxDirect::Connect() {
  if (d_->link) {
    NoxCom* old = d_->link;
    d_->link = nullptr;
    old->SetOwner(nullptr);
    delete old;
  }
  d_->connected = false;
  for (int i = 0; i < d_->typeCount; i++) {
    NoxCom* link = makeLink(d_->types[i]);
    if (!link) continue;
    d_->link = link;
    if (link->ConnectToServer(this, d_->host, d_->port)) return true;
    if (d_->link == link) {
      d_->link = nullptr;
      link->SetOwner(nullptr);
      delete link;
    }
  }
  return false;
}

void NoxDirect::armReconnect() {
  if (!session_ || d_->reconnectTimer) return;  // one pending reconnection at a time
  uint32_t ms = static_cast<uint32_t>((d_->retryInterval + 0.5) * 1000);
  session_->AddTimer(&d_->reconnectTimer, ms, Reconnect, this);
}

void NoxDirect::Reconnect(void* closure, _NoxEventId* id) {
  auto* self = static_cast<NoxDirect*>(closure);
  _NoxDirect* d = self->d_;
  self->reapServer();
  // This timer has fired; a loss during the attempt arms a new one.
  d->reconnectTimer = nullptr;
  d->reconnecting = true;
  bool ok = self->Connect();
  d->reconnecting = false;
  if (ok) {
    d->connected = true;
    return;
  }
  if (d->reconnectTimer) return;
  uint32_t ms = static_cast<uint32_t>((d->retryInterval + 0.5) * 1000);
  if (self->session_->ResetTimer(id, ms)) d->reconnectTimer = id;
}

bool NoxDirect::reapServer() {
  if (d_->serverPid <= 0) return true;
  pid_t r = waitpid(d_->serverPid, nullptr, WNOHANG);
  if (r == d_->serverPid || (r < 0 && errno == ECHILD)) {
    d_->serverPid = 0;
    return true;
  }
  return false;  // still running
}

void NoxDirect::StartServer(const char* command) {
  if (!command) return;
  if (!reapServer()) return;  // the server started last still runs
  // Spawned, not forked: a failed start comes back here as an error, and
  // nothing of this (possibly many-threaded) process runs in a child.
  char shell[] = "sh";
  char flag[] = "-c";
  std::string text = command;
  char* argv[] = {shell, flag, &text[0], nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
    NoxOutput.Err("NOX API:  Can't execute:  \"/bin/sh -c %s\"\n", command);
    return;
  }
  d_->serverPid = pid;
}

bool NoxDirect::RegisterServer(int port, int typeCount, const NoxDirectType* types) {
  bool any = false;
  for (int i = 0; i < typeCount; i++) {
    NoxCom* link = makeLink(types[i]);
    if (!link) continue;
    if (link->RegisterServer(this, port)) {
      d_->AppendItem(link);
      any = true;
    } else {
      link->SetOwner(nullptr);
      delete link;
    }
  }
  return any;
}

bool NoxDirect::IsConnected() { return d_->link && d_->link->IsConnected(); }

void NoxDirect::CloseConnection() {
  if (d_->link) d_->link->CloseConnection();
  d_->connected = false;
}

bool NoxDirect::Send(const char* data, unsigned len) {
  if (!d_->link || !d_->connected) return false;
  return d_->link->InternalSend(data, len, NOXCOM_MSG_NORMAL, nullptr, nullptr);
}

bool NoxDirect::SyncSend(const char* data, unsigned len, char* reply, unsigned* replyLen) {
  if (!d_->link || !d_->connected || !reply || !replyLen) {
    if (replyLen) *replyLen = 0;
    return false;
  }
  return d_->link->InternalSend(data, len, NOXCOM_MSG_SVC_CALL, reply, replyLen);
}

bool NoxDirect::SyncReturn(void* replyHandle, const char* data, unsigned len) {
  if (!d_->link || !d_->connected) return false;
  auto type = static_cast<NoxComMsgType>(reinterpret_cast<intptr_t>(replyHandle));
  return d_->link->InternalSend(data, len, type, nullptr, nullptr);
}

void NoxDirect::LimitOutQueue(unsigned limit) {
  if (d_->link) d_->link->SetOutLimit(limit);
}

int NoxDirect::GetNumInQueued() { return d_->link ? d_->link->GetNumInQueued() : 0; }
int NoxDirect::GetNumOutQueued() { return d_->link ? d_->link->GetNumOutQueued() : 0; }

void NoxDirect::FlushOutQueue(bool wait) {
  if (d_->link) d_->link->FlushOutQueue(wait);
}

NoxApplication* NoxDirect::GetPeerApp() { return d_->link ? d_->link->GetPeerApp() : nullptr; }

const char* NoxDirect::GetDescription() {
  if (d_->link) return d_->link->GetDescription();
  if (d_->NumItems() > 0) return static_cast<NoxCom*>(d_->GetItem(0))->GetDescription();
  return "not connected";
}

unsigned NoxDirect::GetMajorVersion() { return d_->link ? d_->link->GetMajorVersion() : 0; }
unsigned NoxDirect::GetMinorVersion() { return d_->link ? d_->link->GetMinorVersion() : 0; }

NoxDirect* NoxDirect::NewClientFromCom(NoxCom* link) {
  NoxDirect* client = OnNewClient();
  if (!client) return nullptr;
  client->d_->link = link;
  client->d_->connected = true;
  client->session_ = session_;
  client->syncTimeoutMs_ = syncTimeoutMs_;
  client->maxMessage_ = maxMessage_;
  client->socketBuffer_ = socketBuffer_;
  return client;
}

void NoxDirect::ConnectFromCom() {
  d_->connected = true;
  OnConnect();
}

void NoxDirect::CloseFromCom(NoxCom* link) {
  if (d_->link == link) {
    d_->link = nullptr;
    d_->connected = false;
  }
  for (int i = 0; i < d_->NumItems(); i++)
    if (d_->GetItem(i) == link) {
      d_->DeleteItem(i);
      break;
    }
}

void NoxDirect::ErrorFromCom(NoxDirectError code, const char* text) {
  if (code == NOXDIRECT_CONNECTION_LOST) {
    if (d_->retryInterval > 0) {
      if (d_->serverCommand && *d_->serverCommand) StartServer(d_->serverCommand);
      armReconnect();
    }
    if (d_->link) d_->link->CloseConnection();
    d_->connected = false;
    OnError(code, text);
    return;
  }
  if (code == NOXDIRECT_CONNECT_FAILED && (d_->reconnectTimer || d_->reconnecting)) return;
  OnError(code, text);
}

}  // namespace nox
}  // namespace qmx
