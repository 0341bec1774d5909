#include "core/output.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <numeric>
#include <random>
#include <thread>

#include "core/decode.hpp"
#include "core/encode.hpp"

using namespace qel;
using output::Bytes;
using qel::error::IoKind;

namespace {

Bytes iota_bytes(size_t n, uint8_t first = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// A writer that accepts at most `per_call` bytes and fails or stalls as scripted.
class ScriptedWriter : public output::ByteWriter {
 public:
  size_t per_call = SIZE_MAX;
  int fail_at_call = -1;
  IoKind fail_kind = IoKind::Other;
  int interrupts = 0;
  int zero_after_bytes = -1;
  int calls = 0;
  Bytes written;
  IoResult<size_t> write(output::ByteSpan b) override {
    ++calls;
    if (interrupts > 0) {
      --interrupts;
      return fail_io(error::IoError::make(IoKind::Interrupted, "interrupted"));
    }
    if (fail_at_call == calls) return fail_io(error::IoError::make(fail_kind, "scripted"));
    if (zero_after_bytes >= 0 && written.size() >= static_cast<size_t>(zero_after_bytes)) return size_t{0};
    size_t n = std::min(per_call, b.size());
    written.insert(written.end(), b.begin(), b.begin() + n);
    return n;
  }
};

}  // namespace

TEST(Sinks, WriteOwnedFromDefaultByStart) {
  struct Case {
    size_t start;
    bool ok;
    Bytes delivered;
  };
  Bytes ten = iota_bytes(10);
  const Case cases[] = {{11, false, {}}, {10, true, {}}, {5, true, {5, 6, 7, 8, 9}}, {0, true, ten}};
  for (const auto& c : cases) {
    Bytes out;
    output::VecWriter w(out);
    output::WriterSink sink(w);
    auto r = sink.write_owned_from(ten, c.start);
    EXPECT_EQ(r.has_value(), c.ok) << c.start;
    if (!r) {
      EXPECT_EQ(r.error().kind(), IoKind::InvalidInput);
      EXPECT_EQ(r.error().message(), "owned chunk start exceeds its length");
    }
    EXPECT_EQ(out, c.delivered);
  }
}

TEST(Sinks, WriterSinkPassesWriterErrorsUnchanged) {
  ScriptedWriter w;
  w.per_call = 4;
  w.fail_at_call = 3;
  w.fail_kind = IoKind::PermissionDenied;
  output::WriterSink sink(w);
  auto r = sink.write_borrowed(iota_bytes(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::PermissionDenied);
  EXPECT_EQ(w.written, iota_bytes(8));
}

TEST(Sinks, ForwardingSinkForwardsReaderCheckAndFlush) {
  auto [writer, reader] = output::pipe();
  output::ForwardingSink wrapper(writer);
  EXPECT_TRUE(wrapper.check_reader());
  { auto gone = std::move(reader); }
  auto r = wrapper.check_reader();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::BrokenPipe);
  EXPECT_TRUE(wrapper.flush());
  output::NullWriter null;
  output::WriterSink plain(null);
  EXPECT_TRUE(plain.check_reader());
}

TEST(CountingWriter, CountsPartialWritesAndBytesBeforeFailure) {
  ScriptedWriter inner;
  inner.per_call = 3;
  inner.interrupts = 1;
  auto count = std::make_shared<uint64_t>(0);
  encode::CountingWriter cw(inner, count);
  ASSERT_TRUE(cw.write_all(iota_bytes(10)));
  EXPECT_EQ(*count, 10u);
  EXPECT_EQ(inner.calls, 5);  // one interrupted, then 3+3+3+1
  EXPECT_EQ(inner.written, iota_bytes(10));

  ScriptedWriter stalls;
  stalls.per_call = 3;
  stalls.zero_after_bytes = 3;
  auto count2 = std::make_shared<uint64_t>(0);
  encode::CountingWriter cw2(stalls, count2);
  auto r = cw2.write_all(iota_bytes(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::WriteZero);
  EXPECT_EQ(r.error().message(), "failed to write whole buffer");
  EXPECT_EQ(*count2, 3u);
  EXPECT_TRUE(cw2.write_all({}));
}

// A descriptor takes at most kMostPerWrite bytes a call, so large writes reach
// the file in pieces, whole and in order; a bad descriptor reports its errno.
TEST(FdWriter, WritesInBoundedPiecesAndReportsErrors) {
  const size_t most = output::kMostPerWrite;
  for (size_t size : {size_t{0}, size_t{1}, most - 1, most, most + 1, 3 * most + 5}) {
    const int fd = ::memfd_create("qel-fd-writer", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    output::FdWriter w(fd);
    const Bytes data = iota_bytes(size, 3);
    auto first = w.write(data);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::min(size, most)) << size;
    ASSERT_TRUE(w.write_all(output::ByteSpan(data).subspan(*first)));
    Bytes back(size + 1);
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(size));
    back.resize(size);
    EXPECT_EQ(back, data) << size;
    ::close(fd);
  }
  output::FdWriter bad(-1);
  auto r = bad.write(iota_bytes(2 * most));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), std::optional<int>(EBADF));
}

