// Buffers that are filled in full right after they are made, so that zeroing them first is wasted work.
#pragma once

#include <cstddef>
#include <memory>

namespace vorlan::kernels {

// A fixed-size array whose entries start uninitialised: a large buffer is then touched once, by
// whoever fills it, instead of once by a zero fill and again by the fill.
template <class T> class Filled {
public:
    Filled() = default;
    explicit Filled(std::size_t size) : values_(new T[size > 0 ? size : 1]), size_(size) {}

    T *data() { return values_.get(); }
    const T *data() const { return values_.get(); }
    std::size_t size() const { return size_; }
    T &operator[](std::size_t i) { return values_[i]; }
    const T &operator[](std::size_t i) const { return values_[i]; }

private:
    std::unique_ptr<T[]> values_;
    std::size_t size_ = 0;
};

}  // namespace vorlan::kernels
