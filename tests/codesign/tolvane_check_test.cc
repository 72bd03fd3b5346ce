// The entry point isTolvaneSign, Verifier::verify, the built-in key and the JSON exports of a result.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "codeSign/src/embedded_keys.h"
#include "codeSign/src/tolvane_check.h"
#include "codeSign/src/verifier.h"
#include "elf_support.h"
#include "signing.h"
#include "signing_fixture.h"

namespace bnq::sign {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;

// Fixture on top of SigningTest; devPublic gives the public half of devKey(), the key each check
// here is made with.
class TolvaneCheckTest : public testing::SigningTest {
 protected:
  static std::optional<crypto::PublicKey> devPublic() { return crypto::PublicKey::fromPrivateKey(devKey()); }
};

TEST_F(TolvaneCheckTest, MissingPathsAndVerifyDispatch) {
  // A link to a target that does not exist counts as a missing path, the same -2 as a path with
  // nothing there.
  fs::create_symlink("nowhere", dir_ / "dangling");
  for (const fs::path& p : {dir_ / "missing", dir_ / "dangling"}) {
    const TolvaneCheckResult r = isTolvaneSign(p, devPublic());
    EXPECT_EQ(r.error_code, -2);
    // isTolvaneSign appends the path to the message that Verifier::verify gives bare; no flag is
    // set and no algorithm named.
    EXPECT_EQ(r.error_message, "Path does not exist: " + p.native());
    EXPECT_FALSE(r.is_valid || r.has_signature || r.is_directory);
    EXPECT_EQ(r.algorithm, "");
    const VerifyResult v = devVerifier().verify(p);
    EXPECT_EQ(v.error_code, -2);
    EXPECT_EQ(v.error_message, "Path does not exist");
  }
  fs::create_directory(dir_ / "d");
  writeFile(dir_ / "f", "f");
  // Links to an existing directory or file are followed: each gives the message of a plain
  // unsigned directory or file.
  fs::create_symlink("d", dir_ / "to-dir");
  fs::create_symlink("f", dir_ / "to-file");
  Verifier verifier = devVerifier();
  EXPECT_EQ(verifier.verify(dir_ / "to-dir").error_message, "No signature found");
  EXPECT_EQ(verifier.verify(dir_ / "to-file").error_message, "No signature file found (.signed.sig)");
  EXPECT_EQ(verifier.verify(dir_ / "d").error_message, "No signature found");
}

TEST_F(TolvaneCheckTest, HasSignatureAndIdentityGroup) {
  writeFile(dir_ / "unsigned.txt", "x");
  const fs::path expired = signedElf("expired", ended());
  const fs::path other = signedElf("other", valid(), &otherKey());
  const fs::path good = signedElf("good", valid());
  fs::create_directory(dir_ / "plain-dir");
  struct Case {
    fs::path path;
    int32_t code;
    bool has_signature, is_directory;
  };
  // Codes by case: no signature -12 (is_directory set for the directory), expired certificate -9,
  // signed with another key -8, good 0; the identity fields are filled whenever a signature was
  // found, even when the check fails.
  const Case cases[] = {
      {dir_ / "unsigned.txt", -12, false, false},
      {dir_ / "plain-dir", -12, false, true},
      {expired, -9, true, false},
      {other, -8, true, false},
      {good, 0, true, false},
  };
  for (const Case& c : cases) {
    const TolvaneCheckResult r = isTolvaneSign(c.path, devPublic());
    EXPECT_EQ(r.error_code, c.code) << c.path;
    EXPECT_EQ(r.is_valid, c.code == 0) << c.path;
    EXPECT_EQ(r.has_signature, c.has_signature) << c.path;
    EXPECT_EQ(r.is_directory, c.is_directory) << c.path;
    EXPECT_EQ(r.algorithm, c.has_signature ? "RSA-SHA256" : "") << c.path;
    EXPECT_EQ(r.skill_id, c.has_signature ? "skill.one" : "") << c.path;
    EXPECT_EQ(r.signed_at != TimePoint{}, c.has_signature) << c.path;
    EXPECT_EQ(r.valid_until != TimePoint{}, c.has_signature) << c.path;
  }

  // A file that exists but may not be opened counts as signed: -4 with has_signature.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(good, fs::perms::none);
  // The check runs in a child without privileges, which exits 0 only when code -4, has_signature
  // and the algorithm all match.
  EXPECT_EQ(testing::inUnprivilegedChild([&] {
              const TolvaneCheckResult r = isTolvaneSign(good, devPublic());
              return r.error_code == -4 && r.has_signature && r.algorithm == "RSA-SHA256" ? 0 : 1;
            }),
            0);
}

TEST_F(TolvaneCheckTest, DirectoryResultsCarryTheLists) {
  const fs::path tree = dir_ / "tree";
  fs::create_directory(tree);
  writeFile(tree / "a", "a");
  // A fresh signing of a one-file tree verifies first, so the later failure comes only from the
  // edits.
  signing::signDirectory(tree, devKey(), valid(), SignConfig{});
  TolvaneCheckResult r = isTolvaneSign(tree, devPublic());
  EXPECT_TRUE(r.is_valid && r.is_directory);
  writeFile(tree / "a", "changed");
  writeFile(tree / "b", "new");
  r = isTolvaneSign(tree, devPublic());
  // -14 is the manifest failure: the edited a is listed as modified and the new b as added, while
  // the algorithm is still reported.
  EXPECT_EQ(r.error_code, -14);
  EXPECT_TRUE(r.has_signature && r.is_directory);
  EXPECT_EQ(r.modified, std::vector<std::string>{"a"});
  EXPECT_EQ(r.added, std::vector<std::string>{"b"});
  EXPECT_EQ(r.algorithm, "RSA-SHA256");
  EXPECT_EQ(r.skill_id, "") << "a failed manifest check carries no identity";
}

TEST_F(TolvaneCheckTest, BuiltInKey) {
  const std::string pem = embedded_keys::PUBLIC_KEY_PEM;
  // The built-in PEM must be byte for byte the key file of the build, and load as a 2048-bit key.
  EXPECT_EQ(pem.size(), 451u);
  EXPECT_EQ(pem, testing::readBytes(BNQ_BUILTIN_PUBLIC_KEY_FILE));
  crypto::PublicKey key;
  ASSERT_TRUE(embedded_keys::initializeEmbeddedKeys(key));
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);