TEST(Pipe, ReadsNeverJoinChunksAndHonourStart) {
  auto [writer, reader] = output::pipe();
  std::thread producer([w = std::move(writer)]() mutable {
    ASSERT_TRUE(w.send(iota_bytes(10), 0));
    ASSERT_TRUE(w.send(iota_bytes(10, 100), 5));
    ASSERT_TRUE(w.write_borrowed({}));  // sends nothing
  });
  uint8_t buf[4];
  std::vector<size_t> sizes;
  Bytes all;
  for (;;) {
    size_t n = reader.read(buf);
    sizes.push_back(n);
    if (n == 0) break;
    all.insert(all.end(), buf, buf + n);
  }
  producer.join();
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2, 4, 1, 0}));
  Bytes expected = iota_bytes(10);
  for (uint8_t v = 105; v < 110; ++v) expected.push_back(v);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(reader.read(buf), 0u);
  EXPECT_EQ(reader.read(std::span<uint8_t>()), 0u);
}

TEST(Pipe, EmptyDestinationReturnsAtOnceWhileWriterWorks) {
  auto [writer, reader] = output::pipe();
  EXPECT_EQ(reader.read(std::span<uint8_t>()), 0u);
}

TEST(Pipe, ReaderGoneFailsWaitingSendWithBrokenPipe) {
  auto [writer, reader] = output::pipe();
  std::latch started(1);
  IoResult<void> result;
  std::thread producer([&, w = std::move(writer)]() mutable {
    started.count_down();
    result = w.send(iota_bytes(10), 0);
  });
  started.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  { auto gone = std::move(reader); }
  producer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), IoKind::BrokenPipe);
  EXPECT_EQ(result.error().message(), "output reader stopped reading");
}

TEST(Pipe, StartChecksComeBeforeTheReaderState) {
  auto [writer, reader] = output::pipe();
  { auto gone = std::move(reader); }
  auto past = writer.send(iota_bytes(10), 11);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), IoKind::InvalidInput);
  EXPECT_TRUE(writer.send(iota_bytes(10), 10));
  auto r = writer.send(iota_bytes(10), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::BrokenPipe);
  auto check = writer.check_reader();
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "output reader stopped reading");
  EXPECT_TRUE(writer.flush());
}

