#include "foundation/MainLoop/General/KVTTimeInterval.h"

#include "foundation/Plat/KvtTime.h"

int32_t KVTTimeInterval::DAYSPERWEEK = 7;
int32_t KVTTimeInterval::HOURSPERWEEK = 168;
int32_t KVTTimeInterval::HOURSPERDAY = 24;
int32_t KVTTimeInterval::MINSPERWEEK = 10080;
int32_t KVTTimeInterval::MINSPERDAY = 1440;
int32_t KVTTimeInterval::MINSPERHOUR = 60;
int32_t KVTTimeInterval::SECSPERWEEK = 604800;
int32_t KVTTimeInterval::SECSPERDAY = 86400;
int32_t KVTTimeInterval::SECSPERHOUR = 3600;
int32_t KVTTimeInterval::SECSPERMIN = 60;
int32_t KVTTimeInterval::MSPERWEEK = 604800000;
int32_t KVTTimeInterval::MSPERDAY = 86400000;
int32_t KVTTimeInterval::MSPERHOUR = 3600000;
int32_t KVTTimeInterval::MSPERMIN = 60000;
int32_t KVTTimeInterval::MSPERSEC = 1000;

namespace {

// The interval in milliseconds; the millisecond part alone when there are no
// seconds.
double totalMs(const KVTTimeInterval& t) {
  if (t.getSeconds() == 0) return t.getMilliSeconds();
  return static_cast<double>(t.getSeconds()) * KVTTimeInterval::MSPERSEC + t.getMilliSeconds();
}

// trunc(total / unit) mod `modulus` (no modulus when 0), or 0 below `unit`.
// The quotient is truncated in 64 bits: seconds plus a large millisecond part
// can exceed 32 bits before the modulus brings it back.
int32_t part(const KVTTimeInterval& t, int32_t unit, int32_t modulus) {
  double total = totalMs(t);
  if (unit <= 0 || total < unit) return 0;
  int64_t q = static_cast<int64_t>(total / unit);
  if (modulus != 0) q %= modulus;
  return static_cast<int32_t>(q);
}

}  // namespace

void KVTTimeInterval::setToSystemTime() {
  int64_t ms = kvt_gettime_milli();
  seconds_ = static_cast<int32_t>(ms / 1000);
  milliSeconds_ = static_cast<int32_t>(ms % 1000);
}

int32_t KVTTimeInterval::weeks(const KVTTimeInterval& t) { return part(t, MSPERWEEK, 0); }
int32_t KVTTimeInterval::days(const KVTTimeInterval& t) { return part(t, MSPERDAY, DAYSPERWEEK); }
int32_t KVTTimeInterval::hours(const KVTTimeInterval& t) { return part(t, MSPERHOUR, HOURSPERDAY); }
int32_t KVTTimeInterval::minutes(const KVTTimeInterval& t) {
  return part(t, MSPERMIN, MINSPERHOUR);
}
int32_t KVTTimeInterval::seconds(const KVTTimeInterval& t) { return part(t, MSPERSEC, SECSPERMIN); }

int32_t KVTTimeInterval::milliSeconds(const KVTTimeInterval& t) {
  int32_t ms = t.getMilliSeconds();
  if (ms < MSPERSEC || MSPERSEC <= 0) return ms;
  return ms % MSPERSEC;
}
