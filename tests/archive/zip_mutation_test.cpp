// Seeded mutations of valid archives (bit flips, extreme field values,
// truncations, inserted and removed bytes): parsing and decoding must end in
// success or an InvalidZip error, never read outside the archive (each input
// sits in a buffer of exactly its size, so the address sanitizer sees any
// over-read), and never write past an entry's declared size. Inputs that once
// crashed the fuzz target are kept in tests/archive/fixtures and replayed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "archive/zip_decode.hpp"
#include "zip_builder.hpp"

namespace qel::zip_extract {
namespace {

using namespace zip_test;

// Counts what it is given and checks it against the declared size.
class BoundedSink : public output::OutputSink {
 public:
  explicit BoundedSink(uint64_t limit) : limit_(limit) {}
  uint64_t bytes = 0;
  IoResult<void> write_borrowed(std::span<const uint8_t> b) override {
    bytes += b.size();
    EXPECT_LE(bytes, limit_);
    return {};
  }

 private:
  uint64_t limit_;
};

void exercise(const Bytes& input) {
  // Exactly sized: one byte too far is outside the allocation.
  const size_t n = input.size();
  std::unique_ptr<uint8_t[]> exact(new uint8_t[n == 0 ? 1 : n]);
  std::copy(input.begin(), input.end(), exact.get());
  const std::span<const uint8_t> data(exact.get(), n);
  auto report = parse(data, std::nullopt);
  if (!report) {
    EXPECT_EQ(report.error().kind(), error::Error::Kind::InvalidZip) << report.error().message();
    return;
  }
  for (const Entry& e : report->entries) {
    EXPECT_LE(e.data_end, n);
    BoundedSink sink(e.decoded_bytes);
    decode::DecodeOptions options;
    options.threads = 1;
    auto r = decode_entry(data, e, sink, options, {});
    if (!r) {
      EXPECT_EQ(r.error().kind(), error::Error::Kind::InvalidZip) << r.error().message();
    }
  }
}

Bytes mutate(const Bytes& base, std::mt19937& rng) {
  Bytes b = base;
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !b.empty(); ++e) {
    const size_t at = rng() % b.size();
    switch (rng() % 7) {
      case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: b[at] = static_cast<uint8_t>(rng()); break;
      case 2:  // a length, count, size or offset field at its extreme
        for (size_t k = 0; k < 4 && at + k < b.size(); ++k) b[at + k] = (rng() % 2) ? 0xFF : 0x00;
        break;
      case 3: b.resize(at); break;
      case 4: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
      case 5: b.erase(b.begin() + static_cast<long>(at)); break;
      case 6: b[at] = static_cast<uint8_t>(b[at] + 1); break;
    }
  }
  return b;
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  const Bytes text = gzip::test::words(3000, 4);
  {
    TestArchive a;
    a.entries = {directory("d/"), stored("d/a.txt", "alpha"), deflated("d/w.txt", text),
                 stored("l", "d/a.txt", 0120777)};
    a.entries[1].extra = ut_field(3, {1700000000});
    a.entries[2].extra = ntfs_field(zip_format::kFiletimeUnixEpoch + 12345);
    a.comment = "comment";
    out.push_back(a.build());
    a.zip64 = true;
    a.entries[2].uncompressed = 0xFFFFFFFF;
    a.entries[2].extra = zip64_field({text.size()});
    out.push_back(a.build());
  }
  {
    TestArchive a;
    a.entries = {stored("caf\x82", "x"), stored("raw", "y")};
    a.entries[1].extra = unicode_path_field("raw", "\xc3\xa9");
    out.push_back(a.build());
  }
  if (test_support::have_tool("zip")) {
    test_support::TempDir dir("qel-zip-mutation");
    std::filesystem::create_directories(dir / "t" / "e");
    test_support::write_file(dir / "t" / "w.txt", text);
    test_support::write_file(dir / "t" / "s.txt", "short");
    std::filesystem::create_symlink("s.txt", dir / "t" / "link");
    const std::string cd = "cd '" + dir.path().string() + "' && ";
    if (test_support::run_quiet(cd + "zip -qry a.zip t && zip -qry -fz b.zip t") == 0) {
      out.push_back(test_support::read_file(dir / "a.zip"));
      out.push_back(test_support::read_file(dir / "b.zip"));
    }
    if (test_support::have_tool("bsdtar") && test_support::run_quiet(cd + "bsdtar --format zip -cf c.zip t") == 0)
      out.push_back(test_support::read_file(dir / "c.zip"));
  }
  return out;
}

// The kept inputs, sorted by name. A missing folder or one without a case is a
// failure: the replay would otherwise pass by running nothing.
std::vector<Bytes> fixtures() {
  std::vector<Bytes> out;
  const char* src = std::getenv("QEL_SOURCE_DIR");
  if (src == nullptr) {
    ADD_FAILURE() << "QEL_SOURCE_DIR is not set";
    return out;
  }
  const auto dir = std::filesystem::path(src) / "tests/archive/fixtures";
  std::error_code ec;
  std::vector<std::filesystem::path> paths;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec))
    if (f.is_regular_file()) paths.push_back(f.path());
  EXPECT_FALSE(ec) << dir << ": " << ec.message();
  EXPECT_FALSE(paths.empty()) << "no kept input in " << dir;
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) out.push_back(test_support::read_file(p));
  return out;
}

TEST(ZipMutation, SeededMutationsNeverMisbehave) {
  const auto bases = seeds();
  ASSERT_FALSE(bases.empty());
  for (const auto& b : bases) {
    auto r = parse(b, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();  // the seeds themselves are valid
  }
  std::mt19937 rng(20240917);
  for (int i = 0; i < 12000; ++i) exercise(mutate(bases[static_cast<size_t>(i) % bases.size()], rng));
  // Every truncation of the smallest seed.
  for (size_t n = 0; n <= bases.front().size(); ++n) exercise(Bytes(bases.front().begin(), bases.front().begin() + n));
}

TEST(ZipMutation, FuzzFindingsStayFixed) {
  for (const auto& f : fixtures()) exercise(f);
}

}  // namespace
}  // namespace qel::zip_extract
