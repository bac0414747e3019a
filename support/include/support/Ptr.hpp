#pragma once

// AL::Ptr<T>: a counted owning pointer. Copies share the object and a count
// that is a plain int (not thread-safe: copies of one pointer are used by one
// thread at a time); the last copy to go deletes the object and the count.
//
// Dereferencing an empty pointer throws AL::Exception "Pointer with null value".
//
// AL::serialize for a Ptr: reading creates a fresh object first and reads
// into it; writing an empty pointer writes nothing (the member stays null).

#include <utility>

#include "support/Exception.hpp"
#include "support/Serializer.hpp"

namespace AL {

// GCC cannot see that a count read after another copy was released is still
// above zero, and warns of a use after free where there is none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"

template <class T>
class Ptr {
public:
    Ptr() = default;
    // Takes ownership of the object (null gives an empty pointer).
    explicit Ptr(T* object) { Reset(object); }
    Ptr(const Ptr& other) : object_(other.object_), count_(other.count_) {
        if (count_ != nullptr) ++*count_;
    }
    Ptr(Ptr&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)), count_(std::exchange(other.count_, nullptr)) {}
    Ptr& operator=(Ptr other) noexcept {
        std::swap(object_, other.object_);
        std::swap(count_, other.count_);
        return *this;
    }
    ~Ptr() { Release(); }

    // Drops this copy's share, then owns the new object (if any).
    void Reset(T* object = nullptr) {
        Release();
        if (object != nullptr) {
            count_ = new int(1);  // may throw: the object is then deleted
            object_ = object;
        }
    }

    T* Get() const { return object_; }
    T& operator*() const { return *Checked(); }
    T* operator->() const { return Checked(); }
    explicit operator bool() const { return object_ != nullptr; }
    // Number of pointers sharing the object (0 when empty).
    int UseCount() const { return count_ != nullptr ? *count_ : 0; }

private:
    T* Checked() const {
        if (object_ == nullptr) {
            Exception error;
            error.Throw("Pointer with null value");
        }
        return object_;
    }
    void Release() {
        T* object = std::exchange(object_, nullptr);
        int* count = std::exchange(count_, nullptr);
        if (count != nullptr && --*count == 0) {
            delete object;
            delete count;
        }
    }

    T* object_ = nullptr;
    int* count_ = nullptr;
};

#pragma GCC diagnostic pop

// T provides `void serialize(AL::Serializer&)`.
template <class T>
void serialize(Serializer& s, Ptr<T>& ptr) {
    if (s.IsReading()) {
        ptr = Ptr<T>(new T());
        ptr->serialize(s);
        return;
    }
    if (ptr) ptr->serialize(s);
}

}  // namespace AL
