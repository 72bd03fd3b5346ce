// What an ELF check costs, whatever its section headers claim: memory by a small constant, time by one pass
// over the file. Figures are taken from the signing tool's `check`, run in a child process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "background_child.h"
#include "codeSign/src/internal/elf_file.h"
#include "codeSign/src/internal/signature_document.h"
#include "codeSign/src/json_text.h"
#include "elf_support.h"
#include "signing_fixture.h"

namespace bnq::sign {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr long kPeakLimitKiB = 64 * 1024;

using testing::ChildUse;

// Runs `argv` (looked up in PATH) with its output in `output`, in a child of a child (testing::useOfChild).
// Linux counts in the peak also what that child, a copy of this test, held before its exec, so the figure
// is at most that much above the program's own. The time is the wall time of the whole.
ChildUse measure(const std::vector<std::string>& argv, const fs::path& output) {
  return testing::useOfChild([&] {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || null < 0 || dup2(out, 1) < 0 || dup2(null, 2) < 0) return 126;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    return 127;
  });
}

// While it lives, a child process writes `count` and 1 in turn, as fast as it can, into the 8-byte
// little-endian field at `offset` of `path`.
class FieldRewriter : public brannic_test::BackgroundChild {
 public:
  FieldRewriter(const fs::path& path, uint64_t offset, uint64_t count) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    unsigned char values[2][8] = {};
    for (int i = 0; i < 8; ++i) values[0][i] = static_cast<unsigned char>((count >> (8 * i)) & 0xff);
    values[1][0] = 1;
    const bool started = start([&](int ready) {
      (void)!::write(ready, "r", 1);
      for (unsigned turn = 0;; turn ^= 1) {
        if (::pwrite(fd, values[turn], 8, static_cast<off_t>(offset)) != 8) _exit(1);
      }
    });
    ::close(fd);
    if (!started) throw std::runtime_error("no rewriter for " + path.string());
  }
};

class ElfCostTest : public testing::SigningTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(crypto::PublicKey::fromPrivateKey(devKey()).saveToFile(public_key_.string()), ErrorCode::SUCCESS);
  }

  // The signing tool's `check` of `path`, with its JSON result.
  ChildUse check(const fs::path& path, Json::Value& result) {
    const fs::path output = dir_ / "check.json";
    const ChildUse run = measure({BNQ_SIGN_TOOL, "check", "--public-key", public_key_.string(), path.string()}, output);
    result = testing::parse(testing::readBytes(output));
    return run;
  }

  // `check` must take at most 1.5 times one `openssl dgst -sha256` of the file (each with its start-up; the
  // better of three tries, on a busy machine) and less than kPeakLimitKiB at its peak.
  void expectCheapCheck(const fs::path& path, int32_t error_code) {
    ChildUse best;
    double ratio = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const ChildUse openssl = measure({"openssl", "dgst", "-sha256", path.string()}, dir_ / "openssl.out");
      ASSERT_EQ(openssl.status, 0);
      Json::Value result;
      const ChildUse run = check(path, result);
      EXPECT_EQ(run.status, 1) << path;
      EXPECT_EQ(result["error_code"].asInt(), error_code) << path;
      best = run;
      ratio = run.seconds / std::max(openssl.seconds, 0.05);
      if (ratio <= 1.5 || run.peak_kib >= kPeakLimitKiB) break;
    }
    EXPECT_LT(best.peak_kib, kPeakLimitKiB) << path;
    EXPECT_LE(ratio, 1.5) << path << ": " << best.seconds << " s";
    std::printf("  %s: peak %ld KiB, %.3f s, %.2f x openssl\n", path.filename().c_str(), best.peak_kib, best.seconds,
                ratio);
  }

  const fs::path public_key_ = dir_ / "dev.pub";
};

// Two signed programs made hostile, each a sparse file of 1 GiB: one claims about 16.7 million section
// headers through extended numbering (e_shnum 0, the count in section 0's sh_size) and is refused before
// libelf makes a descriptor for each; in the other, ".comment" is a note of nearly 1 GiB, which is streamed
// from the file like every other section of the host's byte order.
TEST_F(ElfCostTest, HostileFilesOfOneGibCostLittleMemoryAndOnePass) {
#ifdef BNQ_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime changes the memory and the time of a check";
#endif
  const fs::path headers = signedElf("headers", valid());
  const uint64_t shoff = testing::elfLayout(headers).shdr_begin;
  const uint64_t count = (kGiB - shoff) / 64;
  ASSERT_GT(count, uint64_t{16'000'000});
  testing::claimSectionHeaders(headers, count);

  const fs::path note = signedElf("note", valid());
  const testing::SectionInfo comment = testing::section(testing::elfLayout(note), ".comment");
  const uint64_t note_offset = (fs::file_size(note) + 4095) & ~uint64_t{4095};
  testing::patchLE(note, comment.header_offset + 4, 4, SHT_NOTE);
  testing::patchU64(note, comment.header_offset + 24, note_offset);
  testing::patchU64(note, comment.header_offset + 32, kGiB - note_offset);
  fs::resize_file(note, kGiB);

  expectCheapCheck(headers, -12);  // no usable section table: "No signature section found"
  expectCheapCheck(note, -15);     // the comment's bytes changed
}

