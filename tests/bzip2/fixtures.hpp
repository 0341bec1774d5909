// Inputs written by the reference tools, generated once per test run into a
// temporary directory, plus crafted inputs from the block forger.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "forge.hpp"
#include "helpers.hpp"

namespace qel::bzip2_test {

struct Fixture {
  std::string name;
  Bytes compressed;
  Bytes original;
};

// bzip2 -1 .. -9, lbzip2, pbzip2 (one stream per 100 kB), Python's bz2 with mixed
// levels and empty streams, and many empty streams in a row.
class PeerFixtures {
 public:
  static const PeerFixtures& get() {
    static const PeerFixtures f;
    return f;
  }
  const std::vector<Fixture>& all() const { return fixtures_; }
  const Fixture& by_name(const std::string& name) const {
    for (const auto& f : fixtures_)
      if (f.name == name) return f;
    static Fixture none;
    return none;
  }

 private:
  PeerFixtures() {
    const Bytes small = sample_data(340000, 1);
    const Bytes big = sample_data(1000000, 2);  // two blocks at level 9
    for (int level = 1; level <= 9; ++level) {
      const Bytes& d = (level == 9) ? big : small;
      add("bzip2 -" + std::to_string(level), "bzip2 -" + std::to_string(level) + " -c", d);
    }
    add("lbzip2 -1", "lbzip2 -1 -n 2 -c", small);
    add("pbzip2 -b1", "pbzip2 -1 -b1 -p2 -c", sample_data(420000, 3));
    // Python's bz2: levels 1 and 9 with an empty stream between and after them.
    {
      const Bytes a = sample_data(130000, 4), b = sample_data(90000, 5);
      write_file(dir_.file("py.a"), a);
      write_file(dir_.file("py.b"), b);
      const std::string script =
          "import bz2,sys\n"
          "a=open(sys.argv[1],'rb').read(); b=open(sys.argv[2],'rb').read()\n"
          "sys.stdout.buffer.write(bz2.compress(a,1)+bz2.compress(b'',9)+bz2.compress(b,9)+bz2.compress(b''))\n";
      write_file(dir_.file("py.py"), Bytes(script.begin(), script.end()));
      const std::string key =
          script + std::to_string(test_support::digest(a)) + " " + std::to_string(test_support::digest(b));
      auto out = test_support::kept_fixture(key, [&]() -> std::optional<Bytes> {
        auto made =
            run_capture("python3 '" + dir_.file("py.py") + "' '" + dir_.file("py.a") + "' '" + dir_.file("py.b") + "'");
        if (!made) return std::nullopt;
        return Bytes(made->begin(), made->end());
      });
      fixtures_.push_back({"python bz2 mixed", out.value_or(Bytes{}), concat({a, b})});
    }
    Bytes empties;
    for (int i = 0; i < 600; ++i) empties = concat({empties, empty_stream()});
    fixtures_.push_back({"600 empty streams", empties, {}});
    fixtures_.push_back({"one empty stream", empty_stream(), {}});
  }

  void add(const std::string& name, const std::string& tool, const Bytes& data) {
    fixtures_.push_back({name, compress_with(dir_, tool, data, std::to_string(fixtures_.size())), data});
  }

  TempDir dir_;
  std::vector<Fixture> fixtures_;
};

// A stream whose first block carries, inside its own coded data, a complete valid
// block and an end-of-stream magic with a CRC: a successful false candidate and a
// false end marker. A second, ordinary block follows.
struct CraftedFile {
  Bytes input;
  Bytes decoded;
  uint64_t inner_block_bit = 0;
  uint64_t second_block_bit = 0;
};

inline CraftedFile crafted_false_markers() {
  // The hidden block, written at bit 0 so that its bits can be cut into bytes.
  Bytes inner_bits;
  for (int attempt = 0;; ++attempt) {
    BitWriter w;
    write_block(w, block_for_raw(bytes_of("hidden block number " + std::to_string(attempt))));
    w.put(kEndMagic, 48);
    w.put(0x0A0B0C0Du, 32);
    inner_bits = w.finish();
    // Every byte becomes one 8-bit symbol of the outer block, which must neither be
    // the end-of-block symbol (255) nor form long runs of run symbols (0 and 1).
    bool ok = std::find(inner_bits.begin(), inner_bits.end(), 255) == inner_bits.end();
    for (size_t i = 0; ok && i + 8 < inner_bits.size(); ++i)
      ok = !std::all_of(inner_bits.begin() + i, inner_bits.begin() + i + 8, [](uint8_t b) { return b <= 1; });
    if (ok) break;
  }
  BlockSpec outer;
  for (unsigned b = 0; b < 254; ++b) outer.in_use.push_back(static_cast<uint8_t>(b));  // alpha 256
  outer.lengths = {std::vector<uint8_t>(256, 8), std::vector<uint8_t>(256, 8)};
  for (int i = 0; i < 40; ++i) outer.symbols.push_back(static_cast<uint16_t>(2 + (i * 7) % 250));
  const size_t hidden_at = outer.symbols.size();
  for (uint8_t b : inner_bits) outer.symbols.push_back(b);
  for (int i = 0; i < 40; ++i) outer.symbols.push_back(static_cast<uint16_t>(2 + (i * 11) % 250));
  outer.symbols.push_back(255);
  outer.orig_ptr = 3;
  BlockSpec second = block_for_raw(bytes_of("the second block, an ordinary one"));

  StreamWriter sw('9');
  Layout lay;
  sw.add(outer, &lay);
  CraftedFile f;
  f.inner_block_bit = lay.symbol_end[hidden_at - 1];
  f.second_block_bit = sw.add(second);
  f.input = sw.finish();
  f.decoded = concat({*reference_decode(outer), *reference_decode(second)});
  return f;
}

}  // namespace qel::bzip2_test
