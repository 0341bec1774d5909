// What every test directory needs around the code under test: scratch
// directories, whole-file reads and writes, the reference tools run through the
// shell, and seeded data. Header-only: tests/support builds no executable.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qel::test_support {

using Bytes = std::vector<uint8_t>;

// The whole file; empty when it cannot be read.
// Read a block at a time: the sanitizer builds compile the tests unoptimised,
// where a byte at a time through stream iterators took most of the time of the
// tests reading large files.
// Room for the whole file is made first when its size is known: growing block
// by block copied the bytes read so far at every reallocation.
inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  constexpr size_t kBlock = size_t{1} << 16;
  Bytes out;
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(p, ec); !ec) out.reserve(size + kBlock);
  size_t used = 0;
  while (f) {
    out.resize(used + kBlock);
    f.read(reinterpret_cast<char*>(out.data() + used), static_cast<std::streamsize>(kBlock));
    used += static_cast<size_t>(f.gcount());
  }
  out.resize(used);
  return out;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::span<const uint8_t> data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A scratch directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qel-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Permission tests may leave read-only directories behind.
    make_removable(path_);
    std::filesystem::remove_all(path_, ec);
  }

  // Gives every directory of the tree the owner's rwx bits, never following links.
  static void make_removable(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) make_removable(it->path());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string file(const std::string& name) const { return path_.native() + "/" + name; }

 private:
  std::filesystem::path path_;
};

// One scratch directory for the whole test process, removed when it exits.
inline const std::filesystem::path& process_dir() {
  static const TempDir dir("qel-test-run");
  return dir.path();
}

inline bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The wait status of a shell command with its output and diagnostics discarded.
inline int run_quiet(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }

// Runs a shell command; its standard output, or nothing when it failed.
inline std::optional<std::string> run_capture(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// The bytes `make` returns, kept in the build directory between test
// processes. ctest starts a process for every test, and fixtures that the
// reference tools make cost more than many of the tests using them, most of
// all under the sanitizers, where each process made them again. `key` names
// everything the bytes depend on (commands, and the inputs' digests from
// `digest`), and `make` may only run the reference tools. Nothing is kept when
// `make` fails (returns nothing), nor outside a build (QEL_TEST_BIN_DIR unset):
// the bytes are then made each time.
// A plain pointer walk: the sanitizer builds compile the tests unoptimised,
// where a span's iterator costs a few calls per byte (ten times the time on
// the tens of megabytes some fixtures are made from).
inline uint64_t digest(std::span<const uint8_t> data, uint64_t h = 0xcbf29ce484222325u) {
  const uint8_t* p = data.data();
  for (const uint8_t* const end = p + data.size(); p != end; ++p) h = (h ^ *p) * 0x100000001b3u;
  return h;
}
inline uint64_t digest(std::string_view text, uint64_t h = 0xcbf29ce484222325u) {
  return digest(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), h);
}

// Where the fixture kept under `key` lives (its digest, then `suffix`), or
// nothing outside a build. The bytes come from the reference tools alone, never
// from the build under test, so builds may share one directory
// (QEL_TEST_FIXTURES, which scripts/test points at the release build's).
inline std::optional<std::filesystem::path> kept_fixture_path(const std::string& key, const char* suffix) {
  std::filesystem::path dir;
  if (const char* shared = std::getenv("QEL_TEST_FIXTURES"); shared != nullptr && *shared != '\0') {
    dir = shared;
  } else if (const char* bin = std::getenv("QEL_TEST_BIN_DIR"); bin != nullptr) {
    dir = std::filesystem::path(bin) / "test-fixtures";
  } else {
    return std::nullopt;
  }
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(digest(key)));
  return dir / (std::string(name) + suffix);
}

// Puts what `write(part)` writes at `part` into place at `kept`. Written under
// a name of this process's own, then renamed: a test running at the same time
// sees the whole fixture or none. Nothing is kept when `write` fails.
template <class Write>
void keep_fixture(const std::filesystem::path& kept, Write write) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(kept.parent_path(), ec);
  const fs::path part = kept.string() + "." + std::to_string(::getpid());
  if (write(part)) fs::rename(part, kept, ec);
  fs::remove_all(part, ec);
}

template <class Make>
std::optional<Bytes> kept_fixture(const std::string& key, Make make) {
  const std::optional<std::filesystem::path> kept = kept_fixture_path(key, "");
  if (!kept) return make();
  std::error_code ec;
  if (std::filesystem::is_regular_file(*kept, ec)) return read_file(*kept);
  std::optional<Bytes> made = make();
  if (!made) return made;
  keep_fixture(*kept, [&](const std::filesystem::path& part) {
    std::ofstream f(part, std::ios::binary);
    f.write(reinterpret_cast<const char*>(made->data()), static_cast<std::streamsize>(made->size()));
    f.close();
    return static_cast<bool>(f);
  });
  return made;
}

// The files `make` writes into `dir`, kept like kept_fixture's bytes: a later
// process gets a copy, times and modes included. False when `make` failed.
template <class Make>
bool kept_fixture_dir(const std::string& key, const std::filesystem::path& dir, Make make) {
  const std::optional<std::filesystem::path> kept = kept_fixture_path(key, ".d");
  if (!kept) return make();
  std::error_code ec;
  if (std::filesystem::is_directory(*kept, ec))
    return run_quiet("cp -a '" + kept->string() + "/.' '" + dir.string() + "'") == 0;
  if (!make()) return false;
  keep_fixture(*kept, [&](const std::filesystem::path& part) {
    return run_quiet("cp -a '" + dir.string() + "/.' '" + part.string() + "'") == 0;
  });
  return true;
}

// Threads of this process whose kernel name passes `keep`.
template <class Keep>
size_t live_threads_where(Keep keep) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (keep(name)) ++n;
  }
  return n;
}

// Threads of this process whose kernel name starts with `prefix`. Counting
// every thread would also count helpers a sanitizer runtime starts lazily.
inline size_t live_threads(const std::string& prefix) {
  return live_threads_where([&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
}

// Lower-case hexadecimal, two digits a byte.
inline std::string hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Incompressible bytes, eight from each draw of a seeded 64-bit generator.
// Whole draws are stored through a pointer, least significant byte first:
// unoptimised, indexing the vector a byte at a time cost more than the draws.
inline Bytes random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  uint8_t* const p = out.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    for (int k = 0; k < 8; ++k, v >>= 8) p[i + k] = static_cast<uint8_t>(v);
  }
  if (i < n) {
    uint64_t v = rng();
    for (; i < n; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
  }
  return out;
}

// Text-like data: words of `vocabulary` with numbers now and then, drawn by a
// linear congruential generator so every platform makes the same bytes.
inline std::string word_text(size_t size, uint32_t seed, std::span<const char* const> vocabulary) {
  std::string s;
  s.reserve(size + 16);
  uint32_t x = seed;
  while (s.size() < size) {
    x = x * 1664525u + 1013904223u;
    s += vocabulary[(x >> 16) % vocabulary.size()];
    if ((x & 7) == 0) s += std::to_string(x % 100000);
    s += ' ';
  }
  s.resize(size);
  return s;
}

// Ends the process if the work of its lifetime does not finish: a hang must fail,
// not stall CI.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(120))
      : thread_([this, what, limit] {
          std::unique_lock lock(m_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish\n", what.c_str());
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace qel::test_support
