// Compressed-tar extraction: the decoder thread feeding the pipe, the drain
// after the archive ends, which of several failures is reported, and peer
// archives compressed by every peer compressor.

#include "archive/tar_extract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "archive_support.hpp"
#include "core/stream.hpp"
#include "entry/dispatch.hpp"

namespace qel::archive_test {
namespace {

using error::Error;
using error::IoError;
using error::IoKind;

// Refuses bytes past a limit, like the program's decoded-size limit.
class LimitSink final : public output::ForwardingSink {
 public:
  LimitSink(output::OutputSink& inner, std::optional<uint64_t> limit) : ForwardingSink(inner), limit_(limit) {}
  IoResult<void> write_borrowed(output::ByteSpan bytes) override {
    if (auto ok = count(bytes.size()); !ok) return ok;
    return inner().write_borrowed(bytes);
  }
  IoResult<void> write_owned_from(output::Bytes data, size_t start) override {
    if (auto ok = count(data.size() - std::min(start, data.size())); !ok) return ok;
    return inner().write_owned_from(std::move(data), start);
  }
  uint64_t total() const { return total_; }

 private:
  IoResult<void> count(uint64_t n) {
    total_ += n;
    if (limit_ && total_ > *limit_) {
      return fail_io(IoError::make(IoKind::InvalidData, "decoded output exceeds " + std::to_string(*limit_)));
    }
    return {};
  }
  std::optional<uint64_t> limit_;
  uint64_t total_ = 0;
};

struct CodecRun {
  std::optional<uint64_t> limit;
  size_t threads = 4;
  size_t memory_limit = size_t{1} << 30;
  uint64_t decoded = 0;  // filled in: what went into the pipe
};

tar_extract::DecodeFn codec_decoder(const Bytes& data, CodecRun& run) {
  return [&data, &run](output::OutputSink& sink) -> Result<void> {
    auto format = stream::from_magic(data);
    if (!format) return fail(Error::unsupported_format("no magic"));
    decode::DecodeOptions options;
    options.threads = run.threads;
    options.memory_limit = run.memory_limit;
    LimitSink limited(sink, run.limit);
    auto r = stream::decode_stream_to_sink_with_progress(*format, data, limited, options, {});
    run.decoded = limited.total();
    return r;
  };
}

// Kept between test processes: the permission suites run this file's tests a
// second time as another user, and compressing the largest input with the peers
// costs more than decoding it.
Bytes compress(const Bytes& data, const std::string& tool) {
  auto made = test_support::kept_fixture(tool + " " + std::to_string(test_support::digest(data)),
                                         [&]() -> std::optional<Bytes> {
                                           TempDir t("qel-z");
                                           test_support::write_file(t / "in", data);
                                           const std::string in = shell_quote((t / "in").string());
                                           const std::string out = shell_quote((t / "out").string());
                                           if (test_support::run_quiet(tool + " < " + in + " > " + out) != 0)
                                             return std::nullopt;
                                           return test_support::read_file(t / "out");
                                         });
  EXPECT_TRUE(made) << tool;
  return std::move(made).value_or(Bytes{});
}

// Runs the extraction on another thread so that a deadlock fails the test
// instead of hanging it.
Result<void> unpack_guarded(const fs::path& dest, const tar_extract::DecodeFn& decode) {
  auto done = std::async(std::launch::async, [&] { return tar_extract::unpack(dest.string(), false, decode); });
  if (done.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
    std::fprintf(stderr, "tar extraction did not return: deadlock\n");
    std::abort();
  }
  return done.get();
}

TEST(TarExtract, PeerCompressorsMatchTarExtract) {
  TempDir t;
  make_peer_tree(t.path(), false);
  ASSERT_EQ(test_support::run_quiet("cd " + shell_quote(t.path().string()) + " && tar --format=gnu -cf a.tar tree"), 0);
  const Bytes tar = test_support::read_file(t / "a.tar");
  const fs::path expected = t / "expected";
  make_dir(expected);
  ASSERT_EQ(test_support::run_quiet("tar --no-same-owner -xf " + shell_quote((t / "a.tar").string()) + " -C " +
                                    shell_quote(expected.string())),
            0);
  ASSERT_EQ(::chmod((expected / "tree/setuid").c_str(), mode_of(expected / "tree/setuid") & ~S_ISUID), 0);
  const std::string want = listing(expected);
  // lbzip2 on a small input writes one stream; two concatenated bzip2 streams
  // stand for the multi-stream output of the parallel compressors.
  const char* tools[] = {"gzip -c", "pigz -c -b 128", "bzip2 -c", "lbzip2 -c", "lz4 -c", "lz4 -c -BD -B4"};
  for (size_t tool_index = 0; tool_index < std::size(tools); ++tool_index) {
    const char* tool = tools[tool_index];
    SCOPED_TRACE(tool);
    const Bytes data = compress(tar, tool);
    ASSERT_FALSE(data.empty());
    for (size_t threads : {1, 4}) {
      CodecRun run;
      run.threads = threads;
      const fs::path ours = t / (std::to_string(tool_index) + "-" + std::to_string(threads));
      auto r = unpack_guarded(ours, codec_decoder(data, run));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(listing(ours), want);
      // The drain passed every decoded byte, zero blocks and padding included.
      EXPECT_EQ(run.decoded, tar.size());
    }
  }
  Bytes halves(tar.begin(), tar.begin() + static_cast<ptrdiff_t>(tar.size() / 2));
  Bytes multi = compress(halves, "bzip2 -c");
  append(multi, compress(Bytes(tar.begin() + static_cast<ptrdiff_t>(tar.size() / 2), tar.end()), "bzip2 -c"));
  CodecRun run;
  auto r = unpack_guarded(t / "multi", codec_decoder(multi, run));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(listing(t / "multi"), want);
}

struct ErrorCase {
  const char* name;
  Bytes data;
  CodecRun run;
  Error::Kind kind;
  std::string message;  // the whole displayed message; empty: success
};

TEST(TarExtract, CodecAndTarFailures) {
  const Bytes tar = python_tar({"dir d", "file d/a hello", "file b world"});
  Bytes with_junk = tar;
  append(with_junk, test_support::random_bytes(10000, 3));
  Bytes truncated = compress(tar, "gzip -c");
  truncated.resize(truncated.size() - 20);
  Bytes bad_trailer = compress(tar, "gzip -c");
  bad_trailer[bad_trailer.size() - 6] ^= 0xFF;  // the CRC-32 of the trailer
  const std::string text = "hello, this is not a tar archive at all\n";
  CodecRun small_limit;
  small_limit.limit = 1000;
  CodecRun low_memory;
  low_memory.memory_limit = 1 << 20;

  std::vector<ErrorCase> cases;
  cases.push_back({"garbage after the end inside the stream", compress(with_junk, "gzip -c"), {}, Error::Kind::Io, ""});
  cases.push_back({"plain text",
                   compress(Bytes(text.begin(), text.end()), "gzip -c"),
                   {},
                   Error::Kind::Io,
                   "failed to iterate over archive: the archive ends inside the entry at byte 0"});
  cases.push_back({"truncated gzip", truncated, {}, Error::Kind::InvalidGzip, ""});
  cases.push_back({"corrupt trailer after a complete archive", bad_trailer, {}, Error::Kind::InvalidGzip, ""});
  cases.push_back({"corrupt bzip2 trailer", {}, {}, Error::Kind::Decode, ""});
  {
    Bytes bz = compress(tar, "bzip2 -c");
    bz[bz.size() - 2] ^= 0x10;  // inside the stream CRC
    cases.back().data = bz;
  }
  cases.push_back({"decoded size over the limit", compress(tar, "gzip -c"), small_limit, Error::Kind::Io,
                   "decoded output exceeds 1000"});
  cases.push_back({"memory limit below the floor", compress(tar, "lz4 -c"), low_memory,
                   Error::Kind::InvalidConfiguration,
                   "invalid configuration: memory limit must be at least 46620004 bytes"});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path dest = t / "parent/dest";
    auto r = unpack_guarded(dest, codec_decoder(c.data, c.run));
    if (c.message.empty() && c.kind == Error::Kind::Io) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(test_support::read_text(dest / "d/a"), "hello");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // Nothing committed: only the ancestors the staging step made remain.
    EXPECT_TRUE(fs::is_directory(t / "parent"));
    EXPECT_TRUE(fs::is_empty(t / "parent")) << listing(t / "parent");
  }
}

// Tar errors are invalid data (the program's exit status for corrupt input).
TEST(TarExtract, TarErrorsAreInvalidData) {
  TempDir t;
  const std::string text = "not a tar";
  const Bytes data = compress(Bytes(text.begin(), text.end()), "gzip -c");
  CodecRun run;
  auto r = unpack_guarded(t / "dest", codec_decoder(data, run));
  ASSERT_FALSE(r);
  EXPECT_EQ(io_kind(r), IoKind::InvalidData);
}

TEST(TarExtract, EmptyStreamCreatesTheDestination) {
  TempDir t;
  const Bytes data = compress({}, "gzip -c");
  CodecRun run;
  auto r = unpack_guarded(t / "dest", codec_decoder(data, run));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::is_directory(t / "dest"));
  EXPECT_TRUE(fs::is_empty(t / "dest"));
}

