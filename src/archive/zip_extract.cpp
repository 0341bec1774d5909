#include "archive/zip_extract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>

#include "archive/entry_mode.hpp"
#include "archive/name_index.hpp"
#include "archive/path_components.hpp"
#include "archive/staging.hpp"
#include "archive/zip_decode.hpp"
#include "archive/zip_format.hpp"
#include "core/cleanup.hpp"
#include "core/output.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "core/thread_pool.hpp"

namespace qel::zip_extract {

using error::Error;
using error::IoError;

namespace {

tl::unexpected<Error> os_error(int code) { return fail(Error::io(IoError::from_errno(code))); }

// A system error while unpacking an entry names the entry, in the form of tar
// extraction's; the system's text alone does not tell which entry failed.
// Other errors (the entry's data) name it already.
Error entry_failed(const std::string& entry_path, Error e) {
  const IoError* io = e.io_error();
  if (io == nullptr || !io->os_code()) return e;
  return Error::io(IoError::make(
      io->kind(), fmt::format("failed to unpack `{}`: {}", text::escape_controls(entry_path), io->message())));
}

// The totals of one run_entries call, shared by every entry.
class SharedProgress {
 public:
  SharedProgress(const ArchiveProgress& callback, size_t entries, uint64_t archive_bytes)
      : callback_(&callback), entries_(entries), archive_bytes_(archive_bytes) {}

  // Adds one entry's deltas and reports the new totals; `completes` marks the
  // report of an entry that has just succeeded.
  void add(uint64_t consumed, uint64_t decoded, bool completes) {
    const uint64_t position = consumed_.fetch_add(consumed, std::memory_order_relaxed) + consumed;
    const uint64_t total = decoded_.fetch_add(decoded, std::memory_order_relaxed) + decoded;
    const bool last = completes && completed_.fetch_add(1, std::memory_order_relaxed) + 1 == entries_;
    if (!*callback_) return;
    std::lock_guard lock(mutex_);
    // Totals added on other threads may be reported in another order than
    // they were added; the line never goes back.
    shown_position_ = std::max(shown_position_, last ? archive_bytes_ : position);
    shown_decoded_ = std::max(shown_decoded_, total);
    (*callback_)(shown_position_, shown_decoded_);
  }

