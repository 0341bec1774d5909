#pragma once

// Putting results back in job order. Workers finish in any order and send each
// result with its job index; the consumer asks for one index at a time. A result
// that arrives before its turn is parked here, keeping whatever it has charged,
// until it is asked for. Every scheduler and the bzip2 chain walk take their
// results through this one loop.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/budget.hpp"
#include "core/channel.hpp"

namespace qel::pipeline {

// A result on its way to the consumer: the index of the job that made it, the
// bytes it keeps charged (0 where nothing is charged) and the result itself.
template <class V>
struct Indexed {
  std::uint64_t index = 0;
  std::uint64_t charge = 0;
  V result;
};

// The consumer's end of one result channel. Single-threaded: only the consumer
// touches it. A result handed out by take leaves its charge with the caller,
// who gives it back (a budget retire), passes it on (a stage task) or counts it
// off (the streaming scheduler). A result dropped here (below the floor, or a
// duplicate index) has its charge given back to `budget` when there is one.
template <class V>
class Reorder {
 public:
  using Message = Indexed<V>;

  Reorder() = default;
  Reorder(Receiver<Message> receiver, Budget* budget) : receiver_(std::move(receiver)), budget_(budget) {}
  Reorder(Reorder&&) noexcept = default;
  Reorder& operator=(Reorder&&) noexcept = default;
  Reorder(const Reorder&) = delete;
  Reorder& operator=(const Reorder&) = delete;

  // Hands the result of job `index`, parked or waited for, to `taken` and
  // returns what `taken` returns; results of other jobs that arrive meanwhile
  // are parked. When the channel closes first (it is empty and every sender is
  // gone), returns what `closed` returns. The message is lent to `taken` where
  // it lies, so that what the caller builds from it is built in place.
  template <class Taken, class Closed>
  auto take(std::uint64_t index, Taken&& taken, Closed&& closed) -> std::invoke_result_t<Taken&, Message&> {
    if (auto it = parked_.find(index); it != parked_.end()) {
      Message msg = std::move(it->second);
      parked_.erase(it);
      return taken(msg);
    }
    for (;;) {
      std::optional<Message> msg = receiver_.recv();
      if (!msg) return closed();
      if (msg->index == index) return taken(*msg);  // the common in-order case skips the map
      park(std::move(*msg));
    }
  }

  // Whether the result of job `index` can be taken without waiting: parked
  // already, or among the results the channel holds now (which are parked).
  bool arrived(std::uint64_t index) {
    if (parked_.contains(index)) return true;
    for (;;) {
      TryRecv<Message> msg = receiver_.try_recv();
      if (msg.status != TryRecvStatus::Value) return false;
      const bool hit = msg.value->index == index;
      park(std::move(*msg.value));
      if (hit) return parked_.contains(index);
    }
  }

  // Drops every result whose index is below `floor`: those parked now, and
  // those that arrive later the moment they are received, their charges given
  // back. A consumer that skips indices (the bzip2 chain walk passes over false
  // candidates) must not keep their charges: with a limit that holds a single
  // reservation, the job it waits for could then never be granted. Never take
  // an index below the floor afterwards.
  void drop_below(std::uint64_t floor) {
    floor_ = std::max(floor_, floor);
    auto end = parked_.lower_bound(floor);
    for (auto it = parked_.begin(); it != end; ++it) give_back(it->second.charge);
    parked_.erase(parked_.begin(), end);
  }

  // Low level: the next message from the channel, bypassing the parked ones
  // (nullopt when the channel is closed and empty). The caller owns its charge.
  std::optional<Message> receive() { return receiver_.recv(); }

  // Number of results received and neither taken nor dropped.
  std::size_t parked() const { return parked_.size(); }

  // Ends the consumer's side: later sends fail, and every queued or parked
  // result is dropped (the run is ending; its budget goes with it).
  void close() {
    receiver_.close();
    parked_.clear();
  }

 private:
  void park(Message msg) {
    if (msg.index < floor_) {  // late for a consumer that has moved past it
      give_back(msg.charge);
      return;
    }
    auto [it, inserted] = parked_.try_emplace(msg.index, std::move(msg));
    if (!inserted) {  // indices are unique; a duplicate replaces, and its charge goes back
      give_back(it->second.charge);
      it->second = std::move(msg);
    }
  }

  void give_back(std::uint64_t charge) {
    if (budget_ != nullptr) budget_->retire(charge);
  }

  Receiver<Message> receiver_;
  std::map<std::uint64_t, Message> parked_;
  std::uint64_t floor_ = 0;
  Budget* budget_ = nullptr;
};

}  // namespace qel::pipeline
