#include "lz4/block.hpp"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "core/bytes.hpp"
#include "core/overloaded.hpp"
#include "core/platform.hpp"
#include "lz77/history.hpp"

namespace qel::lz4 {

std::span<const uint8_t> DecodedBlock::bytes(std::span<const uint8_t> input) const {
  return std::visit(Overloaded{[&](const InputRange& r) { return input.subspan(r.start, r.end - r.start); },
                               [](const auto& buffer) { return std::span<const uint8_t>(buffer); }},
                    form_);
}

uint64_t DecodedBlock::size() const {
  return std::visit(Overloaded{[](const InputRange& r) { return r.end - r.start; },
                               [](const auto& buffer) -> uint64_t { return buffer.size(); }},
                    form_);
}

uint64_t DecodedBlock::retained() const {
  return std::visit(Overloaded{[](const InputRange&) { return uint64_t{0}; },
                               [](const auto& buffer) -> uint64_t { return buffer.capacity(); }},
                    form_);
}

uint32_t xxhash32(std::span<const uint8_t> bytes) { return XXH32(bytes.data(), bytes.size(), 0); }

void update_history(std::vector<uint8_t>& history, std::span<const uint8_t> bytes) {
  constexpr size_t cap = HISTORY_SIZE;
  if (bytes.size() >= cap) {
    history.assign(bytes.end() - cap, bytes.end());
    return;
  }
  if (history.size() + bytes.size() > cap) {
    const size_t keep = cap - bytes.size();
    std::memmove(history.data(), history.data() + history.size() - keep, keep);
    history.resize(keep);
  }
  history.insert(history.end(), bytes.begin(), bytes.end());
}

namespace {

// Error builders stay out of line so the decoding loops keep their registers.
[[gnu::cold, gnu::noinline]] error::Error truncated_length() { return invalid("truncated extended sequence length"); }
[[gnu::cold, gnu::noinline]] error::Error length_overflow() { return invalid("sequence length overflows usize"); }
[[gnu::cold, gnu::noinline]] error::Error literal_overrun() { return invalid("literal run exceeds the block"); }
[[gnu::cold, gnu::noinline]] error::Error too_large(uint64_t block_max) {
  return invalid(fmt::format("decoded block exceeds its {}-byte maximum", block_max));
}
[[gnu::cold, gnu::noinline]] error::Error truncated_offset() { return invalid("truncated match offset"); }
[[gnu::cold, gnu::noinline]] error::Error bad_offset(uint64_t offset, uint64_t available) {
  return invalid(fmt::format("match offset {} exceeds the available {}-byte history", offset, available));
}

enum class Fault : uint8_t { None, TruncatedLength, LengthOverflow };

// Adds the extension bytes of a 15-valued length nibble. Lengths only grow by
// at most 255 per input byte, so the overflow test never fires on real input;
// it is kept so that the arithmetic is checked everywhere.
inline Fault read_extension(const uint8_t*& ip, const uint8_t* iend, size_t& length) {
  unsigned byte;
  do {
    if (ip == iend) [[unlikely]]
      return Fault::TruncatedLength;
    byte = *ip++;
    if (__builtin_add_overflow(length, size_t(byte), &length)) [[unlikely]]
      return Fault::LengthOverflow;
  } while (byte == 255);
  return Fault::None;
}

error::Error fault_error(Fault fault) {
  return fault == Fault::TruncatedLength ? truncated_length() : length_overflow();
}

// Bytes a literal run may be read and written past its end in the fast case.
constexpr size_t WILD = 32;
static_assert(history::kCopySlack <= WILD);

// The output vector's size runs ahead of the decoding position by about this
// much. Growing it in steps keeps the zero fill that a vector's growth does in
// the cache, where decoding then overwrites it, instead of clearing the whole
// block maximum up front.
constexpr size_t GROWTH_STEP = 16384;

// A sequence decodes to at most this many bytes per input byte (a match of
// the longest length coded in one more byte of its length field).
constexpr uint64_t MAX_EXPANSION = 256;
// Below this, prefaulting a buffer costs more than its page faults do.
constexpr uint64_t PREFAULT_FROM = uint64_t{256} << 10;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// A fresh buffer is first touched by the decoding, a page fault per page,
// which on a virtual machine costs more than decoding the page. Huge pages for
// the 2 MiB stretches inside a large one, and the rest made present in one
// call, take that down to a few system calls.
template <class Out>
void advise_huge_interior(Out& out) {
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(out.data()) + huge - 1) & ~(huge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(out.data()) + out.capacity()) & ~(huge - 1);
  if (end > begin) platform::advise_huge_pages(reinterpret_cast<void*>(begin), end - begin);
}

// Decodes the LZ4 sequences of `data` into `out`, given a capacity of at least
// `block_max` bytes when it has less. `read_limit` is the end of the whole input: short literal
// runs are read in wide steps up to it, never past it. Wide copies are only
// made where the output has room for them inside its current size; the last
// sequences of a full block take the exact copies.
// `Out` is a plain vector or a `lz4_encode::BlockBuffer`, which leaves the
// bytes it grows by uncleared.
template <DecodeBuffer Out>
Result<Out> decode_sequences(std::span<const uint8_t> data, const uint8_t* read_limit, std::span<const uint8_t> history,
                             uint64_t block_max, Out out) {
  if (out.capacity() < block_max) {
    out = Out();
    out.reserve(block_max);
    advise_huge_interior(out);
    // Only as far as the block can decode to: a short block of a frame with
    // large blocks would otherwise fault in megabytes it never writes. A
    // buffer the heap hands out is mostly present already, and the call
    // costs more than the few faults it saves.
    const uint64_t reach = std::min<uint64_t>(out.capacity(), saturating_mul(data.size(), MAX_EXPANSION));
    if (reach >= PREFAULT_FROM) platform::prefault_writable(out.data(), reach);
  }
  if (data.empty()) {
    out.clear();
    return out;
  }
  // A reused buffer keeps the size its last block left, so only what lies
  // beyond that is cleared again as the output grows.
  out.resize(std::clamp<uint64_t>(out.size(), std::min<uint64_t>(block_max, GROWTH_STEP), block_max));
  const uint8_t* ip = data.data();
  const uint8_t* const iend = ip + data.size();
  // The capacity never changes, so these pointers stay valid while the size grows.
  uint8_t* const base = out.data();
  uint8_t* op = base;
  uint8_t* const omax = base + block_max;
  uint8_t* olimit = base + out.size();
  const uint8_t* const hist = history.data();
  const size_t hlen = history.size();

  // Makes at least `need` bytes from `op` part of the vector, or as many as the
  // block maximum allows.
  auto reach = [&](size_t need) {
    const size_t at = size_t(op - base);
    const size_t target = std::min<size_t>(block_max, std::max(at + need, out.size() + GROWTH_STEP));
    out.resize(target);
    olimit = base + target;
  };

  for (;;) {
    // The common sequence, short literals and a short match inside this block,
    // with room on both sides for wide copies: every limit test of the general
    // path below holds by construction, so only the offset is checked.
    if (iend - ip >= 32 && olimit - op >= 64) [[likely]] {
      const unsigned token = *ip;
      const size_t literals = token >> 4;
      const size_t length = token & TOKEN_NIBBLE_MAX;
      if (literals != TOKEN_NIBBLE_MAX && length != TOKEN_NIBBLE_MAX) [[likely]] {
        const size_t offset = bytes::load_le16(ip + 1 + literals);
        if (offset - 1 < size_t(op - base) + literals) [[likely]] {
          std::memcpy(op, ip + 1, 16);
          op += literals;
          ip += 3 + literals;
          // At most 18 bytes: fixed-size steps, each reading only bytes
          // already in place.
          const uint8_t* match = op - offset;
          if (offset >= 16) {
            std::memcpy(op, match, 16);
            std::memcpy(op + 16, match + 16, 16);
          } else if (offset >= 8) {
            std::memcpy(op, match, 8);
            std::memcpy(op + 8, match + 8, 8);
            std::memcpy(op + 16, match + 16, 8);
          } else {
            history::copy_match_fast(op, offset, length + MIN_MATCH);
          }
          op += length + MIN_MATCH;
          continue;
        }
      }
    }
    const unsigned token = *ip++;
    size_t literals = token >> 4;
    if (literals == TOKEN_NIBBLE_MAX) [[unlikely]] {
      if (auto f = read_extension(ip, iend, literals); f != Fault::None) return fail(fault_error(f));
    }
    if (literals > size_t(iend - ip)) [[unlikely]]
      return fail(literal_overrun());
    if (literals > size_t(omax - op)) [[unlikely]]
      return fail(too_large(block_max));
    if (size_t(olimit - op) < literals + WILD && olimit != omax) [[unlikely]]
      reach(literals + WILD);
    const size_t in_room = size_t(read_limit - ip);
    const size_t out_room = size_t(olimit - op);
    if (literals <= 16 && in_room >= 16 && out_room >= 16) [[likely]] {
      std::memcpy(op, ip, 16);
    } else if (literals <= WILD && in_room >= WILD && out_room >= WILD) {
      std::memcpy(op, ip, WILD);
    } else {
      std::memcpy(op, ip, literals);
    }
    op += literals;
    ip += literals;
    if (ip == iend) [[unlikely]]
      break;
    if (iend - ip < 2) [[unlikely]]
      return fail(truncated_offset());
    const size_t offset = bytes::load_le16(ip);
    ip += 2;
    size_t length = token & TOKEN_NIBBLE_MAX;
    if (length == TOKEN_NIBBLE_MAX) [[unlikely]] {
      if (auto f = read_extension(ip, iend, length); f != Fault::None) return fail(fault_error(f));
      if (length > SIZE_MAX - MIN_MATCH) return fail(invalid("match length overflows usize"));
    }
    length += MIN_MATCH;
    if (length > size_t(omax - op)) [[unlikely]]
      return fail(too_large(block_max));
    const size_t produced = size_t(op - base);
    if (offset == 0 || offset > produced + hlen) [[unlikely]]
      return fail(bad_offset(offset, produced + hlen));
    if (size_t(olimit - op) < length + history::kCopySlack && olimit != omax) [[unlikely]]
      reach(length + history::kCopySlack);
    if (offset > produced) [[unlikely]] {
      // The match starts in the previous blocks' bytes. After this part the
      // output has grown by exactly the distance into the history, so the same
      // offset reaches the first byte of this block for the rest.
      const size_t k = offset - produced;
      const size_t take = std::min(k, length);
      std::memcpy(op, hist + hlen - k, take);
      op += take;
      length -= take;
      if (length == 0) {
        if (ip == iend) break;
        continue;
      }
    }
    if (size_t(olimit - op) >= length + history::kCopySlack) [[likely]] {
      history::copy_match_fast(op, offset, length);
    } else {
      history::copy_match_exact(op, offset, length);
    }
    op += length;
    if (ip == iend) [[unlikely]]
      break;
  }
  out.resize(size_t(op - base));
  return out;
}

// `data` is the block's data; `read_limit` ends the memory around it that may
// be read.
template <DecodeBuffer Out>
Result<DecodedBlock> decode_data(std::span<const uint8_t> data, const uint8_t* read_limit, const BlockLayout& layout,
                                 std::span<const uint8_t> history, uint64_t block_max, Out buffer) {
  if (layout.checksum) {
    const uint32_t computed = xxhash32(data);
    if (computed != *layout.checksum)
      return fail(invalid(fmt::format("block checksum mismatch at byte {}: expected {:08x}, decoded {:08x}",
                                      layout.data_start, *layout.checksum, computed)));
  }
  if (layout.raw) return DecodedBlock::range(layout.data_start, layout.data_end);
  auto decoded = decode_sequences(data, read_limit, history, block_max, std::move(buffer));
  if (!decoded) return fail(decoded.error());
  return DecodedBlock::decoded(std::move(*decoded));
}

}  // namespace

