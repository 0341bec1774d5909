#include "bzip2/rle1_encoder.hpp"

#include <algorithm>
#include <cstring>

#include "bzip2/crc.hpp"
#include "core/bytes.hpp"

namespace qel::bz2_encode::rle1 {
namespace {

inline void put_group(uint8_t* out, uint64_t len, uint8_t byte) {
  if (len < 4) {
    for (uint64_t k = 0; k < len; ++k) out[k] = byte;
  } else {
    out[0] = out[1] = out[2] = out[3] = byte;
    out[4] = static_cast<uint8_t>(len - 4);
  }
}

}  // namespace

void Group::write_into(std::vector<uint8_t>& out) const {
  const size_t old = out.size();
  out.resize(old + encoded_size());
  put_group(out.data() + old, len, byte);
}

Packer::Packer(uint64_t capacity, Handler handler, std::shared_ptr<BufferBin> bin)
    : capacity_(capacity), handler_(std::move(handler)), bin_(std::move(bin)) {
  fresh_block();
}

void Packer::fresh_block() {
  block_ = bin_ ? bin_->take() : BlockBytes();
  block_.resize(capacity_);
  fill_ = 0;
  block_raw_ = 0;
  block_crc_ = 0xFFFFFFFFu;
}

Result<void> Packer::submit_block() {
  if (fill_ == 0) return {};
  FilledBlock fb;
  block_.resize(fill_);
  fb.bytes = std::move(block_);
  fb.raw_len = block_raw_;
  fb.crc = ~block_crc_;
  fresh_block();
  return handler_(std::move(fb));
}

Result<void> Packer::commit_group(Group g) {
  if (fill_ + g.encoded_size() > capacity_) QEL_TRY(submit_block());
  put_group(block_.data() + fill_, g.len, g.byte);
  fill_ += g.encoded_size();
  for (uint64_t k = 0; k < g.len; ++k) block_crc_ = crc::bzip2_byte(block_crc_, g.byte);
  block_raw_ += g.len;
  return {};
}

// Runs are found a group at a time, with a word-wide scan for stretches of bytes
// that differ from their successor (groups of one, copied in bulk). The CRC of the
// raw bytes is folded over whole ranges of the input when a block ends and when
// the call returns, rather than byte by byte.
Result<void> Packer::write(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  if (n == 0) return {};

  if (run_len_ > 0) {
    // Extend the carried run; it is committed once a different byte (or the
    // length cap) ends it.
    while (i < n && run_len_ < kMaxRun && p[i] == run_byte_) {
      ++run_len_;
      ++i;
    }
    if (i == n) return {};
    const Group g{run_len_, run_byte_};
    run_len_ = 0;
    QEL_TRY(commit_group(g));
  }

  size_t mark = i;  // raw bytes [mark, i) are committed but not yet in the CRC
  auto fold = [&](size_t upto) {
    block_crc_ = crc::bzip2_update(block_crc_, p + mark, upto - mark);
    block_raw_ += upto - mark;
    mark = upto;
  };

  while (i < n) {
    // Bulk groups of one.
    const size_t room = capacity_ - fill_;
    const size_t limit = std::min(n - 1, i + room);
    size_t k = i;
    for (;;) {
      if (k + 8 > limit) {
        while (k < limit && p[k] != p[k + 1]) ++k;
        break;
      }
      const uint64_t x = bytes::load_le64(p + k) ^ bytes::load_le64(p + k + 1);
      const uint64_t zero = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
      if (zero) {
        k += static_cast<size_t>(__builtin_ctzll(zero)) >> 3;
        break;
      }
      k += 8;
    }
    if (k > i) {
      std::memcpy(block_.data() + fill_, p + i, k - i);
      fill_ += k - i;
      i = k;
    }

    // One group starting at i.
    const uint8_t b = p[i];
    const size_t lim = std::min(n, i + static_cast<size_t>(kMaxRun));
    size_t j = i + 1;
    // Long runs (padding, zero fill) are taken a word at a time: the first
    // byte that differs is the lowest nonzero one of the word XOR the run byte.
    const uint64_t spread = 0x0101010101010101ull * b;
    while (j + 8 <= lim) {
      const uint64_t x = bytes::load_le64(p + j) ^ spread;
      if (x != 0) {
        j += static_cast<size_t>(__builtin_ctzll(x)) >> 3;
        break;
      }
      j += 8;
    }
    while (j < lim && p[j] == b) ++j;
    if (j == n) {  // may continue in the next write
      run_len_ = j - i;
      run_byte_ = b;
      break;
    }
    const uint64_t len = j - i;
    const size_t size = len < 4 ? static_cast<size_t>(len) : 5;
    if (fill_ + size > capacity_) {
      fold(i);
      QEL_TRY(submit_block());
    }
    put_group(block_.data() + fill_, len, b);
    fill_ += size;
    i = j;
  }
  fold(run_len_ > 0 ? n - run_len_ : i);
  return {};
}

Result<void> Packer::finish() {
  if (run_len_ > 0) {
    const Group g{run_len_, run_byte_};
    run_len_ = 0;
    QEL_TRY(commit_group(g));
  }
  return submit_block();
}

}  // namespace qel::bz2_encode::rle1
