// libFuzzer target for ZIP reading: whole inputs through the archive checks,
// then every accepted entry decoded on one thread, and the input as one entry
// name through the enclosed-name rule. Built and run by zip_run.sh next to it;
// inputs that crash go to tests/archive/fixtures, which the mutation test
// replays.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "archive/zip_decode.hpp"
#include "archive/zip_name.hpp"

namespace {

// Counts what it is given; more than the entry declared is a fault.
class BoundedSink : public qel::output::OutputSink {
 public:
  explicit BoundedSink(uint64_t limit) : limit_(limit) {}
  qel::IoResult<void> write_borrowed(std::span<const uint8_t> b) override {
    bytes_ += b.size();
    if (bytes_ > limit_) __builtin_trap();
    return {};
  }

 private:
  uint64_t limit_;
  uint64_t bytes_ = 0;
};

// A path the checks let through must be relative, non-empty and free of "."
// and ".." components.
void check_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') __builtin_trap();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) __builtin_trap();
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  const std::span<const uint8_t> input(data, size);
  auto report = zip_extract::parse(input, std::nullopt);
  if (report) {
    for (const auto& e : report->entries) {
      check_path(e.path);
      if (e.data_start > e.data_end || e.data_end > size) __builtin_trap();
      BoundedSink sink(e.decoded_bytes);
      decode::DecodeOptions options;
      options.threads = 1;
      (void)zip_extract::decode_entry(input, e, sink, options, {});
    }
  }
  const auto name = zip_read::enclosed_name(std::string_view(reinterpret_cast<const char*>(data), size));
  if (name && !name->empty()) check_path(*name);
  return 0;
}
