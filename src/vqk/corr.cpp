// vqk.corr: bootstrap estimate of a correlation matrix.
#include <vqkrt/runtime.hpp>

#include <pybind11/numpy.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace py = pybind11;
using namespace vqkrt;

namespace {

// xoshiro256** seeded through splitmix64: the same stream on every platform.
class Rng {
public:
    explicit Rng(uint64_t seed) {
        for (auto& s : s_) {
            seed += 0x9e3779b97f4a7c15ULL;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            s = z ^ (z >> 31);
        }
    }
    uint64_t next() {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // Uniform in [0, n), without modulo bias.
    size_t below(size_t n) {
        const uint64_t bound = static_cast<uint64_t>(n);
        const uint64_t limit = -bound % bound;
        for (;;) {
            uint64_t x = next();
            if (x >= limit) return static_cast<size_t>(x % bound);
        }
    }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

constexpr uint64_t kSeed = 20240611ULL;

// Lets the interpreter handle a pending signal (Ctrl-C) while the loop runs
// without its lock: every 20 ms of work the lock is taken back for the check,
// and a handler's exception (KeyboardInterrupt) ends the loop, as does a stop
// (the interpreter exits).
class SignalCheck {
public:
    void operator()() {
        auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        next_ = now + std::chrono::milliseconds(20);
        py::gil_scoped_acquire hold;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        stop_point();
    }

private:
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
};
constexpr size_t kMinRows = 3;

// Mean over `bootstraps` resamples of the rows (with replacement) of the
// Pearson correlation matrix. `x` is row-major n x v, every value finite.
// A pair whose columns do not vary within a resample skips that resample;
// a pair that never varies gets 0.
std::vector<double> bootstrap(const std::vector<double>& x, size_t n, size_t v, long bootstraps,
                              SignalCheck& check) {
    std::vector<double> out(v * v, 0.0);
    for (size_t j = 0; j < v; ++j) out[j * v + j] = 1.0;
    if (n < kMinRows || v < 2) return out;

    // Centre on the full-sample means so the sums below lose no precision.
    std::vector<double> c(x);
    for (size_t j = 0; j < v; ++j) {
        double mean = 0.0;
        for (size_t i = 0; i < n; ++i) mean += c[i * v + j];
        mean /= static_cast<double>(n);
        for (size_t i = 0; i < n; ++i) c[i * v + j] -= mean;
    }

    Rng rng(kSeed);
    std::vector<unsigned> counts(n);
    std::vector<double> s1(v), s2(v * v), sum(v * v, 0.0);
    std::vector<long> used(v * v, 0);
    const double dn = static_cast<double>(n);
    for (long b = 0; b < bootstraps; ++b) {
        check();
        std::fill(counts.begin(), counts.end(), 0u);
        for (size_t i = 0; i < n; ++i) ++counts[rng.below(n)];
        std::fill(s1.begin(), s1.end(), 0.0);
        std::fill(s2.begin(), s2.end(), 0.0);
        for (size_t i = 0; i < n; ++i) {
            if ((i & 4095) == 4095) check();
            if (!counts[i]) continue;
            const double w = counts[i];
            const double* row = &c[i * v];
            for (size_t j = 0; j < v; ++j) {
                const double wj = w * row[j];
                s1[j] += wj;
                double* s2j = &s2[j * v];
                for (size_t k = j; k < v; ++k) s2j[k] += wj * row[k];
            }
        }
        for (size_t j = 0; j < v; ++j) {
            const double vj = s2[j * v + j] - s1[j] * s1[j] / dn;
            for (size_t k = j + 1; k < v; ++k) {
                const double vk = s2[k * v + k] - s1[k] * s1[k] / dn;
                if (!(vj > 0.0) || !(vk > 0.0)) continue;
                double r = (s2[j * v + k] - s1[j] * s1[k] / dn) / std::sqrt(vj * vk);
                r = std::fmax(-1.0, std::fmin(1.0, r));
                sum[j * v + k] += r;
                ++used[j * v + k];
            }
        }
    }
    for (size_t j = 0; j < v; ++j) {
        for (size_t k = j + 1; k < v; ++k) {
            const long u = used[j * v + k];
            const double r = u ? sum[j * v + k] / static_cast<double>(u) : 0.0;
            out[j * v + k] = out[k * v + j] = r;
        }
    }
    return out;
}

// corr_bootstrap(X, bootstraps): the correlation matrix of the rows of X
// with finite scores, bootstrapped.
py::object corr_bootstrap(py::handle np, const Args& a) {
    require_exact(a.get("bootstraps"), int_type(), "bootstraps");
    long bootstraps = a.get("bootstraps").cast<long>();
    if (bootstraps < 1)
        value_error("bootstraps must be a positive integer, got " + std::to_string(bootstraps));
    auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        np.attr("asarray")(a.get("X"), py::arg("dtype") = np.attr("float64")));
    if (!arr) throw py::error_already_set();
    if (arr.ndim() != 2)
        value_error("X must be a two-dimensional array, got " + std::to_string(arr.ndim()) +
                    " dimension(s)");
    const size_t rows = static_cast<size_t>(arr.shape(0));
    const size_t v = static_cast<size_t>(arr.shape(1));
    // Rows with a missing or infinite score take no part.
    std::vector<double> x;
    x.reserve(rows * v);
    size_t n = 0;
    const double* data = arr.data();
    for (size_t i = 0; i < rows; ++i) {
        const double* row = data + i * v;
        bool finite = true;
        for (size_t j = 0; j < v && finite; ++j) finite = std::isfinite(row[j]);
        if (!finite) continue;
        x.insert(x.end(), row, row + v);
        ++n;
    }
    std::vector<double> out;
    {
        SignalCheck check;
        py::gil_scoped_release release;
        out = bootstrap(x, n, v, bootstraps, check);
    }
    py::array_t<double> result({v, v});
    std::copy(out.begin(), out.end(), result.mutable_data());
    return std::move(result);
}

}  // namespace

PYBIND11_MODULE(corr, m) {
    py::module_ np = py::module_::import("numpy");
    def(m, "corr_bootstrap", nullptr, Sig().arg("X").arg("bootstraps", py::int_(1000)),
        [np](const Args& a) { return corr_bootstrap(np, a); });
}
