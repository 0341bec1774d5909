// Tables for the program's own helpers: value parsers, the implicit-decompress
// rewrite, path rules, message quoting and the progress line. The program's code
// is a library that the program links, so these tests call it directly.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <sstream>

#include "cli/args.hpp"
#include "cli/formats.hpp"
#include "cli/fs_util.hpp"
#include "cli/grammar.hpp"
#include "cli/limited.hpp"
#include "cli/paths.hpp"
#include "cli/progress.hpp"
#include "cli/rewrite.hpp"
#include "cli/run.hpp"
#include "cli/text.hpp"
#include "cli/values.hpp"

namespace qel::cli {
namespace {

TEST(ParseSize, Table) {
  struct Row {
    std::string in;
    std::optional<uint64_t> value;
    std::string error;
  };
  const Row rows[] = {
      {"1G", 1073741824, ""},
      {"512K", 524288, ""},
      {"512kb", 524288, ""},
      {"512KiB", 524288, ""},
      {"0", 0, ""},
      {"7B", 7, ""},
      {"3m", 3145728, ""},
      {"2TiB", uint64_t{2} << 40, ""},
      {"16777215T", 18446742974197923840ull, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"1.5G", std::nullopt, "invalid size suffix in \"1.5G\""},
      {"1 G", std::nullopt, "invalid size suffix in \"1 G\""},
      {" 1", std::nullopt, "invalid size \" 1\""},
      {"+1", std::nullopt, "invalid size \"+1\""},
      {"", std::nullopt, "invalid size \"\""},
      {"G", std::nullopt, "invalid size \"G\""},
      {"18446744073709551616", std::nullopt, "invalid size \"18446744073709551616\""},
      {"17179869184G", std::nullopt, "size \"17179869184G\" overflows this platform"},
      {"a\"b\\c", std::nullopt, "invalid size \"a\\\"b\\\\c\""},
      {"1x\n", std::nullopt, "invalid size suffix in \"1x\\n\""},
  };
  for (const auto& r : rows) {
    const auto got = parse_size(r.in);
    if (r.value) {
      ASSERT_TRUE(got) << r.in << ": " << got.error();
      EXPECT_EQ(*got, *r.value) << r.in;
    } else {
      ASSERT_FALSE(got) << r.in;
      EXPECT_EQ(got.error(), r.error) << r.in;
    }
  }
}

TEST(ParseDecimal, StrictDigitsOnly) {
  EXPECT_EQ(parse_decimal("+4", UINT64_MAX).value(), 4u);
  EXPECT_EQ(parse_decimal("010", UINT64_MAX).value(), 10u);
  EXPECT_EQ(parse_decimal("18446744073709551615", UINT64_MAX).value(), UINT64_MAX);
  EXPECT_EQ(parse_decimal("255", 255).value(), 255u);
  for (const char* bad : {"-1", "0x10", " 4", "4 ", "", "+", "1e3", "18446744073709551616", "99999999999999999999"}) {
    EXPECT_FALSE(parse_decimal(bad, UINT64_MAX)) << bad;
  }
  EXPECT_FALSE(parse_decimal("256", 255));
}

TEST(ImplicitDecompress, InsertionTable) {
  struct Row {
    std::vector<std::string> in;
    bool inserted;
  };
  const Row rows[] = {
      {{}, false},
      {{"dump.xml.bz2"}, true},
      {{"-P", "4", "--max-output", "1G", "a.gz"}, true},
      {{"-P4", "a.gz"}, true},
      {{"c", "src", "-o", "src.zip"}, false},
      {{"help"}, false},
      {{"--help"}, false},
      {{"-V", "x.bz2"}, false},
      {{"-h", "x.bz2"}, false},
      {{"-q"}, true},
      {{"--", "x"}, true},
      {{"-"}, true},
      {{"--output=out.txt", "in.gz"}, true},
      {{"-qo", "out.txt", "in.gz"}, true},
      {{"-oq", "x"}, true},
      {{"-o", "c", "in.gz"}, true},
      {{"-C", "out", "x.tgz"}, true},
      {{"--threads", "2", "l", "x"}, false},
      {{"--threads=2", "l", "x"}, false},
      {{"test.bz2"}, true},
      {{"test"}, false},
      {{"index", "a.bz2"}, false},
      {{"d", "a"}, false},
      {{""}, true},
      {{"-P"}, true},
      {{"\xff"}, true},
      {{"-P", "c"}, true},  // "c" is the value of -P
      {{"--memory-limit", "list"}, true},
  };
  for (const auto& r : rows) {
    std::vector<std::string> args{"qel"};
    args.insert(args.end(), r.in.begin(), r.in.end());
    const auto out = with_implicit_decompress(args);
    std::vector<std::string> expected = args;
    if (r.inserted) expected.insert(expected.begin() + 1, "decompress");
    EXPECT_EQ(out, expected) << "row starting " << (r.in.empty() ? "<none>" : r.in[0]);
  }
}

TEST(ImplicitDecompress, ValueTakingSetComesFromTheGrammar) {
  Bindings b;
  const auto app = build_app(b);
  std::set<std::pair<std::string, char>> got;
  for (const auto& o : value_taking_options(*app)) got.insert({o.long_name, o.short_letter});
  const std::set<std::pair<std::string, char>> expected = {
      {"threads", 'P'},    {"memory-limit", 0}, {"output", 'o'}, {"format", 0},      {"level", 'l'},
      {"output-dir", 'C'}, {"exclude", 'E'},    {"include", 0},  {"extension", 'e'}, {"max-output", 0},
  };
  EXPECT_EQ(got, expected);
  const auto words = subcommand_words(*app);
  const std::set<std::string> names(words.begin(), words.end());
  EXPECT_EQ(names, (std::set<std::string>{"compress", "c", "decompress", "d", "list", "l", "test", "index", "help"}));
}

ParseOutcome parse(std::vector<std::string> args, std::string* err_text = nullptr) {
  args.insert(args.begin(), "qel");
  std::ostringstream out, err;
  auto r = parse_command_line(with_implicit_decompress(args), out, err);
  if (err_text) *err_text = err.str();
  return r;
}

TEST(Grammar, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> rows = {
      {"c", "x", "--format", "gzip", "-f", "--skip-existing"},
      {"d", "x", "-f", "--skip-existing"},
      {"index", "x", "-f", "--skip-existing"},
      {"c", "x", "--format", "gzip", "-C", "o", "-o", "y"},
      {"d", "x", "-C", "o", "-o", "y"},
      {"d", "-x", "-o", "y", "a.tgz"},
      {"d", "-x", "--skip-existing", "a.tgz"},
      {"c", "x", "--format", "TAR-GZIP"},
      {"c", "x", "-l", "256"},
      {"-P", "0x10", "d", "a"},
      {"-P", "-1", "d", "a"},
      {"-P", " 4", "d", "a"},
      {"-P", "99999999999999999999", "d", "a"},
      {"l", "--output", "x", "a"},
      {"--memory-limit", "1.5G", "d", "x"},
      {"d", "--max-output", "x1", "a"},
      {"-q"},
      {"c"},
      {"d", "a\xff"},
      {"d", "--forse", "a"},
      {"help", "nosuch"},
  };
  for (const auto& r : rows) {
    const auto out = parse(r);
    EXPECT_FALSE(out.cli) << r[0] << " " << (r.size() > 1 ? r[1] : "");
    EXPECT_EQ(out.status, 2) << r[0] << " " << (r.size() > 1 ? r[1] : "");
  }
}

TEST(Grammar, RecordsFromArguments) {
  {
    auto r = parse({"c", "-E", ".git", "src", "-e", "py", "-e", "rs", "--format", "tar-gzip", "-l", "0"});
    ASSERT_TRUE(r.cli);
    const auto& c = std::get<CompressArgs>(r.cli->command);
    EXPECT_EQ(c.inputs, std::vector<std::string>{"src"});
    EXPECT_EQ(c.filters.exclude, std::vector<std::string>{".git"});
    EXPECT_EQ(c.filters.extension, (std::vector<std::string>{"py", "rs"}));
    EXPECT_EQ(c.format, CompressionFormat::TarGzip);
    EXPECT_EQ(c.level, uint8_t{0});
  }
  {
    auto r = parse({"d", "a", "--", "-b", "c"});
    ASSERT_TRUE(r.cli);
    EXPECT_EQ(std::get<DecompressArgs>(r.cli->command).inputs, (std::vector<std::string>{"a", "-b", "c"}));
  }
  {
    auto r = parse({"d", "-q", "-P", "2", "a.bz2"});
    auto s = parse({"-q", "-P", "2", "d", "a.bz2"});
    ASSERT_TRUE(r.cli && s.cli);
    EXPECT_TRUE(r.cli->common.quiet && s.cli->common.quiet);
    EXPECT_EQ(r.cli->common.threads, 2u);
    EXPECT_EQ(s.cli->common.threads, 2u);
  }
  {
    auto r = parse({"-P", "+4", "--memory-limit", "64M", "x.gz", "--max-output", "1k", "-o", "\xffo"});
    ASSERT_TRUE(r.cli);
    EXPECT_EQ(r.cli->common.threads, 4u);
    EXPECT_EQ(r.cli->common.memory_limit, 64u << 20);
    const auto& d = std::get<DecompressArgs>(r.cli->command);
    EXPECT_EQ(d.max_output, uint64_t{1024});
    EXPECT_EQ(d.write.output, std::string("\xffo"));  // output paths stay raw
  }
  {
    auto r = parse({"a.gz"});
    ASSERT_TRUE(r.cli);
    EXPECT_EQ(r.cli->common.memory_limit, uint64_t{1} << 30);
    EXPECT_EQ(r.cli->common.threads, 0u);
    EXPECT_FALSE(std::get<DecompressArgs>(r.cli->command).max_output);
  }
}

TEST(Grammar, SuggestsSimilarOption) {
  std::string err;
  parse({"d", "--forse", "a"}, &err);
  EXPECT_NE(err.find("--force"), std::string::npos) << err;
}

TEST(Paths, DefaultOutputTable) {
  const std::pair<std::string, std::string> rows[] = {
      {"dump.xml.bz2", "dump.xml"},
      {"logs/a.GZ", "logs/a"},
      {"backup.tgz", "backup.tar"},
      {"data.tar.gz", "data.tar"},
      {"notes", "notes.out"},
      {"archive.tar", "archive.tar.out"},
      {".gz", ".gz.out"},
      {"a.GZIP", "a"},
      {"a.TGZ", "a.tar"},
      {"a.bz2.bak", "a.bz2.bak.out"},
      {".bz2", ".bz2.out"},
      {"a.", "a..out"},
      {"x.lz4", "x"},
      {"y.TBZ2", "y.tar"},
      {"z.zip", "z"},
      {"d/e.bzip2", "d/e"},
      {"a\xff.gz", "a\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(paths::default_output(in), out) << in;
}

TEST(Paths, CompressedOutputTable) {
  using F = CompressionFormat;
  EXPECT_EQ(paths::compressed_output("src/", std::nullopt, F::Zip), "src/.zip");
  EXPECT_EQ(paths::compressed_output("src/", std::string("dst"), F::Zip), "dst/src.zip");
  EXPECT_EQ(paths::compressed_output("src/a", std::string("dst"), F::Gzip), "dst/a.gz");
  EXPECT_EQ(paths::compressed_output("src/a", std::nullopt, F::Gzip), "src/a.gz");
  EXPECT_EQ(paths::compressed_output("a", std::string("dst/"), F::TarLz4), "dst/a.tar.lz4");
  EXPECT_EQ(paths::compressed_output("a", std::nullopt, F::Bzip2), "a.bz2");
}

TEST(Paths, SamePathTable) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"a//b", "a/b", true}, {"a/./b", "a/b", true}, {"a/", "a", true},      {"./a", "a", false},
      {"../x", "x", false},  {"a/../a", "a", false}, {"/a", "a", false},     {"/a/b/", "/a//b", true},
      {"a", "a", true},      {"a", "b", false},      {"./a", "././a", true},
  };
  for (const auto& r : rows) EXPECT_EQ(paths::same_path(r.a, r.b), r.same) << r.a << " vs " << r.b;
}

TEST(Paths, LastComponentAndParent) {
  EXPECT_EQ(paths::last_component("src/").value(), "src");
  EXPECT_EQ(paths::last_component("a/.").value(), "a");
  EXPECT_FALSE(paths::last_component(".."));
  EXPECT_FALSE(paths::last_component("/"));
  EXPECT_FALSE(paths::last_component(""));
  EXPECT_EQ(paths::parent_dir("a/b"), "a");
  EXPECT_EQ(paths::parent_dir("b"), ".");
  EXPECT_EQ(paths::parent_dir("/b"), "/");
  EXPECT_EQ(paths::parent_dir("a//b"), "a");
  EXPECT_EQ(paths::parent_dir("x/y/z"), "x/y");
}

TEST(Paths, FormatFromOutputName) {
  using F = CompressionFormat;
  const std::pair<std::string, std::optional<F>> rows[] = {
      {"x.TAR.GZ", F::TarGzip}, {"x.tbz2", F::TarBzip2},  {"out.gz", F::Gzip},   {"out.tar.gz", F::TarGzip},
      {".gz", F::Gzip},         {"x.data", std::nullopt}, {"a.zip", F::Zip},     {"a.tar.lz4", F::TarLz4},
      {"a.LZ4", F::Lz4},        {"a.bzip2", F::Bzip2},    {"a.tgz", F::TarGzip}, {"a.tar.bzip2", F::TarBzip2},
      {"a.gzip", F::Gzip},      {"a\xff.bz2", F::Bzip2},  {"tar", std::nullopt},
  };
  for (const auto& [name, f] : rows) EXPECT_EQ(paths::format_from_output_name(name), f) << name;
}

TEST(Text, QuotingAndLossy) {
  EXPECT_EQ(text::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(text::quoted(std::string("t\tr\rn\n0\0e\x1b", 10)), "\"t\\tr\\rn\\n0\\0e\\u{1b}\"");
  EXPECT_EQ(text::quoted("\xc2\x85"), "\"\\u{85}\"");
  EXPECT_EQ(text::lossy("a\xff"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(text::lossy("\xe2\x82"), "\xEF\xBF\xBD");                              // one maximal invalid subsequence
  EXPECT_EQ(text::lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates
  EXPECT_TRUE(text::is_utf8("\xe2\x86\x92"));
  EXPECT_FALSE(text::is_utf8("\xc0\xaf"));
}

TEST(Progress, SizesAndEta) {
  const std::pair<uint64_t, std::string> sizes[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048576, "1.0 MiB"},
      {1572864, "1.5 MiB"},
      {uint64_t{1} << 50, "1024.0 TiB"},
      {uint64_t{1} << 51, "2048.0 TiB"},
  };
  for (const auto& [v, s] : sizes) EXPECT_EQ(format_size(v), s) << v;
  EXPECT_FALSE(format_size(UINT64_MAX).empty());
  const std::pair<uint64_t, std::string> etas[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m00s"}, {3599, "59m59s"}, {3600, "1h00m"}, {3661, "1h01m"},
  };
  for (const auto& [v, s] : etas) EXPECT_EQ(format_eta(v), s) << v;
}

TEST(Progress, LineText) {
  EXPECT_EQ(ProgressDisplay::line("dump.xml.bz2", 100, 10.0, 42, 1288490189, 6012954214, 3254781952, 4.7),
            "\r\x1b[2Kdump.xml.bz2:  42.0%  1.2 GiB \u2192 5.6 GiB  310.4 MiB/s  4.7\u00d7  ETA 14s");
  // Nothing known yet, an empty input, and extreme values.
  EXPECT_EQ(ProgressDisplay::line("x", 10, 0.5, 0, 0, 0, 0, 0.0),
            "\r\x1b[2Kx:   0.0%  0 B \u2192 0 B  0 B/s  0.0\u00d7  ETA 0s");
  EXPECT_EQ(ProgressDisplay::line("x", 0, 1.0, 0, 0, 0, 0, 0.0),
            "\r\x1b[2Kx: 100.0%  0 B \u2192 0 B  0 B/s  0.0\u00d7  ETA 0s");
  EXPECT_NE(ProgressDisplay::line("x", UINT64_MAX, 0.001, 1, 1, UINT64_MAX, UINT64_MAX, 1e300).find("ETA"),
            std::string::npos);
  EXPECT_NE(ProgressDisplay::line("x", 10, 2.0, 1, 1, 1, 1, 1.0).find("  0 B/s  "), std::string::npos);
}

// Characters a terminal shows for the line after its clearing prefix.
size_t shown_after_prefix(const std::string& line) {
  const std::string prefix = "\r\x1b[2K";
  EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0);
  size_t n = 0;
  for (size_t i = prefix.size(); i < line.size(); ++i) n += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
  return n;
}

TEST(Progress, LineFitsTheTerminalWidth) {
  const std::string long_name = std::string(200, 'n') + "/d\u00fcmp.xml.bz2";
  const auto full = ProgressDisplay::line(long_name, 100, 10.0, 42, 1288490189, 6012954214, 3254781952, 4.7);
  for (const size_t columns : {size_t{1}, size_t{20}, size_t{60}, size_t{80}, size_t{120}, size_t{400}}) {
    const auto line = ProgressDisplay::line(long_name, 100, 10.0, 42, 1288490189, 6012954214, 3254781952, 4.7, columns);
    EXPECT_LT(shown_after_prefix(line), columns) << columns;
    if (columns >= 80 && columns < 200) {
      // The figures stay whole; the name keeps its end behind an ellipsis.
      EXPECT_NE(line.find("\u2026"), std::string::npos) << columns;
      EXPECT_NE(line.find("mp.xml.bz2:  42.0%  1.2 GiB \u2192 5.6 GiB  310.4 MiB/s  4.7\u00d7  ETA 14s"),
                std::string::npos)
          << columns;
    }
  }
  EXPECT_EQ(ProgressDisplay::line(long_name, 100, 10.0, 42, 1288490189, 6012954214, 3254781952, 4.7, 400), full);
  // A name that fits is shown whole.
  EXPECT_EQ(ProgressDisplay::line("x", 10, 0.5, 0, 0, 0, 0, 0.0, 80),
            "\r\x1b[2Kx:   0.0%  0 B \u2192 0 B  0 B/s  0.0\u00d7  ETA 0s");
}

TEST(Progress, TimingGates) {
  using namespace std::chrono;
  auto t0 = ProgressDisplay::Clock::time_point{} + hours(1);
  auto now = t0;
  std::string written;
  int draws = 0;
  {
    ProgressDisplay p(
        "in", 100, true, [&] { return now; },
        [&](std::string_view s) {
          written += s;
          ++draws;
        });
    // Milliseconds since the start, bytes done so far, draws expected by then;
    // the final state (all 100 bytes) is always drawn.
    struct Tick {
      int ms;
      uint64_t done;
      int draws;
    };
    for (const Tick& t : {Tick{199, 10, 0}, {200, 10, 1}, {299, 20, 1}, {300, 20, 2}, {301, 100, 3}}) {
      now = t0 + milliseconds(t.ms);
      p.render(t.done, t.done, t.done, t.done, 1.0);
      EXPECT_EQ(draws, t.draws) << "at " << t.ms << " ms";
    }
    now = t0 - milliseconds(5);  // a clock going backwards is harmless
    p.render(100, 100, 100, 100, 1.0);
  }
  EXPECT_EQ(written.back(), '\n');
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);

  // Control characters of a path never reach the terminal.
  std::string shown;
  {
    auto clock = now;
    ProgressDisplay p(
        "a\x1b[2Jb\n", 0, true, [&] { return clock; }, [&](std::string_view s) { shown += s; });
    clock += seconds(1);
    p.render(0, 0, 0, 0, 0.0);
  }
  EXPECT_EQ(shown.substr(0, 13), "\r\x1b[2Ka?[2Jb?:");

  // Disabled, or finished within 200 ms: nothing at all, not even a newline.
  std::string none;
  {
    ProgressDisplay off(
        "in", 100, false, [&] { return now + seconds(10); }, [&](std::string_view s) { none += s; });
    off.render(100, 100, 100, 100, 1.0);
    ProgressDisplay quick(
        "in", 100, true, [&] { return now; }, [&](std::string_view s) { none += s; });
    quick.render(100, 100, 100, 100, 1.0);
  }
  EXPECT_EQ(none, "");
}

// Records what reaches it; can be told to fail.
class RecordingSink final : public output::OutputSink {
 public:
  IoResult<void> write_borrowed(output::ByteSpan bytes) override {
    if (fail) return fail_io(error::IoError::from_errno(EIO));
    received += bytes.size();
    return {};
  }
  uint64_t received = 0;
  bool fail = false;
};

TEST(LimitedOutput, RefusesWholeChunksPastTheLimit) {
  {
    RecordingSink inner;
    LimitedOutput l(inner, 10);
    EXPECT_TRUE(l.write_borrowed(output::Bytes(10)));
    EXPECT_EQ(inner.received, 10u);
    EXPECT_FALSE(l.write_borrowed(output::Bytes(1)));
  }
  {
    RecordingSink inner;
    LimitedOutput l(inner, 10);
    auto r = l.write_borrowed(output::Bytes(11));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::IoKind::InvalidData);
    EXPECT_EQ(r.error().message(), "decoded output exceeds 10 B");
    EXPECT_EQ(inner.received, 0u);
    EXPECT_EQ(l.written(), 0u);
  }
  {
    RecordingSink inner;
    LimitedOutput l(inner, 10);
    EXPECT_TRUE(l.write_owned_from(output::Bytes(8), 2));
    EXPECT_FALSE(l.write_owned_from(output::Bytes(5), 0));  // 6 + 5 > 10: refused whole
    EXPECT_EQ(inner.received, 6u);
    auto bad = l.write_owned_from(output::Bytes(3), 4);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), error::IoKind::InvalidInput);
    EXPECT_EQ(bad.error().message(), "owned chunk start exceeds its length");
  }
  {
    RecordingSink inner;
    LimitedOutput zero(inner, 0);
    EXPECT_TRUE(zero.write_borrowed({}));
    LimitedOutput none(inner, std::nullopt);
    EXPECT_TRUE(none.write_borrowed(output::Bytes(1000)));
    inner.fail = true;
    EXPECT_FALSE(none.write_borrowed(output::Bytes(5)));
    EXPECT_EQ(none.written(), 1000u);  // a refused inner write is not counted
  }
  {
    RecordingSink inner;
    LimitedOutput l(inner, UINT64_MAX - 1);
    // Near the top of the range the sum saturates instead of wrapping around.
    EXPECT_TRUE(l.write_borrowed(output::Bytes(20)));
    EXPECT_FALSE(l.check(UINT64_MAX - 10));
    EXPECT_TRUE(l.check(UINT64_MAX - 21));
    output::NullWriter null;
    LimitedWriter w(null, 5);
    EXPECT_TRUE(w.write(output::Bytes(5)));
    EXPECT_TRUE(w.write({}));
    EXPECT_FALSE(w.write(output::Bytes(1)));
  }
  EXPECT_EQ(limit_exceeded(1536).message(), "decoded output exceeds 1.5 KiB");
}