TEST(Pipe, StressRandomChunksAndReads) {
  std::mt19937 rng(7);
  Bytes data(2 << 20);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  auto [writer, reader] = output::pipe();
  std::thread producer([&, w = std::move(writer)]() mutable {
    std::mt19937 r2(9);
    size_t pos = 0;
    while (pos < data.size()) {
      size_t n = std::min<size_t>(1 + r2() % 70000, data.size() - pos);
      size_t start = r2() % 3;
      Bytes chunk(start);
      chunk.insert(chunk.end(), data.begin() + pos, data.begin() + pos + n);
      ASSERT_TRUE(w.send(std::move(chunk), start));
      pos += n;
    }
  });
  Bytes got;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    size_t want = 1 + rng() % buf.size();
    size_t n = reader.read(std::span<uint8_t>(buf.data(), want));
    if (n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  producer.join();
  EXPECT_EQ(got, data);
}

// A pipe with a capacity lets the writer run ahead of the reader by at most
// that many bytes: sends that fit return at once, later ones wait for the
// reader, and every byte still arrives in order.
TEST(Pipe, CapacityBoundsHowFarTheWriterRunsAhead) {
  {
    auto [writer, reader] = output::pipe(output::PipeOptions{10});
    ASSERT_TRUE(writer.send(iota_bytes(4), 0));  // nobody reads: a rendezvous would wait here
    ASSERT_TRUE(writer.send(iota_bytes(6, 4), 0));
    { auto gone = std::move(reader); }
    auto r = writer.send(iota_bytes(1), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoKind::BrokenPipe);
  }

  constexpr size_t capacity = 50000;
  std::mt19937 rng(11);
  Bytes data(3 << 20);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  auto [writer, reader] = output::pipe(output::PipeOptions{capacity});
  std::atomic<uint64_t> sent{0};  // bytes of sends that have returned
  std::thread producer([&, w = std::move(writer)]() mutable {
    std::mt19937 r2(13);
    for (size_t pos = 0; pos < data.size();) {
      const size_t n = std::min<size_t>(1 + r2() % 30000, data.size() - pos);
      ASSERT_TRUE(w.send(Bytes(data.begin() + pos, data.begin() + pos + n), 0));
      pos += n;
      sent.store(pos, std::memory_order_release);
    }
  });
  Bytes got;
  for (;;) {
    const auto chunk = reader.fill_buf();
    if (chunk.empty()) break;
    // Bytes of every chunk taken so far, the current one included.
    const uint64_t taken = got.size() + chunk.size();
    EXPECT_LE(sent.load(std::memory_order_acquire), taken + capacity);
    const size_t n = std::min<size_t>(chunk.size(), 1 + rng() % 20000);
    got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    reader.consume(n);
  }
  producer.join();
  EXPECT_EQ(got, data);
}

// Buffers come back for reuse only to a writer that has asked for them: from
// a sink that wrote them out at once, and from the pipe once the reader has
// moved on to the next chunk.
TEST(Pipe, FinishedBuffersComeBackToTheWriter) {
  Bytes out;
  output::VecWriter vec(out);
  output::WriterSink sink(vec);
  output::ForwardingSink wrapped(sink);
  ASSERT_TRUE(wrapped.write_owned_from(iota_bytes(8), 2));
  EXPECT_FALSE(wrapped.reclaim());  // not asked for before: dropped
  Bytes owned = iota_bytes(8, 50);
  const uint8_t* data = owned.data();
  ASSERT_TRUE(wrapped.write_owned_from(std::move(owned), 0));
  auto back = wrapped.reclaim();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data(), data);
  EXPECT_FALSE(wrapped.reclaim());
  Bytes expected = iota_bytes(8);
  expected.erase(expected.begin(), expected.begin() + 2);
  const Bytes second = iota_bytes(8, 50);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(out, expected);

  auto [writer, reader] = output::pipe(output::PipeOptions{100});
  EXPECT_FALSE(writer.reclaim());
  Bytes first = iota_bytes(10);
  const uint8_t* first_data = first.data();
  ASSERT_TRUE(writer.send(std::move(first), 0));
  ASSERT_TRUE(writer.write_borrowed(iota_bytes(3, 7)));
  uint8_t buf[16];
  EXPECT_EQ(reader.read(buf), 10u);
  EXPECT_FALSE(writer.reclaim());  // still the reader's current chunk
  EXPECT_EQ(reader.read(buf), 3u);
  EXPECT_EQ(Bytes(buf, buf + 3), iota_bytes(3, 7));
  auto returned = writer.reclaim();
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->data(), first_data);
}

