#pragma once

namespace wattlark::mqtt::client {

// A visitor made of lambdas, one per alternative: std::visit(Overloaded{...}, packet).
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction for Overloaded{lambdas...}: C++20 deduces it for aggregates, but
// clang before 17 does not, and the fuzz targets are built with clang.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace wattlark::mqtt::client
