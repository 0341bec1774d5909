#include "deflate/members.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/bytes.hpp"
#include "core/output.hpp"
#include "deflate/gzip.hpp"
#include "deflate/gzip_header.hpp"

namespace qel::gzip::members {

namespace {

constexpr uint8_t kId1 = 0x1F;
constexpr uint8_t kId2 = 0x8B;
constexpr uint8_t kDeflate = 8;
constexpr uint8_t kReservedFlags = 0xE0;
constexpr uint8_t kLastKnownSystem = 13;
constexpr uint8_t kUnknownSystem = 255;

// Collects a member's bytes, up to a cap: a longer member is left to the
// calling thread, which decodes it in parallel itself.
class CappedSink final : public output::OutputSink {
 public:
  CappedSink(PodBuffer<uint8_t>& out, uint64_t cap) : out_(out), cap_(cap) {}

  IoResult<void> write_borrowed(output::ByteSpan bytes) override {
    const size_t have = out_.size();
    if (bytes.size() > cap_ - std::min<uint64_t>(cap_, have))
      return fail_io(error::IoError::make(error::IoKind::Other, "member longer than a worker keeps"));
    // Doubling, but never past the cap: what is reserved is also made present.
    if (have + bytes.size() > out_.capacity())
      out_.reserve(static_cast<size_t>(std::min<uint64_t>(cap_, std::max(have + bytes.size(), 2 * out_.capacity()))));
    if (!bytes.empty()) std::memcpy(out_.data() + have, bytes.data(), bytes.size());
    out_.set_size(have + bytes.size());
    return {};
  }

 private:
  PodBuffer<uint8_t>& out_;
  uint64_t cap_;
};

// The member whose header begins at `at`, decoded after the bytes `out`
// holds and its trailer checked, or nothing (and `out` as it was) when that
// fails in any way.
std::optional<Decoded> decode_member(std::span<const uint8_t> input, uint64_t at, PodBuffer<uint8_t>& out,
                                     uint64_t output_cap) {
  auto header = parse_header(input, at);
  if (!header) return std::nullopt;
  Decoded member;
  member.start = at;
  member.offset = out.size();
  auto undo = [&] {
    out.set_size(member.offset);
    return std::nullopt;
  };
  CappedSink sink(out, output_cap);
  try {
    auto stream = decompress_deflate_serial_stream(input, header->deflate_start, sink, 0, 0, {});
    if (!stream) return undo();
    member.stream = std::move(*stream);
  } catch (const std::bad_alloc&) {
    return undo();
  }
  const uint64_t t = (member.stream.end_bit + 7) / 8;
  if (t > input.size() || input.size() - t < 8) return undo();
  if (bytes::load_le32(input.data() + t) != member.stream.crc) return undo();
  if (bytes::load_le32(input.data() + t + 4) != static_cast<uint32_t>(member.stream.decoded_bytes)) return undo();
  return member;
}

// The member's end: the byte after its trailer.
uint64_t end_of(const Decoded& member) { return (member.stream.end_bit + 7) / 8 + 8; }

// The first plausible member start in [from, to), or `to`.
uint64_t next_plausible(std::span<const uint8_t> input, uint64_t from, uint64_t to) {
  const uint8_t* const base = input.data();
  while (from < to) {
    const void* hit = std::memchr(base + from, kId1, to - from);
    if (hit == nullptr) return to;
    const uint64_t at = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - base);
    if (plausible_member_start(input, at)) return at;
    from = at + 1;
  }
  return to;
}

}  // namespace

bool plausible_member_start(std::span<const uint8_t> input, uint64_t at) {
  constexpr uint64_t kFixedHeader = 10;
  if (at > input.size() || input.size() - at < kFixedHeader) return false;
  const uint8_t* h = input.data() + at;
  if (h[0] != kId1 || h[1] != kId2 || h[2] != kDeflate || (h[3] & kReservedFlags) != 0) return false;
  if (h[8] != 0 && h[8] != 2 && h[8] != 4) return false;
  if (h[9] > kLastKnownSystem && h[9] != kUnknownSystem) return false;
  return static_cast<bool>(parse_header(input, at));
}

bool later_member_near_start(std::span<const uint8_t> input, uint64_t first_deflate_start, uint64_t window) {
  // Deflate data is never much longer than what it decodes to (stored
  // blocks add 5 bytes in 65,535), nor shorter than a 1,032nd of it.
  constexpr uint64_t kTrailer = 8;
  constexpr uint64_t kSlack = 64;
  constexpr uint64_t kLargestRatio = 1032;
  const uint64_t to = std::min<uint64_t>(window, input.size());
  for (uint64_t at = first_deflate_start + kTrailer; at < to; ++at) {
    at = next_plausible(input, at, to);
    if (at >= to) return false;
    const uint64_t compressed = at - kTrailer - first_deflate_start;
    const uint64_t decoded = bytes::load_le32(input.data() + at - 4);
    if (2 * decoded + kSlack >= compressed && decoded <= kLargestRatio * compressed) return true;
  }
  return false;
}

Region decode_region(std::span<const uint8_t> input, uint64_t from, uint64_t to, uint64_t output_cap,
                     BufferPool& pool) {
  Region region;
  region.bytes = PodBuffer<uint8_t>(&pool);
  uint64_t at = next_plausible(input, from, to);
  while (at < to) {
    auto member = decode_member(input, at, region.bytes, output_cap);
    if (!member) {
      at = next_plausible(input, at + 1, to);
      continue;
    }
    const uint64_t end = end_of(*member);
    region.members.push_back(std::move(*member));
    // The next member, if any, begins right at the end of this one; what
    // else is there (zero padding, damage) the calling thread reports.
    at = end < to ? next_plausible(input, end, to) : to;
  }
  return region;
}

uint64_t retained_bytes(const Region& region) {
  uint64_t bytes = region.bytes.footprint();
  for (const auto& m : region.members) bytes += m.stream.blocks.size() * sizeof(GzipBlock);
  return bytes;
}

}  // namespace qel::gzip::members
