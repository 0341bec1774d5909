// Entries found by name without an allocation per name: open addressing over
// a power-of-two table of (hash, entry number) pairs, the names themselves
// compared through the caller's list.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qel::zip_read {

// A hash of a name from an archive, keyed by a secret drawn once per process.
// Names are chosen by whoever made the archive: under a fixed hash they can
// be picked to land in a few slots, and every insert then walks all the names
// before it. Without the key the slots cannot be aimed at.
uint64_t keyed_hash(std::string_view name);

// The keyed hash for standard containers of names (transparent, so a
// std::string_view looks up a std::string).
struct KeyedNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return static_cast<size_t>(keyed_hash(name)); }
};

// A set of names taken from an archive (or from a tree an archive may have
// made), or of keys that hold them, under the keyed hash.
using NameSet = std::unordered_set<std::string, KeyedNameHash, std::equal_to<>>;

class NameIndex {
 public:
  // The largest number of entries an index holds.
  static constexpr uint64_t kMaxEntries = UINT32_MAX - 1;

  // Room for `count` names (at most kMaxEntries) at a load of at most a half.
  explicit NameIndex(uint64_t count) : slots_(std::bit_ceil(std::max<uint64_t>(16, 2 * count))) {
    mask_ = slots_.size() - 1;
  }

  // The number of the entry already filed under `name`, or nothing after
  // filing `number` under it. `name_of(k)` gives the name of entry k.
  template <class NameOf>
  std::optional<uint32_t> insert(std::string_view name, uint32_t number, const NameOf& name_of) {
    const uint64_t h = keyed_hash(name);
    for (uint64_t i = h & mask_;; i = (i + 1) & mask_) {
      ++probes_;
      Slot& s = slots_[i];
      if (s.number == kEmpty) {
        s = {static_cast<uint32_t>(h), number};
        return std::nullopt;
      }
      if (s.hash == static_cast<uint32_t>(h) && name_of(s.number) == name) return s.number;
    }
  }

  // The number of the entry filed under `name`, if any.
  template <class NameOf>
  std::optional<uint32_t> find(std::string_view name, const NameOf& name_of) const {
    const uint64_t h = keyed_hash(name);
    for (uint64_t i = h & mask_;; i = (i + 1) & mask_) {
      ++probes_;
      const Slot& s = slots_[i];
      if (s.number == kEmpty) return std::nullopt;
      if (s.hash == static_cast<uint32_t>(h) && name_of(s.number) == name) return s.number;
    }
  }

  // Slots looked at so far by every insert and find: what names cost, counted
  // so that a table flooded by chosen names can be told apart without a clock.
  uint64_t probes() const { return probes_; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t hash = 0;
    uint32_t number = kEmpty;
  };
  std::vector<Slot> slots_;
  uint64_t mask_ = 0;
  mutable uint64_t probes_ = 0;
};

}  // namespace qel::zip_read
