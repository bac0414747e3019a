#pragma once

#include <cstdint>

struct Complex32f;
struct FftPlanR32f;

// Single-precision real-to-complex FFT of N = 2^order points, order =
// floor(log2 length). Spectra use the CCS packing: N/2 + 1 complex values
// (N + 2 floats, re and im interleaved), the imaginary parts of bins 0 and
// N/2 present and zero. The forward transform is unscaled; the inverse
// divides by N.
//
// The plan and the work buffer are made once, at creation, through
// the kernel slots, so a transform allocates nothing and runs the variant
// chosen for the processor. An object carries its own work buffer: two
// threads may transform at once only on different objects.
class RealFft {
public:
    // A new object; a length of 0 or below gives an object that can be
    // destroyed but not used for transforms. Throws std::logic_error when the
    // platform cannot set the transform up; nothing is left allocated then.
    static RealFft* Create(std::int32_t length);
    // A new object created as Create would for fft's length; null for null.
    static RealFft* Clone(const RealFft* fft);

    // Forward transform of N real samples into N/2 + 1 CCS values. The length
    // argument is not read: N is fixed at creation. Throws std::runtime_error
    // "fft failed" when the platform reports an error or the object cannot
    // transform (null, or made with a length of 0 or below).
    static void Forward(RealFft* const& fft, std::int32_t length, const float* src, float* dst);
    // Inverse transform of N/2 + 1 CCS values into N real samples, divided by
    // N. Errors as Forward.
    static void Inverse(RealFft* const& fft, std::int32_t length, const float* src, float* dst);

    // Modulus of each of length complex values (the object is not read).
    // Throws std::runtime_error "magnitude failed" on null pointers.
    static void Magnitude(const RealFft* fft, const Complex32f* src, float* dst, std::int32_t length);

    // Frees the work buffer, the plan and the object; null is allowed.
    static void Destroy(RealFft* fft);

private:
    RealFft() = default;
    ~RealFft() = default;
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::int32_t length_ = 0;
    FftPlanR32f* plan_ = nullptr;         // null when the length is not positive
    std::uint8_t* workBuffer_ = nullptr;  // null when none is needed
};
