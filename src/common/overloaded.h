#pragma once
// A visitor for std::visit made of lambdas, one per alternative.

namespace vantel {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace vantel
