// The whole XNL wire codec: frame, primitives, text forms and containers.
#pragma once

#include "wire/Data/xnlContainers.h"
#include "wire/Data/xnlPrimitives.h"
#include "wire/Data/xnlText.h"
#include "wire/Data/xnlTypes.h"
