// Entries found by name without an allocation per name: open addressing over
// a power-of-two table of (hash, entry number) pairs, the names themselves
// compared through the caller's list.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qel::zip_read {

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
    const uint64_t h = std::hash<std::string_view>{}(name);
    for (uint64_t i = h & mask_;; i = (i + 1) & mask_) {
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
    const uint64_t h = std::hash<std::string_view>{}(name);
    for (uint64_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.number == kEmpty) return std::nullopt;
      if (s.hash == static_cast<uint32_t>(h) && name_of(s.number) == name) return s.number;
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t hash = 0;
    uint32_t number = kEmpty;
  };
  std::vector<Slot> slots_;
  uint64_t mask_ = 0;
};

}  // namespace qel::zip_read