// A tar error at the start of a large archive returns at once: releasing the
// reader stops a decoder blocked on the pipe, with every codec and thread count.
TEST(TarExtract, EarlyTarErrorStopsTheDecoder) {
  // Well past the 16 MiB the pipe lets the decoder run ahead of the unpacker.
  Bytes tar = header_block(RawHeader("f").with_size(48 << 20));
  tar[0] ^= 1;  // bad checksum
  append(tar, test_support::random_bytes(48 << 20, 5));
  const Bytes* input = &tar;
  for (const char* tool : {"gzip -1 -c", "pigz -1 -c", "lz4 -1 -c", "lz4 -1 -c -BD", "bzip2 -1 -c"}) {
    SCOPED_TRACE(tool);
    const Bytes data = compress(*input, tool);
    for (size_t threads : {1, 8}) {
      TempDir t;
      CodecRun run;
      run.threads = threads;
      auto r = unpack_guarded(t / "dest", codec_decoder(data, run));
      EXPECT_EQ(message(r), "failed to iterate over archive: the header at byte 0 has a bad checksum");
      // The decoder stopped long before the end of the stream.
      EXPECT_LT(run.decoded, input->size() / 2);
      EXPECT_FALSE(fs::exists(t / "dest"));
    }
  }
}

// Blocks of long runs decode to more than the pipe takes into its keeping
// (zeros: up to 45 MB in a bzip2 -9 block): they are lent to the unpacker
// between ordinary chunks, and a tar error releases a decoder waiting on one.
TEST(TarExtract, LargeBlocksAreLentToTheUnpacker) {
  TempDir t;
  make_dir(t / "tree");
  make_file(t / "tree/a", "first");
  test_support::write_file(t / "tree/zeros", Bytes(12000000, 0));  // one block of 12 MB
  make_file(t / "tree/b", "last");
  ASSERT_EQ(test_support::run_quiet("cd " + shell_quote(t.path().string()) + " && tar --format=gnu -cf a.tar tree"), 0);
  Bytes tar = test_support::read_file(t / "a.tar");
  make_dir(t / "expected");
  ASSERT_EQ(test_support::run_quiet("tar -xf " + shell_quote((t / "a.tar").string()) + " -C " +
                                    shell_quote((t / "expected").string())),
            0);
  const std::string want = listing(t / "expected");
  const Bytes data = compress(tar, "bzip2 -9 -c");
  for (size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    CodecRun run;
    run.threads = threads;
    const fs::path ours = t / ("out-" + std::to_string(threads));
    auto r = unpack_guarded(ours, codec_decoder(data, run));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(listing(ours), want);
  }
  tar[0] ^= 1;  // bad checksum
  const Bytes bad = compress(tar, "bzip2 -9 -c");
  for (size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    CodecRun run;
    run.threads = threads;
    auto r = unpack_guarded(t / "bad", codec_decoder(bad, run));
    EXPECT_EQ(message(r), "failed to iterate over archive: the header at byte 0 has a bad checksum");
    EXPECT_FALSE(fs::exists(t / "bad"));
  }
}

