// Whole seconds plus milliseconds, the utility library's time value.
//
// Nothing normalises a value on its own: the additions carry only while the
// millisecond part is greater than 1000 (so 1000 itself stays), the
// subtraction borrows at most once and may give negative seconds. Intervals
// are ordered by seconds, then milliseconds, without normalising, so
// (0 s, 1000 ms) < (1 s, 0 ms).
#pragma once

#include <cstdint>

class KVTTimeInterval {
 public:
  constexpr explicit KVTTimeInterval(int32_t seconds = 0, int32_t milliSeconds = 0)
      : seconds_(seconds), milliSeconds_(milliSeconds) {}
  KVTTimeInterval(const KVTTimeInterval&) = default;
  KVTTimeInterval& operator=(const KVTTimeInterval&) = default;

  int32_t getSeconds() const { return seconds_; }
  int32_t getMilliSeconds() const { return milliSeconds_; }
  void set(int32_t seconds, int32_t milliSeconds) {
    seconds_ = seconds;
    milliSeconds_ = milliSeconds;
  }

  KVTTimeInterval& operator+=(const KVTTimeInterval& other) {
    addTo(other);
    return *this;
  }
  void addTo(const KVTTimeInterval& other) {
    seconds_ += other.seconds_;
    milliSeconds_ += other.milliSeconds_;
    carry();
  }
  void setToSum(const KVTTimeInterval& a, const KVTTimeInterval& b) {
    seconds_ = a.seconds_ + b.seconds_;
    milliSeconds_ = a.milliSeconds_ + b.milliSeconds_;
    carry();
  }
  // this = a - b, borrowing one second when b's milliseconds exceed a's.
  void setToDifference(const KVTTimeInterval& a, const KVTTimeInterval& b) {
    if (b.milliSeconds_ > a.milliSeconds_) {
      seconds_ = a.seconds_ - b.seconds_ - 1;
      milliSeconds_ = a.milliSeconds_ + 1000 - b.milliSeconds_;
    } else {
      seconds_ = a.seconds_ - b.seconds_;
      milliSeconds_ = a.milliSeconds_ - b.milliSeconds_;
    }
  }

  // The monotonic clock, split into seconds and milliseconds.
  void setToSystemTime();

  double asMilliSeconds() const { return static_cast<double>(seconds_) * MSPERSEC + milliSeconds_; }

  // Calendar-like parts of an interval; 0 below each part's unit, and 0 for
  // negative intervals.
  static int32_t weeks(const KVTTimeInterval& t);
  static int32_t days(const KVTTimeInterval& t);
  static int32_t hours(const KVTTimeInterval& t);
  static int32_t minutes(const KVTTimeInterval& t);
  static int32_t seconds(const KVTTimeInterval& t);
  static int32_t milliSeconds(const KVTTimeInterval& t);

  friend bool operator<(const KVTTimeInterval& a, const KVTTimeInterval& b) {
    return a.seconds_ < b.seconds_ ||
           (a.seconds_ == b.seconds_ && a.milliSeconds_ < b.milliSeconds_);
  }
  friend bool operator==(const KVTTimeInterval& a, const KVTTimeInterval& b) {
    return a.seconds_ == b.seconds_ && a.milliSeconds_ == b.milliSeconds_;
  }
  friend bool operator!=(const KVTTimeInterval& a, const KVTTimeInterval& b) { return !(a == b); }
  friend bool operator<=(const KVTTimeInterval& a, const KVTTimeInterval& b) { return !(b < a); }
  friend bool operator>(const KVTTimeInterval& a, const KVTTimeInterval& b) { return b < a; }
  friend bool operator>=(const KVTTimeInterval& a, const KVTTimeInterval& b) { return !(a < b); }

  // Writable class-wide constants, read at run time by the accessors.
  static int32_t DAYSPERWEEK;
  static int32_t HOURSPERWEEK;
  static int32_t HOURSPERDAY;
  static int32_t MINSPERWEEK;
  static int32_t MINSPERDAY;
  static int32_t MINSPERHOUR;
  static int32_t SECSPERWEEK;
  static int32_t SECSPERDAY;
  static int32_t SECSPERHOUR;
  static int32_t SECSPERMIN;
  static int32_t MSPERWEEK;
  static int32_t MSPERDAY;
  static int32_t MSPERHOUR;
  static int32_t MSPERMIN;
  static int32_t MSPERSEC;

 private:
  // Carries whole seconds while the millisecond part exceeds 1000; a part of
  // exactly 1000 is kept.
  void carry() {
    while (milliSeconds_ > 1000) {
      milliSeconds_ -= 1000;
      seconds_ += 1;
    }
  }

  int32_t seconds_;
  int32_t milliSeconds_;
};
