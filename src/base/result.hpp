// Result-or-error values: every fallible operation of the service returns one.
#pragma once

#include <string>
#include <utility>

#if __has_include(<expected>)
#include <expected>
#endif

namespace qstats {

// An error is a message text; callers test for it first and pass it up unchanged.
struct Error {
    std::string message;
};

#if defined(__cpp_lib_expected)

template <class T>
using Result = std::expected<T, Error>;
using Failure = std::unexpected<Error>;

#else

// clang-14 (the fuzzing toolchain) cannot compile libstdc++'s <expected>; this is the
// small subset of it that the service uses, with the same meaning.
class Failure {
public:
    explicit Failure(Error e) : error_(std::move(e)) {}
    Error& error() & { return error_; }
    Error&& error() && { return std::move(error_); }

private:
    Error error_;
};

template <class T>
class Result {
public:
    Result() requires std::is_default_constructible_v<T> : ok_(true), value_() {}
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Failure> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& v)
        : ok_(true), value_(std::forward<U>(v)) {}
    Result(Failure f) : ok_(false), error_(std::move(f).error()) {}
    Result(const Result& o) : ok_(o.ok_) {
        ok_ ? (void)new (&value_) T(o.value_) : (void)new (&error_) Error(o.error_);
    }
    Result(Result&& o) noexcept : ok_(o.ok_) {
        ok_ ? (void)new (&value_) T(std::move(o.value_))
            : (void)new (&error_) Error(std::move(o.error_));
    }
    Result& operator=(Result o) {
        this->~Result();
        new (this) Result(std::move(o));
        return *this;
    }
    ~Result() { ok_ ? value_.~T() : error_.~Error(); }

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    T& value() & { return value_; }
    const T& value() const& { return value_; }
    T&& value() && { return std::move(value_); }
    T& operator*() & { return value_; }
    const T& operator*() const& { return value_; }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }
    Error& error() & { return error_; }
    const Error& error() const& { return error_; }

private:
    bool ok_;
    union {
        T value_;
        Error error_;
    };
};

template <>
class Result<void> {
public:
    Result() : ok_(true) {}
    Result(Failure f) : ok_(false), error_(std::move(f).error()) {}
    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const {}
    const Error& error() const { return error_; }

private:
    bool ok_;
    Error error_;
};

#endif

// The failing side of a Result: `return fail("bad status: " + text);`
inline Failure fail(std::string message) {
    return Failure(Error{std::move(message)});
}
inline Failure fail(Error e) {
    return Failure(std::move(e));
}

}  // namespace qstats
