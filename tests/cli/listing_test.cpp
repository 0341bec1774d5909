// The two printed forms of a listing, from reports built by hand: what the
// reference tools cannot produce (numbers near 2^64, names with every kind of
// control character, blocks counted per member) and the escaping rule itself.
#include "cli/listing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/text.hpp"

namespace qel::cli {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

gzip::ByteString bytes(std::string_view s) { return gzip::ByteString(s.begin(), s.end()); }

TEST(Listing, EscapeControlsTable) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xc3\xa9 \xe2\x86\x92 \"q\" back\\slash", "caf\xc3\xa9 \xe2\x86\x92 \"q\" back\\slash"},  // unchanged
      {std::string("a\tb\nc\rd\0e", 9), "a\\tb\\nc\\rd\\0e"},
      {"\x1b[2J\x07\x7f", "\\u{1b}[2J\\u{7}\\u{7f}"},
      {"c1 \xc2\x85 \xc2\x9f \xc2\xa0", "c1 \\u{85} \\u{9f} \xc2\xa0"},  // U+0085, U+009F escaped; U+00A0 kept
      {"bad \xff utf8", "bad \xef\xbf\xbd utf8"},
      // Invisible characters that reorder or hide text: U+202E, U+2066, U+2069,
      // U+200E, U+061C, U+200B, U+FEFF, U+2028, a tag character (U+E0041).
      {"a\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8e\xd8\x9c\xe2\x80\x8b\xef\xbb\xbf\xe2\x80\xa8\xf3\xa0\x81\x81z",
       "a\\u{202e}\\u{2066}\\u{2069}\\u{200e}\\u{61c}\\u{200b}\\u{feff}\\u{2028}\\u{e0041}z"},
      // Printable neighbours stay: U+2010 (hyphen), U+2070, U+FFFD, U+1F600.
      {"\xe2\x80\x90\xe2\x81\xb0\xef\xbf\xbd\xf0\x9f\x98\x80", "\xe2\x80\x90\xe2\x81\xb0\xef\xbf\xbd\xf0\x9f\x98\x80"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(text::escape_controls(in), want) << text::quoted(in);
  EXPECT_EQ(text::quoted("\"a\\\xe2\x80\xae\x1b\""), "\"\\\"a\\\\\\u{202e}\\u{1b}\\\"\"");
}

// A name past the limit shows in messages by its two ends and its length, cut
// between characters and outside escapes; listings keep it whole.
TEST(Listing, LongNamesShortenedInMessagesOnly) {
  const size_t limit = text::kShownNameLimit, end = text::kShownNameEnd;
  const std::string esc = "\x1b", e_acute = "\xc3\xa9", tag = "\xf3\xa0\x81\x81";  // U+00E9, U+E0041
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  auto marker = [](size_t n) { return "\xe2\x80\xa6[" + std::to_string(n) + " bytes]\xe2\x80\xa6"; };
  const std::string at_limit(limit, 'a');
  const std::string odd = "a" + times(e_acute, limit);  // every cut falls inside a character
  const std::string tags = "a" + times(tag, limit / 2) + "b";
  const std::pair<std::string, std::string> rows[] = {
      {at_limit, at_limit},
      {std::string(limit + 1, 'a'), std::string(end, 'a') + marker(limit + 1) + std::string(end, 'a')},
      {"h" + std::string(limit, '-') + "t",
       "h" + std::string(end - 1, '-') + marker(limit + 2) + std::string(end - 1, '-') + "t"},
      {odd, "a" + times(e_acute, (end - 1) / 2) + marker(odd.size()) + times(e_acute, end / 2)},
      {times(esc, limit + 1), times("\\u{1b}", end) + marker(limit + 1) + times("\\u{1b}", end)},
      {tags, "a" + times("\\u{e0041}", (end - 1) / 4) + marker(tags.size()) + times("\\u{e0041}", end / 4) + "b"},
      // Bytes that are not UTF-8 are cut like any others.
      {std::string(limit + 1, '\xff'), times("\xef\xbf\xbd", end) + marker(limit + 1) + times("\xef\xbf\xbd", end)},
  };
  for (const auto& [in, want] : rows) {
    EXPECT_EQ(text::escape_controls(in), want) << in.size();
    EXPECT_EQ(text::quoted(in), "\"" + want + "\"") << in.size();
    EXPECT_EQ(text::listed(in).find(" bytes]"), std::string::npos) << in.size();
  }
  EXPECT_EQ(text::listed(odd), odd);
  EXPECT_EQ(text::listed(tags), "a" + times("\\u{e0041}", limit / 2) + "b");
  zip_extract::Report z;
  z.entries.resize(1);
  z.entries[0].path = odd;
  EXPECT_NE(text_listing(z).find("\tpath=" + odd + "\n"), std::string::npos);
  EXPECT_NE(json_document({{"z.zip", z}}).find("\"path\": \"" + odd + "\"\n"), std::string::npos);
}