TEST(ExitStatus, ByErrorKind) {
  using error::Error;
  using error::IoError;
  using error::IoKind;
  const std::pair<Error, int> rows[] = {
      {Error::invalid_bit_count(65), 4},
      {Error::invalid_bit_offset(9, 8), 4},
      {Error::unexpected_eof(1, 2, 3), 4},
      {Error::invalid_stream_header(), 3},
      {Error::invalid_gzip("x"), 3},
      {Error::invalid_lz4("x"), 3},
      {Error::invalid_zip("x"), 3},
      {Error::unsupported_format("x"), 3},
      {Error::decode(0, error::DecodeError::CrcMismatch), 3},
      {Error::invalid_index("x"), 3},
      {Error::invalid_configuration("x"), 2},
      {Error::io(IoError::make(IoKind::InvalidData, "limit")), 3},
      {Error::io(IoError::from_errno(ENOENT)), 1},
      {Error::io(IoError::make(IoKind::AlreadyExists, "x")), 1},
      {Error::io(IoError::from_errno(EPIPE)), 1},
      {Error::io(IoError::wrap(Error::invalid_configuration("x"))), 1},
  };
  for (const auto& [e, status] : rows) EXPECT_EQ(exit_status(e), status) << e.message();
}

TEST(ShouldExtract, Table) {
  EXPECT_TRUE(should_extract(std::nullopt, false, "a.TAR.GZ"));
  EXPECT_TRUE(should_extract(std::nullopt, false, "a.zip"));
  EXPECT_TRUE(should_extract(std::nullopt, false, "a.tbz"));
  EXPECT_TRUE(should_extract(std::string("x"), true, "a"));
  EXPECT_TRUE(should_extract(std::nullopt, true, "-"));
  EXPECT_FALSE(should_extract(std::string("x.tar"), false, "x.tar.gz"));
  EXPECT_FALSE(should_extract(std::nullopt, false, "-"));
  EXPECT_FALSE(should_extract(std::nullopt, false, "a.gz"));
  EXPECT_FALSE(should_extract(std::nullopt, false, ""));
}

}  // namespace
}  // namespace qel::cli
