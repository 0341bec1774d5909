// Entry decoding: the size guard, the method table, every failure message and
// what the sink has seen by then, and the parallel path on large entries.

#include "archive/zip_decode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/thread_pool.hpp"
#include "deflate/gzip.hpp"
#include "zip_builder.hpp"

namespace qel::zip_extract {
namespace {

using namespace zip_test;
using gzip::test::CollectSink;

// The only entry of a one-entry archive, and the archive.
struct OneEntry {
  Bytes archive;
  Entry entry;
};

OneEntry one(const TestEntry& e) {
  TestArchive a;
  a.entries = {e};
  OneEntry o{a.build(), {}};
  auto r = parse(o.archive, std::nullopt);
  EXPECT_TRUE(r) << r.error().message();
  if (r) o.entry = r->entries.at(0);
  return o;
}

Result<void> decode(const OneEntry& o, output::OutputSink& sink, size_t threads = 1,
                    size_t memory_limit = decode::DecodeOptions{}.memory_limit,
                    const decode::ProgressFn& progress = {}) {
  decode::DecodeOptions options;
  options.threads = threads;
  options.memory_limit = memory_limit;
  return decode_entry(o.archive, o.entry, sink, options, progress);
}

// The exact bit after the final block of a raw deflate stream.
uint64_t final_bit(const Bytes& deflate) {
  CollectSink sink;
  auto r = gzip::decompress_deflate_serial_stream(deflate, 0, sink, 0, 0, {});
  EXPECT_TRUE(r);
  return r ? r->end_bit : 0;
}

TEST(ZipDecode, FailureTable) {
  const Bytes text = gzip::test::words(200000, 1);
  const Bytes small = bytes_of("0123456789");
  const Bytes hello = bytes_of("hello");
  struct Case {
    const char* what;
    TestEntry entry;
    std::string message;  // the error's display; empty: success
    Bytes sink;           // what the sink holds afterwards (a prefix of it when `at_most`)
    bool at_most = false;
    size_t memory_limit = decode::DecodeOptions{}.memory_limit;
  };
  std::vector<Case> cases;
  {
    TestEntry e = stored("f", "hello");
    e.crc = 1;
    cases.push_back({"stored, wrong CRC", e,
                     "invalid ZIP archive: entry f CRC32 mismatch: expected 00000001, decoded 3610a686", hello});
  }
  {
    TestEntry e = stored("f", "hell");
    e.uncompressed = 5;
    cases.push_back({"stored, sizes differ",
                     e,
                     "invalid ZIP archive: stored entry f has different compressed and decoded sizes",
                     {}});
  }
  {
    TestEntry e = deflated("f", text);
    e.uncompressed = 100000;
    cases.push_back({"deflate past its declared size", e,
                     "invalid ZIP archive: entry f: ZIP entry exceeds its declared 100000-byte size",
                     Bytes(text.begin(), text.begin() + 100000), true});
  }
  {
    TestEntry e = deflated("f", small);
    e.uncompressed = 11;
    cases.push_back({"deflate short of its declared size", e,
                     "invalid ZIP archive: entry f size mismatch: expected 11, decoded 10", small});
  }
  {
    TestEntry e = deflated("f", small);
    const uint64_t end = final_bit(e.data);
    e.data.push_back(0);
    e.compressed += 1;
    cases.push_back(
        {"deflate and a spare byte", e,
         "invalid ZIP archive: entry f: at bit " + std::to_string(end) + ": trailing data after final DEFLATE block",
         small});
  }
  {
    TestEntry e = deflated("f", small);
    e.crc ^= 0x80000000u;
    cases.push_back({"deflate, wrong CRC", e,
                     fmt::format("invalid ZIP archive: entry f CRC32 mismatch: expected {:08x}, decoded {:08x}", e.crc,
                                 crc_of(small)),
                     small});
  }
  cases.push_back({"deflate under the memory floor",
                   deflated("f", small),
                   "invalid configuration: memory limit must be at least 46620004 bytes",
                   {},
                   false,
                   46620003});
  cases.push_back({"stored under the memory floor", stored("f", "hello"), "", hello, false, 46620003});
  for (uint16_t method : {12, 14}) {
    TestEntry e = stored("f", "hello");
    e.method = method;
    cases.push_back({"other method",
                     e,
                     "invalid ZIP archive: entry f uses unsupported compression method " + std::to_string(method),
                     {}});
  }
  {
    TestEntry e = deflated("f", small);
    e.data.clear();
    e.compressed = 0;
    cases.push_back(
        {"deflate without data", e, "invalid ZIP archive: entry f: at bit 0: unexpected end of DEFLATE data", {}});
  }
  cases.push_back({"empty stored", stored("f", ""), "", {}});
  cases.push_back({"empty deflate", deflated("f", {}), "", {}});
  cases.push_back({"deflate", deflated("f", text), "", text});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const OneEntry o = one(c.entry);
    CollectSink sink;
    auto r = decode(o, sink, 1, c.memory_limit);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
    if (c.at_most) {
      EXPECT_LE(sink.data.size(), c.sink.size());
      EXPECT_TRUE(std::equal(sink.data.begin(), sink.data.end(), c.sink.begin()));
    } else {
      EXPECT_TRUE(sink.data == c.sink);
    }
  }
}

TEST(ZipDecode, SinkFailures) {
  // A stored entry passes the sink's failure on as it is; a deflate entry
  // puts the entry's name in front of it.
  const Bytes text = gzip::test::words(200000, 2);
  CollectSink full;
  full.fail_after = 2;
  auto s = decode(one(stored("s", "hello")), full);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(s.error().message(), "sink full");
  CollectSink full2;
  full2.fail_after = 70000;
  auto d = decode(one(deflated("d", text)), full2);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "invalid ZIP archive: entry d: sink full");
}