// The JSON document writes the characters that the text listing escapes as
// \u escapes in the writer's own lower-case form, above U+FFFF as a surrogate
// pair, and leaves every other character raw.
TEST(Listing, JsonEscapesWhatTheTextListingEscapes) {
  const std::pair<std::string, std::string> rows[] = {
      {"\x7f", "\\u007f"},
      {"\xc2\x85", "\\u0085"},
      {"\xc2\x9b", "\\u009b"},
      {"\xc2\xad", "\\u00ad"},                 // soft hyphen
      {"\xd8\x9c", "\\u061c"},                 // arabic letter mark
      {"\xe2\x80\x8b", "\\u200b"},             // zero width space
      {"\xe2\x80\x8d", "\\u200d"},             // zero width joiner
      {"\xe2\x80\x8e", "\\u200e"},             // left-to-right mark
      {"\xe2\x80\xa8", "\\u2028"},             // line separator
      {"\xe2\x80\xa9", "\\u2029"},             // paragraph separator
      {"\xe2\x80\xae", "\\u202e"},             // right-to-left override
      {"\xe2\x81\xa6", "\\u2066"},             // left-to-right isolate
      {"\xe2\x81\xa9", "\\u2069"},             // pop directional isolate
      {"\xef\xbb\xbf", "\\ufeff"},             // byte order mark
      {"\xf3\xa0\x81\x81", "\\udb40\\udc41"},  // tag latin capital letter A
      {"\xf3\xa0\x80\x81", "\\udb40\\udc01"},  // language tag
      {"\x1b", "\\u001b"},                     // the writer's own escape
      {"\"\\", "\\\"\\\\"},
      // Kept raw: U+00A0, U+00E9, U+2010, U+65E5, U+FFFD, U+1F600.
      {"\xc2\xa0\xc3\xa9\xe2\x80\x90\xe6\x97\xa5\xef\xbf\xbd\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe2\x80\x90\xe6\x97\xa5\xef\xbf\xbd\xf0\x9f\x98\x80"},
  };
  for (const auto& [in, want] : rows) {
    zip_extract::Report z;
    z.entries.resize(1);
    z.entries[0].path = "<" + in + ">";
    const std::string json = json_document({{"in" + in + ".zip", z}});
    EXPECT_NE(json.find("\"path\": \"<" + want + ">\"\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\"input\": \"in" + want + ".zip\",\n"), std::string::npos) << json;
  }
  // Only characters change: the rest of the document is the writer's.
  EXPECT_EQ(text::escape_json_text("{\n  \"k\": \"a\xe2\x80\xae\",\n  \"n\": [1, true, null]\n}"),
            "{\n  \"k\": \"a\\u202e\",\n  \"n\": [1, true, null]\n}");
}

TEST(Listing, GzipMembersCountTheirOwnBlocks) {
  gzip::Report r;
  r.source_bytes = 100;
  r.decoded_bytes = kMax;
  r.speculative_chunks = 3;
  r.fallback_chunks = 1;
  r.members.resize(2);
  r.members[0].name = bytes("a\nmember\t1\tblocks=9");
  r.members[0].decoded_bytes = kMax - 1;
  r.members[0].mtime = 4294967295u;
  r.members[0].operating_system = 255;
  r.members[1].comment = bytes("\xff");
  r.members[1].decoded_bytes = 1;
  for (uint32_t m : {0u, 0u, 0u, 1u}) {
    r.blocks.push_back({});
    r.blocks.back().member = m;
  }
  r.blocks.back().kind = 2;
  r.blocks.back().final = true;
  r.blocks.back().compressed_end_bit = kMax;
  EXPECT_EQ(text_listing(r),
            "format\tgzip\ncompressed_bytes\t100\ndecoded_bytes\t18446744073709551615\nmembers\t2\nblocks\t4\n"
            "speculative_chunks\t3\nfallback_chunks\t1\n"
            "member\t0\tblocks=3\tdecoded=18446744073709551614\tmtime=4294967295\tos=255\t"
            "name=a\\nmember\\t1\\tblocks=9\n"
            "member\t1\tblocks=1\tdecoded=1\tmtime=0\tos=0\tname=\n");
  const std::string json = json_document({{"in\xff.gz", r}});
  EXPECT_NE(json.find("\"decoded_bytes\": 18446744073709551615,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"compressed_end_bit\": 18446744073709551615,"), std::string::npos);
  EXPECT_NE(json.find("\"name\": \"a\\nmember\\t1\\tblocks=9\""), std::string::npos);
  EXPECT_NE(json.find("\"comment\": \"\xef\xbf\xbd\""), std::string::npos);  // made valid UTF-8 first
  EXPECT_NE(json.find("\"input\": \"in\xef\xbf\xbd.gz\""), std::string::npos);
  EXPECT_NE(json.find("\"kind\": \"dynamic\",\n"), std::string::npos);
  EXPECT_NE(json.find("\"kind\": \"stored\",\n"), std::string::npos);
  EXPECT_EQ(json.back(), '\n');
  EXPECT_NE(json.substr(json.size() - 2), "\n\n");
}

