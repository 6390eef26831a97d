// Every test program writes its problem reports into a folder of its own.
// An internal check a test trips (on purpose in a death test, or not)
// writes its report to $TEMP, else $TMP, else the working directory: left
// alone, the reports ("QMX_*.log") would pile up in the folder the program
// runs from. At start-up the program makes a temporary folder and names it
// in $TEMP (a test that wants the reports sets $TEMP to its own TempDir for
// its length); the folder and what is in it go when the program ends.
// Processes the program starts inherit the folder; a death test's child,
// which may run this start-up again, keeps its parent's.
//
// Linked into every test program as an object of its own, so it runs
// whether or not a test names anything of it.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

constexpr const char kOwnerVariable[] = "QMX_TEST_REPORT_FOLDER";

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

class ReportFolder {
 public:
  ReportFolder() {
    if (const char* inherited = getenv(kOwnerVariable)) {
      setenv("TEMP", inherited, 1);
      return;
    }
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/qmx-reports-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return;
    path_ = pattern;
    owner_ = getpid();
    setenv("TEMP", path_.c_str(), 1);
    setenv(kOwnerVariable, path_.c_str(), 1);
  }
  ~ReportFolder() {
    if (path_.empty() || getpid() != owner_) return;
    nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  ReportFolder(const ReportFolder&) = delete;
  ReportFolder& operator=(const ReportFolder&) = delete;

 private:
  std::string path_;
  pid_t owner_ = 0;
};

ReportFolder folder;

}  // namespace
