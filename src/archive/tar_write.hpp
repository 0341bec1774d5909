// The compressed-tar writer: one member per selected entry, with GNU headers,
// compressed as one bzip2, gzip or LZ4 stream.
//
// Headers carry the GNU magic, and name, mode, owner and group ids, size,
// modification time, type and link target; owner and group names, device
// numbers and the GNU extension fields stay zero. Numbers are octal digits
// ending in NUL; one too large for its field (or negative) is written in base
// 256. A name or link target longer than its field goes first into a GNU
// long-name or long-link record. File data follows its header, padded with
// zeros to a whole block; the archive ends with two zero blocks and nothing
// else.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/tar_format.hpp"
#include "archive/zip_entry.hpp"
#include "core/encode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"

namespace qel::tar_write {

using Block = std::array<uint8_t, tar::kBlockSize>;

// What one header says.
struct Member {
  std::string name;  // a directory's ends with "/"
  char type = tar::kTypeFile;
  uint32_t mode = 0;  // permission bits, setuid, setgid and sticky
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t size = 0;  // bytes of data after the header
  int64_t mtime = 0;
  std::string link;  // symbolic link target
};

// The header blocks of a member: any long-name records, then its own header.
std::vector<uint8_t> headers(const Member& member);

// Appends the entry at `input.source` (not following a link) as a member named
// `input.name`, with its data. A file's data is exactly the size its header
// gives: a file that grew is cut there, one that shrank is an I/O error. Any
// failure is an I/O error.
Result<void> append(output::ByteWriter& out, const zip::PathInput& input);

// The two zero blocks that end an archive.
Result<void> finish(output::ByteWriter& out);

// Writes the whole compressed archive of `entries`, in list order, into
// `writer`, through the stream encoder of `format`.
Result<void> write_archive(output::ByteWriter& writer, encode::EncodeFormat format,
                           const std::vector<zip::PathInput>& entries, const encode::EncodeOptions& options);

}  // namespace qel::tar_write
