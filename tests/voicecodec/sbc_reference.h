// The SBC analysis filter of the A2DP specification in double precision, written from
// its equations, and the published 8-subband prototype filter it uses.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace vc {

// A2DP specification, SBC appendix: analysis window coefficients C[0..79], 8 subbands.
constexpr std::array<double, 80> kProto8 = {
    0.00000000E+00,  1.56575398E-04,  3.43256425E-04,  5.54620202E-04,  8.23919506E-04,
    1.13992507E-03,  1.47640169E-03,  1.78371725E-03,  2.01182542E-03,  2.10371989E-03,
    1.99454554E-03,  1.61656283E-03,  9.02154502E-04,  -1.78805361E-04, -1.64973098E-03,
    -3.49717454E-03, 5.65949473E-03,  8.02941163E-03,  1.04584443E-02,  1.27472335E-02,
    1.46525263E-02,  1.59045603E-02,  1.62208471E-02,  1.53184106E-02,  1.29371806E-02,
    8.85757540E-03,  2.92408442E-03,  -4.91578024E-03, -1.46404076E-02, -2.61098752E-02,
    -3.90751381E-02, -5.31873032E-02, 6.79989431E-02,  8.29847578E-02,  9.75753918E-02,
    1.11196689E-01,  1.23264548E-01,  1.33264415E-01,  1.40753505E-01,  1.45389847E-01,
    1.46955068E-01,  1.45389847E-01,  1.40753505E-01,  1.33264415E-01,  1.23264548E-01,
    1.11196689E-01,  9.75753918E-02,  8.29847578E-02,  -6.79989431E-02, -5.31873032E-02,
    -3.90751381E-02, -2.61098752E-02, -1.46404076E-02, -4.91578024E-03, 2.92408442E-03,
    8.85757540E-03,  1.29371806E-02,  1.53184106E-02,  1.62208471E-02,  1.59045603E-02,
    1.46525263E-02,  1.27472335E-02,  1.04584443E-02,  8.02941163E-03,  -5.65949473E-03,
    -3.49717454E-03, -1.64973098E-03, -1.78805361E-04, 9.02154502E-04,  1.61656283E-03,
    1.99454554E-03,  2.10371989E-03,  2.01182542E-03,  1.78371725E-03,  1.47640169E-03,
    1.13992507E-03,  8.23919506E-04,  5.54620202E-04,  3.43256425E-04,  1.56575398E-04,
};

// Analysis matrix M[k][i] = cos((k + 1/2)(i - 4) pi / 8).
inline double analysis_cos(int k, int i)
{
    return std::cos((k + 0.5) * (i - 4) * std::acos(-1.0) / 8.0);
}

// The encoder's analysis as the A2DP specification draws it: shift 8 samples into X (X[0]
// newest), window, fold into Y[0..15], matrix into S[0..7].
class ReferenceAnalysis {
public:
    // Feeds 8 samples in time order; returns the 8 subband samples in PCM units.
    std::array<double, 8> block(const int16_t *samples)
    {
        for (int i = 79; i >= 8; i--) {
            x_[i] = x_[i - 8];
        }
        for (int i = 7; i >= 0; i--) {
            x_[i] = samples[7 - i];
        }
        std::array<double, 16> y{};
        for (int i = 0; i < 16; i++) {
            for (int j = 0; j < 5; j++) {
                y[i] += kProto8[i + 16 * j] * x_[i + 16 * j];
            }
        }
        std::array<double, 8> s{};
        for (int k = 0; k < 8; k++) {
            for (int i = 0; i < 16; i++) {
                s[k] += analysis_cos(k, i) * y[i];
            }
        }
        return s;
    }

private:
    std::array<double, 80> x_{};
};

}  // namespace vc
