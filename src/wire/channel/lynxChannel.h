// LYNX channel API: whole messages over HIPC sessions.
//
// Initialise the library, bind a server and accept channels on it, or
// connect a client channel; drive each channel's handshake with
// lynxInitChannel until it returns 0; then read and write whole messages.
// Messages larger than one session message travel as fragments and are put
// back together by lynxRead; several small messages may share one session
// message (packing). Every call fills the caller's LynxError on failure.
//
// Results are the channel codes below (LYNX_CHAN_*), records, or byte counts
// still queued. They are not the wire codec's return codes: the numbers
// overlap (-2, -12, -13, -14, -1012) with other meanings, so keep the two
// sets apart.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "foundation/Utils/QTool.h"
#include "wire/Data/xnlTypes.h"
#include "wire/hipc/hipc.h"

enum LynxChannelRet {
  LYNX_CHAN_SUCCESS = 0,
  LYNX_CHAN_INITIALIZING = 2,  // handshake in progress; lynxInitialize: minor version not 0
  LYNX_CHAN_FAILURE = -1,
  LYNX_CHAN_INVALID_BUFFER = -2,     // lynxWrite: not a buffer of this layer
  LYNX_CHAN_TRY_AGAIN = -11,         // nothing yet, no buffers, or memory short; channel usable
                                     // (lynxInitChannel: refused by the server; channel down)
  LYNX_CHAN_READ_IN_PROGRESS = -12,  // lynxRead: the channel was busy
  LYNX_CHAN_WRITE_RETRY = -12,  // lynxWrite: no session buffer for the next fragment; call again
  LYNX_CHAN_PING_RECEIVED = -13,
  LYNX_CHAN_SOCKET_CHANGED = -14,
  LYNX_CHAN_UNSUPPORTED_VERSION = -1012,
  LYNX_CHAN_NOT_INITIALIZED = -1014,
};

enum LynxChannelState {
  LYNX_CH_STATE_DOWN = -1,
  LYNX_CH_STATE_INACTIVE = 0,
  LYNX_CH_STATE_INITIALIZING = 1,
  LYNX_CH_STATE_ACTIVE = 2,
};

enum { LYNX_ERROR_TEXT_SIZE = 1280 };

struct LynxError {
  void* channel;
  int32_t errorCode;
  int32_t systemError;
  char text[LYNX_ERROR_TEXT_SIZE];
};

struct LynxChannel {
  int32_t socket;
  int32_t previousSocket;
  int32_t state;
  int32_t connectionType;
  char* clientIPAddress;
  char* clientHostName;
  int32_t pingTimeout;
  int32_t majorVersion;
  int32_t minorVersion;
  void* userData;
  // Private to the channel layer.
  kvt_qtool_link poolLink;
  pthread_mutex_t mutex;
  HipcSessionRef* session;
  kvt_qtool_head activeBuffers;
  kvt_qtool_head idleBuffers;
  kvt_qtool_head reassembly;
  int32_t debugFlags;
  int32_t pingFlags;
  int32_t maxMessageSize;
  int32_t nextFragmentId;
  int32_t packedReadOffset;
  kvt_cbuffer* heldPacked;
  int32_t ownsReturned;
  XnlBuffer returned;
  uint32_t maxReassemblyLength;
  int32_t reassemblyCount;
};

struct LynxServer {
  int32_t socket;
  int32_t state;
  uint16_t port;
  void* userData;
  // Private.
  kvt_qtool_link poolLink;
  pthread_mutex_t mutex;
  pthread_mutex_t poolMutex;
  HipcServerRef* server;
  int32_t hasPoolMutex;
  uint32_t maxReassemblyLength;
};

struct LynxConnectOptions {
  const char* hostName;
  const char* serviceName;
  const char* proxyHostName;
  const char* proxyPort;
  const char* objectName;
  uint32_t compressionType;
  uint8_t channelBlocking;
  uint8_t tcpNoDelay;
  uint8_t extraSessionFlag;
  uint32_t connectionType;
  uint32_t pingTimeout;
  uint32_t guaranteedOutputBuffers;
  uint32_t numInputBuffers;
  void* userData;
  // Largest message lynxRead puts back together from fragments; 0 means
  // LYNX_DEFAULT_MAX_REASSEMBLY.
  uint32_t maxReassemblyLength;
};

struct LynxBindOptions {
  const char* serviceName;
  const char* interfaceName;
  uint32_t compressionType;
  uint32_t compressionLevel;
  uint8_t imposeCompression;
  uint8_t serverBlocking;
  uint8_t channelBlocking;
  uint8_t tcpNoDelay;
  uint8_t clientToServerPings;
  uint8_t serverToClientPings;
  uint8_t sslTunnel;
  uint32_t pingTimeout;
  uint32_t minPingTimeout;
  uint32_t maxFragmentLength;
  uint32_t maxOutputBuffers;
  uint32_t guaranteedOutputBuffers;
  uint32_t numInputBuffers;
  uint32_t bufferPoolSize;
  void* userData;
  uint8_t bufferPoolLock;        // not touched by lynxClearBindOpts
  uint32_t maxReassemblyLength;  // for accepted channels, as in LynxConnectOptions
};

enum { LYNX_DEFAULT_MAX_REASSEMBLY = 64 * 1024 * 1024 };