// The extended section count of a file, rewritten by another process between 1 and a million over and
// over while the checks run: whatever count each read finds, libelf is never let make a descriptor for a
// million sections. Up to 40 checks, until the first that costs too much.
TEST_F(ElfCostTest, SectionCountRewrittenDuringTheCheck) {
#ifdef BNQ_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime changes the memory of a check";
#endif
  constexpr uint64_t kCount = 1'000'000;
  const fs::path elf = signedElf("rewritten", valid());
  const uint64_t shoff = testing::elfLayout(elf).shdr_begin;
  testing::claimSectionHeaders(elf, kCount);
  const FieldRewriter rewriter(elf, shoff + 32, kCount);
  long peak = 0;
  for (int i = 0; i < 40 && peak < kPeakLimitKiB; ++i) {
    Json::Value result;
    const ChildUse run = check(elf, result);
    EXPECT_EQ(run.status, 1) << i;
    EXPECT_EQ(result["error_code"].asInt(), -12) << i;  // no usable section table, or only section 0
    peak = std::max(peak, run.peak_kib);
  }
  EXPECT_LT(peak, kPeakLimitKiB);
  std::printf("  highest peak %ld KiB\n", peak);
}

// The section count is refused above kMaxSectionCount, section 0 included, before libelf sees the file:
// at the bound a file is read as always (its hash is the one the definition gives), one more and it has no
// usable section table. Both counts need extended numbering.
TEST_F(ElfCostTest, SectionCountBound) {
  for (const uint64_t count : {kMaxSectionCount, kMaxSectionCount + 1}) {
    const fs::path elf = signedElf("count-" + std::to_string(count), valid());
    const size_t own = testing::elfLayout(elf).sections.size() + 1;
    // Sections without data, named by the name table's first byte: each adds a NUL to the hash.
    testing::appendNamedSectionHeaders(elf, 0, SHT_NOBITS, count - own);
    const bool within = count <= kMaxSectionCount;
    EXPECT_EQ(computeElfContentHash(elf), within ? testing::referenceContentHash(elf) : "") << count;
    EXPECT_EQ(readSignatureSection(elf).has_value(), within) << count;
    const VerifyResult r = devVerifier().verifyFile(elf);
    EXPECT_EQ(r.error_code, within ? -15 : -12) << count;
#ifndef BNQ_SANITIZED
    Json::Value result;
    const ChildUse run = check(elf, result);
    EXPECT_EQ(result["error_code"].asInt(), r.error_code) << count;
    EXPECT_LT(run.peak_kib, kPeakLimitKiB) << count;
    std::printf("  %llu sections: peak %ld KiB, %.3f s\n", static_cast<unsigned long long>(count), run.peak_kib,
                run.seconds);
#endif
  }
}

