/*
 * Wraps a single-precision real FFT from IPP: Create builds a plan and its work buffer once, and
 * Forward and Inverse then reuse both. The work buffer is scratch memory owned by the object, so
 * one object must not run two transforms at the same time. IPP setup errors throw
 * std::logic_error, failed transforms std::runtime_error, and Destroy releases what Create
 * acquired.
 */
#include "dsp/RealFft.hpp"

#include "dsp/KernelSlots.hpp"

#include <memory>
#include <stdexcept>

namespace {

// floor(log2 n) for n > 0: the number of halvings that leave a non-zero value.
int FftOrder(std::int32_t n) {
    int order = 0;
    auto v = static_cast<std::uint32_t>(n);
    while ((v >>= 1) != 0 && order < 32) ++order;
    return order;
}

}  // namespace

RealFft* RealFft::Create(std::int32_t length) {
    // Owned here until the object is complete, so that a throw frees it.
    struct Deleter {
        void operator()(RealFft* p) const { delete p; }
    };
    std::unique_ptr<RealFft, Deleter> fft(new RealFft);
    fft->length_ = length;
    // Without a plan the object can still be cloned and destroyed, but Forward and Inverse throw
    // on it.
    if (length <= 0) return fft.release();

    FftPlanR32f* plan = nullptr;
    // Length 1024 gives order 10; 1000 gives 9, a 512-point plan.
    if (zirb_ippsFFTInitAlloc_R_32f(&plan, FftOrder(length), kFftDivInvByN, kHintFast) != kKernelNoErr) {
        throw std::logic_error("Error in setting up FFT: ippsFFTInitAlloc_R_32f failed");
    }
    if (plan == nullptr) throw std::logic_error("Error in setting up FFT: length > 0 && handle == 0");

    int bufferBytes = 0;
    if (zirb_ippsFFTGetBufSize_R_32f(plan, &bufferBytes) != kKernelNoErr) {
        // The plan is still held only in a local, out of the Deleter's reach, so it is freed by
        // hand before the throw.
        zirb_ippsFFTFree_R_32f(plan);
        throw std::logic_error("Error in setting up FFT: ipp_ret != ippStsNoErr");
    }
    std::uint8_t* workBuffer = nullptr;
    if (bufferBytes != 0) {
        workBuffer = zirb_ippsMalloc_8u(bufferBytes);
        if (workBuffer == nullptr) {
            zirb_ippsFFTFree_R_32f(plan);
            throw std::logic_error("Error in setting up FFT: m_pFFTWorkBuffer == NULL");
        }
    }
    fft->plan_ = plan;
    fft->workBuffer_ = workBuffer;
    return fft.release();
}

// Builds a new plan and buffer from the length, so the copy shares no scratch memory with its
// source.
RealFft* RealFft::Clone(const RealFft* fft) { return fft == nullptr ? nullptr : Create(fft->length_); }

// The plan, not the length argument, fixes the sample count: order 9 reads 512 floats and writes
// 514 in CCS layout.
void RealFft::Forward(RealFft* const& fft, std::int32_t /*length*/, const float* src, float* dst) {
    if (fft == nullptr || fft->plan_ == nullptr ||
        zirb_ippsFFTFwd_RToCCS_32f(src, dst, fft->plan_, fft->workBuffer_) != kKernelNoErr) {
        throw std::runtime_error("fft failed");
    }
}

void RealFft::Inverse(RealFft* const& fft, std::int32_t /*length*/, const float* src, float* dst) {
    if (fft == nullptr || fft->plan_ == nullptr ||
        zirb_ippsFFTInv_CCSToR_32f(src, dst, fft->plan_, fft->workBuffer_) != kKernelNoErr) {
        throw std::runtime_error("fft failed");
    }
}

void RealFft::Magnitude(const RealFft* /*fft*/, const Complex32f* src, float* dst, std::int32_t length) {
    if (length <= 0) return;  // nothing to compute
    if (ippsMagnitude_32fc(src, dst, length) != kKernelNoErr) throw std::runtime_error("magnitude failed");
}

void RealFft::Destroy(RealFft* fft) {
    if (fft == nullptr) return;
    if (fft->workBuffer_ != nullptr) zirb_ippsFree(fft->workBuffer_);
    if (fft->plan_ != nullptr) zirb_ippsFFTFree_R_32f(fft->plan_);
    delete fft;
}
