#include "archive/zip_entry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "archive/input_file.hpp"
#include "core/pipeline.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "deflate/crc32.hpp"
#include "deflate/format.hpp"
#include "deflate/segment_encoder.hpp"

namespace qel::zip {
namespace {

constexpr std::string_view kPoolPrefix = "qel-zip-encode";
constexpr uint64_t kMtimeLimit = uint64_t{1} << 32;
// Prepared entries running or waiting to be written, per worker.
constexpr uint64_t kInFlightPerThread = 16;

error::Error zip_error(std::string text) { return error::Error::invalid_zip(std::move(text)); }

error::Error os_error(int code) { return error::Error::io(error::IoError::from_errno(code)); }

error::Error unsupported(const std::string& source) {
  return zip_error(fmt::format("unsupported filesystem entry {}", text::escape_controls(source)));
}

// The ZIP name of an archive name: plain components joined by "/", "."
// components dropped; anything that could leave the extraction directory, or a
// component that is not UTF-8, is refused.
Result<std::string> zip_name(const std::string& name, bool is_dir) {
  std::string out;
  if (!name.empty() && name.front() == '/')
    return fail(zip_error(fmt::format("unsafe ZIP path {}", text::escape_controls(name))));
  std::string_view rest = name;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(zip_error(fmt::format("unsafe ZIP path {}", text::escape_controls(name))));
    if (!text::is_utf8(part))
      return fail(zip_error(fmt::format("ZIP path {} is not UTF-8", text::escape_controls(name))));
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return fail(zip_error("empty ZIP path"));
  if (is_dir) out += '/';
  return out;
}

// The whole content of the regular file of `entry`. Opening without blocking
// and checking the kind on the open descriptor means that an entry replaced by
// a FIFO or a link since it was selected is refused instead of hanging the run
// or being followed.
Result<std::vector<uint8_t>> read_file(const Entry& entry) {
  auto opened = archive_io::open_entry(entry.source);
  if (!opened) return fail(error::Error::io(std::move(opened.error())));
  if (!opened->regular()) return fail(unsupported(entry.source));
  const int fd = opened->fd.get();
  if (static_cast<uint64_t>(opened->status.st_size) != entry.size) return fail(archive_io::changed_size(entry.source));

  std::vector<uint8_t> content(entry.size);
  QEL_TRY(archive_io::read_exactly(fd, content.data(), content.size(), entry.source));
  QEL_TRY(archive_io::read_to_end(fd, entry.source));
  return content;
}

// The content as a raw deflate stream: segments primed with the content before
// them, each ending on a byte boundary, closed by an empty final block. Also
// gives the CRC-32 of the content, joined from the segments' own.
std::pair<std::vector<uint8_t>, uint32_t> deflate(const std::vector<uint8_t>& content, uint8_t level) {
  std::vector<std::vector<uint8_t>> parts;
  gzip::Crc32 crc;
  std::vector<uint8_t> buffer;
  // One scratch for all segments of an entry of several, so that each does
  // not fault in its own token list and match-finder tables.
  std::optional<deflate_encode::Workspace> workspace;
  if (content.size() > kSegmentSize) workspace.emplace();
  uint64_t total = 0;
  for (uint64_t start = 0; start < content.size(); start += kSegmentSize) {
    const uint64_t history = std::min<uint64_t>(start, deflate::WINDOW_SIZE);
    const uint64_t end = std::min<uint64_t>(start + kSegmentSize, content.size());
    buffer.assign(content.begin() + static_cast<std::ptrdiff_t>(start - history),
                  content.begin() + static_cast<std::ptrdiff_t>(end));
    deflate_encode::Segment segment =
        workspace ? deflate_encode::encode_segment(std::move(buffer), history, level, *workspace)
                  : deflate_encode::encode_segment(std::move(buffer), history, level);
    crc.combine(segment.crc);
    total += segment.bytes.size();
    parts.push_back(std::move(segment.bytes));
    buffer = std::move(segment.spare);
  }
  const std::vector<uint8_t> last = deflate_encode::final_block();
  std::vector<uint8_t> out;
  out.reserve(total + last.size());
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  out.insert(out.end(), last.begin(), last.end());
  return {std::move(out), crc.value};
}

uint32_t crc_of(const std::vector<uint8_t>& bytes) { return gzip::Crc32::of(bytes).value; }

}  // namespace

IoResult<std::vector<uint8_t>> symlink_bytes(const std::string& path) {
  std::vector<uint8_t> target(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), reinterpret_cast<char*>(target.data()), target.size());
    if (n < 0) return fail_io(error::IoError::from_errno(errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Result<Entry> entry(const PathInput& input) {
  struct stat st;
  if (::lstat(input.source.c_str(), &st) != 0) return fail(os_error(errno));
  Entry e;
  if (S_ISDIR(st.st_mode)) {
    e.kind = Entry::Kind::Directory;
    e.size = 0;
  } else if (S_ISREG(st.st_mode)) {
    e.kind = Entry::Kind::File;
    e.size = static_cast<uint64_t>(st.st_size);
  } else if (S_ISLNK(st.st_mode)) {
    e.kind = Entry::Kind::Symlink;
    auto target = symlink_bytes(input.source);
    if (!target) return fail(error::Error::io(std::move(target.error())));
    e.size = target->size();
  } else {
    return fail(unsupported(input.source));
  }
  auto name = zip_name(input.name, e.kind == Entry::Kind::Directory);
  if (!name) return fail(std::move(name.error()));
  e.name = std::move(*name);
  e.mode = static_cast<uint32_t>(st.st_mode) & 0xFFFF;
  // Times before 1970 or past the 32-bit range have no place in the entry.
  if (st.st_mtim.tv_sec >= 0 && static_cast<uint64_t>(st.st_mtim.tv_sec) < kMtimeLimit) {
    e.has_mtime = true;
    e.mtime = static_cast<uint32_t>(st.st_mtim.tv_sec);
  }
  e.source = input.source;
  return e;
}

Result<Prepared> prepare(Entry entry, uint8_t level) {
  Prepared p;
  switch (entry.kind) {
    case Entry::Kind::Directory: break;
    case Entry::Kind::Symlink: {
      auto target = symlink_bytes(entry.source);
      if (!target) return fail(error::Error::io(std::move(target.error())));
      p.data = std::move(*target);
      p.crc = crc_of(p.data);
      break;
    }
    case Entry::Kind::File: {
      if (level < 1 || level > 9) return fail(error::Error::invalid_configuration(encode::kLevelRangeMessage));
      // A file is held twice over while it is compressed; one too large for
      // the memory at hand is an error of that file, not an exception.
      try {
        auto content = read_file(entry);
        if (!content) return fail(std::move(content.error()));
        auto [compressed, crc] = deflate(*content, level);
        p.crc = crc;
        if (compressed.size() < content->size()) {
          p.method = kMethodDeflate;
          p.uncompressed_size = content->size();
          p.data = std::move(compressed);
        } else {
          p.data = std::move(*content);
        }
      } catch (const std::bad_alloc&) {
        return fail(error::Error::io(error::IoError::make(
            error::IoKind::Other, fmt::format("not enough memory to read {}", text::escape_controls(entry.source)))));
      }
      break;
    }
  }
  if (p.method == kMethodStored) p.uncompressed_size = p.data.size();
  p.entry = std::move(entry);
  return p;
}

uint64_t reservation(const Entry& entry) {
  if (entry.kind != Entry::Kind::File) return entry.size + kSmallReserveExtra;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (entry.size > (kMax - kFileReserveExtra) / 2) return kMax;
  return 2 * entry.size + kFileReserveExtra;
}

Result<void> prepare_entries(std::vector<Entry> entries, const encode::EncodeOptions& options,
                             const std::function<Result<void>(Prepared)>& consume) {
  const uint8_t level = options.level.value_or(kDefaultLevel);
  const size_t threads = options.threads == 0 ? platform::online_processors() : options.threads;
  if (threads <= 1 || entries.size() < 2) {
    for (Entry& e : entries) {
      auto prepared = prepare(std::move(e), level);
      if (!prepared) return fail(std::move(prepared.error()));
      QEL_TRY(consume(std::move(*prepared)));
    }
    return {};
  }

  auto pool = pipeline::ThreadPool::create(threads, std::string(kPoolPrefix));
  if (!pool) {
    const error::Error& e = pool.error();
    return fail(zip_error(e.kind() == error::Error::Kind::InvalidConfiguration ? e.text() : e.message()));
  }
  std::vector<pipeline::Job<Entry>> jobs;
  jobs.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t reserve = reservation(entries[i]);
    jobs.push_back(pipeline::Job<Entry>{std::move(entries[i]), i, reserve});
  }
  // Entry sizes vary widely, so a cap of one job per thread would leave every
  // worker idle behind the one still compressing the oldest large entry;
  // finished entries keep only their compressed bytes, and the memory limit
  // still bounds what running jobs reserve.
  const uint64_t in_flight = uint64_t{threads} * kInFlightPerThread;
  return pipeline::run_ordered(
      *pool, jobs, options.memory_limit, in_flight, [level](const Entry& e) { return prepare(e, level); },
      [](const Prepared& p) -> uint64_t { return p.data.capacity(); },
      [&](pipeline::OrderedResults<Prepared>& results) -> Result<void> {
        for (size_t i = 0; i < jobs.size(); ++i) {
          Result<Prepared> prepared = results.take(i);
          if (!prepared) return fail(std::move(prepared.error()));
          QEL_TRY(consume(std::move(*prepared)));
        }
        return {};
      });
}

}  // namespace qel::zip
