#pragma once
// Overloaded: one visitor out of several lambdas, for std::visit over the variants of the lower modules.

namespace quellbox::error {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Spelled out for compilers without aggregate deduction (the clang of the fuzz build).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace quellbox::error
