// libFuzzer target for the tar reader: whole inputs read entry by entry with
// their data, and the same bytes as pax records and number fields. Built and
// run by run.sh next to it; inputs that crash go to tests/archive/fixtures.

#include <cstddef>
#include <cstdint>
#include <span>

#include "archive/tar_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  const std::span<const uint8_t> input(data, size);
  tar::SpanSource source(input);
  tar::Reader reader(source);
  uint8_t buf[4096];
  for (int entries = 0; entries < 10000; ++entries) {
    auto e = reader.next();
    if (!e || !*e) break;
    // Read some entries whole and leave the others for next() to skip.
    if (entries % 2 == 0) {
      uint64_t got = 0;
      for (;;) {
        auto n = reader.read_data(buf);
        if (!n || *n == 0) break;
        got += *n;
      }
      if (got > (*e)->size) __builtin_trap();
    }
  }

  tar::PaxValues values;
  (void)tar::parse_pax(input, values);
  if (values.path && values.path->find('\0') != std::string::npos) __builtin_trap();
  for (size_t width : {8, 12}) {
    if (size >= width) (void)tar::parse_number(input.first(width));
  }
  if (size >= tar::kBlockSize) {
    const tar::Block block(data, tar::kBlockSize);
    (void)tar::checksum_matches(block);
    (void)tar::parse_header(block);
  }
  return 0;
}