TEST(Listing, Lz4AndZipForms) {
  Lz4Listing l;
  l.source_bytes = 40;
  l.decoded_bytes = 7;
  l.report.frames.resize(2);
  l.report.frames[0].declared_content_size = kMax;
  l.report.frames[0].block_mode = lz4::BlockMode::Linked;
  l.report.frames[0].block_max_size = 4194304;
  l.report.frames[0].block_checksums = true;
  l.report.frames[1].block_max_size = 65536;
  l.report.frames[1].content_checksum = true;
  EXPECT_EQ(text_listing(l),
            "format\tlz4\ncompressed_bytes\t40\ndecoded_bytes\t7\nframes\t2\nblocks\t0\n"
            "frame\t0\tmode=linked\tblock_max=4194304\tblocks=0\tdecoded=0\tblock_checksums=true\t"
            "content_checksum=false\n"
            "frame\t1\tmode=independent\tblock_max=65536\tblocks=0\tdecoded=0\tblock_checksums=false\t"
            "content_checksum=true\n");
  const std::string json = json_document({{"a.lz4", l}});
  EXPECT_NE(json.find("\"declared_content_size\": 18446744073709551615,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"declared_content_size\": null,"), std::string::npos);
  EXPECT_NE(json.find("\"blocks\": [],\n"), std::string::npos);

  zip_extract::Report z;
  z.source_bytes = 22;
  z.entries.resize(1);
  z.entries[0].path = "d/\x1b]0;title\x07.txt";
  z.entries[0].expected_crc = 0xabc;
  z.entries[0].compression_method = 8;
  EXPECT_EQ(text_listing(z),
            "format\tzip\ncompressed_bytes\t22\ndecoded_bytes\t0\nentries\t1\n"
            "entry\t0\tmethod=8\tcompressed=0\tdecoded=0\tcrc=00000abc\tpath=d/\\u{1b}]0;title\\u{7}.txt\n");
  EXPECT_EQ(text_input_line("two\nlines.zip"), "input\ttwo\\nlines.zip\n");
  EXPECT_EQ(json_document({{"z.zip", z}}),
            "{\n"
            "  \"decoded_bytes\": 0,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"compressed_bytes\": 0,\n"
            "      \"compression_method\": 8,\n"
            "      \"decoded_bytes\": 0,\n"
            "      \"expected_crc\": 2748,\n"
            "      \"number\": 0,\n"
            "      \"path\": \"d/\\u001b]0;title\\u0007.txt\"\n"
            "    }\n"
            "  ],\n"
            "  \"format\": \"zip\",\n"
            "  \"input\": \"z.zip\",\n"
            "  \"source_bytes\": 22\n"
            "}\n");
}

TEST(Listing, Bzip2HashAndSeveralInputs) {
  index::Index x;
  x.source_bytes = 14;
  for (size_t i = 0; i < x.source_hash.size(); ++i) x.source_hash[i] = static_cast<uint8_t>(i * 9);
  x.streams.push_back({});
  x.streams[0].block_size_100k = 9;
  EXPECT_EQ(text_listing(x),
            "compressed_bytes\t14\ndecoded_bytes\t0\nstreams\t1\nblocks\t0\n"
            "stream\t0\theader=0\tlevel=9\tblocks=0\tdecoded=0\n");
  const std::string one = json_document({{"x.bz2", x}});
  EXPECT_NE(one.find("\"source_hash\": \"0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc050e17\""),
            std::string::npos)
      << one;
  EXPECT_NE(one.find("\"block_size_100k\": 9,"), std::string::npos);
  EXPECT_EQ(one.front(), '{');
  const std::string two = json_document({{"x.bz2", x}, {"x.bz2", x}});
  EXPECT_EQ(two.rfind("[\n  {\n    \"blocks\": [],\n", 0), 0u) << two;
  EXPECT_EQ(two.substr(two.size() - 7), "\n  }\n]\n");
}

}  // namespace
}  // namespace qel::cli
