// The IForm pieces that meet the message container: the packed FID map held
// as a message, and maps and dictionaries made from one.
#include "busmsg/iform/IFormDictionary.h"

void FidMap::attachPacked() {}

void FidMap::releasePacked() { packed = nullptr; }
