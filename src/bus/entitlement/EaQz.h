// The agent's bus link on the plain bus client: the second session, the
// configuration, permission and group record listens, the publishers, the
// blocking wait for first replies and the group not-found timers.
#pragma once

#include <stdint.h>

#include "bus/entitlement/Ea.h"

// Seconds added to every new group not-found timer (30 s plus this), and
// the ceiling applied when a timer is removed; process-wide.
extern int _Group_current_timer_adjustment;
extern int _Group_max_timer_adjustment;

// Opens an event-driven bus session for an instance (0, or the bus error).
int _Ea_OpenSession(void** out, const char* service, const char* network, const char* daemon);
// Starts the bus link of a non-private instance.
int _Ea_LibInit_qz(_Ea_Lib_struct* lib);
// Publishes a grant or revoke request (the instance's grant function).
int _Ea_Entl_Grant_qz(_Ea_Lib_struct* lib, const char* user, const char* service,
                      const char* subject, const char* method, unsigned char type,
                      const char* expression);
// The blocking wait for the first replies, and its end.
void Qz_Sync_MainLoop(_Ea_Lib_struct* lib);
void _Ea_Mark_All_Record_Replied(_Ea_Lib_struct* lib);
// Calls the process cache-change callback, when one is set.
void _Ea_CallCacheChange();
// Replaces the process station name (null: computed again on next use).
void _Ea_SetStationname(const char* name);

// Record messages, as the bus delivers them (packed self-describing
// messages); exposed for tests and the fuzz targets.
void _Ea_Config_Incoming(_Ea_Lib_struct* lib, const void* data, uint32_t size);
void _Ea_Record_Incoming(_Ea_Record_struct* record, const void* data, uint32_t size);
void _Group_Record_Incoming(_Group_Entry_struct* entry, const void* data, uint32_t size,
                            bool onSecondSession);

// Field access of packed messages (the field dictionary is loaded first).
// Bus field type codes: 0 none, 1 message, 7 opaque, 8 string, 9 boolean,
// 10 IP data, 11 signed integer, 12 unsigned integer, 13 real.
int Ea_NoxMsgGet(const void* packed, uint32_t packedSize, const char* name, int* type,
                 unsigned* size, const void** data);
int Ea_NoxMsgGetConv(const void* packed, uint32_t packedSize, const char* name, int kind, int size,
                     void* out);