// A chunk of more than kLargestHandedOver bytes is lent: the reader reads the
// writer's own bytes, the send returns only once they are read through, and
// an owned buffer comes back to its writer. Chunks around it pass as before,
// in order; a reader that goes away fails the send.
TEST(Pipe, LargeChunksAreLentUntilReadThrough) {
  constexpr size_t large = output::kLargestHandedOver + 1;
  const Bytes big = iota_bytes(large + 1, 3);  // sent from its second byte on
  for (const bool owned : {true, false}) {
    SCOPED_TRACE(owned ? "owned" : "borrowed");
    auto [writer, reader] = output::pipe(output::PipeOptions{100});
    std::atomic<bool> lent_back{false};
    Bytes lent = big;
    const uint8_t* lent_data = lent.data();
    const uint8_t* reclaimed = nullptr;
    std::thread producer([&, w = std::move(writer)]() mutable {
      EXPECT_FALSE(w.reclaim());  // asks for buffers from now on
      ASSERT_TRUE(w.send(iota_bytes(10), 0));
      if (owned) {
        ASSERT_TRUE(w.send(std::move(lent), 1));
      } else {
        ASSERT_TRUE(w.write_borrowed(output::ByteSpan(lent).subspan(1)));
      }
      lent_back.store(true, std::memory_order_release);
      if (owned) {
        auto back = w.reclaim();
        ASSERT_TRUE(back);
        reclaimed = back->data();
      }
      ASSERT_TRUE(w.send(iota_bytes(5, 9), 0));
    });
    uint8_t small[16];
    ASSERT_EQ(reader.read(small), 10u);
    const auto shown = reader.fill_buf();
    ASSERT_EQ(shown.size(), large);
    EXPECT_EQ(shown.data(), lent_data + 1);  // read where it lies: no copy
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), big.begin() + 1));
    reader.consume(shown.size() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(lent_back.load(std::memory_order_acquire));  // one byte is still unread
    ASSERT_EQ(reader.read(small), 1u);
    EXPECT_EQ(small[0], big.back());
    ASSERT_EQ(reader.read(small), 5u);
    EXPECT_EQ(Bytes(small, small + 5), iota_bytes(5, 9));
    EXPECT_EQ(reader.read(small), 0u);
    producer.join();
    EXPECT_TRUE(lent_back.load());
    if (owned) {
      EXPECT_EQ(reclaimed, lent_data);
    }
  }

  // A pipe allowed larger chunks takes the same one into its keeping: the
  // send returns before the reader has read a byte. Only a limit with room
  // for two of the largest blocks beside an eighth of it allows that.
  {
    auto [writer, reader] = output::pipe(output::PipeOptions{0, 2 * large});
    Bytes kept = big;
    std::atomic<bool> sent{false};
    std::thread producer([&, w = std::move(writer)]() mutable {
      ASSERT_TRUE(w.send(std::move(kept), 1));
      sent.store(true, std::memory_order_release);
    });
    const auto shown = reader.fill_buf();
    ASSERT_EQ(shown.size(), large);
    producer.join();
    EXPECT_TRUE(sent.load(std::memory_order_acquire));
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), big.begin() + 1));
  }
  EXPECT_EQ(output::pipe_share_within(size_t{64} << 20).largest_handed_over, output::kLargestHandedOver);
  EXPECT_EQ(output::pipe_share_within(size_t{64} << 20).taken_from_decoder, 0u);
  EXPECT_EQ(output::pipe_share_within(size_t{1} << 30).largest_handed_over, decode::MIN_MEMORY_LIMIT);
  EXPECT_EQ(output::pipe_share_within(size_t{1} << 30).taken_from_decoder, 2 * decode::MIN_MEMORY_LIMIT);

  auto [writer, reader] = output::pipe();
  IoResult<void> result;
  std::thread producer([&, w = std::move(writer)]() mutable { result = w.write_borrowed(big); });
  ASSERT_EQ(reader.fill_buf().size(), big.size());
  { auto gone = std::move(reader); }
  producer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), IoKind::BrokenPipe);
}
