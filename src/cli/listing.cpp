/*
 * Renders the list command's listings as text or as JSON. text_listing and json_document use
 * std::visit over the Listing variant to reach the text_of or json_of overload for the held
 * report: bzip2 index, gzip report, Lz4Listing or ZIP report. Each text_of prints summary lines,
 * then one line per stream, member, frame or entry, with names from the input passed through
 * text::listed. Each json_of builds an object whose arrays number their items from 0, with strings
 * from the input made valid UTF-8 by text::lossy. json_document adds each input's path under
 * "input" and escapes the dumped text.
 */
#include "cli/listing.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/text.hpp"

namespace qel::cli {

namespace {

// Keys are kept in a sorted map, which gives the ascending byte order the
// document promises; every string is made valid UTF-8 first, so the writer
// never meets bytes it refuses, and the written document then has the
// characters a terminal acts on turned into escapes.
using Json = nlohmann::json;

// Any kind other than 0 or 1 prints as dynamic, so this mapping has no failure case.
std::string_view gzip_block_kind(uint8_t kind) {
  switch (kind) {
    case 0: return "stored";
    case 1: return "fixed";
    default: return "dynamic";
  }
}

// Any mode other than Linked prints as independent.
std::string_view lz4_mode(lz4::BlockMode mode) { return mode == lz4::BlockMode::Linked ? "linked" : "independent"; }

// Text form of a flag, as in block_checksums=true.
std::string_view boolean(bool value) { return value ? "true" : "false"; }

// An absent name prints as empty, so the line ends in "name=". A present one is raw bytes and goes
// through text::listed, which escapes control characters.
std::string optional_name(const std::optional<gzip::ByteString>& name) {
  if (!name) return {};
  return text::listed(std::string_view(reinterpret_cast<const char*>(name->data()), name->size()));
}

// An absent name or comment becomes JSON null, unlike the empty string of the text form. A present
// one is converted with text::lossy so the JSON writer only meets valid UTF-8.
Json optional_json(const std::optional<gzip::ByteString>& name) {
  if (!name) return nullptr;
  return text::lossy(std::string_view(reinterpret_cast<const char*>(name->data()), name->size()));
}

// Counts blocks by their member index; a block naming a member past the end adds to no count. For
// example, blocks of members 0, 0 and 1 over two members give {2, 1}.
std::vector<uint64_t> gzip_blocks_per_member(const gzip::Report& r) {
  std::vector<uint64_t> counts(r.members.size());
  for (const auto& b : r.blocks) {
    if (b.member < counts.size()) ++counts[b.member];
  }
  return counts;
}

// ---- text ----

std::string text_of(const index::Index& x) {
  // The bzip2 text has no format line, unlike the other three forms; compressed_bytes is the
  // index's source_bytes.
  std::string out = fmt::format("compressed_bytes\t{}\ndecoded_bytes\t{}\nstreams\t{}\nblocks\t{}\n", x.source_bytes,
                                x.decoded_bytes, x.streams.size(), x.blocks.size());
  for (size_t i = 0; i < x.streams.size(); ++i) {
    const auto& s = x.streams[i];
    // block_size_100k is brace-converted to unsigned so that fmt prints it as an integer.
    out += fmt::format("stream\t{}\theader={}\tlevel={}\tblocks={}\tdecoded={}\n", i, s.header_byte,
                       unsigned{s.block_size_100k}, s.block_count, s.decoded_bytes);
  }
  return out;
}

std::string text_of(const gzip::Report& r) {
  std::string out = fmt::format(
      "format\tgzip\ncompressed_bytes\t{}\ndecoded_bytes\t{}\nmembers\t{}\nblocks\t{}\nspeculative_chunks\t{}\n"
      "fallback_chunks\t{}\n",
      r.source_bytes, r.decoded_bytes, r.members.size(), r.blocks.size(), r.speculative_chunks, r.fallback_chunks);
  // The vector has exactly one count per member, so blocks[i] is in range for each member index
  // below.
  const auto blocks = gzip_blocks_per_member(r);
  for (size_t i = 0; i < r.members.size(); ++i) {
    const auto& m = r.members[i];
    // operating_system is converted to unsigned so it prints as a number; an absent name leaves
    // name= empty.
    out += fmt::format("member\t{}\tblocks={}\tdecoded={}\tmtime={}\tos={}\tname={}\n", i, blocks[i], m.decoded_bytes,
                       m.mtime, unsigned{m.operating_system}, optional_name(m.name));
  }
  return out;
}

std::string text_of(const Lz4Listing& x) {
  const auto& r = x.report;
  // The two totals come from the Lz4Listing, as the decoder's report does not carry them.
  std::string out = fmt::format("format\tlz4\ncompressed_bytes\t{}\ndecoded_bytes\t{}\nframes\t{}\nblocks\t{}\n",
                                x.source_bytes, x.decoded_bytes, r.frames.size(), r.blocks.size());
  for (size_t i = 0; i < r.frames.size(); ++i) {
    const auto& f = r.frames[i];
    out += fmt::format(
        "frame\t{}\tmode={}\tblock_max={}\tblocks={}\tdecoded={}\tblock_checksums={}\tcontent_checksum={}\n", i,
        lz4_mode(f.block_mode), f.block_max_size, f.block_count, f.decoded_bytes, boolean(f.block_checksums),
        boolean(f.content_checksum));
  }
  return out;
}

std::string text_of(const zip_extract::Report& r) {
  std::string out = fmt::format("format\tzip\ncompressed_bytes\t{}\ndecoded_bytes\t{}\nentries\t{}\n", r.source_bytes,
                                r.decoded_bytes, r.entries.size());
  for (size_t i = 0; i < r.entries.size(); ++i) {
    const auto& e = r.entries[i];
    // The CRC prints as eight lowercase hex digits with leading zeros, so 0x1a2b gives 00001a2b.
    // The path is escaped by text::listed.
    out += fmt::format("entry\t{}\tmethod={}\tcompressed={}\tdecoded={}\tcrc={:08x}\tpath={}\n", i,
                       e.compression_method, e.compressed_bytes, e.decoded_bytes, e.expected_crc, text::listed(e.path));
  }
  return out;
}

// ---- JSON ----

Json json_of(const index::Index& x) {
  // number is the stream's position in x.streams, counted from 0, as in every array of these
  // objects.
  Json streams = Json::array();
  for (size_t i = 0; i < x.streams.size(); ++i) {
    const auto& s = x.streams[i];
    streams.push_back({{"block_count", s.block_count},
                       {"block_size_100k", s.block_size_100k},
                       {"decoded_bytes", s.decoded_bytes},
                       {"decoded_start", s.decoded_start},
                       {"eos_bit", s.eos_bit},
                       {"expected_crc", s.expected_crc},
                       {"first_block", s.first_block},
                       {"header_byte", s.header_byte},
                       {"number", uint64_t{i}}});
  }
  Json blocks = Json::array();
  for (size_t i = 0; i < x.blocks.size(); ++i) {
    const auto& b = x.blocks[i];
    blocks.push_back({{"compressed_end_bit", b.compressed_end_bit},
                      {"compressed_start_bit", b.compressed_start_bit},
                      {"decoded_bytes", b.decoded_bytes},
                      {"decoded_start", b.decoded_start},
                      {"expected_crc", b.expected_crc},
                      {"number", uint64_t{i}},
                      {"stream", b.stream}});
  }
  // The source hash becomes lowercase hex, two digits per byte with the high nibble first, so a
  // byte 0x3f gives "3f".
  static constexpr char digits[] = "0123456789abcdef";
  std::string hash;
  for (uint8_t c : x.source_hash) {
    hash += digits[c >> 4];
    hash += digits[c & 15];
  }
  // The bzip2 object is the only one with source_hash; format names the kind of each object in a
  // mixed array.
  return {{"blocks", std::move(blocks)},    {"decoded_bytes", x.decoded_bytes}, {"format", "bzip2"},
          {"source_bytes", x.source_bytes}, {"source_hash", std::move(hash)},   {"streams", std::move(streams)}};
}

Json json_of(const gzip::Report& r) {
  Json members = Json::array();
  for (size_t i = 0; i < r.members.size(); ++i) {
    const auto& m = r.members[i];
    // Name and comment are null when the member has none.
    members.push_back({{"comment", optional_json(m.comment)},
                       {"compressed_end", m.compressed_end},
                       {"compressed_start", m.compressed_start},
                       {"decoded_bytes", m.decoded_bytes},
                       {"decoded_start", m.decoded_start},
                       {"deflate_start", m.deflate_start},
                       {"expected_crc", m.expected_crc},
                       {"extra_flags", m.extra_flags},
                       {"mtime", m.mtime},
                       {"name", optional_json(m.name)},
                       {"number", uint64_t{i}},
                       {"operating_system", m.operating_system}});
  }
  Json blocks = Json::array();
  for (size_t i = 0; i < r.blocks.size(); ++i) {
    const auto& b = r.blocks[i];
    blocks.push_back({{"compressed_end_bit", b.compressed_end_bit},
                      {"compressed_start_bit", b.compressed_start_bit},
                      {"decoded_bytes", b.decoded_bytes},
                      {"decoded_start", b.decoded_start},
                      {"final", b.final},
                      {"kind", gzip_block_kind(b.kind)},
                      {"member", b.member},
                      {"number", uint64_t{i}}});
  }
  // Unlike the other formats, the gzip object carries the decoder's speculative and fallback chunk
  // counts.
  return {{"blocks", std::move(blocks)},
          {"decoded_bytes", r.decoded_bytes},
          {"fallback_chunks", r.fallback_chunks},
          {"format", "gzip"},
          {"members", std::move(members)},
          {"source_bytes", r.source_bytes},
          {"speculative_chunks", r.speculative_chunks}};
}

Json json_of(const Lz4Listing& x) {
  Json frames = Json::array();
  for (size_t i = 0; i < x.report.frames.size(); ++i) {
    const auto& f = x.report.frames[i];
    // Null when the frame gives no content size, else that size.
    Json declared = nullptr;
    if (f.declared_content_size) declared = *f.declared_content_size;
    frames.push_back({{"block_checksums", f.block_checksums},
                      {"block_count", f.block_count},
                      {"block_max_size", f.block_max_size},
                      {"block_mode", lz4_mode(f.block_mode)},
                      {"compressed_end", f.compressed_end},
                      {"compressed_start", f.compressed_start},
                      {"content_checksum", f.content_checksum},
                      {"declared_content_size", std::move(declared)},
                      {"decoded_bytes", f.decoded_bytes},
                      {"decoded_start", f.decoded_start},
                      {"first_block", f.first_block},
                      {"number", uint64_t{i}}});
  }
  Json blocks = Json::array();
  for (size_t i = 0; i < x.report.blocks.size(); ++i) {
    const auto& b = x.report.blocks[i];
    blocks.push_back({{"compressed_end", b.compressed_end},
                      {"compressed_start", b.compressed_start},
                      {"decoded_bytes", b.decoded_bytes},
                      {"decoded_start", b.decoded_start},
                      {"frame", b.frame},
                      {"number", uint64_t{i}},
                      {"stored", b.stored}});
  }
  return {{"blocks", std::move(blocks)},
          {"decoded_bytes", x.decoded_bytes},
          {"format", "lz4"},
          {"frames", std::move(frames)},
          {"source_bytes", x.source_bytes}};
}

Json json_of(const zip_extract::Report& r) {
  Json entries = Json::array();
  for (size_t i = 0; i < r.entries.size(); ++i) {
    const auto& e = r.entries[i];
    // ZIP paths become lossy UTF-8 here, while the text form escapes them with text::listed.
    entries.push_back({{"compressed_bytes", e.compressed_bytes},
                       {"compression_method", e.compression_method},
                       {"decoded_bytes", e.decoded_bytes},
                       {"expected_crc", e.expected_crc},
                       {"number", uint64_t{i}},
                       {"path", text::lossy(e.path)}});
  }
  return {{"decoded_bytes", r.decoded_bytes},
          {"entries", std::move(entries)},
          {"format", "zip"},
          {"source_bytes", r.source_bytes}};
}

}  // namespace

std::string text_listing(const Listing& listing) {
  // std::visit calls the text_of overload for the type the variant holds.
  return std::visit([](const auto& x) { return text_of(x); }, listing);
}

// The path is escaped with text::listed, as names taken from the input are.
std::string text_input_line(std::string_view input) { return fmt::format("input\t{}\n", text::listed(input)); }

std::string json_document(const std::vector<NamedListing>& listings) {
  Json doc = Json::array();
  for (const auto& [input, listing] : listings) {
    // "input" is added after the format's object is built, so it sits among that object's sorted
    // keys.
    Json object = std::visit([](const auto& x) { return json_of(x); }, listing);
    object["input"] = text::lossy(input);
    doc.push_back(std::move(object));
  }
  // A single input gives its object alone, not a one-element array. With no listings, doc stays an
  // empty array.
  if (listings.size() == 1) doc = std::move(doc[0]);
  // Dumped with two-space indentation; escape_json_text then turns terminal control characters
  // into escapes, and one newline ends the document.
  return text::escape_json_text(doc.dump(2)) + "\n";
}

}  // namespace qel::cli
