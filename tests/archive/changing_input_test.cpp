// A file that another process truncates or extends while it is archived:
// both writers, the ZIP writer on both of its paths (streamed, prepared in
// memory), refuse the archive naming the file, whatever moment of the read
// the change comes at, instead of storing a version of it that never existed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "archive/input_file.hpp"
#include "archive/tar_write.hpp"
#include "archive/zip_write.hpp"
#include "archive_support.hpp"

namespace qel::archive_test {
namespace {

// Large enough that each writer reads it in more than one piece, except the
// prepared ZIP entry, which reads it whole and then asks for one byte more.
constexpr size_t kFileSize = 320 << 10;

enum class Writer { ZipStreamed, ZipPrepared, TarGzip };

Result<void> write(Writer writer, const std::string& path) {
  const std::vector<zip::PathInput> inputs{{path, "f"}};
  encode::EncodeOptions o;
  o.threads = 2;
  o.level = 1;
  Bytes out;
  output::VecWriter w(out);
  switch (writer) {
    case Writer::ZipStreamed:
      // 2 x size + 8 MiB above the limit: streamed through the deflate encoder.
      o.memory_limit = size_t{4} << 20;
      return zip::create_to_writer(w, inputs, o);
    case Writer::ZipPrepared: return zip::create_to_writer(w, inputs, o);
    case Writer::TarGzip: return tar_write::write_archive(w, encode::EncodeFormat::Gzip, inputs, o);
  }
  return {};
}

TEST(ChangingInput, AFileThatShrinksOrGrowsWhileReadFailsTheArchive) {
  struct Case {
    const char* name;
    Writer writer;
    off_t new_size;  // what the file is truncated or extended to
    off_t at;        // before the first read from this offset or past it
  } cases[] = {
      {"zip streamed, shrinks", Writer::ZipStreamed, 100000, 8192},
      {"zip streamed, grows", Writer::ZipStreamed, kFileSize + 4096, 8192},
      {"zip streamed, grows at its end", Writer::ZipStreamed, kFileSize + 1, kFileSize},
      {"zip prepared, shrinks", Writer::ZipPrepared, 100000, 0},
      {"zip prepared, grows", Writer::ZipPrepared, kFileSize + 4096, 0},
      {"tar, shrinks", Writer::TarGzip, 100000, 1},
      {"tar, grows", Writer::TarGzip, kFileSize + 4096, 1},
  };
  TempDir t("qel-changing");
  const std::string path = (t / "f").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(path, test_support::random_bytes(kFileSize, 5));
    std::atomic<bool> changed{false};
    fault_injection::BeforeArchivedRead change([&](int fd) {
      if (::lseek(fd, 0, SEEK_CUR) >= c.at && !changed.exchange(true)) {
        ASSERT_EQ(::truncate(path.c_str(), c.new_size), 0);
      }
    });
    auto written = write(c.writer, path);
    EXPECT_TRUE(changed.load());
    if (written) {
      ADD_FAILURE() << "archived as read";
      continue;
    }
    EXPECT_EQ(written.error().kind(), error::Error::Kind::Io);
    EXPECT_EQ(written.error().message(), path + " changed size while it was read");
  }
}

}  // namespace
}  // namespace qel::archive_test
