// A visitor made of lambdas, one per alternative, for std::visit over a variant:
// `std::visit(base::Overloaded{[](const A&) {...}, [](const B&) {...}}, value)`.
#pragma once

namespace tavrel::base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tavrel::base
