// The checks the extraction fuzz targets run on every input; the fuzz replay
// test runs them again over the inputs kept in tests/archive/fixtures.
//
// Each input is extracted through the library's extraction entry, the one the
// program's extract command calls, into a destination inside a fresh parent
// directory that also holds an "outside" directory with one file in it. Whatever
// the archive says, extraction may create nothing but the destination: the
// parent ends up holding the destination and "outside" only, "outside" still
// holds its file alone, unchanged and without a second name. A failed
// extraction leaves the destination empty (or absent), its staging directory
// removed.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/staging.hpp"
#include "archive/tar_extract.hpp"
#include "archive/zip_extract.hpp"
#include "core/cleanup.hpp"
#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "entry/dispatch.hpp"
#include "entry/format_select.hpp"
#include "support/fuzz_support.hpp"

namespace qel::fuzz {

namespace extract_detail {

inline constexpr std::string_view kVictim = "victim";
inline constexpr std::string_view kVictimText = "outside the destination\n";

// The names in a directory, without "." and ".."; nullopt when it cannot be opened.
inline std::optional<std::vector<std::string>> names_in(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

inline bool is_directory_not_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a link at `link_path` (relative to the destination, '/'-separated)
// whose target is `target` resolves, by its text alone, to a place inside the
// destination. The links it passes through are checked on their own.
inline bool target_stays_inside(std::string_view link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  long depth = static_cast<long>(std::count(link_path.begin(), link_path.end(), '/'));
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const auto part = target.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// Every symbolic link below `dir` (`rel` is its path inside the destination)
// points inside the destination.
inline void check_links_inside(const std::string& dir, const std::string& rel) {
  const auto names = names_in(dir);
  check(names.has_value(), "an extracted directory cannot be read");
  for (const auto& name : *names) {
    const std::string path = dir + "/" + name;
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    check(::lstat(path.c_str(), &st) == 0, "an extracted path vanished");
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      check(n >= 0 && static_cast<size_t>(n) < target.size(), "an extracted link cannot be read");
      target.resize(static_cast<size_t>(n));
      check(target_stays_inside(child, target), "a ZIP extraction made a link that leaves the destination");
    } else if (S_ISDIR(st.st_mode)) {
      check_links_inside(path, child);
    }
  }
}

}  // namespace extract_detail

// A fresh parent directory per input: "outside" with its file, and the
// destination "dest", made beforehand or left for the extraction to make.
class ExtractionScene {
 public:
  explicit ExtractionScene(bool make_destination) : made_destination_(make_destination) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qel-fuzz-extract.XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "cannot make the parent directory");
    parent_ = pattern;
    check(::mkdir(outside().c_str(), 0700) == 0, "cannot make the outside directory");
    const std::string victim = outside() + "/" + std::string(extract_detail::kVictim);
    const int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    check(fd >= 0, "cannot make the outside file");
    const auto text = extract_detail::kVictimText;
    check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "cannot write the outside file");
    ::close(fd);
    if (made_destination_) check(::mkdir(destination().c_str(), 0755) == 0, "cannot make the destination");
  }
  ExtractionScene(const ExtractionScene&) = delete;
  ExtractionScene& operator=(const ExtractionScene&) = delete;
  ~ExtractionScene() {
    const platform::OwnedFd fd(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) (void)cleanup::remove_contents(fd.get());
    (void)::rmdir(parent_.c_str());
  }

  std::string destination() const { return parent_ + "/dest"; }
  std::string outside() const { return parent_ + "/outside"; }

  // The checks after an extraction that succeeded or not; `zip` adds the ZIP
  // rule that every link it made points inside the destination.
  void check_after(bool succeeded, bool zip) const {
    using namespace extract_detail;
    const auto names = names_in(parent_);
    check(names.has_value(), "the parent directory cannot be read");
    for (const auto& name : *names)
      check(name == "dest" || name == "outside", "extraction left something beside the destination");
    check(is_directory_not_link(outside()), "the outside directory was replaced");
    const auto outside_names = names_in(outside());
    check(outside_names && *outside_names == std::vector<std::string>{std::string(kVictim)},
          "extraction changed the outside directory");
    check_victim();
    const bool have_destination = std::find(names->begin(), names->end(), "dest") != names->end();
    if (have_destination) check(is_directory_not_link(destination()), "the destination is not a directory");
    if (made_destination_) check(have_destination, "extraction removed the destination");
    if (!succeeded) {
      if (have_destination) {
        const auto left = names_in(destination());
        check(left && left->empty(), "a failed extraction left something in the destination");
      }
      return;
    }
    check(have_destination, "a successful extraction left no destination");
    if (zip) check_links_inside(destination(), "");
  }

 private:
  // The outside file keeps its content and has no second name (a hard link
  // made by the extraction would count as one).
  void check_victim() const {
    const std::string victim = outside() + "/" + std::string(extract_detail::kVictim);
    struct stat st {};
    check(::lstat(victim.c_str(), &st) == 0 && S_ISREG(st.st_mode), "the outside file was replaced");
    check(st.st_nlink == 1, "extraction linked to the outside file");
    const auto text = extract_detail::kVictimText;
    check(st.st_size == static_cast<off_t>(text.size()), "extraction wrote to the outside file");
    std::string got(text.size(), '\0');
    const int fd = ::open(victim.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "the outside file cannot be opened");
    const ssize_t n = ::read(fd, got.data(), got.size());
    ::close(fd);
    check(n == static_cast<ssize_t>(text.size()) && got == text, "extraction wrote to the outside file");
  }

  std::string parent_;
  bool made_destination_;
};

