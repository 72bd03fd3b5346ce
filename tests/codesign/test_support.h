// Small helpers shared by the codeSign tests.
#ifndef BRANNIC_TESTS_CODESIGN_TEST_SUPPORT_H_
#define BRANNIC_TESTS_CODESIGN_TEST_SUPPORT_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <json/value.h>

#include "codeSign/src/json_text.h"
#include "codeSign/src/types.h"
#include "background_child.h"
#include "temp_dir.h"

namespace bnq::sign::testing {

using brannic_test::BackgroundChild;
using brannic_test::exitCodeWithin;
using brannic_test::FifoSwapper;
using brannic_test::LeaseHolder;
using brannic_test::TempDir;
using brannic_test::WaitingWriter;

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline Json::Value parse(const std::string& text) {
  std::istringstream in(text);
  auto value = parseJson(in);
  if (!value) throw std::runtime_error("test JSON does not parse: " + text);
  return *value;
}

inline TimePoint atNanos(int64_t nanos) { return TimePoint(std::chrono::nanoseconds(nanos)); }
inline TimePoint atSeconds(int64_t seconds) { return atNanos(seconds * 1000000000); }

// While it lives, a child process keeps a file growing with ftruncate (holes, no disk used): by `step`
// bytes at once, then by `step` a millisecond, up to 1 TiB. The first step is taken before the constructor
// returns. Throws when the child cannot be made or cannot extend the file.
class FileExtender : public BackgroundChild {
 public:
  FileExtender(const std::filesystem::path& path, off_t step) {
    const bool started = start([&path, step](int ready) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      struct stat status {};
      if (fd < 0 || ::fstat(fd, &status) != 0) _exit(1);
      constexpr off_t kLimit = off_t{1} << 40;
      for (off_t size = status.st_size + step;; size = std::min(size + step, kLimit)) {
        if (::ftruncate(fd, size) != 0) _exit(1);
        if (ready >= 0) {
          (void)!::write(ready, "r", 1);
          ::close(ready);
          ready = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    if (!started) throw std::runtime_error("cannot extend " + path.string());
  }
};

// What a child process that ran `body` used.
struct ChildUse {
  int status = -1;     // its exit status, -1 when it did not exit
  long peak_kib = -1;  // its peak resident memory
  double seconds = 0;  // its time
};

// Runs `body` in a grandchild, and takes its peak memory in the child between, whose only child it is, with
// getrusage(RUSAGE_CHILDREN): children this process waited for before play no part.
inline ChildUse useOfChild(const std::function<int()>& body) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(report[0]);
    const pid_t worker = fork();
    if (worker == 0) {
      int code = 98;
      try {
        code = body();
      } catch (...) {
      }
      _exit(code);
    }
    int status = 0;
    struct rusage usage {};
    long use[2] = {-1, -1};
    if (worker > 0 && waitpid(worker, &status, 0) == worker && getrusage(RUSAGE_CHILDREN, &usage) == 0) {
      use[0] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      use[1] = usage.ru_maxrss;
    }
    _exit(::write(report[1], use, sizeof use) == static_cast<ssize_t>(sizeof use) ? 0 : 1);
  }
  ::close(report[1]);
  long use[2] = {-1, -1};
  const bool read = pid > 0 && ::read(report[0], use, sizeof use) == static_cast<ssize_t>(sizeof use);
  ::close(report[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  ChildUse child;
  if (read) child = {static_cast<int>(use[0]), use[1]};
  child.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return child;
}

}  // namespace bnq::sign::testing

#endif  // BRANNIC_TESTS_CODESIGN_TEST_SUPPORT_H_
