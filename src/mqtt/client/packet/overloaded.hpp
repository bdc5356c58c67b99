#pragma once

namespace wattlark::mqtt::client {

// A visitor made of lambdas, one per alternative: std::visit(Overloaded{...}, packet).
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace wattlark::mqtt::client
