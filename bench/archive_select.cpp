// Archive selection and ZIP entry preparation, for bench/archive_select.sh.
//
//   bench_archive_select select TREE [--ignore]
//       selects TREE as archive creation does (output "-") and prints the
//       number of entries
//   bench_archive_select prepare TREE THREADS [LEVEL]
//       selects TREE, makes the ZIP entries and prepares them all in memory
//       with THREADS threads (0: one per processor); prints the entry count,
//       the compressed total and the seconds the preparation took
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/select.hpp"
#include "archive/zip_entry.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: bench_archive_select select TREE [--ignore]\n"
               "       bench_archive_select prepare TREE THREADS [LEVEL]\n");
  return 2;
}

qel::Result<std::vector<qel::zip::PathInput>> select_tree(const char* tree, bool ignore) {
  qel::archive_create::Filters filters;
  filters.ignore = ignore;
  return qel::archive_create::select(std::vector<std::string>{tree}, filters, "-");
}

int select_command(const char* tree, bool ignore) {
  auto selected = select_tree(tree, ignore);
  if (!selected) {
    std::fprintf(stderr, "select failed: %s\n", selected.error().message().c_str());
    return 1;
  }
  std::printf("%zu\n", selected->size());
  return 0;
}

int prepare_command(const char* tree, size_t threads, int level) {
  auto selected = select_tree(tree, false);
  if (!selected) {
    std::fprintf(stderr, "select failed: %s\n", selected.error().message().c_str());
    return 1;
  }
  std::vector<qel::zip::Entry> entries;
  entries.reserve(selected->size());
  for (const auto& input : *selected) {
    auto e = qel::zip::entry(input);
    if (!e) {
      std::fprintf(stderr, "entry failed: %s\n", e.error().message().c_str());
      return 1;
    }
    entries.push_back(std::move(*e));
  }
  qel::encode::EncodeOptions options;
  options.threads = threads;
  options.level = static_cast<uint8_t>(level);
  uint64_t in = 0, out = 0;
  const auto start = std::chrono::steady_clock::now();
  auto r = qel::zip::prepare_entries(std::move(entries), options, [&](qel::zip::Prepared p) -> qel::Result<void> {
    in += p.uncompressed_size;
    out += p.data.size();
    return {};
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "prepare failed: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("entries %zu in %llu out %llu seconds %.3f\n", selected->size(), static_cast<unsigned long long>(in),
              static_cast<unsigned long long>(out), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "select") == 0) {
    const bool ignore = argc >= 4 && std::strcmp(argv[3], "--ignore") == 0;
    return select_command(argv[2], ignore);
  }
  if (argc >= 4 && std::strcmp(argv[1], "prepare") == 0) {
    const int level = argc >= 5 ? std::atoi(argv[4]) : 6;
    return prepare_command(argv[2], static_cast<size_t>(std::strtoull(argv[3], nullptr, 10)), level);
  }
  return usage();
}
