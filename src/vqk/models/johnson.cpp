// vqk.models.johnson: Johnson SU/SB/SL marginals fitted by the percentile
// method, their transforms, distribution objects and Kolmogorov-Smirnov scores.
//
// The scores are the calibration objective, evaluated thousands of times per
// variable, so kstest_statistic has a native path: the whole fit, transform
// and test on doubles, with numpy's floating-point error handling honoured,
// computed as the library path computes them (its powers by the C library's
// pow, its logarithms by numpy's loop), so both give the same bits.
// It runs only while the instance's fit and Y2X are this module's; whenever a
// case leaves the plain finite road (overflow, a zero divisor, unsupported
// dtype, nothing left to test, an error mode the path cannot mirror) the call
// runs the library path instead, which gives the reference result.
#include <vqkrt/runtime.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace vqkrt;

namespace {

// The names a call looks up, interned once: the calibration looks them up at
// every call of its objective.
#define VQK_NAME(name) py::str name = interned(#name)
struct Names {
    // Module globals.
    VQK_NAME(np);
    VQK_NAME(math);
    VQK_NAME(Number);
    VQK_NAME(norm);
    VQK_NAME(kstest);
    VQK_NAME(johnsonsu);
    VQK_NAME(johnsonsb);
    VQK_NAME(johnsonsl);
    // Functions of numpy and math.
    VQK_NAME(asarray);
    VQK_NAME(percentile);
    VQK_NAME(isnan);
    VQK_NAME(log);
    VQK_NAME(sqrt);
    VQK_NAME(exp);
    VQK_NAME(sinh);
    VQK_NAME(geterr);
    VQK_NAME(float64);
    VQK_NAME(acosh);
    VQK_NAME(asinh);
    VQK_NAME(cdf);
    // Members of an instance.
    VQK_NAME(fitness);
    VQK_NAME(kstest_statistic);
    VQK_NAME(fit);
    VQK_NAME(Y2X);
    VQK_NAME(tolerance);
};
#undef VQK_NAME

struct State {
    py::module_ m;
    Names names;
    // This module's functions, to recognise them behind a looked-up method.
    py::object fn_fitness, fn_statistic, fn_fit, fn_y2x;
    py::object ndtr_capsule;
    // numpy's functions as read from the module `np` names last (numpy's, not
    // this module's, so they may be kept); a new `np` empties it.
    mutable py::object np_seen;
    mutable py::dict np_functions;
};

// The module's globals as one call reads them: each where the call uses it,
// `np` once and numpy's functions through it, so the native objective pays
// one lookup of `np` and a kept function each.
class Globals {
public:
    explicit Globals(const State& st) : n(st.names), st_(st) {}
    const Names& n;
    py::object operator[](py::handle name) const { return global(st_.m, name); }
    py::handle np() const {
        if (!np_) {
            np_ = global(st_.m, n.np);
            if (!np_.is(st_.np_seen)) {
                st_.np_functions = py::dict();
                st_.np_seen = np_;
            }
        }
        return np_;
    }
    py::object np(py::handle name) const {
        py::handle module = np();
        // Another thread may have read another np since; then nothing is kept.
        if (!st_.np_seen.is(module)) return module.attr(name);
        PyObject* kept = PyDict_GetItemWithError(st_.np_functions.ptr(), name.ptr());
        if (kept) return py::reinterpret_borrow<py::object>(kept);
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object fn = module.attr(name);
        if (st_.np_seen.is(module)) st_.np_functions[name] = fn;  // unless np changed meanwhile
        return fn;
    }

private:
    const State& st_;
    mutable py::object np_;
};

bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool equals(py::handle a, const char* text) {
    int r = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// ---------------------------------------------------------------------------
// Interpreter numbers with the interpreter's operators, so that the library
// path keeps the types and floating-point handling of the objects involved
// (plain floats, numpy scalars, arrays).

struct PyNum {
    py::object o;
};

PyNum lit(double v) { return PyNum{py::float_(v)}; }

#define VQK_BINOP(op, fn)                                                      \
    inline PyNum operator op(const PyNum& a, const PyNum& b) {                 \
        return PyNum{checked(fn(a.o.ptr(), b.o.ptr()))};                       \
    }                                                                          \
    inline PyNum operator op(double a, const PyNum& b) { return lit(a) op b; } \
    inline PyNum operator op(const PyNum& a, double b) { return a op lit(b); }
VQK_BINOP(+, PyNumber_Add)
VQK_BINOP(-, PyNumber_Subtract)
VQK_BINOP(*, PyNumber_Multiply)
VQK_BINOP(/, PyNumber_TrueDivide)
#undef VQK_BINOP

inline PyNum operator-(const PyNum& a) { return PyNum{checked(PyNumber_Negative(a.o.ptr()))}; }

#define VQK_CMPOP(op, code)                                                                \
    inline bool operator op(const PyNum& a, double b) {                                    \
        return truth(checked(PyObject_RichCompare(a.o.ptr(), py::float_(b).ptr(), code))); \
    }                                                                                      \
    inline bool operator op(const PyNum& a, const PyNum& b) {                              \
        return truth(checked(PyObject_RichCompare(a.o.ptr(), b.o.ptr(), code)));           \
    }
VQK_CMPOP(>, Py_GT)
VQK_CMPOP(<, Py_LT)
VQK_CMPOP(>=, Py_GE)
#undef VQK_CMPOP

PyNum apply(py::handle fn, const PyNum& x) { return PyNum{fn(x.o)}; }

// ---------------------------------------------------------------------------
// The percentile fit, written once for both number kinds. Traits supply the
// scalar functions (with the math module's domain errors), squaring, the
// contract checks and the tolerance as read from the instance.

template <class V>
struct Fitted {
    const char* type;
    V aX, bX, aY, bY;
};

template <class T, class V = typename T::V>
Fitted<V> fit_spreads(const T& t, const V& ya, const V& yb, const V& yc, const V& yd, const V& z) {
    V m = yd - yc;
    V n = yb - ya;
    V p = yc - yb;
    if (t.asserting() && !(m > 0 && n > 0 && p > 0)) t.fail("m, n, and p must be positive");
    V D = m * n / t.square(p);
    if (D - 1 > t.tolerance()) {
        V aX = 2 * z / t.acosh(0.5 * (m / p + n / p));
        V bX = aX * t.asinh((n / p - m / p) / (2 * t.sqrt(D - 1)));
        V aY = 2 * p * t.sqrt(D - 1) / ((m / p + n / p - 2) * t.sqrt(m / p + n / p + 2));
        V bY = (yc + yb) / 2 + p * (n / p - m / p) / (2 * (m / p + n / p - 2));
        return {"su", aX, bX, aY, bY};
    }
    if (D - 1 < -t.tolerance()) {
        V aX = z / t.acosh(0.5 * t.sqrt((1 + p / m) * (1 + p / n)));
        V bX = aX *
               t.asinh((p / n - p / m) * t.sqrt((1 + p / m) * (1 + p / n) - 4) / (2 * (1 / D - 1)));
        V aY = p * t.sqrt(t.square((1 + p / m) * (1 + p / n) - 2) - 4) / (1 / D - 1);
        V bY = (yc + yb) / 2 - aY / 2 + p * (p / n - p / m) / (2 * (1 / D - 1));
        return {"sb", aX, bX, aY, bY};
    }
    if (t.asserting() && !(m / p > 1 && m >= 0)) t.fail("m / p > 1 and m >= 0 must be true");
    V aX = 2 * z / t.log(m / p);
    V bX = aX * t.log((m / p - 1) / (p * t.sqrt(m / p)));
    V aY = t.constant(0.0);
    V bY = (yc + yb) / 2 - 0.5 * p * (m / p + 1) / (m / p - 1);
    return {"sl", aX, bX, aY, bY};
}

// Library traits: interpreter objects, the math module, assertions.
struct PyTraits {
    using V = PyNum;
    const Globals& g;
    py::handle math;
    py::handle self;
    bool asserting() const { return assertions_enabled(); }
    [[noreturn]] void fail(const char* text) const { raise(PyExc_AssertionError, text); }
    PyNum tolerance() const { return PyNum{self.attr(g.n.tolerance)}; }
    PyNum square(const PyNum& x) const {
        return PyNum{checked(PyNumber_Power(x.o.ptr(), py::int_(2).ptr(), Py_None))};
    }
    PyNum constant(double v) const { return lit(v); }
    PyNum acosh(const PyNum& x) const { return apply(math.attr(g.n.acosh), x); }
    PyNum asinh(const PyNum& x) const { return apply(math.attr(g.n.asinh), x); }
    PyNum sqrt(const PyNum& x) const { return apply(math.attr(g.n.sqrt), x); }
    PyNum log(const PyNum& x) const { return apply(math.attr(g.n.log), x); }
};

// Native traits: doubles. A failed check or a math-module domain error ends
// the fit as the library's ValueError/AssertionError would (score 1.0).
struct Unfit {};

struct NativeTraits {
    using V = double;
    double tol;
    bool asserting() const { return true; }
    [[noreturn]] void fail(const char*) const { throw Unfit{}; }
    double tolerance() const { return tol; }
    // The library squares with the C library's pow, which can differ from
    // x * x in the last place; the compiler turns pow(x, 2.0) into x * x, so
    // the exponent is hidden from it.
    double square(double x) const {
        double two = 2.0;
        asm volatile("" : "+m"(two));
        return std::pow(x, two);
    }
    double constant(double v) const { return v; }
    double acosh(double x) const {
        if (x < 1.0) throw Unfit{};
        return std::acosh(x);
    }
    double asinh(double x) const { return std::asinh(x); }
    double sqrt(double x) const {
        if (x < 0.0) throw Unfit{};
        return std::sqrt(x);
    }
    double log(double x) const {
        if (x <= 0.0) throw Unfit{};
        return std::log(x);
    }
};

// ---------------------------------------------------------------------------
// Library members.

py::object fit_library(const Globals& g, py::handle self, py::handle data_in, double z) {
    py::object data = g.np(g.n.asarray)(data_in);
    py::object cdf = g[g.n.norm].attr(g.n.cdf);
    py::object percentile = g.np(g.n.percentile);
    py::object math = g[g.n.math];
    const double args[4] = {-3.0 * z, -z, z, 3.0 * z};
    PyNum y[4];
    for (int i = 0; i < 4; ++i) {
        py::object P = cdf(py::float_(args[i]));
        py::object q = checked(PyNumber_Multiply(P.ptr(), py::int_(100).ptr()));
        y[i] = PyNum{percentile(data, q)};
    }
    Fitted<PyNum> f = fit_spreads(PyTraits{g, math, self}, y[0], y[1], y[2], y[3], lit(z));
    return py::make_tuple(py::str(f.type), f.aX.o, f.bX.o, f.aY.o, f.bY.o);
}

// Y2X (forward, on "Y") and X2Y (on "X") on a number or array, with numpy's
// element-wise functions.
py::object transform(const Globals& g, const Args& a, bool forward) {
    PyNum aX = lit(to_double(a.get("aX"))), bX = lit(to_double(a.get("bX")));
    PyNum aY = lit(to_double(a.get("aY"))), bY = lit(to_double(a.get("bY")));
    py::object v = a.get(forward ? "Y" : "X");
    int number = PyObject_IsInstance(v.ptr(), g[g.n.Number].ptr());
    if (number < 0) throw py::error_already_set();
    if (!number) v = g.np(g.n.asarray)(v);
    PyNum x{v};
    py::handle type = a.get("type");
    auto np_log = [&](const PyNum& u) { return apply(g.np(g.n.log), u); };
    if (equals(type, "su")) {
        if (!forward) return (bY + aY * apply(g.np(g.n.sinh), (x - bX) / aX)).o;
        PyNum yn = (x - bY) / aY;
        PyNum sq{checked(PyNumber_Power(yn.o.ptr(), py::int_(2).ptr(), Py_None))};
        return (aX * np_log(yn + apply(g.np(g.n.sqrt), 1 + sq)) + bX).o;
    }
    if (equals(type, "sb")) {
        if (!forward) return (bY + aY / (1 + apply(g.np(g.n.exp), -(x - bX) / aX))).o;
        PyNum yn = (x - bY) / aY;
        return (aX * np_log(yn / (1 - yn)) + bX).o;
    }
    if (equals(type, "sl")) {
        if (!forward) return (bY + apply(g.np(g.n.exp), (x - bX) / aX)).o;
        return (aX * np_log(x - bY) + bX).o;
    }
    value_error("Unknown type: " + std::string(py::str(type)));
}

// z[0]: the z-value of a parameter vector.
py::object first_item(py::handle z) {
    return checked(PyObject_GetItem(z.ptr(), py::int_(0).ptr()));
}

// Steps fit, transform, drop NaN and test through the instance's fit and Y2X
// (`y2x` when already looked up): the test's result object.
py::object test_library(const Globals& g, py::handle self, py::handle fit, py::object y2x,
                        py::handle z, py::handle data) {
    py::object z0 = first_item(z);
    std::vector<py::object> m = unpack(fit(data, z0), 5);
    if (!y2x) y2x = self.attr(g.n.Y2X);
    py::object X = y2x(data, m[0], m[1], m[2], m[3], m[4]);
    py::object keep = checked(PyNumber_Invert(g.np(g.n.isnan)(X).ptr()));
    py::object kept = checked(PyObject_GetItem(X.ptr(), keep.ptr()));
    return g[g.n.kstest](kept, py::str("norm"));
}

bool failed_fit(py::error_already_set& e) {
    return e.matches(PyExc_ValueError) || e.matches(PyExc_AssertionError);
}

// A bound method of `self` whose function is `fn`.
bool is_own(py::handle bound, py::handle fn) {
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == fn.ptr();
}

// ---------------------------------------------------------------------------
// The native path.

// The statistics library's own standard normal distribution function (its
// C entry point), when it offers one; norm.cdf evaluates the same function.
using NdtrFn = double (*)(double, int);
NdtrFn library_ndtr = nullptr;

void bind_library_ndtr(State& st) {
    static const char* const kSignature = "double (double, int __pyx_skip_dispatch)";
    try {
        py::object capi = py::module_::import("scipy.special.cython_special").attr("__pyx_capi__");
        if (!PyDict_Check(capi.ptr())) return;
        PyObject* capsule = PyDict_GetItemString(capi.ptr(), "__pyx_fuse_1ndtr");
        if (!capsule || !PyCapsule_IsValid(capsule, kSignature)) return;
        st.ndtr_capsule = py::reinterpret_borrow<py::object>(capsule);
        library_ndtr = reinterpret_cast<NdtrFn>(PyCapsule_GetPointer(capsule, kSignature));
    } catch (py::error_already_set&) {
        // The own evaluation below stands in.
    }
}

// Standard normal distribution function: the library's, else evaluated as it
// does (erf near the centre, erfc in the tails).
double ndtr(double a) {
    if (library_ndtr) return library_ndtr(a, 0);
    if (std::isnan(a)) return a;
    const double x = a * M_SQRT1_2;
    const double z = std::fabs(x);
    if (z < M_SQRT1_2) return 0.5 + 0.5 * std::erf(x);
    const double y = 0.5 * std::erfc(z);
    return x > 0 ? 1.0 - y : y;
}

// numpy's linear percentiles (each q in [0, 1]) of finite values, by
// selection: `w` is reordered.
void percentiles(std::vector<double>& w, const double* q, double* out, int count) {
    const size_t n = w.size();
    std::vector<size_t> prev(count), ranks;
    std::vector<double> t(count);
    std::vector<bool> top(count);
    for (int i = 0; i < count; ++i) {
        const double v = static_cast<double>(n - 1) * q[i];
        if (v >= static_cast<double>(n - 1)) {
            // numpy takes the maximum at both ends, weighted against index -1
            top[i] = true;
            prev[i] = n - 1;
            t[i] = v + 1;
            ranks.push_back(n - 1);
        } else {
            const double f = std::floor(v);
            top[i] = false;
            prev[i] = static_cast<size_t>(f);
            t[i] = v - f;
            ranks.push_back(prev[i]);
            ranks.push_back(prev[i] + 1);
        }
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    size_t lo = 0;
    for (size_t k : ranks) {
        if (k == lo)
            std::iter_swap(w.begin() + k, std::min_element(w.begin() + k, w.end()));
        else
            std::nth_element(w.begin() + lo, w.begin() + k, w.end());
        lo = k + 1;
    }
    for (int i = 0; i < count; ++i) {
        const double a = w[prev[i]];
        const double b = top[i] ? a : w[prev[i] + 1];
        const double diff = b - a;
        out[i] = t[i] >= 0.5 ? b - diff * (1 - t[i]) : a + diff * t[i];
    }
}

constexpr int kFpFlags = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

// Keeps the compiler from moving floating-point work across the flag tests.
template <class T>
inline void fp_fence(T& v) {
    asm volatile("" : "+m"(v) : : "memory");
}

inline void fp_clear() { std::feclearexcept(FE_ALL_EXCEPT); }
inline int fp_raised() { return std::fetestexcept(kFpFlags); }

// Floating-point events of the element-wise steps, as numpy's ufuncs would see
// them: the flags raised by one step and that step's ufunc name.
struct Event {
    int flags;
    const char* ufunc;
};

// Element-wise steps over one array, each measured like one ufunc call.
class Steps {
public:
    Steps(std::vector<double>& x, std::vector<Event>& events) : x_(x), events_(events) {}
    // x = f(x)
    template <class F>
    void run(const char* ufunc, F f) {
        measure(ufunc, [&](double* p, size_t i) { p[i] = f(p[i]); });
    }
    // x = f(x, other)
    template <class F>
    void run_with(const char* ufunc, const std::vector<double>& other, F f) {
        measure(ufunc, [&](double* p, size_t i) { p[i] = f(p[i], other[i]); });
    }

private:
    template <class Body>
    void measure(const char* ufunc, Body body) {
        fp_clear();
        double* p = x_.data();
        fp_fence(p);
        for (size_t i = 0, n = x_.size(); i < n; ++i) body(p, i);
        fp_fence(p);
        if (int fl = fp_raised()) events_.push_back({fl, ufunc});
    }
    std::vector<double>& x_;
    std::vector<Event>& events_;
};

enum class Family { SU, SB, SL };

Family family_of(const char* type) {
    const std::string t = type;
    return t == "su" ? Family::SU : t == "sb" ? Family::SB : Family::SL;
}

// numpy's log of `x`, in place. The library path takes its logarithms from
// numpy's loop, whose results can differ from the C library's in the last
// place, so the native path takes them from that loop too. numpy reports
// floating-point errors by its error state; with `quiet` it reports none
// (the caller accounts for them).
void numpy_log(const Globals& g, std::vector<double>& x, bool quiet) {
    if (x.empty()) return;
    py::capsule owner(x.data(), [](void*) {});
    py::array_t<double> view(static_cast<py::ssize_t>(x.size()), x.data(), owner);
    py::dict out;
    out["out"] = view;
    std::optional<FloatErrorsIgnored> ignored;
    if (quiet) ignored.emplace(g.np(), std::initializer_list<const char*>{"all"});
    checked(PyObject_Call(g.np(g.n.log).ptr(), py::make_tuple(view).ptr(), out.ptr()));
}

// The floating-point flags that a logarithm over `x` raises, numpy's as the C
// library's: division by zero at a zero, invalid at a negative number.
int log_flags(const std::vector<double>& x) {
    int flags = 0;
    for (double v : x) {
        if (v == 0.0)
            flags |= FE_DIVBYZERO;
        else if (std::isless(v, 0.0))
            flags |= FE_INVALID;
    }
    return flags;
}

// Y2X of the sample in place, step by step as numpy's ufuncs evaluate it.
void transform_steps(const Globals& g, std::vector<double>& y, const Fitted<double>& f,
                     std::vector<Event>& events) {
    const double aX = f.aX, bX = f.bX, aY = f.aY, bY = f.bY;
    const Family family = family_of(f.type);
    Steps s(y, events);
    s.run("subtract", [=](double v) { return v - bY; });
    if (family != Family::SL) {
        s.run("divide", [=](double v) { return v / aY; });
        std::vector<double> other = y;  // the right operand, evaluated first
        Steps o(other, events);
        if (family == Family::SU) {
            o.run("square", [](double v) { return v * v; });
            o.run("add", [](double v) { return 1 + v; });
            o.run("sqrt", [](double v) { return std::sqrt(v); });
            s.run_with("add", other, [](double a, double b) { return a + b; });
        } else {
            o.run("subtract", [](double v) { return 1 - v; });
            s.run_with("divide", other, [](double a, double b) { return a / b; });
        }
    }
    if (int flags = log_flags(y)) events.push_back({flags, "log"});
    numpy_log(g, y, true);
    s.run("multiply", [=](double v) { return aX * v; });
    s.run("add", [=](double v) { return v + bX; });
}

// Two-sided Kolmogorov-Smirnov statistic of scores against the standard
// normal distribution, without sorting. The distribution values go into
// `size` bins of width 1/size, with size at least the number of scores:
// inside a bin the largest value has the largest D+ candidate and the
// smallest value the largest D- candidate, because the rank steps by
// 1/kept while the value moves by less.
class KsBins {
public:
    explicit KsBins(size_t size) : bins_(size) {}
    void add(double score) {
        const double c = ndtr(score);
        const size_t n = bins_.size();
        size_t k = static_cast<size_t>(c * static_cast<double>(n));
        if (k >= n) k = n - 1;
        Bin& b = bins_[k];
        ++b.count;
        b.lo = std::min(b.lo, c);
        b.hi = std::max(b.hi, c);
        ++kept_;
    }
    size_t kept() const { return kept_; }
    double statistic() const {
        const double nd = static_cast<double>(kept_);
        double dplus = -INFINITY, dminus = -INFINITY;
        size_t rank = 0;
        for (const Bin& b : bins_) {
            if (!b.count) continue;
            dminus = std::max(dminus, b.lo - static_cast<double>(rank) / nd);
            rank += b.count;
            dplus = std::max(dplus, static_cast<double>(rank) / nd - b.hi);
        }
        return dplus > dminus ? dplus : dminus;
    }

private:
    struct Bin {
        double lo = INFINITY, hi = -INFINITY;
        size_t count = 0;
    };
    std::vector<Bin> bins_;
    size_t kept_ = 0;
};

// Y2X of one value up to its logarithm, the operations in numpy's order: the
// score is aX * log(inner) + bX.
struct Inner {
    Family family;
    double aY, bY;
    double operator()(double v) const {
        if (family == Family::SL) return v - bY;
        const double yn = (v - bY) / aY;
        if (family == Family::SU) return yn + std::sqrt(1 + yn * yn);
        return yn / (1 - yn);
    }
};

enum class Outcome { Value, Unfit, Library };

struct NativeResult {
    Outcome outcome;
    double value = 0.0;
};

// The sample as doubles when the native path can take it as numpy would.
bool sample_doubles(py::handle arr, std::vector<double>& out) {
    py::array a = py::reinterpret_borrow<py::array>(arr);
    const char kind = a.dtype().kind();
    const bool is_float64 = kind == 'f' && a.dtype().itemsize() == 8;
    const bool is_int = kind == 'i' || kind == 'u';
    if (!is_float64 && !is_int) return false;
    auto c = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
    if (!c) {
        PyErr_Clear();
        return false;
    }
    const double* p = c.data();
    out.assign(p, p + c.size());
    if (is_int) {
        // Exact in doubles, differences included.
        for (double v : out)
            if (!(std::fabs(v) < 4503599627370496.0)) return false;
    }
    return true;
}

// numpy's error modes for the raised flags: true when all are "ignore" or
// "warn" (then the warnings are appended), false when another mode applies.
bool mirror_errors(const Globals& g, const std::vector<Event>& events,
                   std::vector<std::string>& warnings) {
    if (events.empty()) return true;
    py::dict modes = g.np(g.n.geterr)();
    static const struct {
        int flag;
        const char* key;
        const char* text;
    } kinds[] = {{FE_DIVBYZERO, "divide", "divide by zero"},
                 {FE_OVERFLOW, "over", "overflow"},
                 {FE_UNDERFLOW, "under", "underflow"},
                 {FE_INVALID, "invalid", "invalid value"}};
    for (const Event& e : events) {
        for (const auto& k : kinds) {
            if (!(e.flags & k.flag)) continue;
            std::string mode = py::str(modes[k.key]);
            if (mode == "ignore") continue;
            if (mode != "warn") return false;
            warnings.push_back(std::string(k.text) + " encountered in " + e.ufunc);
        }
    }
    return true;
}

bool all_ignored(const Globals& g, int flags) {
    std::vector<std::string> w;
    return mirror_errors(g, {{flags, ""}}, w) && w.empty();
}

// The statistic step by step, for numpy's warnings: each element-wise step's
// floating-point events are reported as its ufunc would report them.
NativeResult statistic_steps(const Globals& g, std::vector<double> y, const Fitted<double>& f) {
    const NativeResult library{Outcome::Library};
    const size_t size = y.size();
    std::vector<Event> events;
    transform_steps(g, y, f, events);
    fp_clear();
    KsBins bins(size);
    for (double v : y)
        if (!std::isnan(v)) bins.add(v);
    if (int fl = fp_raised())
        if (!all_ignored(g, fl)) return library;
    if (!bins.kept()) return library;
    std::vector<std::string> warnings;
    if (!mirror_errors(g, events, warnings)) return library;
    for (const std::string& w : warnings)
        if (PyErr_WarnEx(PyExc_RuntimeWarning, w.c_str(), 1) < 0) throw py::error_already_set();
    return {Outcome::Value, bins.statistic()};
}

NativeResult statistic_native(const Globals& g, py::handle self, py::handle z, py::handle data) {
    const NativeResult library{Outcome::Library};
    py::object tol = self.attr(g.n.tolerance);
    if (!PyFloat_CheckExact(tol.ptr())) return library;
    py::object z0 = first_item(z);
    const double zv = to_double(z0);
    py::object arr = g.np(g.n.asarray)(data);

    std::vector<double> y;
    if (!sample_doubles(arr, y) || y.empty()) return library;
    // An infinity anywhere takes the library path (its percentiles may raise
    // numpy's floating-point errors); otherwise NaN percentiles fail the checks.
    bool gap = false;
    for (double v : y) {
        if (std::isinf(v)) return library;
        gap = gap || std::isnan(v);
    }
    if (gap) return {Outcome::Unfit};

    // The fit.
    fp_clear();
    const double args[4] = {-3.0 * zv, -zv, zv, 3.0 * zv};
    double q[4], pct[4];
    for (int i = 0; i < 4; ++i) {
        q[i] = ndtr(args[i]) * 100 / 100;
        if (!(q[i] >= 0.0 && q[i] <= 1.0)) return {Outcome::Unfit};
    }
    percentiles(y, q, pct, 4);
    fp_fence(pct);
    Fitted<double> f;
    try {
        f = fit_spreads(NativeTraits{PyFloat_AS_DOUBLE(tol.ptr())}, pct[0], pct[1], pct[2], pct[3],
                        zv);
    } catch (Unfit&) {
        if (fp_raised()) return library;
        return {Outcome::Unfit};
    }
    fp_fence(f);
    if (fp_raised() || !std::isfinite(f.aX) || !std::isfinite(f.bX) || !std::isfinite(f.aY) ||
        !std::isfinite(f.bY))
        return library;

    // Transform, keep the scores that are not NaN and test. numpy's log runs
    // here only when the flags it raises are ignored, so it reports nothing;
    // whatever is to be reported, the steps report.
    const Inner inner{family_of(f.type), f.aY, f.bY};
    std::vector<double> x(y.size());
    fp_clear();
    for (size_t i = 0; i < y.size(); ++i) x[i] = inner(y[i]);
    fp_fence(x);
    int flags = fp_raised();
    flags |= log_flags(x);
    if (flags && !all_ignored(g, flags)) return statistic_steps(g, y, f);
    numpy_log(g, x, false);
    KsBins bins(x.size());
    fp_clear();
    for (double v : x) {
        const double score = f.aX * v + f.bX;
        if (!std::isnan(score)) bins.add(score);
    }
    fp_fence(bins);
    if (int fl = fp_raised())
        if (!all_ignored(g, fl)) return statistic_steps(g, y, f);
    if (!bins.kept()) return library;
    return {Outcome::Value, bins.statistic()};
}

py::object kstest_statistic(const State& st, const Globals& g, py::handle self, py::handle z,
                            py::handle data) {
    try {
        py::object fit = self.attr(g.n.fit);
        if (is_own(fit, st.fn_fit) && assertions_enabled()) {
            py::object y2x = self.attr(g.n.Y2X);
            if (is_own(y2x, st.fn_y2x)) {
                NativeResult r = statistic_native(g, self, z, data);
                if (r.outcome == Outcome::Value) return g.np(g.n.float64)(py::float_(r.value));
                if (r.outcome == Outcome::Unfit) return py::float_(1.0);
            }
            return test_library(g, self, fit, y2x, z, data).attr("statistic");
        }
        return test_library(g, self, fit, py::object(), z, data).attr("statistic");
    } catch (py::error_already_set& e) {
        if (failed_fit(e)) return py::float_(1.0);
        throw;
    }
}

py::object fitness(const State& st, const Globals& g, py::handle self, py::handle z,
                   py::handle data) {
    py::object f = self.attr(g.n.kstest_statistic);
    if (is_own(f, st.fn_statistic)) return kstest_statistic(st, g, self, z, data);
    return f(z, data);
}

// Johnson.normalize: each column of Y replaced by its scores under the
// marginal fitted to it with its z-value from zs.
py::object normalize(const Args& a) {
    py::handle self = a[0], Y = a.get("Y"), zs = a.get("zs");
    require_exact(zs, dict_type(), "zs");
    py::object columns = Y.attr("columns");
    for (py::handle col : columns) {
        py::object y2x = self.attr("Y2X");
        py::object first = checked(PyObject_GetItem(Y.ptr(), col.ptr()));
        py::object fit = self.attr("fit");
        py::object second = checked(PyObject_GetItem(Y.ptr(), col.ptr()));
        py::object z = checked(PyObject_GetItem(zs.ptr(), col.ptr()));
        py::tuple marginal = checked(PySequence_Tuple(fit(second, z).ptr()));
        py::tuple args(1 + marginal.size());
        args[0] = first;
        for (size_t i = 0; i < marginal.size(); ++i) args[i + 1] = marginal[i];
        py::object scores = checked(PyObject_Call(y2x.ptr(), args.ptr(), nullptr));
        if (PyObject_SetItem(Y.ptr(), col.ptr(), scores.ptr()) < 0) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(Y);
}

// Johnson.dist: the scipy distribution of a family, its shape arguments and
// its location and scale.
py::object dist(const Globals& g, const Args& a) {
    const double aX = to_double(a.get("aX")), bX = to_double(a.get("bX"));
    const double aY = to_double(a.get("aY")), bY = to_double(a.get("bY"));
    const double mu = to_double(a.get("mu")), sigma = to_double(a.get("sigma"));
    py::handle type = a.get("type");
    auto keywords = [](double loc, py::object scale) {
        py::dict kw;
        kw["loc"] = py::float_(loc);
        kw["scale"] = scale;
        return kw;
    };
    const bool su = equals(type, "su");
    if (su || equals(type, "sb")) {
        PyNum root{g.np(g.n.sqrt)(py::float_(sigma))};
        PyNum shape_a = lit(bX - mu) / root;
        PyNum shape_b = lit(aX) / root;
        return py::make_tuple(g[su ? g.n.johnsonsu : g.n.johnsonsb],
                              py::make_tuple(shape_a.o, shape_b.o), keywords(bY, py::float_(aY)));
    }
    if (equals(type, "sl")) {
        if (aX == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
        PyNum s = PyNum{g.np(g.n.sqrt)(py::float_(sigma))} / aX;
        py::object scale = g.np(g.n.exp)(py::float_(-(bX - mu) / aX));
        return py::make_tuple(g[g.n.johnsonsl], py::make_tuple(s.o), keywords(bY, scale));
    }
    value_error("Unknown type: " + std::string(py::str(type)));
}

// ---------------------------------------------------------------------------

constexpr const char* kFamily = "Literal['su', 'sb', 'sl']";

// Y2X and X2Y: the values (named `values`), the family and its parameters.
Sig transform_sig(const char* values) {
    return Sig()
        .arg("cls")
        .arg(values, "npt.ArrayLike | Number")
        .arg("type", kFamily)
        .arg("aX", "float")
        .arg("bX", "float")
        .arg("aY", "float")
        .arg("bY", "float")
        .returns("np.ndarray | Number");
}

void build(py::module_& m) {
    auto st = std::make_shared<State>();
    st->m = m;

    m.attr("math") = py::module_::import("math");
    m.attr("Number") = py::module_::import("numbers").attr("Number");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Dict", "Literal", "Sequence", "Tuple"})
        m.attr(name) = typing.attr(name);

    m.attr("np") = py::module_::import("numpy");
    m.attr("npt") = py::module_::import("numpy.typing");
    m.attr("pd") = py::module_::import("pandas");

    py::module_ stats = py::module_::import("scipy.stats");
    m.attr("johnsonsb") = stats.attr("johnsonsb");
    m.attr("johnsonsu") = stats.attr("johnsonsu");
    m.attr("kstest") = stats.attr("kstest");
    m.attr("johnsonsl") = stats.attr("lognorm");
    m.attr("norm") = stats.attr("norm");
    m.attr("rv_continuous") = stats.attr("rv_continuous");
    bind_library_ndtr(*st);

    py::object base = py::module_::import("vqk.pydantic").attr("HashableBaseModelIO");
    m.attr("HashableBaseModelIO") = base;

    ClassBuilder b(m, "Johnson", py::make_tuple(base));
    b.doc("Johnson distribution model.");
    b.field("tolerance", "float", py::float_(0.001));

    const Sig scoring =
        Sig().arg("self").arg("z", "Sequence[float]").arg("data", "npt.ArrayLike").returns("float");
    b.method("__call__", "Calculate the fitness of the Johnson distribution.", scoring,
             [st](const Args& a) -> py::object {
                 py::object f = a[0].attr(st->names.fitness);
                 if (is_own(f, st->fn_fitness))
                     return fitness(*st, Globals(*st), a[0], a.get("z"), a.get("data"));
                 return f(a.get("z"), a.get("data"));
             });
    st->fn_fitness =
        b.function("fitness", "Calculate the fitness of the Johnson distribution.", scoring,
                   [st](const Args& a) {
                       return fitness(*st, Globals(*st), a[0], a.get("z"), a.get("data"));
                   });
    st->fn_statistic =
        b.function("kstest_statistic", "Calculate the statistic of the Johnson distribution.",
                   scoring, [st](const Args& a) {
                       return kstest_statistic(*st, Globals(*st), a[0], a.get("z"), a.get("data"));
                   });
    b.attr("fitness", st->fn_fitness).attr("kstest_statistic", st->fn_statistic);
    b.method("kstest_pvalue", "Calculate the p-value of the Johnson distribution.", scoring,
             [st](const Args& a) -> py::object {
                 py::handle self = a[0];
                 try {
                     py::object fit = self.attr(st->names.fit);
                     return test_library(Globals(*st), self, fit, py::object(), a.get("z"),
                                         a.get("data"))
                         .attr("pvalue");
                 } catch (py::error_already_set& e) {
                     if (failed_fit(e)) return py::float_(0.0);
                     throw;
                 }
             });
    st->fn_fit =
        b.function("fit", "Fit the Johnson distribution to the data.",
                   Sig()
                       .arg("self")
                       .arg("data", "npt.ArrayLike")
                       .arg("z", "float")
                       .returns("Tuple[Literal['su', 'sb', 'sl'], float, float, float, float]"),
                   [st](const Args& a) {
                       double z = to_double(a.get("z"));
                       return fit_library(Globals(*st), a[0], a.get("data"), z);
                   });
    b.attr("fit", st->fn_fit);
    st->fn_y2x =
        b.function("Y2X", "Normalize the data to the Johnson distribution.", transform_sig("Y"),
                   [st](const Args& a) { return transform(Globals(*st), a, true); });
    b.attr("Y2X", as_classmethod(st->fn_y2x));
    b.classmethod("X2Y", "Denormalize the data from the Johnson distribution.", transform_sig("X"),
                  [st](const Args& a) { return transform(Globals(*st), a, false); });
    b.method("normalize", nullptr,
             Sig()
                 .arg("self")
                 .arg("Y", "pd.DataFrame")
                 .arg("zs", "Dict[str, float]")
                 .returns("pd.DataFrame"),
             normalize);
    b.classmethod("dist", "Get the distribution object and distribution parameters.",
                  Sig()
                      .arg("cls")
                      .arg("type", kFamily)
                      .arg("aX", "float")
                      .arg("bX", "float")
                      .arg("aY", "float")
                      .arg("bY", "float")
                      .arg("mu", "float", py::float_(0.0))
                      .arg("sigma", "float", py::float_(1.0))
                      .returns("Tuple[rv_continuous, Tuple, Dict[str, ...]]"),
                  [st](const Args& a) { return dist(Globals(*st), a); });
    b.build();
}

}  // namespace

PYBIND11_MODULE(johnson, m) { build(m); }