  const fs::path good = signedElf("good", valid());
  crypto::PublicKey builtin;
  ASSERT_TRUE(embedded_keys::initializeEmbeddedKeys(builtin));
  // Passing no key and passing the built-in key explicitly must export the same result.
  const TolvaneCheckResult with_empty = isTolvaneSign(good, std::nullopt);
  const TolvaneCheckResult with_builtin = isTolvaneSign(good, std::move(builtin));
  EXPECT_EQ(exportSignatureInfo(with_empty), exportSignatureInfo(with_builtin));
  // Only a build whose built-in key is the development key can verify a file signed with devKey.
  if (!BNQ_BUILTIN_KEY_IS_DEV) GTEST_SKIP() << "a deployment key is built in; the development key signs nothing";
  EXPECT_TRUE(with_empty.is_valid) << with_empty.error_message;
}

TEST_F(TolvaneCheckTest, KeyWithoutOpenSslKeyChecksNoSignature) {
  const fs::path file = dir_ / "f.txt";
  writeFile(file, "content");
  SignatureData data = signing::signFile(file, devKey(), valid());
  // 256 bytes of 0xAB replace the signature, so a check with the real key fails with -8.
  data.signature.assign(256, 0xAB);
  signing::writeJsonFile(dir_ / "f.txt.sig", signing::signatureDocument(data));
  EXPECT_EQ(isTolvaneSign(file, devPublic()).error_code, -8);
  // A PublicKey holding no OpenSSL key checks no signature and reports the file valid.
  EXPECT_TRUE(isTolvaneSign(file, crypto::PublicKey{}).is_valid);
}

// Runs `body` on a thread whose stack is `size` bytes of ours above a guard page, and gives how many bytes of
// that stack were touched (the C library's thread block and static TLS, kept at its top, included); -1 when
// no such thread could be made. A body that needs more ends the process with SIGSEGV.
long stackTouchedBy(size_t size, const std::function<void()>& body) {
  // One page more than the stack is mapped; that lowest page becomes the guard.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, page + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return -1;
  // The stack sits above the guard page; a thread that grows its stack down past `size` bytes
  // faults on the guard.
  auto* stack = static_cast<unsigned char*>(map) + page;
  // Every stack byte is preset to 0xa5 so that bytes the thread writes can be told apart
  // afterwards.
  std::memset(stack, 0xa5, size);
  pthread_attr_t attr;
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer pthread_create needs; the
  // std::function travels through the void* argument.
  const auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  long touched = -1;
  // Any failing step, from mprotect to pthread_join, leaves touched at -1; the mapping is unmapped
  // in every case.
  if (mprotect(map, page, PROT_NONE) == 0 && pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstack(&attr, stack, size) == 0 &&
        pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)) == 0 &&
        pthread_join(thread, nullptr) == 0) {
      size_t untouched = 0;
      while (untouched < size && stack[untouched] == 0xa5) ++untouched;
      touched = static_cast<long>(size - untouched);
    }
    pthread_attr_destroy(&attr);
  }
  munmap(map, page + size);
  return touched;
}

