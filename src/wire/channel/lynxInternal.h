// LYNX channel layer: records and helpers shared by its sources.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include <atomic>

#include "wire/channel/lynxChannel.h"

#define LYNX_SRC "Impl/lynxImpl"

// Buffer record behind an output XnlBuffer.
struct LynxChannelBuffer {
  XnlBuffer head;
  uint32_t marker;
  kvt_qtool_link link;
  uint32_t dataAllocated;
  uint32_t fragmentId;
  uint32_t bytesSent;
  uint32_t packedOffset;
  uint32_t capacity;
  LynxChannel* owner;
  kvt_cbuffer* sessionBuffer;
  char* allocatedData;  // the separately allocated data area, when there is one
};

enum { LYNX_BUFFER_MARKER = 0x4C594E58u };

// One message whose first fragment arrived and whose last has not.
struct LynxReassembly {
  int32_t total;
  char* data;
  int32_t fragmentId;
  int32_t received;
  kvt_qtool_link link;
};

// Start-up and shut-down (lynxInitialize, lynxUninitialize) run under a
// mutex of their own, taken whatever the locking mode, so the one-time part
// runs once and the count is read and written by one caller at a time. The
// locking mode and the initialised mark are read by every call, with or
// without that mutex, and are atomic: they change only while no channel is
// in use, the mode before the mark is set and after it is cleared.
struct LynxGlobals {
  std::atomic<uint8_t> multiThread;
  std::atomic<uint8_t> initialized;
  int16_t numInitCalls;  // under the start-up mutex
  kvt_qtool_head freeChannelList, activeChannelList;
  kvt_qtool_head freeServerList, activeServerList;
  LynxDumpFunc dumpIn, dumpOut;
  // Records on the two free lists, and the most each keeps (what one
  // initialisation adds while the library is initialised, 0 otherwise),
  // under the global mutex. Every user of the library initialises it, so
  // the pools must not grow with the count of users that ever came: a
  // channel record given back to a full list is freed (server records are
  // kept while the library is initialised, see poolServer).
  int32_t freeChannels, freeServers;
  int32_t poolBound;
};
extern LynxGlobals g_lynx;

// Channel and server records one initialisation makes ready, and the idle
// buffer records a new channel record holds.
enum { LYNX_POOL_RECORDS = 10, LYNX_CHANNEL_BUFFERS = 10 };

void lynxLockGlobal();
void lynxUnlockGlobal();
void lynxLockChannel(LynxChannel* c);
void lynxUnlockChannel(LynxChannel* c);

void _lynxSetError(LynxError* err, void* channel, int code, int sysError);
void lynxErrorf(LynxError* err, void* channel, int code, int sysError, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
int _lynxNullPtr(LynxError* err, const char* fn, const char* arg, int line);
// Checks the library is initialised; fills the error when it is not.
bool lynxCheckInit(LynxError* err, void* channel, const char* fn, int line);
void _lynxErrorMapping(LynxError* err, void* channel, const HipcError* herr);

void* _lynxMalloc(size_t n);
void _lynxFree(void* p);

LynxChannel* _lynxNewChannel();
void _lynxReleaseChannel(LynxChannel* c);
LynxServer* _lynxNewServer();
void _lynxReleaseServer(LynxServer* s);
LynxChannelBuffer* _lynxNewBuffer(LynxChannel* c);
void _lynxCleanBuffer(LynxChannelBuffer* b);
// True when p is a buffer record of this layer (checked without reading it).
bool lynxIsBufferRecord(const void* p);
void lynxFreeReassembly(LynxChannel* c);
// Mirrors the session's negotiated facts into the channel.
void lynxCopySessionFacts(LynxChannel* c);
int lynxReadSessInfo(LynxChannel* c, LynxError* err);

inline size_t lynxBufLinkOffset() { return offsetof(LynxChannelBuffer, link); }
