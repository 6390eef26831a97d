// What the agent checks of a LUME3 subscription in Lume3_Ea_IsEntitled: the
// service table's own handle and update objects.
#pragma once

#include "bus/lume3/NoxLume3SubHandle.h"

using qmx::nox::NoxLume3SubHandle;
using qmx::nox::NoxLume3SubUpdate;

// 1 when the subscription (and, when given, its update) is entitled.
int Lume3_Ea_IsEntitled(NoxLume3SubHandle* handle, NoxLume3SubUpdate* update);