struct LynxAcceptOptions {
  uint8_t nakMount;
};

struct LynxInitProgress {
  uint8_t flags;
  int32_t previousSocket;
  int32_t currentSocket;
};

struct LynxChannelInfo {
  uint32_t maxFragmentLength;
  uint32_t maxOutputBuffers;
  uint32_t guaranteedOutputBuffers;
  uint32_t numInputBuffers;
  uint32_t pingTimeout;
  uint8_t serverToClientPings;
  uint8_t clientToServerPings;
  int32_t socketSendBufferSize;
  int32_t socketReceiveBufferSize;
  uint8_t otherPingFlags;
  uint8_t compressionType;
  uint32_t compressionThreshold;
  char flushStrategy[32];
};

enum LynxIoctlCode {
  LYNX_IOCTL_SHARED_OUTPUT_BUFFERS = 1,
  LYNX_IOCTL_GUARANTEED_OUTPUT_BUFFERS = 2,
  LYNX_IOCTL_HIGH_WATER = 3,
  LYNX_IOCTL_SOCKET_RCVBUF = 4,
  LYNX_IOCTL_SOCKET_SNDBUF = 5,
  LYNX_DEBUG_FLAGS = 6,
  LYNX_PRIORITY_FLUSH_ORDER = 7,
  LYNX_IOCTL_SERVER_POOL_SIZE = 8,
  LYNX_IOCTL_COMPRESSION_MARK = 9,
};

typedef void (*LynxDumpFunc)(const char* data, int length, int fd);

int lynxInitialize(int32_t major, int32_t minor, uint8_t locking, LynxError* err);
int lynxUninitialize();
int lynxSetDebugFunctions(HipcDumpFunc sessIn, HipcDumpFunc sessOut, LynxDumpFunc msgIn,
                          LynxDumpFunc msgOut, LynxError* err);
int lynxClearBindOpts(LynxBindOptions* o);
int lynxClearConnectOpts(LynxConnectOptions* o);
int lynxClearAcceptOpts(LynxAcceptOptions* o);

LynxServer* lynxBind(LynxBindOptions* opts, LynxError* err);
LynxChannel* lynxAccept(LynxServer* server, LynxAcceptOptions* opts, LynxError* err);
int lynxCloseServer(LynxServer* server, LynxError* err);
LynxChannel* lynxConnect(LynxConnectOptions* opts, LynxError* err);
// 0 active, 2 in progress, -11 refused by the server, -1 failure.
int lynxInitChannel(LynxChannel* chnl, LynxInitProgress* progress, LynxError* err);
int lynxReconnectClient(LynxChannel* chnl, LynxError* err);
int lynxCloseChannel(LynxChannel* chnl, LynxError* err);
int lynxIoctl(LynxChannel* chnl, uint32_t code, void* value, LynxError* err);
int lynxServerIoctl(LynxServer* server, int32_t code, void* value, LynxError* err);
int lynxGetChannelInfo(LynxChannel* chnl, LynxChannelInfo* info, LynxError* err);
int lynxBufferUsage(LynxChannel* chnl, LynxError* err);

// Output buffers are handed out as XnlBuffer heads of a private record.
XnlBuffer* lynxGetBuffer(LynxChannel* chnl, uint32_t size, uint8_t packed, LynxError* err);
XnlBuffer* lynxPackBuffer(LynxChannel* chnl, XnlBuffer* buffer, LynxError* err);
int lynxWrite(LynxChannel* chnl, XnlBuffer* buffer, uint32_t priority, uint8_t writeFlags,
              uint32_t* bytesWritten, uint32_t* uncompressedBytesWritten, uint8_t writeMode,
              LynxError* err);
int lynxReleaseBuffer(XnlBuffer* buffer, LynxError* err);
// The copy owns its data until lynxReleaseCopiedBuffer.
int lynxCopyBuffer(XnlBuffer* fromBuffer, XnlBuffer* toBuffer, LynxError* err);
int lynxReleaseCopiedBuffer(XnlBuffer* copiedBuffer, LynxError* err);
int lynxFlush(LynxChannel* chnl, LynxError* err);
int lynxPing(LynxChannel* chnl, LynxError* err);

// One whole message, valid until the next lynxRead or close of the channel.
XnlBuffer* lynxRead(LynxChannel* chnl, int32_t* readRet, LynxError* err);
// 1 when the message the last lynxRead returned is an entry of a packed
// session message whose later entries the channel still holds: the next
// lynxRead hands out the next entry without reading the session, so every
// entry of that session message returned so far stays valid until the read
// after its last entry (or the close of the channel). 0 otherwise.
int lynxReadHoldsPacked(const LynxChannel* chnl);
// Hands out up to `max` further entries of the packed session message the
// channel holds into `out`, in order, exactly as that many lynxRead calls
// would (each entry valid until the read after the last), under one hold
// of the channel's lock. Returns the count given. *readRet is 1 after the
// entries; LYNX_CHAN_FAILURE (with `err` filled) when an entry runs past its
// message, the entries before it having been given; 0 with none given when
// the channel holds no packed entries. Other failures are lynxRead's.
int lynxReadPackedEntries(LynxChannel* chnl, XnlBuffer* out, int max, int32_t* readRet,
                          LynxError* err);
