// One visitor for std::visit made of several lambdas, one per alternative: a
// variant that gains an alternative no lambda takes no longer compiles.
#pragma once

namespace qel {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Spelled out for compilers without deduction from an aggregate's bases.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace qel
