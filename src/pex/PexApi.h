// The source/sink client library's public interface.
//
// Callers never link to the entry points by name: they ask
// pexQueryInterface for the table of fifteen entries and call through their
// copy. The first successful request initialises the library for the
// process; there is no shut-down. Every entry takes the process lock, a
// recursive lock the owning thread may take again (entries call entries).
//
// Results: 0 (or, for mounts, the channel number) for success; -1 Failure,
// -2 Bad Argument, -3 No Resources, -4 System Error. pexGetErrorText gives
// the text of the last failure on a channel (or of the process), valid
// until the next failure there.
#pragma once

#include <stdint.h>

struct PEX_EVENT_INFO;
typedef int (*PEX_EVENT_HANDLER)(int channel, int event_type, PEX_EVENT_INFO* info, void* closure);

struct PEXInterface_45 {
  int (*pexDispatchEvent)(int channel, int max_messages);
  int (*pexErrorLog)(const char* path, int32_t max_size);
  const char* (*pexGetErrorText)(int channel);
  int (*pexGetProperty)(int channel, int code, void* value);
  int (*pexDeregisterCallBack)(int channel, int event_type);
  int (*pexDeregisterClassCallBack)(int channel, int event_class);
  int (*pexMsgClose)(int channel, const char* protocol, const char* tags);
  int (*pexMsgMount)(const char* name, ...);
  int (*pexMsgOpen)(int channel, const char* protocol, const char* tags, uint32_t request_id);
  int (*pexPostEvent)(int channel, int event_type, PEX_EVENT_INFO* info);
  int (*pexRegisterCallBack)(int channel, int event_type, PEX_EVENT_HANDLER handler, void* closure);
  int (*pexRegisterClassCallBack)(int channel, int event_class, PEX_EVENT_HANDLER handler,
                                  void* closure);
  int (*pexSetProperty)(int channel, int code, void* value);
  int (*pexSnkMount)(const char* user, ...);
  int (*pexSrcMount)(const char* user, const char* server, ...);
};

enum { PEX_INTERFACE_VERSION = 1 };
// The table's length on this platform (15 entry pointers).
enum { PEX_INTERFACE_LENGTH = sizeof(PEXInterface_45) };

// Copies the table into *table; version must be 1 and length
// PEX_INTERFACE_LENGTH. 0, -2 (wrong version or length; a wrong length
// still initialises), -4 (initialisation failed; a later call may retry).
int pexQueryInterface(int version, PEXInterface_45* table, int length);

int pexErrorLog(const char* path, int32_t max_size);
const char* pexGetErrorText(int channel);

// The process lock: every entry takes it first; the owner may re-enter.
void pex_lock();
void pex_unlock();
// Whether the calling thread holds the process lock now (a dispatch pass
// and its handlers do): such a caller may read the library's tables
// without taking the lock again.
bool pex_lock_held();

// Ends a channel whose dismount was asked for and never answered: its
// record and socket go at once, without the server's answer. A channel that
// no longer exists is left alone.
void pex_EndChannel(int channel);

// Whether a sink channel's connection attempt is under way: its session
// still connecting, or connected with its mount not yet acknowledged. Its
// next steps come with the server's answers, which only a dispatch of the
// channel reads.
bool pex_SinkMountUnderWay(int channel);

// A 16-bit value that differs from the one handed out before.
uint16_t create_unique_u16();

extern int pex_first_query;
extern int pex_not_init;
extern int errlog_init;
