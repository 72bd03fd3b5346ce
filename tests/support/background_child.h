// Children and threads that a test keeps running in the background: BackgroundChild, a child process that
// runs a body of the test's until it is killed; WaitingWriter, a writer that waits in the open of a FIFO,
// which tells whether some open of that FIFO for reading has released it; LeaseHolder, the holder of a write
// lease that never gives it up; FifoSwapper, a thread that keeps exchanging a file with a FIFO. And
// exitCodeWithin, which runs a call that might block for ever in a child process of bounded life, and
// processState, which tells what a process is doing.
#ifndef BRANNIC_TESTS_SUPPORT_BACKGROUND_CHILD_H_
#define BRANNIC_TESTS_SUPPORT_BACKGROUND_CHILD_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace brannic_test {

// The state letter of process `pid` in /proc/<pid>/stat ('S' sleeping, 'Z' exited and not yet reaped, ...);
// '?' when it cannot be read.
inline char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(") ");
  return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

// A child process that runs a body of the test's until it is killed. start() forks; the child runs `body`
// with the write end of a pipe, on which the body writes one byte once it is under way; start() returns
// whether that byte came. stop() and the destructor kill and reap the child.
class BackgroundChild {
 public:
  BackgroundChild() = default;
  ~BackgroundChild() { stop(); }
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;

 protected:
  template <typename Body>
  bool start(Body body) {
    int ready[2];
    if (pipe(ready) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      body(ready[1]);
      _exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) stop();
    return started;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

// While it lives, a child process waits in open(fifo, O_WRONLY), which returns only once some open of the
// FIFO for reading releases it. Throws when the child cannot be made or does not reach the open.
class WaitingWriter : public BackgroundChild {
 public:
  explicit WaitingWriter(const std::filesystem::path& fifo) {
    const bool started = start([&fifo](int ready) {
      (void)!::write(ready, "r", 1);
      _exit(::open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);
    });
    if (!started) throw std::runtime_error("no writer for " + fifo.string());
    // After its byte the child does nothing but open: once it sleeps, it sleeps there.
    for (int i = 0; i < 1000 && !sleeping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!sleeping()) {
      stop();
      throw std::runtime_error("the writer of " + fifo.string() + " does not wait");
    }
  }

  // False once the writer's open has returned (it then ends at once); waits 100 ms for it to end.
  bool stillWaiting() {
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Whether the child sleeps, as it does in its open.
  bool sleeping() const { return processState(pid_) == 'S'; }
};

// While it lives, a child process holds a write lease on the regular file at `file` and ignores the signal
// that asks it to give the lease up: an open of the file that waits for the lease to be broken waits the
// kernel's whole lease-break time (/proc/sys/fs/lease-break-time, 45 s by default). Taking the lease needs
// the file's owner or CAP_LEASE, and no other open descriptor of the file. Throws when it cannot be taken.
class LeaseHolder : public BackgroundChild {
 public:
  explicit LeaseHolder(const std::filesystem::path& file) {
    const bool started = start([&file](int ready) {
      signal(SIGIO, SIG_IGN);
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) _exit(1);
      (void)!::write(ready, "r", 1);
      for (;;) ::pause();
    });
    if (!started) throw std::runtime_error("no write lease on " + file.string());
  }
};

// Runs `body` in a child process and gives its exit status (98 when it threw, -1 when no child could be
// made), or nothing when the child has not ended within `limit`; it is then killed. For calls that might
// block for ever: such a fault shows as a time-out of one test instead of a test run that never ends.
inline std::optional<int> exitCodeWithin(std::chrono::milliseconds limit, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int code = 98;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// While it lives, a thread of its own keeps exchanging the file at `path` with a FIFO beside it, so that
// code which looks at the name twice (a status, then an open) sees a regular file the first time and a FIFO
// the second, sooner or later. The FIFO is the one at `fifo` when given (on the same file system; a writer
// may already wait in its open), else one made at `path` + ".swap-fifo". Throws when the file system cannot
// exchange the two names.
class FifoSwapper {
 public:
  explicit FifoSwapper(const std::filesystem::path& path, const std::filesystem::path& fifo = {})
      : path_(path), fifo_(fifo.empty() ? std::filesystem::path(path.string() + ".swap-fifo") : fifo) {
    if ((fifo.empty() && mkfifo(fifo_.c_str(), 0600) != 0) || !exchange() || !exchange()) {
      throw std::runtime_error("cannot exchange " + path_.string() + " with a FIFO");
    }
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) exchange();
    });
  }
  ~FifoSwapper() {
    stop_ = true;
    thread_.join();
  }
  FifoSwapper(const FifoSwapper&) = delete;
  FifoSwapper& operator=(const FifoSwapper&) = delete;

 private:
  bool exchange() { return renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, fifo_.c_str(), RENAME_EXCHANGE) == 0; }

  std::filesystem::path path_;
  std::filesystem::path fifo_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brannic_test

#endif  // BRANNIC_TESTS_SUPPORT_BACKGROUND_CHILD_H_
