// Gzip inputs of many members (files cut into independent members, or
// members concatenated): workers decode whole members ahead of the calling
// thread, each from an empty window, so no member needs the one before it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "deflate/blocks.hpp"
#include "deflate/mapped_buffer.hpp"

namespace qel::gzip::members {

// One member decoded by a worker, as the calling thread's serial decoding of
// it would give it: where its bytes lie in its region's output, and its
// stream result counted as member 0 from decoded offset 0. Its trailer's
// CRC-32 and size have been checked.
struct Decoded {
  uint64_t start = 0;  // the byte its header begins at
  size_t offset = 0;   // of its first decoded byte in Region::bytes
  StreamResult stream;
};

// The members a worker decoded from one region of the input, in input order,
// their bytes one after another in one buffer.
struct Region {
  PodBuffer<uint8_t> bytes;
  std::vector<Decoded> members;
};

// True when the bytes at `at` look like the start of a member as writers make
// them: the magic, deflate, no reserved flag bits, a known extra-flags value
// (0, 2 or 4) and a known system byte (0 to 13 or 255), and a header that
// parses. Strict on purpose: a scan meets such bytes inside compressed data
// far more rarely than a bare magic (about once in 2^37 positions).
bool plausible_member_start(std::span<const uint8_t> input, uint64_t at);

// True when a second member plausibly starts before byte `window`, after the
// first member, whose deflate data begins at `first_deflate_start`: at a
// plausible start whose four bytes before it, read as the first member's
// decoded size, fit its compressed size. Member headers inside a first
// member's stored data (a tar of gzip files, itself gzipped) follow other
// bytes, the zero padding of tar headers above all.
bool later_member_near_start(std::span<const uint8_t> input, uint64_t first_deflate_start, uint64_t window);

// The members that start in bytes [from, to) of `input`, decoded one after
// another from the first plausible start that decodes: each next one from
// where the last ended, for as long as that is before `to`; a start that
// fails to decode (not a member, or damaged) moves on to the next plausible
// start. A member whose output would pass `output_cap` bytes stops the chain
// there. A true member may be missing (the calling thread decodes those
// itself), and a member found here may start where no member does (it is
// then dropped).
Region decode_region(std::span<const uint8_t> input, uint64_t from, uint64_t to, uint64_t output_cap, BufferPool& pool);

// Bytes a region holds until it is written.
uint64_t retained_bytes(const Region& region);

}  // namespace qel::gzip::members