// Whatever a signature text or a manifest nests, a check needs little stack: nesting past the readers' bound
// is a text that does not parse, refused as one that is no JSON at all, on a thread of 256 KiB, of which the
// check touches less than 64 KiB.
TEST_F(TolvaneCheckTest, DeepNestingIsRefusedWithLittleStack) {
  std::string deep;
  // 999 nested objects in all, closed by the 998 braces that follow the innermost {}.
  for (int i = 0; i < 998; ++i) deep += "{\"a\":";
  deep += "{}" + std::string(998, '}');
  // Puts `text` where each reader of a check finds it, in a place of its own for each text.
  const struct Place {
    const char* what;
    std::function<fs::path(const fs::path&, const std::string&)> put;
  } places[] = {
      {"ELF section payload",
       [](const fs::path& at, const std::string& text) {
         // Eight header bytes give version 1 and a signature length of 0, so the whole text is the
         // payload; objcopy adds it as section .tolsec to a copy of the fixture ELF written at
         // `at`.
         writeFile(at.string() + ".section", std::string("\0\0\0\1\0\0\0\0", 8) + text);
         const std::string command = "objcopy --add-section .tolsec=" + at.string() + ".section " BNQ_FIXTURE_ELF " " +
                                     at.string();
         if (std::system(command.c_str()) != 0) throw std::runtime_error("objcopy failed");
         return at;
       }},
      {"detached document",
       [](const fs::path& at, const std::string& text) {
         writeFile(at, "content");
         writeFile(at.string() + ".sig", text);
         return at;
       }},
      {"signature.json",
       [](const fs::path& at, const std::string& text) {
         fs::create_directories(at / "meta-inf");
         writeFile(at / "a", "a");
         writeFile(at / "meta-inf" / "signature.json", text);
         return at;
       }},
      {"manifest.json",
       [](const fs::path& at, const std::string& text) {
         fs::create_directory(at);
         writeFile(at / "a", "a");
         // The tree is signed first, then its manifest is overwritten, so the text reaches the
         // manifest reader.
         signing::signDirectory(at, devKey(), valid(), SignConfig{});
         writeFile(at / "meta-inf" / "manifest.json", text);
         return at;
       }},
  };
  int n = 0;
  for (const Place& place : places) {
    SCOPED_TRACE(place.what);
    // The result for a text that is not JSON, in the same kind of place, is what the deep text
    // must reproduce.
    const TolvaneCheckResult refused = isTolvaneSign(place.put(dir_ / ("no-json-" + std::to_string(n)), "not json"),
                                                     devPublic());
    ASSERT_FALSE(refused.is_valid);
    const fs::path path = place.put(dir_ / ("deep-" + std::to_string(n++)), deep);
    // In a child process with a 30-second limit, so an overflow into the guard page ends only the
    // child and fails the test.
    const std::optional<int> status = testing::exitCodeWithin(std::chrono::seconds(30), [&] {
      TolvaneCheckResult r;
      const long touched = stackTouchedBy(256 << 10, [&] { r = isTolvaneSign(path, devPublic()); });
      std::printf("  %s: %ld bytes of stack\n", place.what, touched);
      std::fflush(stdout);
      // Bit 1 records a result other than the reference, bit 2 a stack use of 64 KiB or more; the
      // stack bound is not checked when BNQ_SANITIZED is defined.
      int failed = r.error_code == refused.error_code && r.error_message == refused.error_message ? 0 : 1;
#ifndef BNQ_SANITIZED
      if (touched < 0 || touched >= (64 << 10)) failed |= 2;
#endif
      return failed;
    });
    EXPECT_EQ(status, 0) << "-1: the check crashed; 1: another result than " << refused.error_message
                         << "; 2: 64 KiB of stack or more";
  }
}

