#pragma once
// Overloaded{f, g, ...}: one callable made of several lambdas, for std::visit.

namespace merovane {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace merovane
