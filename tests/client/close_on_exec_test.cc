// Every descriptor that the client and the code-signature library open is close-on-exec: a child that the
// host spawns on another thread meanwhile inherits none of them. This program puts its own close, fclose
// and closedir in front of the C library's and, while a case runs, notes for every descriptor closed
// whether it was close-on-exec; the descriptors are short-lived, so that is where each one is seen.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "codeSign/src/crypto.h"
#include "codeSign/src/tolvane_check.h"
#include "background_child.h"
#include "descriptor.h"
#include "platform/platform.h"
#include "server_signature_check.h"
#include "standin_daemon.h"
#include "temp_dir.h"

namespace {

std::atomic<bool> g_noting{false};
std::atomic<int> g_closed{0};
std::atomic<int> g_inheritable{0};

void note(int fd) {
  if (!g_noting.load() || fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  ++g_closed;
  if (flags < 0 || (flags & FD_CLOEXEC) == 0) ++g_inheritable;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
  note(fd);
  return real(fd);
}

extern "C" int fclose(FILE* file) {
  static const auto real = next<int (*)(FILE*)>("fclose");
  if (file != nullptr) note(::fileno(file));
  return real(file);
}

extern "C" int closedir(DIR* dir) {
  static const auto real = next<int (*)(DIR*)>("closedir");
  note(::dirfd(dir));
  return real(dir);
}

namespace {

namespace fs = std::filesystem;

// A child that has exited and is not yet reaped: its executable link cannot be read, so the client falls
// back to its command line, as it does for a process of another user.
class Zombie {
 public:
  Zombie() : pid_(::fork()) {
    if (pid_ == 0) ::_exit(0);
    for (int i = 0; i < 1000 && !dead(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Zombie() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Zombie(const Zombie&) = delete;
  Zombie& operator=(const Zombie&) = delete;
  pid_t pid() const { return pid_; }
  bool dead() const { return brannic_test::processState(pid_) == 'Z'; }

 private:
  pid_t pid_;
};

TEST(CloseOnExec, EveryDescriptorOpenedIsCloseOnExec) {
  const brannic_test::TempDir scratch("brannic-cloexec");
  const fs::path tree = scratch / "Tolvane";
  fs::create_directories(tree);
  std::ofstream(tree / "file") << "content\n";
  const std::string tool = std::string(BNQ_SIGN_TOOL) + " sign-dir --key " + BNQ_DEV_PRIVATE_KEY + " ";
  ASSERT_EQ(std::system((tool + tree.string() + " >/dev/null").c_str()), 0);
  std::ofstream(scratch / "Tolvane.pid") << "1\n";
  const Zombie zombie;
  ASSERT_TRUE(zombie.dead());
  const std::string daemon = brannic_test::StandinDaemon::defaultProgram();
  bnq::sign::crypto::PrivateKey signer;
  ASSERT_EQ(signer.loadFromFile(BNQ_DEV_PRIVATE_KEY), bnq::sign::ErrorCode::SUCCESS);
  const bnq::sign::crypto::PublicKey key = bnq::sign::crypto::PublicKey::fromPrivateKey(signer);

  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"the first argument of a process", [&] { (void)rpc_sdk::platform::processPath(zombie.pid()); }},
      {"a pid file", [&] { const rpc_sdk::Descriptor file(rpc_sdk::platform::openRegularFile(scratch / "Tolvane.pid")); }},
      {"the peer check", [&] { (void)rpc_sdk::serverExecutableIsSigned({daemon, "", "/proc/self/ns/user"}); }},
      {"a signed directory", [&] { (void)bnq::sign::isTolvaneSign(tree, std::nullopt); }},
      {"a saved public key", [&] { (void)key.saveToFile(scratch / "key.pem"); }},
  };
  for (const Case& c : cases) {
    g_closed = 0;
    g_inheritable = 0;
    g_noting = true;
    c.run();
    g_noting = false;
    EXPECT_GT(g_closed.load(), 0) << c.what << ": nothing was opened";
    EXPECT_EQ(g_inheritable.load(), 0) << c.what;
  }
}

}  // namespace