// In a file of the other byte order, libelf converts structured sections, notes and compressed sections,
// and keeps both copies: together they may hold kMaxConvertedSize bytes, and one more gives no hash. Plain
// bytes are streamed there too, at any size. In a file of the host's byte order nothing is converted, and
// structured sections of any size are streamed: one more than the bound is hashed.
TEST_F(ElfCostTest, OtherByteOrderConvertsUpToTheBound) {
  ASSERT_EQ(testing::readBytes(BNQ_FIXTURE_BIG_ENDIAN_ELF).at(EI_DATA), ELFDATA2MSB);
  ASSERT_EQ(testing::readBytes(BNQ_FIXTURE_ELF).at(EI_DATA), ELFDATA2LSB);
  struct Row {
    const char* fixture;
    const char* format;  // objcopy's name of the fixture's format
    uint64_t extra;      // bytes beyond the bound
    bool hashed;
  };
  const Row rows[] = {{BNQ_FIXTURE_BIG_ENDIAN_ELF, "elf64-big", 0, true},
                      {BNQ_FIXTURE_BIG_ENDIAN_ELF, "elf64-big", 1, false},
                      {BNQ_FIXTURE_ELF, "elf64-x86-64", 1, true}};
  for (const Row& row : rows) {
    uint64_t structured = 0;
    for (const testing::SectionInfo& s : testing::elfLayout(row.fixture).sections) {
      if (s.name == ".shstrtab" || s.type == SHT_NOBITS) continue;
      if ((s.flags & SHF_COMPRESSED) != 0 || (s.type != SHT_PROGBITS && s.type != SHT_STRTAB)) structured += s.size;
    }
    ASSERT_GT(structured, 0u) << row.fixture;
    // A note that brings the structured sections to the bound (and `extra` beyond), and plain bytes of
    // twice the bound.
    testing::writeFile(dir_ / "note.bin", std::string(kMaxConvertedSize - structured + row.extra, '\0'));
    testing::writeFile(dir_ / "plain.bin", std::string(2 * kMaxConvertedSize, 'p'));
    const fs::path elf = dir_ / (std::string(row.format) + "-" + std::to_string(row.extra));
    ASSERT_EQ(std::system(("objcopy -I " + std::string(row.format) + " --add-section .note.big=" +
                           (dir_ / "note.bin").string() + " --add-section .plain=" + (dir_ / "plain.bin").string() +
                           " " + row.fixture + " " + elf.string()).c_str()),
              0);
    ASSERT_EQ(testing::section(testing::elfLayout(elf), ".note.big").type, uint32_t{SHT_NOTE});
    const std::string hash = computeElfContentHash(elf);
    EXPECT_EQ(hash, row.hashed ? testing::referenceContentHash(elf) : "") << elf;
    if (row.hashed) {
      EXPECT_EQ(hash.size(), 64u) << elf;
    }
  }
}

// Whatever a signature text holds, a check whose manifest is small stays under 32 MiB: a section payload or a
// signature document of the largest size read, made of the values that cost most for their bytes (arrays
// nested as deep as the reader takes, empty objects, numbers), is refused before it is parsed, as any text
// that reads as no signature is.
TEST_F(ElfCostTest, SignatureTextsOfAnyShapeCostLittleMemory) {
#ifdef BNQ_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime changes the memory of a check";
#endif
  constexpr long kSignatureTextPeakKiB = 32 * 1024;
  // `[e,e,...]` and blanks, `size` bytes in all.
  const auto listOf = [](const std::string& element, uint64_t size) {
    std::string text = "[" + element;
    while (text.size() + 1 + element.size() + 1 <= size) text += "," + element;
    text += "]";
    text.resize(size, ' ');
    return text;
  };
  const size_t nesting = kMaxJsonDepth - 1;
  const struct Shape {
    const char* what;
    std::string element;
  } shapes[] = {
      {"nested arrays", std::string(nesting, '[') + std::string(nesting, ']')},
      {"empty objects", "{}"},
      {"zeros", "0"},
  };
  const fs::path unsigned_file = dir_ / "file";
  testing::writeFile(unsigned_file, "content");
  for (const Shape& shape : shapes) {
    // In a ".tolsec" section of the largest size read, after a header with no signature bytes.
    const fs::path section = dir_ / "section.bin";
    testing::writeFile(section, std::string("\0\0\0\1\0\0\0\0", 8) + listOf(shape.element, kMaxSignatureSectionSize - 8));
    ASSERT_EQ(fs::file_size(section), kMaxSignatureSectionSize);
    const fs::path elf = dir_ / "elf";
    ASSERT_EQ(std::system(("objcopy --add-section .tolsec=" + section.string() + " " BNQ_FIXTURE_ELF " " +
                           elf.string()).c_str()),
              0);
    // As a detached document, and as the signature document of a directory.
    const std::string document = listOf(shape.element, kMaxSignatureDocumentSize);
    testing::writeFile(dir_ / "file.sig", document);
    fs::create_directories(dir_ / "tree" / "meta-inf");
    testing::writeFile(dir_ / "tree" / "a", "a");
    testing::writeFile(dir_ / "tree" / "meta-inf" / "signature.json", document);
    for (const fs::path& path : {elf, unsigned_file, dir_ / "tree"}) {
      Json::Value result;
      const ChildUse run = check(path, result);
      EXPECT_EQ(run.status, 1) << shape.what << " " << path;
      EXPECT_EQ(result["error_code"].asInt(), -12) << shape.what << " " << path;
      EXPECT_LT(run.peak_kib, kSignatureTextPeakKiB) << shape.what << " " << path;
      std::printf("  %s in %s: peak %ld KiB\n", shape.what, path.filename().c_str(), run.peak_kib);
    }
  }
}

}  // namespace
}  // namespace bnq::sign
