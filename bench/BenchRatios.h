// Ratio lines over every repetition of a benchmark program.
//
// A RatioReporter prints the usual console table and keeps, for each run name
// (e.g. "BM_Pool/2/1" or "BM_Sink/real_time/threads:4"), the figures of every
// repetition (--benchmark_repetitions=N gives N of them; aggregates such as
// mean and median are not kept). printRatio() then pairs the repetitions of a
// benchmark with those of its baseline and prints one line:
//
//   ratio <label>: <median> (<min>-<max>) over <n> repetitions [<subject> vs <baseline>]
//
// scripts/bench collects these lines of every program into its final table.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qmx {
namespace bench {

// Figures a run can be compared by: a counter name, or one of these two.
constexpr const char* kRealTime = "real_time";  // time per iteration (manual time if used)
constexpr const char* kCpuTime = "cpu_time";

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: the ratio lines that follow the table must
  // start at the beginning of a line for scripts/bench to find them.
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto& figures = runs_[r.benchmark_name()];
      figures[kRealTime].push_back(r.GetAdjustedRealTime());
      figures[kCpuTime].push_back(r.GetAdjustedCPUTime());
      for (const auto& c : r.counters) figures[c.first].push_back(c.second.value);
    }
  }

  // The figure `what` of every repetition of run `name` (empty if none).
  std::vector<double> figures(const std::string& name, const std::string& what) const {
    auto run = runs_.find(name);
    if (run == runs_.end()) return {};
    auto f = run->second.find(what);
    return f == run->second.end() ? std::vector<double>() : f->second;
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> runs_;
};

// Which way the ratio is taken.
enum class Ratio {
  SubjectOverBaseline,  // e.g. times: how many times as long the subject takes
  BaselineOverSubject,  // e.g. times shown as a rate: how many times as fast
};

// One figure of one run: the run name and a counter name, kRealTime or kCpuTime.
struct Figure {
  std::string run;
  std::string what;
};

// Prints the ratio line of `subject` against `baseline`, pairing repetition i
// of one with repetition i of the other (both may be figures of one run).
// Prints nothing when either was not run (filtered out) or a divisor is zero.
inline bool printRatio(const RatioReporter& reporter, const std::string& label,
                       const Figure& subject, const Figure& baseline,
                       Ratio way = Ratio::SubjectOverBaseline) {
  std::vector<double> s = reporter.figures(subject.run, subject.what);
  std::vector<double> b = reporter.figures(baseline.run, baseline.what);
  size_t n = std::min(s.size(), b.size());
  std::vector<double> ratios;
  for (size_t i = 0; i < n; ++i) {
    double num = way == Ratio::SubjectOverBaseline ? s[i] : b[i];
    double den = way == Ratio::SubjectOverBaseline ? b[i] : s[i];
    if (den <= 0) return false;
    ratios.push_back(num / den);
  }
  if (ratios.empty()) return false;
  std::sort(ratios.begin(), ratios.end());
  size_t m = ratios.size();
  double median = m % 2 ? ratios[m / 2] : (ratios[m / 2 - 1] + ratios[m / 2]) / 2;
  auto name = [](const Figure& f) {
    return f.what == kRealTime || f.what == kCpuTime ? f.run : f.run + " " + f.what;
  };
  std::printf("ratio %s: %.3g (%.3g-%.3g) over %zu repetitions [%s vs %s]\n", label.c_str(), median,
              ratios.front(), ratios.back(), m, name(subject).c_str(), name(baseline).c_str());
  return true;
}

// Prints one figure of a run over its repetitions, for the figures table of
// scripts/bench:
//
//   figure <label>: <median> (<min>-<max>) over <n> repetitions
//
// Prints nothing when the run has no such figure.
inline bool printFigure(const RatioReporter& reporter, const std::string& label,
                        const Figure& figure) {
  std::vector<double> v = reporter.figures(figure.run, figure.what);
  if (v.empty()) return false;
  std::sort(v.begin(), v.end());
  const size_t m = v.size();
  const double median = m % 2 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2;
  std::printf("figure %s: %.3g (%.3g-%.3g) over %zu repetitions\n", label.c_str(), median,
              v.front(), v.back(), m);
  return true;
}

// The same for two runs compared by one figure.
inline bool printRatio(const RatioReporter& reporter, const std::string& label,
                       const std::string& subject, const std::string& baseline,
                       const std::string& what, Ratio way = Ratio::SubjectOverBaseline) {
  return printRatio(reporter, label, Figure{subject, what}, Figure{baseline, what}, way);
}

// CPU time of the calling thread in nanoseconds: on a shared machine wall
// time mostly measures the neighbours.
inline double threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// A subject and its baseline measured side by side: every iteration runs
// `chunk` calls of one, then `chunk` calls of the other (in turn first), each
// timed in thread CPU time, so both see the same machine at the same moment.
// Sets the counters "subject_ns" and "baseline_ns" (per call); printRatio
// pairs them per repetition: Figure{run, "subject_ns"} vs
// Figure{run, "baseline_ns"}.
template <class Subject, class Baseline>
void runPaired(benchmark::State& state, int chunk, Subject subject, Baseline baseline) {
  double subjectNs = 0, baselineNs = 0;
  bool subjectFirst = true;
  auto timeOf = [chunk](auto& fn) {
    double t0 = threadCpuNs();
    for (int i = 0; i < chunk; ++i) fn();
    return threadCpuNs() - t0;
  };
  for (auto _ : state) {
    if (subjectFirst) {
      subjectNs += timeOf(subject);
      baselineNs += timeOf(baseline);
    } else {
      baselineNs += timeOf(baseline);
      subjectNs += timeOf(subject);
    }
    subjectFirst = !subjectFirst;
  }
  const double calls = static_cast<double>(state.iterations()) * chunk;
  state.counters["subject_ns"] = subjectNs / calls;
  state.counters["baseline_ns"] = baselineNs / calls;
}

// A benchmark program's main after its own options: runs the benchmarks
// `args` select through a RatioReporter, then `figures` prints what it kept.
inline int runWithFigures(std::vector<char*>& args, void (*figures)(const RatioReporter&)) {
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  figures(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
}  // namespace qmx
