// Extraction of a compressed tar archive: a decoder thread decodes the input
// into the in-process pipe while the calling thread reads the tar stream from
// the other end and unpacks it into a staging directory, which is committed
// into the destination once both sides have succeeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "archive/tar_unpack.hpp"
#include "core/error.hpp"
#include "core/output.hpp"

namespace qel::tar_extract {

// The decoder thread's work: decode the whole compressed input into `sink` (the
// pipe) and return the result. The caller puts whatever it needs between the
// two, such as a decoded-size limit, and draws its progress line here: this
// runs on the decoder thread.
using DecodeFn = std::function<Result<void>(output::OutputSink& sink)>;

// Extracts into `destination`; `force` lets the commit replace existing files.
// Of several failures the one that explains the others is reported: a decoder
// that panicked, else the codec's error (a reader that gave up first stops the
// decoder with a broken pipe, and then the tar error wins), else the tar error.
// `skipped` hears of every entry left out, on the calling thread. What the
// unpacking keeps to the end is held within `keep_limit` bytes; `workers`
// threads write its small files (see unpack_archive). Decoded chunks of up to
// `largest_handed_over` bytes pass to the unpacking thread, larger ones are
// lent (see output::PipeOptions).
Result<void> unpack(const std::string& destination, bool force, const DecodeFn& decode, const SkipFn& skipped = {},
                    size_t keep_limit = SIZE_MAX, unsigned workers = 0,
                    size_t largest_handed_over = output::kLargestHandedOver);

}  // namespace qel::tar_extract
