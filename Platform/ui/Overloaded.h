#pragma once

namespace Platform::UI {

// One visitor made of several lambdas, for std::visit over the view nodes.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace Platform::UI