 private:
  const ArchiveProgress* callback_;
  size_t entries_;
  uint64_t archive_bytes_;
  std::atomic<uint64_t> consumed_{0};
  std::atomic<uint64_t> decoded_{0};
  std::atomic<size_t> completed_{0};
  std::mutex mutex_;
  uint64_t shown_position_ = 0;
  uint64_t shown_decoded_ = 0;
};

uint64_t delta(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

// Runs the work for one entry with its own progress state; an exception from
// the work becomes an error instead of leaving a worker thread.
Result<void> run_one(const Entry& entry, const decode::DecodeOptions& options, SharedProgress& shared,
                     const EntryWork& work) {
  uint64_t last_consumed = 0;
  uint64_t last_decoded = 0;
  const decode::ProgressFn on_progress = [&](decode::DecodeProgress p) {
    const uint64_t c = delta(p.consumed, last_consumed);
    const uint64_t d = delta(p.decoded, last_decoded);
    last_consumed = std::max(last_consumed, p.consumed);
    last_decoded = std::max(last_decoded, p.decoded);
    shared.add(c, d, false);
  };
  Result<void> result;
  try {
    result = work(entry, options, on_progress);
  } catch (const std::bad_alloc&) {
    result = fail(Error::io(IoError::from_errno(ENOMEM)));
  } catch (...) {
    result = fail(Error::invalid_configuration("parallel decoder worker panicked"));
  }
  if (!result) return result;
  shared.add(delta(entry.compressed_bytes, last_consumed), delta(entry.decoded_bytes, last_decoded), true);
  return {};
}

// Small entries on the pool: each worker claims the next entry in list order
// until the list is done or some entry has failed; of the failures the one
// earliest in the list is kept.
Result<void> run_on_pool(const std::vector<const Entry*>& small, size_t threads, const decode::DecodeOptions& options,
                         SharedProgress& shared, const EntryWork& work) {
  auto pool = pipeline::ThreadPool::create(threads, "qel-zip");
  if (!pool) return fail(Error::invalid_zip(pool.error().text()));
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  size_t failure_index = std::numeric_limits<size_t>::max();
  std::optional<Error> failure;
  auto handle = pool->broadcast([&](size_t) {
    while (!stop.load(std::memory_order_acquire)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= small.size()) return;
      auto r = run_one(*small[i], options, shared, work);
      if (r) continue;
      std::lock_guard lock(failure_mutex);
      if (i < failure_index) {
        failure_index = i;
        failure = std::move(r.error());
      }
      stop.store(true, std::memory_order_release);
      return;
    }
  });
  if (!handle.wait() && !failure) return fail(Error::invalid_configuration("parallel decoder worker panicked"));
  if (failure) return fail(std::move(*failure));
  return {};
}

}  // namespace

bool is_large(const Entry& entry, size_t entry_count) {
  const uint64_t threshold = entry_count == 1 ? kLargeEntryAlone : kLargeEntryAmongOthers;
  return entry.compression_method == zip_format::kMethodDeflate && entry.compressed_bytes >= threshold;
}

Result<void> run_entries(const std::vector<Entry>& entries, const decode::DecodeOptions& options,
                         uint64_t archive_bytes, const ArchiveProgress& progress, const EntryWork& work) {
  const size_t threads = std::max<size_t>(1, options.resolved_threads());
  SharedProgress shared(progress, entries.size(), archive_bytes);
  std::vector<const Entry*> small;
  decode::DecodeOptions whole = options;
  whole.threads = threads;
  for (const Entry& e : entries) {
    if (!is_large(e, entries.size())) {
      small.push_back(&e);
      continue;
    }
    QEL_TRY(run_one(e, whole, shared, work));
  }
  if (small.empty()) return {};
  decode::DecodeOptions single = options;
  single.threads = 1;
  if (threads == 1 || small.size() == 1) {
    // One thread builds no pool: the entries run here, in order.
    for (const Entry* e : small) QEL_TRY(run_one(*e, single, shared, work));
    return {};
  }
  return run_on_pool(small, std::min(threads, small.size()), single, shared, work);
}

Result<void> check_link_target(const std::string& entry_path, std::string_view target) {
  const auto escaping = [&] {
    return fail(Error::invalid_zip(fmt::format("entry {} has escaping symlink target {}",
                                               text::escape_controls(entry_path), text::escape_controls(target))));
  };
  if (!target.empty() && target.front() == '/')
    return fail(Error::invalid_zip(fmt::format("entry {} has absolute symlink target {}",
                                               text::escape_controls(entry_path), text::escape_controls(target))));
  // The system would cut the target at a NUL byte and create another link
  // than the one checked here.
  if (target.find('\0') != std::string_view::npos) return escaping();
  // Depth of the link's own directory below the root.
  int64_t depth = static_cast<int64_t>(std::count(entry_path.begin(), entry_path.end(), '/'));
  bool seen_normal = false;
  const bool stays = archive_path::for_each_component(target, [&](std::string_view c) {
    if (c == "..") {
      // After a normal component the ".." is resolved through whatever that
      // component is on disk, possibly another link of the archive.
      if (depth == 0 || seen_normal) return false;
      --depth;
      return true;
    }
    seen_normal = true;
    ++depth;
    return true;
  });
  if (!stays) return escaping();
  return {};
}

Result<void> set_modified(int fd, const std::optional<Timestamp>& modified) {
  if (!modified) return {};
  // Through the descriptor: a mode without owner read or write, applied
  // already, does not stand in the way.
  const timespec ts[2] = {{0, UTIME_OMIT},
                          {static_cast<time_t>(modified->seconds), static_cast<long>(modified->nanoseconds)}};
  if (::futimens(fd, ts) != 0) return os_error(errno);
  return {};
}

namespace {

// Below the staging directory every path is resolved from its descriptor, and
// no step may be a link: the skeleton is made before any link, and no entry
// needs a link as its directory. A name in the destination swapped for a link
// meanwhile is never followed.
IoResult<platform::OwnedFd> open_below(int root, const std::string& relative, int flags, unsigned mode = 0) {
  return platform::open_beneath(root, relative, flags, mode, platform::Beneath::NoLinks);
}

std::string_view parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<void> extract_link(std::span<const uint8_t> archive, int root, const Entry& entry,
                          const decode::DecodeOptions& options, const decode::ProgressFn& progress) {
  if (entry.decoded_bytes > kMaxLinkTarget)
    return fail(
        Error::invalid_zip(fmt::format("symlink target in {} is too large", text::escape_controls(entry.path))));
  output::Bytes target;
  target.reserve(entry.decoded_bytes);
  output::VecWriter writer(target);
  output::WriterSink sink(writer);
  QEL_TRY(decode_entry(archive, entry, sink, options, progress));
  const std::string text(target.begin(), target.end());
  QEL_TRY(check_link_target(entry.path, text));
  const std::string_view parent = parent_of(entry.path);
  platform::OwnedFd parent_dir;
  if (!parent.empty()) {
    auto opened = open_below(root, std::string(parent), O_PATH | O_DIRECTORY);
    if (!opened) return fail(Error::io(std::move(opened.error())));
    parent_dir = std::move(*opened);
  }
  const std::string name(name_of(entry.path));
  const cleanup::CreationScope creating;
  if (::symlinkat(text.c_str(), parent.empty() ? root : parent_dir.get(), name.c_str()) != 0) {
    // The system's error alone (an empty target gives "No such file or
    // directory") would not say which entry failed.
    const int code = errno;
    return fail(Error::io(IoError::make(error::io_kind_from_errno(code),
                                        fmt::format("failed to unpack `{}`: {}", text::escape_controls(entry.path),
                                                    IoError::from_errno(code).message()))));
  }
  return {};
}

// Closes the descriptor however the extraction of the file ends.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> extract_file(std::span<const uint8_t> archive, int root, const Entry& entry,
                          const decode::DecodeOptions& options, const decode::ProgressFn& progress) {
  FdGuard file{-1};
  {
    // Only the creation: what is written into the file may take long and
    // harms no removal. A default mode is handed to the system here, which
    // reduces it by the umask (or a default ACL) as it does any new file's.
    const cleanup::CreationScope creating;
    const unsigned created_bits = entry.mode && entry.default_mode ? entry_mode::applied(*entry.mode, false) : 0666;
    auto opened = open_below(root, entry.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, created_bits);
    if (!opened) return fail(Error::io(std::move(opened.error())));
    file.fd = opened->release();
  }
  output::FdWriter writer(file.fd);
  output::WriterSink sink(writer);
  QEL_TRY(decode_entry(archive, entry, sink, options, progress));
  if (entry.mode && !entry.default_mode && ::fchmod(file.fd, entry_mode::applied(*entry.mode, false)) != 0)
    return os_error(errno);
  QEL_TRY(set_modified(file.fd, entry.modified));
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

// The directory skeleton below the staging directory. Archives list many
// entries per directory, so each directory is created once and remembered:
// the system is asked about it only the first time.
class Skeleton {
 public:
  explicit Skeleton(int root) : root_(root) {}

  // Creates `relative` (components joined by '/') and its missing ancestors.
  Result<void> make(std::string_view relative) {
    if (relative.empty() || made_.count(relative) != 0) return {};
    const std::string_view parent = parent_of(relative);
    QEL_TRY(make(parent));
    auto at = directory(parent);
    if (!at) return fail(std::move(at.error()));
    const std::string name(name_of(relative));
    const cleanup::CreationScope creating;
    if (::mkdirat(*at, name.c_str(), 0777) != 0) {
      const int code = errno;
      struct stat st;
      // Only a real directory will do: the skeleton is built before any link.
      if (code != EEXIST || ::fstatat(*at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return os_error(code);
    }
    made_.emplace(relative);
    return {};
  }

 private:
  // A descriptor of the made directory `relative` ("" for the root). Only
  // the last one asked for is kept open, which serves a run of entries in
  // one directory without holding a descriptor per directory.
  Result<int> directory(std::string_view relative) {
    if (relative.empty()) return root_;
    if (held_.get() < 0 || held_path_ != relative) {
      auto opened = open_below(root_, std::string(relative), O_PATH | O_DIRECTORY);
      if (!opened) return fail(Error::io(std::move(opened.error())));
      held_ = std::move(*opened);
      held_path_ = relative;
    }
    return held_.get();
  }

  int root_;
  platform::OwnedFd held_;
  std::string held_path_;
  // Directory names come from the archive: keyed, so they cannot be chosen to
  // pile into one bucket.
  zip_read::NameSet made_;
};

size_t depth_of(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

}  // namespace

Result<void> extract_entry(std::span<const uint8_t> archive, int root, const Entry& entry,
                           const decode::DecodeOptions& options, const decode::ProgressFn& progress) {
  Result<void> done;
  switch (entry.kind) {
    case EntryKind::Directory: return {};
    case EntryKind::Symlink: done = extract_link(archive, root, entry, options, progress); break;
    case EntryKind::File: done = extract_file(archive, root, entry, options, progress); break;
  }
  if (!done) return fail(entry_failed(entry.path, std::move(done.error())));
  return {};
}

Result<void> extract(std::span<const uint8_t> archive, const Report& report, const std::string& destination, bool force,
                     const decode::DecodeOptions& options, const ArchiveProgress& progress) {
  auto staging = archive_extract::staging(destination);
  if (!staging) return fail(std::move(staging.error()));
  const int root = staging->fd();

  // Every directory exists before the workers start, so they never race on one.
  {
    Skeleton skeleton(root);
    for (const Entry& e : report.entries) {
      auto made = skeleton.make(e.kind == EntryKind::Directory ? std::string_view(e.path) : parent_of(e.path));
      if (!made) return fail(entry_failed(e.path, std::move(made.error())));
    }
  }

  QEL_TRY(run_entries(report.entries, options, report.source_bytes, progress,
                      [&](const Entry& e, const decode::DecodeOptions& o, const decode::ProgressFn& p) {
                        return extract_entry(archive, root, e, o, p);
                      }));

  // Deepest first, so a read-only directory is sealed only after everything
  // below it has its own mode and time; a directory is opened before its own
  // mode is applied, and only through directories not yet sealed.
  std::vector<const Entry*> dirs;
  for (const Entry& e : report.entries) {
    if (e.kind == EntryKind::Directory && (e.mode || e.modified)) dirs.push_back(&e);
  }
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const Entry* a, const Entry* b) { return depth_of(a->path) > depth_of(b->path); });
  for (const Entry* e : dirs) {
    auto dir = open_below(root, e->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) return fail(entry_failed(e->path, Error::io(std::move(dir.error()))));
    // A mode taken away from a directory while an interrupt removes the
    // staged tree would stop the removal.
    const cleanup::CreationScope sealing;
    if (e->mode) {
      const auto failed = [&] { return fail(entry_failed(e->path, Error::io(IoError::from_errno(errno)))); };
      unsigned bits = entry_mode::applied(*e->mode, true);
      if (e->default_mode) {
        // The skeleton made the directory with all bits, less what the umask
        // (or a default ACL) took; of those it keeps what the default grants,
        // as if it had been made with the default.
        struct stat st;
        if (::fstat(dir->get(), &st) != 0) return failed();
        bits &= static_cast<unsigned>(st.st_mode);
      }
      if (::fchmod(dir->get(), bits) != 0) return failed();
    }
    if (auto set = set_modified(dir->get(), e->modified); !set)
      return fail(entry_failed(e->path, std::move(set.error())));
  }

  return archive_extract::commit(*staging, force);
}

}  // namespace qel::zip_extract
