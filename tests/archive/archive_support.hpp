// What the archive tests share: building trees on disk, listing them the way
// `find -printf` does, crafting tar archives (by hand and with Python's
// tarfile), and running the tar extraction over bytes held in memory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/tar_extract.hpp"
#include "core/output.hpp"
#include "support/test_support.hpp"
#include "tree.hpp"

namespace qel::archive_test {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::TempDir;

// Tools are called by absolute path where it matters: the unprivileged rerun
// cannot reach interpreters installed under root's home.
inline const char* kPython = "/usr/bin/python3";

inline void make_dir(const fs::path& p, mode_t mode = 0755) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

inline void make_file(const fs::path& p, std::string_view content, mode_t mode = 0644) {
  test_support::write_file(p, content);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

inline void make_link(const std::string& target, const fs::path& p) {
  ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
}

inline void set_mtime(const fs::path& p, int64_t seconds) {
  const timespec ts[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// One line per path below `dir`: "%P %y %m %s %T@ %l %n" as find prints them,
// sorted. Directory times are blanked unless asked for: extraction leaves them
// as unpacking made them. `contents` adds a digest of every regular file.
inline std::string listing(const fs::path& dir, bool dir_times = false, bool contents = true) {
  auto out = test_support::run_capture("cd " + shell_quote(dir) +
                                       " && find . -mindepth 1 -printf '%P %y %m %s %T@ %l %n\\n' | LC_ALL=C sort");
  if (!out) return "<find failed>";
  std::string result;
  size_t pos = 0;
  while (pos < out->size()) {
    size_t nl = out->find('\n', pos);
    std::string line = out->substr(pos, nl - pos);
    pos = nl + 1;
    const size_t type_at = line.find(' ');
    // Paths in these tests contain no spaces.
    const char type = line[type_at + 1];
    if (type == 'd') {
      // Link counts of directories depend on their subdirectories only; times
      // are what unpacking gave them.
      size_t f = type_at;
      for (int i = 0; i < 3; ++i) f = line.find(' ', f + 1);
      if (!dir_times) line = line.substr(0, f) + " -";
    }
    if (contents && type == 'f') {
      const std::string rel = line.substr(0, type_at);
      const auto bytes = test_support::read_file(dir / rel);
      line += " #" + std::to_string(std::hash<std::string_view>{}(
                         std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    result += line + "\n";
  }
  return result;
}

// Runs a Python script with `args` after it; false when it failed.
inline bool python(const std::string& script, const std::vector<std::string>& args = {}) {
  TempDir t("qel-py");
  test_support::write_file(t / "s.py", script);
  std::string cmd = kPython;
  cmd += ' ';
  cmd += shell_quote((t / "s.py").string());
  for (const auto& a : args) {
    cmd += ' ';
    cmd += shell_quote(a);
  }
  return test_support::run_quiet(cmd) == 0;
}

// Builds tars with Python's tarfile (one process for all of them) from lists
// of member descriptions, one a line: "TYPE NAME [ARG]" with TYPE file (ARG:
// content), dir, sym (ARG: target), link (ARG: target), chr, fifo; optional
// "mode=0NNN" and "mtime=N" words.
inline std::vector<Bytes> python_tars(const std::vector<std::vector<std::string>>& archives,
                                      const std::string& format = "GNU_FORMAT") {
  static const char* script = R"(
import io, sys, tarfile
out, fmt, members = sys.argv[1], sys.argv[2], sys.argv[3:]
# Archives are separated by an empty argument.
starts = [0] + [k + 1 for k, m in enumerate(members) if m == '']
ends = [k for k, m in enumerate(members) if m == ''] + [len(members)]
for n, (start, end) in enumerate(zip(starts, ends)):
  with tarfile.open('%s/%d.tar' % (out, n), 'w', format=getattr(tarfile, fmt)) as t:
    for spec in members[start:end]:
        words = spec.split(' ')
        kind, name, rest = words[0], words[1], words[2:]
        opts = {w.split('=')[0]: w.split('=')[1] for w in rest if '=' in w and w.split('=')[0] in ('mode', 'mtime')}
        arg = ' '.join(w for w in rest if not (w.split('=')[0] in ('mode', 'mtime') and '=' in w))
        i = tarfile.TarInfo(name)
        i.mtime = int(opts.get('mtime', '1600000000'))
        i.mode = int(opts.get('mode', '0755' if kind == 'dir' else '0644'), 8)
        data = None
        if kind == 'file':
            data = arg.encode()
            i.size = len(data)
        elif kind == 'dir':
            i.type = tarfile.DIRTYPE
        elif kind == 'sym':
            i.type, i.linkname = tarfile.SYMTYPE, arg
        elif kind == 'link':
            i.type, i.linkname = tarfile.LNKTYPE, arg
        elif kind == 'chr':
            i.type, i.devmajor, i.devminor = tarfile.CHRTYPE, 1, 3
        elif kind == 'fifo':
            i.type = tarfile.FIFOTYPE
        t.addfile(i, io.BytesIO(data) if data is not None else None)
)";
  TempDir t("qel-tar");
  std::vector<std::string> args = {t.path().string(), format};
  for (size_t n = 0; n < archives.size(); ++n) {
    if (n > 0) args.emplace_back();
    args.insert(args.end(), archives[n].begin(), archives[n].end());
  }
  std::vector<Bytes> out;
  if (!python(script, args)) {
    ADD_FAILURE() << "python tarfile failed";
    return std::vector<Bytes>(archives.size());
  }
  for (size_t n = 0; n < archives.size(); ++n) out.push_back(test_support::read_file(t / (std::to_string(n) + ".tar")));
  return out;
}

inline Bytes python_tar(const std::vector<std::string>& members, const std::string& format = "GNU_FORMAT") {
  return python_tars({members}, format)[0];
}

// A decoder that hands over bytes held in memory, in pieces like a codec does.
inline tar_extract::DecodeFn raw_decoder(const Bytes& bytes, size_t piece = 65536) {
  return [&bytes, piece](output::OutputSink& sink) -> Result<void> {
    for (size_t pos = 0; pos < bytes.size(); pos += piece) {
      const size_t n = std::min(piece, bytes.size() - pos);
      if (auto ok = sink.write_borrowed(output::ByteSpan(bytes).subspan(pos, n)); !ok) {
        return fail(error::Error::io(std::move(ok.error())));
      }
    }
    return {};
  };
}

// `workers` write the small files (none: all on the calling thread).
inline Result<void> extract_raw(const Bytes& tar, const fs::path& dest, bool force = false, unsigned workers = 0) {
  return tar_extract::unpack(dest.string(), force, raw_decoder(tar), {}, SIZE_MAX, workers);
}

inline std::string message(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

inline error::IoKind io_kind(const Result<void>& r) {
  if (r || r.error().io_error() == nullptr) return error::IoKind::Uncategorized;
  return r.error().io_error()->kind();
}

// Hand-made header blocks for the cases no writer produces.
struct RawHeader {
  explicit RawHeader(std::string n) : name(std::move(n)) {}
  RawHeader& of_type(char t) { return type = t, *this; }
  RawHeader& with_size(uint64_t n) { return size = n, *this; }
  RawHeader& with_size_field(std::string f) { return size_field = std::move(f), *this; }
  RawHeader& with_mtime_field(std::string f) { return mtime_field = std::move(f), *this; }
  RawHeader& with_link(std::string l) { return link = std::move(l), *this; }
  RawHeader& with_prefix(std::string p) { return prefix = std::move(p), *this; }
  RawHeader& gnu() { return posix_magic = false, *this; }
  RawHeader& signed_sum(bool on = true) { return signed_checksum = on, *this; }

  std::string name;
  char type = '0';
  std::string size_field;  // raw 12 bytes; octal of `size` when empty
  uint64_t size = 0;
  std::string mtime_field;
  std::string mode_field = "0000644";
  std::string link;
  bool posix_magic = true;
  std::string prefix;
  bool signed_checksum = false;  // store the signed sum (matters with bytes >= 0x80)
};

inline Bytes header_block(const RawHeader& h) {
  Bytes b(512, 0);
  auto put = [&](size_t off, size_t len, const std::string& s) {
    std::copy_n(s.begin(), std::min(len, s.size()), b.begin() + static_cast<ptrdiff_t>(off));
  };
  put(0, 100, h.name);
  put(100, 8, h.mode_field);
  put(108, 8, "0000000");
  put(116, 8, "0000000");
  char buf[32];
  if (h.size_field.empty()) {
    std::snprintf(buf, sizeof buf, "%011llo", static_cast<unsigned long long>(h.size));
    put(124, 12, buf);
  } else {
    put(124, 12, h.size_field);
  }
  put(136, 12, h.mtime_field.empty() ? std::string("14000000000") : h.mtime_field);
  b[156] = static_cast<uint8_t>(h.type);
  put(157, 100, h.link);
  if (h.posix_magic) {
    put(257, 6, std::string("ustar\0", 6));
    put(263, 2, "00");
  } else {
    put(257, 8, std::string("ustar  \0", 8));
  }
  put(345, 155, h.prefix);
  int64_t sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    const uint8_t c = (i >= 148 && i < 156) ? ' ' : b[i];
    sum += h.signed_checksum ? static_cast<int8_t>(c) : c;
  }
  std::snprintf(buf, sizeof buf, "%06llo", static_cast<unsigned long long>(sum) & 0777777);
  put(148, 6, buf);
  b[154] = 0;
  b[155] = ' ';
  return b;
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Data padded to whole blocks.
inline void append_data(Bytes& out, std::string_view data) {
  out.insert(out.end(), data.begin(), data.end());
  out.resize(out.size() + (512 - data.size() % 512) % 512, 0);
}

inline void append_end(Bytes& out) { out.resize(out.size() + 1024, 0); }

// One pax record "LEN KEY=VALUE\n"; the length counts itself.
inline std::string pax_record(std::string_view key_value) {
  size_t len = key_value.size() + 3;
  while (std::to_string(len).size() + 2 + key_value.size() != len) ++len;
  return std::to_string(len) + " " + std::string(key_value) + "\n";
}

}  // namespace qel::archive_test

namespace qel::archive_test {

// The tree the peer tests archive: names over 100 and 255 bytes, links of every
// kind, empty and read-only directories, a setuid file, fixed times. `ustar`
// leaves out what that format cannot hold (a component over 100 bytes, a
// path over 255, a link target over 100).
inline void make_peer_tree(const fs::path& root, bool ustar) {
  const fs::path t = root / "tree";
  make_dir(t);
  make_dir(t / "empty");
  make_dir(t / "ro");
  make_file(t / "ro/a", "a in ro\n");
  make_file(t / "ro/b", "b in ro\n", 0600);
  make_file(t / "file.txt", "some text\n");
  const auto big = test_support::random_bytes(300000, 42);
  test_support::write_file(t / "big.bin", big);
  make_file(t / "setuid", "#!/bin/sh\n", 04755);
  make_file(t / "empty-file", "");
  make_link("file.txt", t / "link");
  make_link("nowhere/at/all", t / "dangle");
  ASSERT_EQ(::link((t / "file.txt").c_str(), (t / "hard").c_str()), 0);
  // Split across a prefix and a name in ustar.
  const std::string mid = std::string(60, 'm') + "/" + std::string(70, 'n');
  make_dir(t / std::string(60, 'm'));
  make_file(t / mid, "middle\n");
  if (!ustar) {
    const fs::path deep = t / std::string(100, 'x') / std::string(100, 'y');
    make_dir(deep);
    make_file(deep / std::string(120, 'f'), "long name\n");
    make_link(std::string(150, 't'), t / "long-target");
    ASSERT_EQ(::link((t / "file.txt").c_str(), (deep / "hard-deep").c_str()), 0);
  }
  for (const auto& e : fs::recursive_directory_iterator(t)) set_mtime(e.path(), 1600000000);
  ASSERT_EQ(::chmod((t / "ro").c_str(), 0555), 0);
  set_mtime(t / "ro", 1600000000);
}

// The peer tree archived by every peer writer: name and archive path. The
// ustar variant has only what that format can hold.
struct PeerArchive {
  std::string name;
  fs::path path;
};

inline std::vector<PeerArchive> peer_archives(const fs::path& root, bool ustar) {
  make_peer_tree(root, ustar);
  std::vector<std::pair<std::string, std::string>> commands;
  if (ustar) {
    commands = {{"ustar", "tar --format=ustar -cf ustar.tar tree"}};
  } else {
    commands = {{"gnu", "tar --format=gnu -cf gnu.tar tree"},
                {"pax", "tar --format=pax -cf pax.tar tree"},
                {"bsdtar", "bsdtar -cf bsdtar.tar tree"},
                {"dot", "tar -C tree -cf dot.tar ."}};
  }
  std::vector<PeerArchive> out;
  for (const auto& [name, cmd] : commands) {
    EXPECT_EQ(test_support::run_quiet("cd " + shell_quote(root.string()) + " && " + cmd), 0) << cmd;
    out.push_back({name, root / (name + ".tar")});
  }
  return out;
}

inline int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// Text-like data of `size` bytes.
inline std::string word_data(size_t size, uint32_t seed) {
  static const char* const words[] = {"alpha", "beta", "gamma", "delta", "archive", "entry", "zip", "tree", "\n"};
  return test_support::word_text(size, seed, words);
}

// A listing with the times of symbolic links left out: peers do not all set them.
inline std::string tree_listing(const fs::path& dir) {
  std::string out;
  std::istringstream in(listing(dir));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, type, mode, size, time;
    words >> name >> type >> mode >> size >> time;
    if (type == "l") line = name + " l " + mode + " " + size + " -" + line.substr(line.find(time) + time.size());
    out += line + "\n";
  }
  return out;
}

// The tree every interoperability test archives: names over 100 and 255
// bytes, long link targets, empty files and directories, links to
// directories and files, a large file that is streamed, mixed data.
inline void make_round_trip_tree(const fs::path& root) {
  const fs::path t = root / "tree";
  const Bytes random = test_support::random_bytes(150000, 9);
  const std::string deep = std::string(100, 'x') + "/" + std::string(120, 'y') + "/" + std::string(80, 'w');
  make_tree(t, {dir("empty-dir"), file("empty-file"), file("text.txt", word_data(200000, 1)),
                file(deep + "/long-name-" + std::string(150, 'f'), "deep\n"), link("to-dir", "empty-dir"),
                link("to-file", "text.txt"), link("long-target", std::string(200, 't')),
                file("sub/random.bin", std::string(random.begin(), random.end())),
                file("sub/big.txt", word_data(size_t{2} << 20, 5))});
  ASSERT_EQ(::chmod((t / "sub/random.bin").c_str(), 0600), 0);
  for (const auto& e : fs::recursive_directory_iterator(t)) set_mtime(e.path(), 1600000000);
  set_mtime(t, 1600000000);
}

}  // namespace qel::archive_test
