// Extraction of a checked ZIP archive, and the per-entry loop that extraction,
// listing and testing share.
//
// The loop runs large deflate entries first, one at a time on the calling
// thread with every thread inside the entry's own parallel inflater; all other
// entries then run one thread each on a pool of their own. Progress is kept in
// lock-free totals and drawn behind a mutex, so at most one line at a time.
//
// Extraction writes into a staging directory only, reached through its
// descriptor and never through a link: the directory skeleton first, then
// every file and link through the loop, then the directories' modes and times
// deepest first, then the commit into the destination.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/zip_validate.hpp"
#include "core/decode.hpp"
#include "core/error.hpp"

namespace qel::zip_extract {

// A deflate entry at least this large (compressed) is decoded with every thread
// on the calling thread: when it is the archive's only entry ...
inline constexpr uint64_t kLargeEntryAlone = uint64_t{16} << 20;
// ... and when the archive has others beside it.
inline constexpr uint64_t kLargeEntryAmongOthers = uint64_t{64} << 20;

// Whether an entry of an archive with `entry_count` entries is decoded alone
// with every thread rather than side by side with others.
bool is_large(const Entry& entry, size_t entry_count);

// The work done for one entry: given the entry, the options for it (its thread
// count) and a callback for its decoder's progress.
using EntryWork =
    std::function<Result<void>(const Entry& entry, const decode::DecodeOptions& options, const decode::ProgressFn&)>;

// Receives (position, decoded) over the whole archive; never called by two
// threads at once.
using ArchiveProgress = std::function<void(uint64_t position, uint64_t decoded)>;

// Runs `work` for every entry and returns the first failure in list order
// (a failing large entry stops everything at once; a failing small one stops
// new entries from starting). The last report, when the last entry completes,
// has `archive_bytes` as its position. The pool "qel-zip" is built only when
// there are small entries and more than one thread.
Result<void> run_entries(const std::vector<Entry>& entries, const decode::DecodeOptions& options,
                         uint64_t archive_bytes, const ArchiveProgress& progress, const EntryWork& work);

// Materialises one file or link entry below the directory `root` (the staging
// directory's descriptor; its directories already exist): a file with its
// content, permission bits (a DOS default reduced by the umask, as any new
// file's mode is) and time; a link whose target provably stays inside the
// root. Every path is resolved from `root` without following a link at any
// step. Directory entries are left to the caller.
Result<void> extract_entry(std::span<const uint8_t> archive, int root, const Entry& entry,
                           const decode::DecodeOptions& options, const decode::ProgressFn& progress);

// Sets the modification time of an open file or directory, leaving its access
// time; nothing without a time.
Result<void> set_modified(int fd, const std::optional<Timestamp>& modified);

// The longest link target an entry may declare.
inline constexpr uint64_t kMaxLinkTarget = 65536;

// Refuses a link target that is absolute, holds a NUL byte, or whose ".."
// components would climb above the root from the link's place, or that uses
// ".." after a normal component (a chain of in-tree links could otherwise
// resolve above the root).
Result<void> check_link_target(const std::string& entry_path, std::string_view target);

// Extracts a parsed archive into `destination` through a staging directory:
// nothing reaches the destination unless every entry was written and the
// preflight found no conflict; the staging directory is always removed.
Result<void> extract(std::span<const uint8_t> archive, const Report& report, const std::string& destination, bool force,
                     const decode::DecodeOptions& options, const ArchiveProgress& progress);

}  // namespace qel::zip_extract