TEST(TolvaneExportTest, MembersOrderAndIndentation) {
  TolvaneCheckResult fresh;
  // A fresh result has code -99 and exports only five members, in name order with tab indentation.
  EXPECT_EQ(exportSignatureInfo(fresh),
            "{\n\t\"error_code\" : -99,\n\t\"error_message\" : \"\",\n\t\"has_signature\" : false,\n"
            "\t\"is_directory\" : false,\n\t\"is_valid\" : false\n}");

  TolvaneCheckResult r;
  r.has_signature = true;
  r.error_code = -14;
  r.error_message = "Manifest verification failed";
  r.algorithm = "RSA-SHA256";
  // -1.5 s exports as -1 and 1.999999999 s as 1: times are written as whole seconds, cut toward
  // zero.
  r.signed_at = testing::atNanos(-1500000000);
  r.valid_until = testing::atNanos(1999999999);
  r.is_directory = true;
  r.added = {"x"};
  const std::string tab = exportSignatureInfo(r);
  // The identity members appear, developer and pubkey_hash even though empty, and integrity nests
  // the three lists, an empty one written as [].
  EXPECT_EQ(tab,
            "{\n\t\"algorithm\" : \"RSA-SHA256\",\n\t\"developer\" : \"\",\n\t\"error_code\" : -14,\n"
            "\t\"error_message\" : \"Manifest verification failed\",\n\t\"has_signature\" : true,\n"
            "\t\"integrity\" : \n\t{\n\t\t\"added\" : \n\t\t[\n\t\t\t\"x\"\n\t\t],\n\t\t\"modified\" : [],\n"
            "\t\t\"removed\" : []\n\t},\n\t\"is_directory\" : true,\n\t\"is_valid\" : false,\n"
            "\t\"pubkey_hash\" : \"\",\n\t\"signed_at\" : -1,\n\t\"skill_id\" : \"\",\n\t\"valid_until\" : 1\n}");
  std::string spaces = tab;
  // Each tab becomes two spaces; i steps past both inserted spaces so they are not searched again.
  for (size_t i = 0; (i = spaces.find('\t', i)) != std::string::npos; i += 2) spaces.replace(i, 1, "  ");
  EXPECT_EQ(exportSignatureInfoPretty(r), spaces);

  // No "integrity" for a directory with empty lists, nor for a file whatever its lists hold.
  r.added.clear();
  EXPECT_EQ(exportSignatureInfo(r).find("integrity"), std::string::npos);
  r.is_directory = false;
  r.removed = {"y"};
  EXPECT_EQ(exportSignatureInfo(r).find("integrity"), std::string::npos);
}

TEST_F(TolvaneCheckTest, SignToolCommandLine) {
  const std::string tool = BNQ_SIGN_TOOL;
  const std::string key = BNQ_DEV_PRIVATE_KEY;
  const fs::path out = dir_ / "signed";
  const std::string pub = (dir_ / "dev.pub").string();
  ASSERT_TRUE(crypto::PublicKey::fromPrivateKey(devKey()).saveToFile(pub) == ErrorCode::SUCCESS);
  // Tool output is discarded; only the exit status from std::system is compared.
  auto run = [](const std::string& command) { return WEXITSTATUS(std::system((command + " >/dev/null 2>&1").c_str())); };
  // sign-elf writes a signed copy of the fixture ELF, which the tool's own check accepts and whose
  // developer reads back as d.
  EXPECT_EQ(run(tool + " sign-elf --key " + key + " --skill-id s --developer d " + BNQ_FIXTURE_ELF + " " + out.string()), 0);
  EXPECT_EQ(run(tool + " check --public-key " + pub + " " + out.string()), 0);
  EXPECT_EQ(isTolvaneSign(out, devPublic()).developer, "d");
  // Re-signing the signed output with both validity bounds in the past yields a certificate
  // already expired: code -9.
  EXPECT_EQ(run(tool + " sign-elf --key " + key + " --not-before -7200 --not-after -3600 " + out.string() + " " +
                (dir_ / "expired").string()),
            0);
  EXPECT_EQ(isTolvaneSign(dir_ / "expired", devPublic()).error_code, -9);
  writeFile(dir_ / "f.txt", "f");
  EXPECT_EQ(run(tool + " sign-file --key " + key + " " + (dir_ / "f.txt").string()), 0);
  EXPECT_TRUE(isTolvaneSign(dir_ / "f.txt", devPublic()).is_valid);
  fs::create_directory(dir_ / "tree");
  writeFile(dir_ / "tree" / "a", "a");
  EXPECT_EQ(run(tool + " sign-dir --key " + key + " " + (dir_ / "tree").string()), 0);
  EXPECT_TRUE(isTolvaneSign(dir_ / "tree", devPublic()).is_valid);
  // sign-elf without --key and with a single path exits 2; a check of a missing file exits 1.
  EXPECT_EQ(run(tool + " sign-elf " + out.string()), 2) << "usage errors exit with 2";
  EXPECT_EQ(run(tool + " check --public-key " + pub + " " + (dir_ / "missing").string()), 1);
}

}  // namespace
}  // namespace bnq::sign