template <DecodeBuffer Buffer>
Result<DecodedBlock> decode_layout_block(std::span<const uint8_t> input, const BlockLayout& layout,
                                         std::span<const uint8_t> history, uint64_t block_max, Buffer buffer) {
  const auto data = input.subspan(layout.data_start, layout.data_end - layout.data_start);
  return decode_data(data, input.data() + input.size(), layout, history, block_max, std::move(buffer));
}

template <DecodeBuffer Buffer>
Result<DecodedBlock> decode_block_copy(std::span<const uint8_t> data, const BlockLayout& layout,
                                       std::span<const uint8_t> history, uint64_t block_max, Buffer buffer) {
  return decode_data(data, data.data() + data.size(), layout, history, block_max, std::move(buffer));
}

// Both buffer kinds, compiled once here.
template Result<DecodedBlock> decode_layout_block(std::span<const uint8_t>, const BlockLayout&,
                                                  std::span<const uint8_t>, uint64_t, std::vector<uint8_t>);
template Result<DecodedBlock> decode_layout_block(std::span<const uint8_t>, const BlockLayout&,
                                                  std::span<const uint8_t>, uint64_t, lz4_encode::BlockBuffer);
template Result<DecodedBlock> decode_block_copy(std::span<const uint8_t>, const BlockLayout&, std::span<const uint8_t>,
                                                uint64_t, std::vector<uint8_t>);
template Result<DecodedBlock> decode_block_copy(std::span<const uint8_t>, const BlockLayout&, std::span<const uint8_t>,
                                                uint64_t, lz4_encode::BlockBuffer);

}  // namespace qel::lz4
