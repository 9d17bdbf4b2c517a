#pragma once

// A value or a typed error: the one error convention of harbor, ferry and the application.
// libstdc++ 12's <expected> does not compile with clang 14, which the fuzz and sanitizer builds use,
// so this is the small subset of it that we need.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace harbor {

template <class E> struct Failure {
    E error;
};

/// Wraps an error so that a Result can be built from it even when T and E are the same type.
template <class E> Failure<std::decay_t<E>> fail(E&& error) { return {std::forward<E>(error)}; }

template <class T, class E> class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
        requires std::is_constructible_v<E, G>
    Result(Failure<G> failure) : storage_(std::in_place_index<1>, E(std::move(failure.error))) {}

    bool ok() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(storage_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(storage_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(storage_));
    }
    const E& error() const& {
        assert(!ok());
        return std::get<1>(storage_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(storage_));
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> storage_;
};

/// Success carries nothing; only the error matters.
template <class E> class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
        requires std::is_constructible_v<E, G>
    Result(Failure<G> failure) : failed_(true), error_(std::move(failure.error)) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const E& error() const& {
        assert(failed_);
        return error_;
    }

private:
    bool failed_ = false;
    E error_{};
};

} // namespace harbor
