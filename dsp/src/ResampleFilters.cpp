#include "dsp/ResampleFilters.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace HDA {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Zeroth-order modified Bessel function of the first kind (power series; the
// terms fall fast for the beta values used here, below 10).
double BesselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= q / (double(k) * double(k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// Design figures of one prototype. The stop-band edge follows from Kaiser's
// length estimate N - 1 = (A - 7.95) / (2.285 dw), with dw the transition
// width in radians at the prototype's rate (phases x the input rate):
//   stopbandEdge = passbandEdge + (A - 7.95) / (2.285 (N - 1)) x phases / pi.
// The estimate is not exact, so the design attenuation A lies 1.5 to 2.5 dB
// beyond the stated level; the resample kernel test measures what each
// prototype achieves (double DFT on a dense grid from the stop-band edge to
// half the prototype's rate).
struct Design {
    int32_t taps;
    int32_t phases;
    double passbandEdge;
    double designAttenuationDb;
    float statedLevelDb;
};

// Edges in fractions of half the stage's input rate; achieved = measured
// stop-band level and pass-band ripple.
// Entries 12 and 13: pass band to 0.8333 (20 kHz at 48 kHz), stop band from
// about 1.125 (27 kHz at 48 kHz), so aliases of the transition band land
// above 0.875 (21 kHz), outside the pass band.
//   12: 750 taps, 24 phases, A 73.3 dB, beta 7.119, stop edge 1.1250:
//       achieved -73.76 dB, ripple 0.0035 dB (stated level -71.7959 dB)
//   13: 655 taps, 21 phases, A 73.3 dB, beta 7.119, stop edge 1.1256:
//       achieved -73.73 dB, ripple 0.0036 dB (stated level -71.7908 dB)
// Entries 14 and 15: pass band to 0.5669, for stages whose lower rate is
// above 38 kHz:
//   14: 300 taps, 24 phases, A 73.8 dB, beta 7.174, stop edge 1.3032:
//       achieved -72.22 dB, ripple 0.0040 dB (stated level -71.3293 dB)
//   15: 260 taps, 21 phases, A 73.8 dB, beta 7.174, stop edge 1.3107:
//       achieved -72.23 dB, ripple 0.0041 dB (stated level -71.3349 dB)
// Default stage prototype: 700 taps, 8 phases, pass band to 0.875, A 80 dB,
// beta 7.857, stop edge 0.9899 (below half the input rate: no aliasing at
// all): achieved -79.62 dB, ripple 0.0017 dB (stated level -79 dB).
constexpr Design kDesigns[4] = {
    {750, 24, 0.833333, 73.3, -71.7959f},
    {655, 21, 0.833333, 73.3, -71.7908f},
    {300, 24, 0.566893, 73.8, -71.3293f},
    {260, 21, 0.566893, 73.8, -71.3349f},
};
constexpr Design kDefaultDesign = {700, 8, 0.875, 80.0, -79.0f};

double StopbandEdge(const Design& d) {
    return d.passbandEdge + (d.designAttenuationDb - 7.95) / (2.285 * double(d.taps - 1)) * double(d.phases) / kPi;
}

struct Prototype {
    ResamplerFilter header;
    std::vector<float> coefficients;

    Prototype(const Prototype&) = delete;  // header.coefficients points into this object
    Prototype& operator=(const Prototype&) = delete;
    explicit Prototype(const Design& d) {
        const double stop = StopbandEdge(d);
        coefficients = DesignKaiserLowpass(d.taps, d.phases, d.passbandEdge, stop, d.designAttenuationDb);
        header.taps = d.taps;
        header.phases = d.phases;
        header.passbandEdge = float(d.passbandEdge);
        header.stopbandEdge = float(stop);
        header.stopbandLevelDb = d.statedLevelDb;
        header.kaiserBeta = float(KaiserBeta(d.designAttenuationDb));
        header.coefficients = coefficients.data();
    }
};

// Built once, on first use (thread-safe static initialisation), never on the
// audio path: the converter selects filters when it is configured.
struct PrototypeSet {
    Prototype entries[4] = {Prototype(kDesigns[0]), Prototype(kDesigns[1]), Prototype(kDesigns[2]),
                            Prototype(kDesigns[3])};
    Prototype standard{kDefaultDesign};
    std::array<const ResamplerFilter*, 16> table{};

    PrototypeSet() {
        for (int i = 0; i < 4; ++i) table[12 + i] = &entries[i].header;
    }
};

const PrototypeSet& Prototypes() {
    static const PrototypeSet set;
    return set;
}

}  // namespace

double KaiserBeta(double a) {
    if (a > 50.0) return 0.1102 * (a - 8.7);
    if (a >= 21.0) return 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
    return 0.0;
}

std::vector<float> DesignKaiserLowpass(int32_t taps, int32_t phases, double passbandEdge, double stopbandEdge,
                                       double attenuationDb) {
    if (taps < 1 || phases < 1 || !(stopbandEdge >= passbandEdge) || !(passbandEdge > 0.0))
        throw std::invalid_argument("DesignKaiserLowpass: bad design figures");
    // Cut-off in the middle of the transition band, as a fraction of half
    // the prototype's rate (phases x the input rate).
    const double fc = 0.5 * (passbandEdge + stopbandEdge) / double(phases);
    const double beta = KaiserBeta(attenuationDb);
    const double i0beta = BesselI0(beta);
    const double centre = 0.5 * double(taps - 1);
    std::vector<double> h(static_cast<size_t>(taps));
    double sum = 0.0;
    for (int32_t n = 0; n < taps; ++n) {
        const double m = double(n) - centre;
        const double x = kPi * fc * m;
        const double sinc = (m == 0.0) ? 1.0 : std::sin(x) / x;
        const double r = (taps > 1) ? m / centre : 0.0;
        const double w = BesselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0beta;
        h[size_t(n)] = fc * sinc * w;
        sum += h[size_t(n)];
    }
    std::vector<float> out(static_cast<size_t>(taps));
    for (int32_t n = 0; n < taps; ++n) out[size_t(n)] = float(h[size_t(n)] / sum);
    return out;
}

const std::array<const ResamplerFilter*, 16>& ResamplerFilterTable() { return Prototypes().table; }

const ResamplerFilter& DefaultResamplerPrototype() { return Prototypes().standard.header; }

}  // namespace HDA
