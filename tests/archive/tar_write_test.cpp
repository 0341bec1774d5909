// The compressed-tar writer: one header checked field by field, numbers too
// large for octal, long names and link targets, files that change size, and
// archives of every stream format read back by tar, bsdtar and our own
// extraction.
#include "archive/tar_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <vector>

#include "archive/select.hpp"
#include "archive_support.hpp"
#include "entry/dispatch.hpp"

namespace qel::archive_test {
namespace {

using tar_write::Member;

// Copies exactly len bytes from offset at, keeping embedded NULs, so a field compares against its
// full padded width rather than stopping at the first zero byte.
std::string field(const Bytes& b, size_t at, size_t len) {
  return std::string(reinterpret_cast<const char*>(b.data()) + at, len);
}

uint64_t checksum_of(const Bytes& b, size_t block) {
  uint64_t sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : b[block * 512 + i];
  return sum;
}

// Each numeric field is zero-padded octal ending in a NUL: uid 1000 is 1750 octal, gid 100 is 144,
// size 1234 is 2322 (2·512 + 3·64 + 2·8 + 2).
TEST(TarWrite, OneHeaderFieldByField) {
  Member m;
  m.name = "dir/file.txt";
  m.mode = 04755;
  m.uid = 1000;
  m.gid = 100;
  m.size = 1234;
  m.mtime = 1700000000;
  const Bytes h = tar_write::headers(m);
  ASSERT_EQ(h.size(), 512u);
  EXPECT_EQ(field(h, 0, 100), "dir/file.txt" + std::string(88, '\0'));
  EXPECT_EQ(field(h, 100, 8), std::string("0004755\0", 8));
  EXPECT_EQ(field(h, 108, 8), std::string("0001750\0", 8));
  EXPECT_EQ(field(h, 116, 8), std::string("0000144\0", 8));
  EXPECT_EQ(field(h, 124, 12), std::string("00000002322\0", 12));
  EXPECT_EQ(field(h, 136, 12), std::string("14524770400\0", 12));
  EXPECT_EQ(h[156], '0');
  EXPECT_EQ(field(h, 157, 100), std::string(100, '\0'));
  // Magic and version together are "ustar", two spaces and a NUL, and everything after offset 265
  // stays zero.
  EXPECT_EQ(field(h, 257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(field(h, 265, 512 - 265), std::string(512 - 265, '\0'));
  char sum[8];
  std::snprintf(sum, sizeof sum, "%06llo", static_cast<unsigned long long>(checksum_of(h, 0)));
  // The checksum is six octal digits followed by a NUL and a space, unlike the other numeric
  // fields.
  EXPECT_EQ(field(h, 148, 8), std::string(sum, 6) + std::string("\0 ", 2));

  // Reuses the same member as a symlink: type '2', target in the link field at 157, and size
  // forced to zero.
  m.type = tar::kTypeSymlink;
  m.size = 0;
  m.link = "target";
  const Bytes l = tar_write::headers(m);
  EXPECT_EQ(l[156], '2');
  EXPECT_EQ(field(l, 157, 6), "target");
  EXPECT_EQ(field(l, 124, 12), std::string("00000000000\0", 12));
}

// Values that do not fit in octal switch to base 256: a first byte of 0x80, then the value
// big-endian in the rest of the field.
TEST(TarWrite, NumbersTooLargeForOctalUseBase256) {
  Member m;
  m.name = "n";
  // 2^33 is 0x200000000, so bytes 02 00 00 00 00 end the size field.
  m.size = uint64_t{1} << 33;  // 8 GiB: one past eleven octal digits
  // 8^7 needs eight octal digits but the uid field holds seven, so it becomes 80 … 20 00 00.
  m.uid = 2097152;             // 8^7
  m.gid = 2097151;             // still octal
  // A negative mtime is written as a twelve-byte two's complement value, so -1 is all 0xff and the
  // leading 0xff also serves as the base-256 marker.
  m.mtime = -1;
  const Bytes h = tar_write::headers(m);
  EXPECT_EQ(test_support::hex(Bytes(h.begin() + 124, h.begin() + 136)), "800000000000000200000000");
  EXPECT_EQ(test_support::hex(Bytes(h.begin() + 108, h.begin() + 116)), "8000000000200000");
  EXPECT_EQ(field(h, 116, 8), std::string("7777777\0", 8));
  EXPECT_EQ(test_support::hex(Bytes(h.begin() + 136, h.begin() + 148)), "ffffffffffffffffffffffff");
  m.mtime = -1700000000;
  const Bytes old = tar_write::headers(m);
  // 1700000000 is 0x6553F100, and its negation sign-extends to ff…ff 9a ac 0f 00.
  EXPECT_EQ(test_support::hex(Bytes(old.begin() + 136, old.begin() + 148)), "ffffffffffffffff9aac0f00");
}

// A name or target over 100 bytes gets its own GNU LongLink record before the real header. The
// target record (K) comes first, then the name record (L).
TEST(TarWrite, LongNameAndTargetGoFirstInTheirOwnRecords) {
  Member m;
  m.name = std::string(150, 'n');
  m.type = tar::kTypeSymlink;
  m.link = std::string(130, 'l');
  const Bytes h = tar_write::headers(m);
  // K record and its data (131 bytes: one block), L record and its data, header.
  ASSERT_EQ(h.size(), 5u * 512);
  EXPECT_EQ(field(h, 0, 14), std::string("././@LongLink\0", 14));
  EXPECT_EQ(h[156], 'K');
  // The size counts the trailing NUL: 130 + 1 = 131, which is 203 octal.
  EXPECT_EQ(field(h, 124, 12), std::string("00000000203\0", 12));
  EXPECT_EQ(field(h, 512, 131), m.link + std::string(1, '\0'));
  EXPECT_EQ(h[2 * 512 + 156], 'L');
  // 150 + 1 = 151 bytes, which is 227 octal. The data again fits one block.
  EXPECT_EQ(field(h, 2 * 512 + 124, 12), std::string("00000000227\0", 12));
  EXPECT_EQ(field(h, 3 * 512, 151), m.name + std::string(1, '\0'));
  // The real header still carries the first 100 bytes of the name and the first 100 bytes of the
  // target, cut off with no NUL.
  EXPECT_EQ(field(h, 4 * 512, 100), std::string(100, 'n'));
  EXPECT_EQ(field(h, 4 * 512 + 157, 100), std::string(100, 'l'));
  // Blocks 0, 2 and 4 are the three headers; 1 and 3 hold the long name data and are not
  // checksummed.
  for (size_t b : {0, 2, 4}) {
    char sum[8];
    std::snprintf(sum, sizeof sum, "%06llo", static_cast<unsigned long long>(checksum_of(h, b)));
    EXPECT_EQ(field(h, b * 512 + 148, 6), sum);
  }
  // A name of exactly 100 bytes fits its field.
  m.name = std::string(100, 'n');
  m.link.clear();
  // With no link and a name that exactly fills the field, no extra record is needed.
  EXPECT_EQ(tar_write::headers(m).size(), 512u);
}

// Writes a single path input as tar bytes into memory, passing on any error from append.
Result<Bytes> tar_of(const zip::PathInput& input) {
  Bytes out;
  output::VecWriter w(out);
  QEL_TRY(tar_write::append(w, input));
  return out;
}

TEST(TarWrite, DataIsAlwaysTheHeaderSize) {
  // procfs files say 0 bytes and have more, sysfs files say 4096 bytes and
  // have fewer: refused, never cut or padded.
  for (const std::string path : {"/proc/version", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    // Skipped on systems where the pseudo-file is missing or unreadable.
    if (::access(path.c_str(), R_OK) != 0) continue;
    auto changed = tar_of({path, "f"});
    ASSERT_FALSE(changed) << path;
    EXPECT_EQ(changed.error().kind(), error::Error::Kind::Io);
    EXPECT_EQ(changed.error().message(), path + " changed size while it was read");
  }
  TempDir t("qel-tarw");
  // A FIFO has no regular file data, so append must reject it rather than block reading it.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  auto fifo = tar_of({(t / "fifo").string(), "fifo"});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind(), error::Error::Kind::Io);
  EXPECT_NE(fifo.error().message().find("unsupported filesystem entry"), std::string::npos);
}

encode::EncodeOptions tar_opts(size_t threads) {
  encode::EncodeOptions o;
  o.threads = threads;
  // Gives the encoder a memory limit of 1 GiB (2^30 bytes).
  o.memory_limit = size_t{1} << 30;
  return o;
}

Result<Bytes> compressed_tar(const fs::path& root, encode::EncodeFormat format, size_t threads) {
  // Selects only root/tree, with "-" as the output name.
  auto selected = archive_create::select(std::vector<std::string>{(root / "tree").string()}, {}, "-");
  if (!selected) return fail(selected.error());
  Bytes out;
  output::VecWriter w(out);
  QEL_TRY(tar_write::write_archive(w, format, *selected, tar_opts(threads)));
  return out;
}

// Detects the stream format from its magic bytes and decompresses the whole archive into memory to
// inspect the raw tar.
Result<Bytes> decoded(const Bytes& data) {
  Bytes out;
  output::VecWriter w(out);
  output::WriterSink sink(w);
  decode::DecodeOptions o;
  o.threads = 4;
  QEL_TRY(stream::decode_stream_to_sink_with_progress(*stream::from_magic(data), data, sink, o, {}));
  return out;
}

TEST(TarWrite, EveryFormatRoundTripsThroughThePeersAndOurExtraction) {
  if (!test_support::have_tool("bsdtar")) GTEST_SKIP() << "bsdtar missing";
  TempDir t("qel-tarw");
  make_round_trip_tree(t.path());
  const std::string want = tree_listing(t / "tree");
  struct Case {
    encode::EncodeFormat format;
    const char* name;
    const char* decompress;
  } cases[] = {{encode::EncodeFormat::Gzip, "gz", "gzip -dc"},
               {encode::EncodeFormat::Bzip2, "bz2", "bzip2 -dc"},
               {encode::EncodeFormat::Lz4, "lz4", "lz4 -dc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto one = compressed_tar(t.path(), c.format, 1);
    auto eight = compressed_tar(t.path(), c.format, 8);
    ASSERT_TRUE(one && eight) << (one ? eight.error().message() : one.error().message());
    // Output bytes from one thread and from eight must be identical.
    EXPECT_TRUE(*one == *eight) << "bytes depend on the thread count";
    const fs::path archive = t / (std::string("a.tar.") + c.name);
    test_support::write_file(archive, *one);

    // The tar stream ends in exactly two zero blocks, nothing after them.
    auto tar = decoded(*one);
    ASSERT_TRUE(tar) << tar.error().message();
    // A well-formed tar stream is a whole number of 512-byte blocks, at least the 1024 bytes of
    // the end marker.
    ASSERT_EQ(tar->size() % 512, 0u);
    ASSERT_GE(tar->size(), 1024u);
    EXPECT_TRUE(std::all_of(tar->end() - 1024, tar->end(), [](uint8_t b) { return b == 0; }));
    // The last member (a file of five bytes) ends right before them.
    EXPECT_TRUE(std::any_of(tar->end() - 1536, tar->end() - 1024, [](uint8_t b) { return b != 0; }));

    const std::string a = shell_quote(archive.string());
    for (const std::string tool : {"tar -xf -", "bsdtar -xf -"}) {
      // Each tool extracts into its own directory, named after the format and the tool's first
      // word, e.g. "gz-tar" or "bz2-bsdtar".
      const fs::path out = t / (std::string(c.name) + "-" + tool.substr(0, tool.find(' ')));
      fs::create_directories(out);
      ASSERT_EQ(test_support::run_quiet(std::string(c.decompress) + " " + a + " | (cd " + shell_quote(out.string()) +
                                        " && " + tool + ")"),
                0)
          << tool;
      EXPECT_EQ(tree_listing(out / "tree"), want) << tool;
    }
    const fs::path ours = t / (std::string(c.name) + "-ours");
    const Bytes& data = *one;
    // Our extractor gets the decoding as a callback that streams the decompressed tar into its
    // sink.
    auto unpacked = tar_extract::unpack(ours.string(), false, [&data](output::OutputSink& sink) -> Result<void> {
      decode::DecodeOptions o;
      o.threads = 2;
      return stream::decode_stream_to_sink_with_progress(*stream::from_magic(data), data, sink, o, {});
    });
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    EXPECT_EQ(tree_listing(ours / "tree"), want);
  }
}

}  // namespace
}  // namespace qel::archive_test
