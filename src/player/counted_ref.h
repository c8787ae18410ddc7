// One counted reference to an object of the player module (AddRef/Release), released when its owner goes:
// the way BusPtr owns a bus connection and KeyPtr a settings key.
#pragma once

#include <utility>

template <class T>
class CountedRef {
public:
    CountedRef() = default;
    // Takes over a reference the caller holds (does not add one).
    explicit CountedRef(T* adopted) : object_(adopted) {}
    ~CountedRef() { reset(); }
    CountedRef(CountedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    CountedRef& operator=(CountedRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    CountedRef(const CountedRef&) = delete;
    CountedRef& operator=(const CountedRef&) = delete;

    // Releases the reference held, and takes over `adopted`.
    void reset(T* adopted = nullptr) {
        T* old = std::exchange(object_, adopted);
        if (old) old->Release();
    }
    // Gives up the reference without releasing it.
    T* detach() { return std::exchange(object_, nullptr); }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};
