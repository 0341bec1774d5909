// The reports of the list command and their two printed forms: text lines of
// key and value separated by tabs, and a JSON document with its keys in
// ascending byte order and two-blank indentation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "archive/zip_validate.hpp"
#include "bzip2/index.hpp"
#include "deflate/gzip.hpp"
#include "lz4/decoder.hpp"

namespace qel::cli {

// The LZ4 decoder's report with the two totals it does not carry itself.
struct Lz4Listing {
  lz4::Report report;
  uint64_t source_bytes = 0;
  uint64_t decoded_bytes = 0;
};

// One validated input's structure, by format.
using Listing = std::variant<index::Index, gzip::Report, Lz4Listing, zip_extract::Report>;

// The text lines of one input, each ending in "\n". Names taken from the input
// (gzip file names, ZIP paths) have their control characters escaped.
std::string text_listing(const Listing& listing);

// The "input\t{path}\n" line that starts each listing when there are several.
std::string text_input_line(std::string_view input);

struct NamedListing {
  std::string input;  // the path as given
  Listing listing;
};

// The whole JSON document followed by one "\n": the object of the only input,
// or an array of the inputs' objects in order.
std::string json_document(const std::vector<NamedListing>& listings);

}  // namespace qel::cli