// Which failure is reported when both sides fail, and a decoder that throws.
TEST(TarExtract, OutcomePrecedence) {
  const Bytes good = python_tar({"file f x"});
  const std::string junk(4096, 'j');
  auto writes_then = [&](const Bytes& bytes, std::function<Result<void>(IoResult<void>)> then) {
    return [&bytes, &good, then](output::OutputSink& sink) -> Result<void> {
      IoResult<void> last;
      for (size_t pos = 0; pos < bytes.size() && last; pos += 512) {
        last = sink.write_borrowed(output::ByteSpan(bytes).subspan(pos, std::min<size_t>(512, bytes.size() - pos)));
      }
      // Keep writing until the reader is gone (or the data is out).
      for (int i = 0; i < 1000 && last; ++i) last = sink.write_borrowed(output::ByteSpan(good).first(512));
      return then(last);
    };
  };
  const Bytes text(junk.begin(), junk.end());
  struct Case {
    const char* name;
    tar_extract::DecodeFn decode;
    std::string message;
  } cases[] = {
      {"reader failed, decoder saw the broken pipe",
       writes_then(text,
                   [](IoResult<void> last) -> Result<void> {
                     if (!last) return fail(Error::io(last.error()));
                     return {};
                   }),
       "failed to iterate over archive: the header at byte 0 has a bad checksum"},
      {"reader failed, decoder failed on its own",
       writes_then(text, [](IoResult<void>) -> Result<void> { return fail(Error::invalid_gzip("at bit 8: bad")); }),
       "invalid gzip stream: at bit 8: bad"},
      {"decoder succeeded, reader failed", raw_decoder(text),
       "failed to iterate over archive: the header at byte 0 has a bad checksum"},
      {"decoder threw", [](output::OutputSink&) -> Result<void> { throw std::runtime_error("boom"); },
       "invalid configuration: decoder worker panicked while extracting tar"},
      {"decoder threw after the archive",
       [&good](output::OutputSink& sink) -> Result<void> {
         (void)sink.write_borrowed(good);
         throw std::runtime_error("boom");
       },
       "invalid configuration: decoder worker panicked while extracting tar"},
      {"decoder failed after a complete archive",
       [&good](output::OutputSink& sink) -> Result<void> {
         if (auto ok = sink.write_borrowed(good); !ok) return fail(Error::io(ok.error()));
         return fail(Error::invalid_lz4("content checksum mismatch"));
       },
       "invalid LZ4 frame: content checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto r = unpack_guarded(t / "dest", c.decode);
    EXPECT_EQ(message(r), c.message);
    EXPECT_FALSE(fs::exists(t / "dest"));
  }
}

TEST(TarExtract, CommitConflictAfterUnpack) {
  TempDir t;
  make_dir(t / "dest");
  make_file(t / "dest/f", "old");
  const Bytes tar = python_tar({"file f new"});
  auto r = extract_raw(tar, t / "dest");
  EXPECT_EQ(message(r), (t / "dest/f").string() + " already exists (use --force)");
  EXPECT_EQ(test_support::read_text(t / "dest/f"), "old");
  r = extract_raw(tar, t / "dest", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(test_support::read_text(t / "dest/f"), "new");
  make_file(t / "file", "");
  r = extract_raw(tar, t / "file");
  EXPECT_EQ(message(r), (t / "file").string() + " is not a directory");
}

// A 2 GiB long-name record is refused from its header alone.
TEST(TarExtract, HugeLongNameRefusedQuickly) {
  TempDir t;
  Bytes tar = header_block(RawHeader("././@LongLink").of_type('L').with_size(uint64_t{2} << 30).gnu());
  append(tar, Bytes(1 << 20, 'a'));
  auto r = extract_raw(tar, t / "dest");
  EXPECT_EQ(message(r),
            "failed to iterate over archive: a 'L' record of 2147483648 bytes exceeds the limit of 1048576 bytes");
}

}  // namespace
}  // namespace qel::archive_test
