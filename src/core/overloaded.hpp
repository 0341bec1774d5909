// One visitor for std::visit made of several lambdas, one per alternative: a
// variant that gains an alternative no lambda takes no longer compiles.
#pragma once

namespace qel {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace qel