TEST(ZipDecode, ExpectedOutputGuard) {
  CollectSink inner;
  ExpectedOutput out(inner, 5);
  EXPECT_TRUE(out.write_borrowed(bytes_of("abc")));
  auto over = out.write_owned_from(bytes_of("xxdef"), 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), error::IoKind::InvalidData);
  EXPECT_EQ(over.error().message(), "ZIP entry exceeds its declared 5-byte size");
  auto start = out.write_owned_from(bytes_of("ab"), 3);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind(), error::IoKind::InvalidInput);
  EXPECT_EQ(start.error().message(), "owned chunk start exceeds its length");
  inner.fail_after = 4;
  EXPECT_FALSE(out.write_borrowed(bytes_of("de")));
  EXPECT_EQ(out.written(), 3u);  // a refused write is not counted
  inner.fail_after = SIZE_MAX;
  EXPECT_TRUE(out.write_owned_from(bytes_of("xxde"), 2));
  EXPECT_EQ(out.written(), 5u);
  EXPECT_FALSE(out.write_borrowed(bytes_of("f")));
  EXPECT_TRUE(out.write_borrowed({}));
  EXPECT_EQ(inner.data, bytes_of("abcde"));
}

TEST(ZipDecode, EntryErrorTexts) {
  EXPECT_EQ(entry_error("a/b", error::Error::invalid_gzip("at bit 3: bad")).message(),
            "invalid ZIP archive: entry a/b: at bit 3: bad");
  EXPECT_EQ(entry_error("a", error::Error::invalid_zip("inner")).message(), "invalid ZIP archive: entry a: inner");
  EXPECT_EQ(entry_error("a", error::Error::invalid_configuration("parallel decoder worker panicked")).message(),
            "invalid ZIP archive: entry a: invalid configuration: parallel decoder worker panicked");
  EXPECT_EQ(entry_error("a", error::Error::io(error::IoError::make(error::IoKind::Other, "disk full"))).message(),
            "invalid ZIP archive: entry a: disk full");
}

// Text over a 64-letter alphabet: deflate needs about six bits a byte, in
// Huffman blocks, so that a few MiB of output make as many compressed bytes.
Bytes dense_text(size_t n, uint32_t seed) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n";
  Bytes b = test_support::random_bytes(n, seed);
  for (auto& c : b) c = static_cast<uint8_t>(letters[c & 63]);
  return b;
}

TEST(ZipDecode, LargeEntrySerialAndParallel) {
  // Over 16 MiB of compressed data: serial with one thread, parallel with four,
  // the same bytes either way, and progress that never goes back.
  const Bytes content = dense_text(24u << 20, 5);
  const OneEntry o = one(deflated("big", content, 1));
  ASSERT_GE(o.entry.compressed_bytes, 16u << 20);
  for (size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    CollectSink sink;
    decode::DecodeProgress last;
    bool monotonic = true;
    auto r = decode(o, sink, threads, decode::DecodeOptions{}.memory_limit, [&](decode::DecodeProgress p) {
      monotonic = monotonic && p.consumed >= last.consumed && p.decoded >= last.decoded;
      last = p;
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(sink.data == content);
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(last.consumed, o.entry.compressed_bytes);
    EXPECT_EQ(last.decoded, content.size());
  }
  // Only the parallel path starts threads: one that cannot be started fails
  // the entry with the reason, and nothing crashes.
  CollectSink sink;
  {
    pipeline::fault_injection::FailThreadStart no_threads(0);
    auto serial = decode(o, sink, 1);
    EXPECT_TRUE(serial) << serial.error().message();
    auto parallel = decode(o, sink, 4);
    ASSERT_FALSE(parallel);
    EXPECT_EQ(parallel.error().message().rfind("invalid ZIP archive: entry big: invalid configuration: ", 0), 0u)
        << parallel.error().message();
  }
}

TEST(ZipDecode, LargeEntryPastItsSizeInParallel) {
  // The guard holds on the parallel path too, and a spare byte after the
  // final block is found at the same bit as serially.
  const Bytes content = dense_text(24u << 20, 6);
  TestEntry e = deflated("big", content, 1);
  e.uncompressed = content.size() - 1000;
  const OneEntry over = one(e);
  CollectSink sink;
  auto r = decode(over, sink, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("invalid ZIP archive: entry big: ZIP entry exceeds its declared {}-byte size", e.uncompressed));
  EXPECT_LE(sink.data.size(), e.uncompressed);

  TestEntry spare = deflated("big", content, 1);
  const uint64_t end = final_bit(spare.data);
  spare.data.push_back(0x55);
  spare.compressed += 1;
  const OneEntry o = one(spare);
  for (size_t threads : {1, 4}) {
    CollectSink s;
    auto t = decode(o, s, threads);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "invalid ZIP archive: entry big: at bit " + std::to_string(end) +
                                       ": trailing data after final DEFLATE block");
  }
}

}  // namespace
}  // namespace qel::zip_extract