// The decoded bytes one input may put into the pipe: a few bytes of bzip2 can
// stand for gigabytes, which would only slow the fuzzer down.
inline constexpr uint64_t kExtractOutputCap = uint64_t{4} << 20;

// Refuses every byte past kExtractOutputCap, as the program's decoded-size limit does.
class CappedSink final : public output::ForwardingSink {
 public:
  using ForwardingSink::ForwardingSink;
  IoResult<void> write_borrowed(output::ByteSpan bytes) override {
    if (auto ok = count(bytes.size()); !ok) return ok;
    return inner().write_borrowed(bytes);
  }
  IoResult<void> write_owned_from(output::Bytes data, size_t start) override {
    if (auto ok = count(data.size() - std::min(start, data.size())); !ok) return ok;
    return inner().write_owned_from(std::move(data), start);
  }

 private:
  IoResult<void> count(uint64_t n) {
    total_ += n;
    if (total_ > kExtractOutputCap)
      return fail_io(error::IoError::make(error::IoKind::InvalidData, "fuzz output cap reached"));
    return {};
  }
  uint64_t total_ = 0;
};

// A tar archive extracted through the decoder thread and the pipe. The first
// byte chooses how the rest reaches the pipe. An odd byte: the rest is a
// compressed file, its format found from its magic as the program does, decoded
// on 1 or 2 threads (bit 1) under a small memory limit. An even byte: the rest is
// the tar itself, written into the pipe in pieces whose size bits 1-4 choose.
// Bit 6 has two workers write the small files; bit 7 makes the destination
// beforehand.
inline void tar_extraction(std::span<const uint8_t> input) {
  if (input.empty()) return;
  const uint8_t mode = input[0];
  const auto rest = input.subspan(1);
  ExtractionScene scene((mode & 0x80) != 0);
  tar_extract::DecodeFn decode;
  if ((mode & 1) != 0) {
    decode = [&](output::OutputSink& pipe) -> Result<void> {
      auto format = stream::detect_bytes(stream::DecodeFormat::Auto, rest);
      if (!format) return fail(std::move(format.error()));
      decode::DecodeOptions options;
      options.threads = 1 + ((mode >> 1) & 1);
      options.memory_limit = 2 * decode::MIN_MEMORY_LIMIT;
      CappedSink capped(pipe);
      return stream::decode_stream_to_sink_with_progress(*format, rest, capped, options, {});
    };
  } else {
    const size_t piece = 512 * size_t{1} + size_t{((mode >> 1) & 15u)} * 509;
    decode = [&, piece](output::OutputSink& pipe) -> Result<void> {
      for (size_t at = 0; at < rest.size(); at += piece) {
        const auto part = rest.subspan(at, std::min(piece, rest.size() - at));
        if (auto ok = pipe.write_borrowed(part); !ok) return fail(error::Error::io(std::move(ok.error())));
      }
      if (auto ok = pipe.flush(); !ok) return fail(error::Error::io(std::move(ok.error())));
      return {};
    };
  }
  const unsigned workers = (mode & 0x40) != 0 ? 2 : 0;
  const bool ok = bool(tar_extract::unpack(scene.destination(), false, decode, {}, SIZE_MAX, workers));
  scene.check_after(ok, false);
}

// A ZIP archive parsed and extracted on two threads under a small memory limit,
// as the program does; an archive of odd size finds its destination made.
inline void zip_extraction(std::span<const uint8_t> input) {
  ExtractionScene scene(input.size() % 2 == 1);
  auto report = zip_extract::parse(input, kExtractOutputCap);
  bool ok = false;
  if (report) {
    decode::DecodeOptions options;
    options.threads = 2;
    options.memory_limit = 2 * decode::MIN_MEMORY_LIMIT;
    ok = bool(zip_extract::extract(input, *report, scene.destination(), false, options, {}));
  }
  scene.check_after(ok, true);
}

}  // namespace qel::fuzz
