// The guard of formula texts. Formula texts come from project files and
// sympify evaluates them as code, so every text is checked first against a
// small expression grammar: numbers, names not starting with "_", arithmetic
// operators, parentheses, and calls of the mathematical functions below with
// positional arguments. The check has three steps: `tokenize` splits the text,
// `check_rules` applies the grammar's rules to the tokens, and `Bounds`
// parses them and bounds the constant work sympy would do on the text (the
// sizes of its numbers and of the values its functions and powers are applied
// to). Texts that pass are handed to sympify unchanged.
#pragma once

#include <vqkrt/runtime.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace exprguard {

namespace py = pybind11;

constexpr size_t kMaxExpressionLength = 4096;
constexpr size_t kMaxNesting = 64;
// Longer runs of operators ("----a") and long power chains only serve to
// exhaust the parser's recursion.
constexpr size_t kMaxOperatorRun = 3;
constexpr size_t kMaxPowers = 64;

const char* const kFunctions[] = {"exp",   "log",   "ln",   "sqrt",  "cbrt",     "root",    "sin",
                                  "cos",   "tan",   "cot",  "sec",   "csc",      "asin",    "acos",
                                  "atan",  "atan2", "sinh", "cosh",  "tanh",     "asinh",   "acosh",
                                  "atanh", "Abs",   "abs",  "sign",  "floor",    "ceiling", "Min",
                                  "Max",   "erf",   "erfc", "gamma", "Heaviside"};

inline bool is_function_name(const std::string& name) {
    for (const char* f : kFunctions)
        if (name == f) return true;
    return false;
}

// What a check takes from the interpreter, read by the caller as the check
// begins: the error a refused text raises, as refusal(text, ValueError(why))
// (sympy's SympifyError, as sympify raises it for a text it cannot read), and
// keyword.iskeyword.
struct Context {
    py::object refusal;
    py::object iskeyword;
};

[[noreturn]] inline void refuse(const Context& c, py::handle text, const std::string& why) {
    py::object base = py::handle(PyExc_ValueError)(py::str(why));
    PyErr_SetObject(c.refusal.ptr(), c.refusal(text, base).ptr());
    throw py::error_already_set();
}

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_name_char(unsigned char c) {
    return c == '_' || c >= 0x80 || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One token of an expression text, from byte `pos` of its UTF-8 form;
// operators keep their text ("**", "//").
struct Token {
    enum Kind { Number, Name, Operator, Open, Close, Comma } kind;
    std::string text;
    size_t pos;
};

// The tokens of a text up to the first character that starts none, and why
// that one is refused ("" where every character starts a token).
struct Lexed {
    std::vector<Token> tokens;
    std::string error;
};

// Splits a text (UTF-8) into numbers (digits, a fraction, a decimal
// exponent), names (runs of name characters), operators, parentheses and
// commas; spaces and tabs only separate them. "**" and "//" are one operator
// where their characters touch.
inline Lexed tokenize(const std::string& src) {
    Lexed out;
    std::vector<Token>& tokens = out.tokens;
    size_t i = 0;
    while (i < src.size()) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        const size_t start = i;
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (is_digit(c) || (c == '.' && i + 1 < src.size() && is_digit(src[i + 1]))) {
            while (i < src.size() && is_digit(src[i])) ++i;
            if (i < src.size() && src[i] == '.') {
                ++i;
                while (i < src.size() && is_digit(src[i])) ++i;
            }
            if (i < src.size() && (src[i] == 'e' || src[i] == 'E')) {
                size_t j = i + 1;
                if (j < src.size() && (src[j] == '+' || src[j] == '-')) ++j;
                if (j < src.size() && is_digit(src[j])) {
                    i = j;
                    while (i < src.size() && is_digit(src[i])) ++i;
                }
            }
            if (i < src.size() && (is_name_char(src[i]) || src[i] == '.')) {
                out.error = "malformed number";
                return out;
            }
            tokens.push_back({Token::Number, src.substr(start, i - start), start});
            continue;
        }
        if (is_name_char(c)) {
            while (i < src.size() && is_name_char(src[i])) ++i;
            tokens.push_back({Token::Name, src.substr(start, i - start), start});
            continue;
        }
        ++i;
        switch (c) {
            case '(': tokens.push_back({Token::Open, "(", start}); break;
            case ')': tokens.push_back({Token::Close, ")", start}); break;
            case ',': tokens.push_back({Token::Comma, ",", start}); break;
            case '+':
            case '-':
            case '*':
            case '/':
            case '%':
            case '^': {
                const std::string ch(1, static_cast<char>(c));
                Token* last = tokens.empty() ? nullptr : &tokens.back();
                if ((c == '*' || c == '/') && last && last->kind == Token::Operator &&
                    last->text == ch && last->pos + 1 == start)
                    last->text += ch;
                else
                    tokens.push_back({Token::Operator, ch, start});
                break;
            }
            default:
                out.error = "character '" +
                            (c < 0x80 ? std::string(1, static_cast<char>(c)) : "?") +
                            "' is not allowed";
                return out;
        }
    }
    return out;
}

// A value that is known while a text is checked (its numbers, sympy's
// constants, the values given for substitution), evaluated in floating point.
// sympy evaluates such values at the precision their size asks for, so its
// work grows with the size of what exp, sinh, cosh, gamma, erf and powers are
// applied to. A value is kept as a double while it has one (sizes from 1e-300
// to 1e300), as the base-10 logarithm of its size beyond, and complex values
// as an estimate of their size alone.
struct Known {
    enum Kind { Unknown, Real, Huge, Complex } kind = Unknown;
    double v = 0.0;   // Real: the value
    double lg = 0.0;  // Huge, Complex: log10 |value|
    int sign = 1;     // Huge: the sign
};

// Exact rational numbers that sympy adds into one (terms that agree),
// multiplies (the factors of a product) or raises, bounded over a common
// denominator L: the sum of their absolute values times L is at most
// 10^numer, and L is at most 10^den; `lcm` is L itself where it fits (0
// where it is not known). Added, they keep L, so fractions of one
// denominator make no longer numbers however many are added, where
// different denominators multiply. Floats absorb the exact numbers they
// meet: a float holds none (numer -inf), and neither does zero, which is a
// number (`value`). `value` is the number itself where the bound is of one
// rational number of at most 18 digits (numerator p, denominator q > 0, in
// lowest terms).
struct Rationals {
    double numer = 0.0;
    double den = 0.0;
    uint64_t lcm = 1;
    bool value = false;
    int64_t p = 0;
    uint64_t q = 1;
};

// Limits of the constant work sympy does while it parses and evaluates a text:
// exact numbers up to 400 digits (integer arithmetic on them is instant), at
// most 100 exact digits inside a function or under a power (their numeric
// evaluation and root extraction cost milliseconds there), periodic functions
// of values up to 10^4000 (their argument reduction works at that precision),
// and at most 2000 such digits in one text.
constexpr double kMaxExactDigits = 400.0;
constexpr double kMaxArgumentDigits = 100.0;
constexpr double kMaxPeriodicDigits = 4000.0;
constexpr double kMaxWorkDigits = 2000.0;
constexpr double kLog10Of2 = 0.30103;
constexpr double kLog10OfE = 0.4342944819032518;
// Digits a difference of two floats can lose: the values it can reach are at
// most this much smaller than its operands.
constexpr double kCancelledDigits = 16.0;

inline double times(double a, double b) { return (a == 0.0 || b == 0.0) ? 0.0 : a * b; }
inline double exp10_of(double digits) { return std::pow(10.0, digits); }

// Rationals: exact arithmetic on values up to kMaxRational, bounds beyond.
constexpr uint64_t kMaxRational = (uint64_t(1) << 62) - 1;

inline uint64_t magnitude_of(int64_t p) { return p < 0 ? uint64_t(0) - uint64_t(p) : uint64_t(p); }
// a * b, or 0 where it exceeds kMaxRational.
inline uint64_t product_within(uint64_t a, uint64_t b) {
    if (a && b > kMaxRational / a) return 0;
    return a * b;
}

// The common denominator: `lcm` where known (nonzero), else bounded by
// 10^den (a bound of 1 is the denominator 1).
inline void set_den(Rationals& r, double den, uint64_t lcm) {
    r.lcm = lcm ? lcm : den <= 0.0 ? 1 : 0;
    r.den = r.lcm ? std::log10(double(r.lcm)) : den;
}

// The rational number p/q (q > 0), in lowest terms.
inline Rationals rational(int64_t p, uint64_t q) {
    const uint64_t g = std::gcd(magnitude_of(p), q);
    Rationals r;
    r.value = true;
    r.p = p / int64_t(g);
    r.q = q / g;
    r.numer = r.p == 0 ? -INFINITY : std::log10(double(magnitude_of(r.p)));
    set_den(r, 0.0, r.q);
    return r;
}

inline Rationals negated(Rationals r) {
    r.p = -r.p;
    return r;
}

// Numbers that hold no exact ones: floats.
inline Rationals no_rationals() {
    Rationals r;
    r.numer = -INFINITY;
    return r;
}

inline bool is_none(const Rationals& r) { return r.numer == -INFINITY && !r.value; }

// The bound of the numbers alone (their sum is no number sympy makes), by
// their magnitudes: numbers that need not cancel.
inline Rationals bound_of(Rationals r) {
    r.value = false;
    r.p = int64_t(magnitude_of(r.p));
    return r;
}

// The digits of the longest number the collected rationals can make: its
// numerator is at most 10^numer, its denominator at most 10^den.
inline double digits_of(const Rationals& r) {
    return r.numer == -INFINITY ? 0.0 : std::max(r.numer, 0.0) + r.den;
}

inline double log_sum(double a, double b) {
    if (a == -INFINITY) return b;
    if (b == -INFINITY) return a;
    const double hi = std::max(a, b);
    return hi + std::log10(1.0 + std::pow(10.0, std::min(a, b) - hi));
}

inline Rationals rationals_sum(const Rationals& a, const Rationals& b) {
    if (a.value && b.value) {
        const uint64_t g = std::gcd(a.q, b.q);
        const uint64_t l = product_within(a.q / g, b.q);
        const uint64_t x = product_within(magnitude_of(a.p), l / a.q);
        const uint64_t y = product_within(magnitude_of(b.p), l / b.q);
        if (l && (x || !a.p) && (y || !b.p))  // two terms within 2^62: the sum fits 64 bits
            return rational(
                (a.p < 0 ? -int64_t(x) : int64_t(x)) + (b.p < 0 ? -int64_t(y) : int64_t(y)), l);
    }
    // Floats and zero add nothing exact.
    if (a.numer == -INFINITY || b.numer == -INFINITY) {
        Rationals r = a.numer == -INFINITY ? b : a;
        r.value = r.value && a.value && b.value;
        return r;
    }
    Rationals r;
    uint64_t l = 0;
    if (a.lcm && b.lcm) l = product_within(a.lcm / std::gcd(a.lcm, b.lcm), b.lcm);
    set_den(r, a.den + b.den, l);
    // Over the common denominator each side's numerators grow by the factor
    // its own denominator lacks.
    r.numer = log_sum(a.numer + r.den - a.den, b.numer + r.den - b.den);
    return r;
}

inline Rationals rationals_product(const Rationals& a, const Rationals& b) {
    if (a.value && b.value) {
        const uint64_t g1 = std::gcd(magnitude_of(a.p), b.q), g2 = std::gcd(magnitude_of(b.p), a.q);
        const uint64_t p = product_within(magnitude_of(a.p) / g1, magnitude_of(b.p) / g2);
        const uint64_t q = product_within(a.q / g2, b.q / g1);
        if ((p || !a.p || !b.p) && q)
            return rational(((a.p < 0) != (b.p < 0) ? -1 : 1) * int64_t(p), q);
    }
    if ((a.value && !a.p) || (b.value && !b.p)) return rational(0, 1);
    if (a.numer == -INFINITY || b.numer == -INFINITY) return no_rationals();
    Rationals r;
    set_den(r, a.den + b.den, (a.lcm && b.lcm) ? product_within(a.lcm, b.lcm) : 0);
    r.numer = a.numer + b.numer;
    return r;
}

// Bounds of numbers that do not cancel, added (coefficients of terms that
// may agree, exponents of factors whose bases may agree) or multiplied (the
// numbers a product of powers of them can make); none adds nothing.
inline Rationals bounds_sum(const Rationals& a, const Rationals& b) {
    if (is_none(a)) return b;
    if (is_none(b)) return a;
    return rationals_sum(bound_of(a), bound_of(b));
}
inline Rationals bounds_product(const Rationals& a, const Rationals& b) {
    if (is_none(a)) return b;
    if (is_none(b)) return a;
    return rationals_product(bound_of(a), bound_of(b));
}

// Numbers that are those of a or those of b.
inline Rationals either(const Rationals& a, const Rationals& b) {
    if (is_none(a)) return b;
    if (is_none(b) || (a.value && b.value && a.p == b.p && a.q == b.q)) return a;
    if (a.numer == -INFINITY || b.numer == -INFINITY) {  // zero, or the other
        Rationals r = a.numer == -INFINITY ? b : a;
        r.value = false;
        return r;
    }
    Rationals r;
    r.numer = std::max(a.numer, b.numer);
    set_den(r, std::max(a.den, b.den), a.lcm == b.lcm ? a.lcm : 0);
    return r;
}

// 1/x: a term c*t becomes t**-1/c, whose coefficient's numerator is at most
// c's denominator and whose denominator at most c's numerator; a sum becomes
// a power of its own (coefficient 1).
inline Rationals rationals_reciprocal(const Rationals& a) {
    if (is_none(a)) return a;
    if (a.value && a.p != 0)
        return rational(a.p < 0 ? -int64_t(a.q) : int64_t(a.q), magnitude_of(a.p));
    Rationals r;
    r.numer = a.den;
    set_den(r, a.numer, 0);
    return r;
}

// x**n for an integer n: sympy takes the power of a term's coefficient.
inline Rationals rationals_power(const Rationals& base, int64_t n) {
    const uint64_t count = n < 0 ? uint64_t(-(n + 1)) + 1 : uint64_t(n);
    if (n == 0) return rational(1, 1);
    if (base.value && base.q == 1 && magnitude_of(base.p) <= 1)  // 0, 1 or -1: zoo for 0**-n
        return n < 0 && base.p == 0 ? Rationals()
                                    : rational(base.p < 0 && count % 2 ? -1 : base.p, 1);
    const Rationals b = n > 0 ? base : rationals_reciprocal(base);
    if (is_none(b)) return b;
    // Any other exact factor exceeds 2^62 within 62 steps.
    if (b.value) {
        Rationals r = b;
        for (uint64_t k = 1; k < count && r.value; ++k) r = rationals_product(r, b);
        if (r.value) return r;
    }
    Rationals r;
    r.numer = std::max(b.numer, 0.0) * double(count);
    uint64_t l = b.lcm;
    for (uint64_t k = 1; k < count && l > 1; ++k) l = product_within(l, b.lcm);
    set_den(r, b.den * double(count), l);
    return r;
}

// The numbers of r to powers of at most n.
inline Rationals raised(const Rationals& r, double n) {
    if (r.numer == -INFINITY) return r;
    Rationals out;
    out.numer = times(std::max(r.numer, 0.0), n);
    set_den(out, times(r.den, n), 0);
    return out;
}

// Rationals that a root takes out of `r`: a coefficient c below 1 can leave
// one whose numerator is at most c's denominator.
inline Rationals widened(Rationals r) {
    r.value = false;
    r.numer = std::max({r.numer, r.den, 0.0});
    return r;
}

// Known values: the arguments of exp, sinh, cosh, gamma, erf and erfc, and
// the exponent times the logarithm of the base of a power (the exponential
// that evaluates it), up to 10^300 (sympy takes about 0.05 s there, seconds
// from 10^2000 on). Arguments beyond 10^20 count their digits as work.
constexpr double kMaxArgumentSize = 300.0;
constexpr double kFreeArgumentSize = 20.0;
constexpr double kLn10 = 2.302585092994046;
constexpr double kPi = 3.141592653589793;
constexpr double kE = 2.718281828459045;

inline Known real_value(double v) {
    if (std::isnan(v)) return {};
    if (v == 0.0) return {Known::Real, 0.0};
    double lg = std::log10(std::fabs(v));
    if (std::fabs(lg) < kMaxArgumentSize) return {Known::Real, v};
    return {Known::Huge, 0.0, lg, v < 0.0 ? -1 : 1};
}

// sign * 10^lg
inline Known sized_value(double lg, int sign) {
    if (std::isnan(lg)) return {Known::Complex, 0.0, INFINITY};
    if (lg == -INFINITY) return {Known::Real, 0.0};
    if (std::fabs(lg) < kMaxArgumentSize) return {Known::Real, sign * std::pow(10.0, lg)};
    return {Known::Huge, 0.0, lg, sign};
}

inline Known complex_value(double lg) {
    return {Known::Complex, 0.0, std::isnan(lg) ? INFINITY : lg};
}

inline bool is_known(const Known& k) { return k.kind != Known::Unknown; }
inline bool is_real(const Known& k) { return k.kind == Known::Real || k.kind == Known::Huge; }
inline bool is_zero(const Known& k) { return k.kind == Known::Real && k.v == 0.0; }
inline int sign_of(const Known& k) {
    if (k.kind == Known::Real) return (k.v > 0.0) - (k.v < 0.0);
    return k.kind == Known::Huge ? k.sign : 0;
}
// log10 |value|, -inf for zero.
inline double log_size(const Known& k) {
    return k.kind == Known::Real ? std::log10(std::fabs(k.v)) : k.lg;
}
// The value as a double, infinite or zero where it has none; for a complex
// value, its size.
inline double value_of(const Known& k) {
    if (k.kind == Known::Real) return k.v;
    double size = k.lg > 0.0 ? INFINITY : 0.0;
    return k.kind == Known::Huge ? k.sign * size : size;
}

inline Known negated(Known k) {
    if (k.kind == Known::Real) k.v = -k.v;
    if (k.kind == Known::Huge) k.sign = -k.sign;
    return k;
}

inline Known sum_of(const Known& a, const Known& b) {
    if (!is_known(a) || !is_known(b)) return {};
    if (is_zero(a)) return b;
    if (is_zero(b)) return a;
    if (a.kind == Known::Real && b.kind == Known::Real && std::isfinite(a.v + b.v))
        return real_value(a.v + b.v);
    double la = log_size(a), lb = log_size(b);
    double hi = std::max(la, lb);
    double ratio = la == lb ? 1.0 : std::pow(10.0, std::min(la, lb) - hi);
    if (!is_real(a) || !is_real(b)) return complex_value(hi + std::log10(1.0 + ratio));
    int sa = sign_of(a), sb = sign_of(b);
    if (sa == sb) return sized_value(hi + std::log10(1.0 + ratio), sa);
    if (ratio >= 1.0) return real_value(0.0);
    return sized_value(hi + std::log10(1.0 - ratio), la > lb ? sa : sb);
}

inline Known product_of(const Known& a, const Known& b) {
    if (!is_known(a) || !is_known(b)) return {};
    if (is_zero(a) || is_zero(b)) return real_value(0.0);
    if (a.kind == Known::Real && b.kind == Known::Real) {
        double p = a.v * b.v;
        if (std::isfinite(p) && p != 0.0) return real_value(p);
    }
    double lg = log_size(a) + log_size(b);
    if (!is_real(a) || !is_real(b)) return complex_value(lg);
    return sized_value(lg, sign_of(a) * sign_of(b));
}

inline Known reciprocal(const Known& a) {
    if (!is_known(a) || is_zero(a)) return {};  // sympy's zoo
    if (a.kind == Known::Real) return real_value(1.0 / a.v);
    if (a.kind == Known::Huge) return sized_value(-a.lg, a.sign);
    return complex_value(-a.lg);
}

inline Known floored(const Known& a) {
    return a.kind == Known::Real ? real_value(std::floor(a.v)) : a;
}

// a % b as the interpreter takes it: the sign of b, smaller than |b|.
inline Known remainder_of(const Known& a, const Known& b) {
    if (!is_real(a) || !is_real(b) || is_zero(b)) return {};
    if (a.kind == Known::Real && b.kind == Known::Real) {
        double r = std::fmod(a.v, b.v);
        if (r != 0.0 && ((r < 0.0) != (b.v < 0.0))) r += b.v;
        return real_value(r);
    }
    return sized_value(std::min(log_size(a), log_size(b)), sign_of(b));
}

// x**y, and in `work` log10 |y ln x|: the argument of the exponential that
// evaluates it (-inf where there is none).
inline Known power_of(const Known& x, const Known& y, double& work) {
    work = -INFINITY;
    if (!is_known(x) || !is_known(y)) return {};
    if (is_zero(y)) return real_value(1.0);
    if (is_zero(x)) return sign_of(y) > 0 ? real_value(0.0) : Known{};
    const bool positive = sign_of(x) > 0;
    const double lx = log_size(x), ly = log_size(y);
    const double ln = std::fabs(lx) * kLn10 + (positive ? 0.0 : kPi);  // |ln x|
    if (ln > 0.0) work = ly + std::log10(ln);
    if (positive && lx == 0.0) return real_value(1.0);
    if (x.kind == Known::Real && y.kind == Known::Real) {
        double p = std::pow(x.v, y.v);
        if (std::isfinite(p) && p != 0.0) return real_value(p);
    }
    // log10 |x**y| = y log10 |x|, for a real y; a complex one counts by its size.
    double lg = lx == 0.0 ? 0.0
                          : (is_real(y) && sign_of(y) < 0 ? -1.0 : 1.0) * (lx > 0.0 ? 1.0 : -1.0) *
                                std::pow(10.0, ly + std::log10(std::fabs(lx)));
    bool integral = y.kind == Known::Real && y.v == std::floor(y.v);
    if (positive && is_real(y)) return sized_value(lg, 1);
    if (is_real(x) && integral)
        return sized_value(lg, std::fmod(std::fabs(y.v), 2.0) == 1.0 ? -1 : 1);
    return complex_value(lg);
}

// Which functions cost work by the size of their argument.
inline bool sized_work(const std::string& name) {
    for (const char* f : {"exp", "sinh", "cosh", "gamma", "erf", "erfc"})
        if (name == f) return true;
    return false;
}

// The value of a listed function of known arguments (an estimate where its
// arguments have no double).
inline Known function_value(const std::string& name, const std::vector<Known>& args) {
    for (const Known& a : args)
        if (!is_known(a)) return {};
    const Known& x = args[0];
    const bool real = x.kind == Known::Real;
    const double v = x.v, lg = log_size(x);
    auto estimate = [](double size) { return complex_value(size); };
    if (name == "exp" || name == "sinh" || name == "cosh") {
        if (!is_real(x)) return estimate(std::pow(10.0, lg) * kLog10OfE);
        if (real && std::fabs(v) < 700.0)
            return real_value(name == "exp"    ? std::exp(v)
                              : name == "sinh" ? std::sinh(v)
                                               : std::cosh(v));
        double out = value_of(x) * kLog10OfE;
        if (name == "exp") return sized_value(out, 1);
        return sized_value(std::fabs(out) - kLog10Of2, name == "sinh" ? sign_of(x) : 1);
    }
    if (name == "log" || name == "ln") {
        if (is_zero(x)) return {};
        Known ln = sign_of(x) > 0 ? real_value(lg * kLn10)
                                  : estimate(std::log10(std::fabs(lg * kLn10) + kPi));
        if (real && v > 0.0) ln = real_value(std::log(v));
        if (args.size() < 2) return ln;
        Known base = function_value("log", {args[1]});
        return product_of(ln, reciprocal(base));
    }
    if (name == "sqrt" || name == "cbrt" || name == "root") {
        double n = name == "sqrt" ? 2.0 : name == "cbrt" ? 3.0 : 0.0;
        if (name == "root") {
            if (args.size() < 2 || args[1].kind != Known::Real || args[1].v == 0.0) return {};
            n = args[1].v;
        }
        if (sign_of(x) < 0 || !is_real(x)) return estimate(lg / n);
        if (real) return real_value(std::pow(v, 1.0 / n));
        return sized_value(lg / n, 1);
    }
    if (name == "sin" || name == "cos" || name == "tan" || name == "cot" || name == "sec" ||
        name == "csc") {
        if (!real || std::fabs(v) > 1e15) return estimate(0.0);
        double out = name == "sin"   ? std::sin(v)
                     : name == "cos" ? std::cos(v)
                     : name == "tan" ? std::tan(v)
                     : name == "cot" ? 1.0 / std::tan(v)
                     : name == "sec" ? 1.0 / std::cos(v)
                                     : 1.0 / std::sin(v);
        return std::isfinite(out) ? real_value(out) : Known{};
    }
    if (name == "asin" || name == "acos" || name == "atanh" || name == "acosh") {
        bool inside = real && (name == "acosh" ? v >= 1.0 : std::fabs(v) <= 1.0);
        if (!inside) {
            if (name == "acosh" && sign_of(x) > 0) return real_value(lg * kLn10 + std::log(2.0));
            return estimate(std::log10(std::fabs(lg * kLn10) + kPi));
        }
        double out = name == "asin"    ? std::asin(v)
                     : name == "acos"  ? std::acos(v)
                     : name == "atanh" ? std::atanh(v)
                                       : std::acosh(v);
        return std::isfinite(out) ? real_value(out) : Known{};
    }
    if (name == "atan" || name == "atan2" || name == "tanh" || name == "erf" || name == "sign") {
        if (!is_real(x)) return estimate(0.0);
        double a = value_of(x);
        if (name == "atan2")
            return args.size() > 1 && is_real(args[1])
                       ? real_value(std::atan2(a, value_of(args[1])))
                       : estimate(0.0);
        return real_value(name == "atan"   ? std::atan(a)
                          : name == "tanh" ? std::tanh(a)
                          : name == "erf"  ? std::erf(a)
                                           : double(sign_of(x)));
    }
    if (name == "asinh") {
        if (!is_real(x)) return estimate(std::log10(std::fabs(lg * kLn10) + kPi));
        if (real) return real_value(std::asinh(v));
        return real_value(sign_of(x) * (lg * kLn10 + std::log(2.0)));
    }
    if (name == "erfc") {
        if (!is_real(x)) return estimate(0.0);
        if (sign_of(x) < 0) return real_value(real ? std::erfc(v) : 2.0);
        if (real && v < 26.0) return real_value(std::erfc(v));
        // erfc(x) ~ exp(-x^2) / (x sqrt(pi))
        double a = value_of(x);
        return sized_value(-a * a * kLog10OfE - std::log10(a * std::sqrt(kPi)), 1);
    }
    if (name == "gamma") {
        if (!is_real(x)) return estimate(std::pow(10.0, lg) * lg);
        if (real && std::fabs(v) < 171.0) return real_value(std::tgamma(v));
        if (sign_of(x) > 0) return sized_value(std::lgamma(value_of(x)) / kLn10, 1);
        return estimate(-std::lgamma(-value_of(x)) / kLn10);
    }
    if (name == "Abs" || name == "abs") return is_zero(x) ? x : sized_value(lg, 1);
    if (name == "floor" || name == "ceiling") {
        if (!real) return x;
        return real_value(name == "floor" ? std::floor(v) : std::ceil(v));
    }
    if (name == "Min" || name == "Max") {
        Known best = x;
        for (const Known& a : args) {
            if (!is_real(a)) return {};
            double d = value_of(a) - value_of(best);
            if (a.kind == Known::Huge && best.kind == Known::Huge && a.sign == best.sign)
                d = a.sign * (a.lg - best.lg);
            if (name == "Min" ? d < 0.0 : d > 0.0) best = a;
        }
        return best;
    }
    if (name == "Heaviside") {
        if (!is_real(x)) return {};
        return real_value(sign_of(x) > 0 ? 1.0 : sign_of(x) < 0 ? 0.0 : 0.5);
    }
    return {};
}

// sympy's numeric constants, as sympify reads a name that is neither given
// nor one of the expression's symbols.
inline Known constant_value(const std::string& name) {
    static const std::pair<const char*, double> constants[] = {
        {"E", kE},
        {"pi", kPi},
        {"EulerGamma", 0.5772156649015329},
        {"Catalan", 0.915965594177219},
        {"GoldenRatio", 1.618033988749895},
        {"TribonacciConstant", 1.839286755214161}};
    for (const auto& c : constants)
        if (name == c.first) return real_value(c.second);
    if (name == "I") return complex_value(0.0);
    return {};
}

// The exact numbers of a subexpression that sympy combines with those of the
// subexpressions around it, as bounds:
// - `constant`: its Rational terms (the number itself, where it is one),
//   which a sum adds into one number;
// - `coefficients`: those of its other terms (a name's is 1), which a sum
//   adds where the terms agree (2*x/3 + x/5 is 13*x/15) and a product
//   multiplies; a product distributes a number over a sum (2*(x/3 + 1/5) is
//   2*x/3 + 2/5) and keeps any other sum whole, of coefficient 1;
// - `exponents`: those of its factors (a name's is 1), which a product adds
//   where the bases agree (w**(1/3)*w**(1/5) is w**(8/15), exp(x/3)*exp(x/5)
//   is exp(8*x/15)); none for a number;
// - `bases`: the digits of the numbers its powers of numbers give a product,
//   which multiplies the bases of one exponent (2**w*3**w is 6**w) and takes
//   integer powers out (sqrt(8)*sqrt(2) is 4);
// - `logs`: the numbers of the arguments of its logarithms raised to their
//   coefficients there, which exp gives back (exp(2*log(x/3)) is x**2/9);
// - `arcs`: those of the arguments of its inverse trigonometric and
//   hyperbolic functions, which the trigonometric and hyperbolic functions
//   give back, or their squares (tan(acos(x/7)) is 7*sqrt(1 - x**2/49)/x);
// - `angles`: those of the arguments of its trigonometric and hyperbolic
//   functions, which the inverse ones give back (asin(sin(3*pi/7)) is
//   3*pi/7);
// - `sum`: whether it can be a sum of several terms.
// Coefficients, exponents, logs, arcs and angles are bounded by magnitude
// (terms that do not agree do not cancel).
struct Numbers {
    Rationals constant = no_rationals();
    Rationals coefficients = rational(1, 1);
    Rationals exponents = rational(1, 1);
    double bases = 0.0;
    Rationals logs = no_rationals();
    Rationals arcs = no_rationals();
    Rationals angles = no_rationals();
    bool sum = false;
};

// Sizes of a value in decimal digits (base-10 logarithms), upper bounds over
// every value a subexpression can take once sympy has folded its constants:
// `exact` bounds the integers and fractions it keeps exactly (their digits),
// `magnitude` bounds |log10 |value|| of the value itself. Names count as
// values without exact digits whose magnitude the caller gives (0 when only
// the text's own constants are bounded). `known` is the value itself where
// it is known; `numbers` bounds the numbers it gives the subexpressions
// around it.
struct Size {
    double exact = 0.0;
    double magnitude = 0.0;
    Known known;
    Numbers numbers;
};

using NameSizes = std::function<Size(const std::string&)>;

// The numbers of a number: the rational `constant`, or none for a float.
inline Numbers number_numbers(const Rationals& constant) {
    Numbers n;
    n.constant = constant;
    n.coefficients = no_rationals();
    n.exponents = no_rationals();
    return n;
}

inline Size number_size(double exact, double magnitude, const Known& known,
                        const Rationals& constant) {
    return {exact, magnitude, known, number_numbers(constant)};
}

inline bool is_number(const Numbers& n) { return is_none(n.exponents); }

// The digits of the longest number they can make.
inline double digits_of(const Numbers& n) {
    return std::max(
        {digits_of(n.constant), digits_of(n.coefficients), digits_of(n.exponents), n.bases});
}

// Every number of its terms, added up.
inline Rationals terms_of(const Numbers& n) { return bounds_sum(n.constant, n.coefficients); }

// The coefficient of its term: 1 for a sum a product keeps whole.
inline Rationals term_of(const Numbers& n) {
    return n.sum ? either(n.coefficients, rational(1, 1)) : n.coefficients;
}

// The arcs and angles of a and b, together.
inline void inherit_functions(Numbers& r, const Numbers& a, const Numbers& b) {
    r.arcs = bounds_product(a.arcs, b.arcs);
    r.angles = bounds_product(a.angles, b.angles);
}

// A bound of the coefficient it multiplies the terms of another factor by, at least 1.
inline double factor_bound(const Numbers& n) {
    const Rationals c = either(n.constant, n.coefficients);
    return is_none(c) ? 1.0 : exp10_of(std::max(c.numer, 0.0));
}

inline Numbers numbers_sum(const Numbers& a, const Numbers& b) {
    Numbers r;
    r.constant = rationals_sum(a.constant, b.constant);
    r.coefficients = bounds_sum(a.coefficients, b.coefficients);
    r.exponents = either(a.exponents, b.exponents);
    r.bases = std::max(a.bases, b.bases);
    r.logs = bounds_product(a.logs, b.logs);  // exp(log(2) + log(3)) is 6
    inherit_functions(r, a, b);
    r.sum = !is_number(a) || !is_number(b);
    return r;
}

inline Numbers numbers_product(const Numbers& a, const Numbers& b) {
    Numbers r;
    // Factors can cancel into a number (w/w is 1).
    r.constant = either(rationals_product(a.constant, b.constant),
                        bound_of(rationals_product(a.coefficients, b.coefficients)));
    r.coefficients = either(either(rationals_product(a.constant, b.coefficients),
                                   rationals_product(a.coefficients, b.constant)),
                            rationals_product(term_of(a), term_of(b)));
    r.exponents = bounds_sum(a.exponents, b.exponents);
    r.bases = a.bases + b.bases;
    r.logs = bounds_product(raised(a.logs, factor_bound(b)), raised(b.logs, factor_bound(a)));
    inherit_functions(r, a, b);
    r.sum = (is_number(a) && b.sum) || (is_number(b) && a.sum);
    return r;
}

inline Numbers numbers_reciprocal(Numbers n) {
    n.constant = rationals_reciprocal(n.constant);
    // A sum's coefficients bound those its terms can collect into.
    n.coefficients = rationals_reciprocal(n.sum ? bound_of(n.coefficients) : n.coefficients);
    n.sum = false;
    return n;
}

// A bound of |exponent|, at least 1: of its value where it is a known
// rational number, else of its exact numbers (sympy keeps 7**cosh(8)).
inline double exponent_bound(const Size& exponent) {
    if (is_real(exponent.known) && exponent.numbers.constant.value)
        return std::max(1.0, std::ceil(std::fabs(value_of(exponent.known))));
    return std::max(1.0, exp10_of(exponent.exact));
}

// The rationals of r**exponent: for an exact exponent p/q, the power of r to
// n or 1/n where q divides n (sympy takes out of (a/b)**(p/q) a coefficient
// of numerator at most a**n and denominator dividing b**n,
// n = ceil(|p|/q)); any other exponent keeps the power (coefficient 1)
// unless its terms cancel into a number.
inline Rationals power_rationals(const Rationals& r, const Size& exponent) {
    if (is_none(r)) return r;
    const Numbers& e = exponent.numbers;
    const Rationals& c = e.constant;
    const Rationals kept = rational(1, 1);
    if (c.value) {
        Rationals power;
        if (c.q == 1) {
            power = rationals_power(r, c.p);
        } else {
            const int64_t n = int64_t((magnitude_of(c.p) + c.q - 1) / c.q);
            power = rationals_power(widened(r), c.p < 0 ? -n : n);
        }
        return is_number(e) ? power : either(kept, power);
    }
    if (is_none(c)) return kept;
    return either(kept, raised(widened(r), exponent_bound(exponent)));
}

inline bool is_integer(const Numbers& n) {
    return is_number(n) && n.constant.value && n.constant.q == 1;
}

// sympy raises a/b to p/q (q > 1) through integers of up to q times the
// digits of b, and of a too where the power is divided by
// (88686**(-1/54117) takes seconds), the numbers of powers of numbers in the
// base among them (sqrt(77/712685)**(1/854051)): their digits. A base of 0
// or 1 is no work.
inline double root_work(const Size& base, const Numbers& e) {
    const Rationals& c = e.constant;
    if (!c.value || c.q == 1) return 0.0;
    if (is_real(base.known) && (value_of(base.known) == 0.0 || value_of(base.known) == 1.0))
        return 0.0;
    const Numbers& b = base.numbers;
    double digits = b.bases;
    for (const Rationals& raised : {b.constant, term_of(b)})
        if (!is_none(raised)) digits = std::max(digits, digits_of(raised));
    return times(digits, double(c.q));
}

inline Numbers power_numbers(const Size& base, const Size& exponent) {
    const Numbers& b = base.numbers;
    const Numbers& e = exponent.numbers;
    if (is_number(b) && is_integer(e)) return number_numbers(power_rationals(b.constant, exponent));
    Numbers r;
    r.constant = power_rationals(b.constant, exponent);
    r.coefficients = either(power_rationals(term_of(b), exponent), r.constant);
    r.exponents = bounds_product(is_number(b) ? rational(1, 1) : b.exponents, terms_of(e));
    // The numbers of a known base raised, as sympy evaluates them; of a
    // coefficient raised otherwise.
    const double base_digits = is_known(base.known)
                                   ? base.exact  // its bases' digits among them
                                   : digits_of(either(b.constant, term_of(b))) + b.bases;
    r.bases = times(base_digits, exponent_bound(exponent));
    r.logs = bounds_product(b.logs, e.logs);
    inherit_functions(r, b, e);
    r.sum = b.sum;
    return r;
}

// exp(x) (E**x) gives back the numbers under the logarithms of x raised to
// their coefficients there.
inline Numbers exponential_numbers(Numbers n, const Numbers& x) {
    const Rationals& back = x.logs;
    if (is_none(back)) return n;
    n.constant = either(n.constant, back);
    n.coefficients = either(n.coefficients, back);
    n.bases = std::max(n.bases, digits_of(back));
    n.sum = true;
    return n;
}

// Special values of functions of special arguments: small fractions and
// roots of small numbers (cos(pi/3) is 1/2, cos(pi/5) is 1/4 + sqrt(5)/4,
// atan(2 + sqrt(3)) is 5*pi/12, log(I) is I*pi/2).
inline Numbers special_numbers(Numbers n) {
    Rationals small;
    small.numer = std::log10(120.0);
    set_den(small, small.numer, 0);
    n.constant = either(n.constant, small);
    n.coefficients = either(n.coefficients, small);
    n.exponents = either(n.exponents, small);
    n.bases = std::max(n.bases, small.numer);
    n.sum = true;
    return n;
}

// Whether sympy evaluates trigonometric functions of the value (or the value
// of inverse ones) to special values: rational multiples of pi whose
// denominator divides 120.
inline bool special_angle(const Known& k) {
    if (!is_known(k)) return false;
    if (k.kind != Known::Real) return true;
    const double t = k.v / kPi * 120.0;
    return std::fabs(t - std::round(t)) <= 1e-9 * std::max(1.0, std::fabs(t));
}

// The rationals of floor(x) (or ceiling(x)), where |x| is at most
// 10^magnitude: integers, its own coefficient 1 and the integer terms it
// gives back (floor(x + 3) is floor(x) + 3), at most the sum of x's.
inline Rationals floor_rationals(const Rationals& x, double magnitude) {
    Rationals r;
    const double terms =
        x.numer == -INFINITY ? 0.0 : std::max(x.numer - (x.lcm ? x.den : 0.0), 0.0);
    r.numer = log_sum(log_sum(terms, magnitude), 0.0);
    return r;
}

// gamma(x): an integer for a positive integer x, a rational multiple of
// sqrt(pi) for a half (gamma(5/2) is 3*sqrt(pi)/4); `digits` bounds them.
inline Numbers gamma_numbers(const Size& x, double digits) {
    Numbers r;
    const Rationals& c = x.numbers.constant;
    Rationals integer, half;  // half: for a half, digits bounds twice their digits
    integer.numer = digits;
    half.numer = digits / 2.0;
    set_den(half, digits / 2.0, 0);
    if (!is_number(x.numbers) || !c.value) {
        r.constant = integer;
        r.coefficients = either(r.coefficients, half);
        r.exponents = either(r.exponents, rational(1, 2));
        return r;
    }
    if (c.q == 1) return number_numbers(c.p > 0 ? integer : no_rationals());
    if (c.q == 2) {
        // gamma(m + 1/2) is (2m)!/(4**m m!) sqrt(pi); gamma(1/2 - m) is
        // (-4)**m m!/(2m)! sqrt(pi).
        const double m = double(c.p > 0 ? (c.p - 1) / 2 : (1 - c.p) / 2);
        const double odd = (std::lgamma(2.0 * m + 1.0) - std::lgamma(m + 1.0)) / kLn10 -
                           m * kLog10Of2;  // (2m - 1)!!
        r.coefficients.numer = c.p > 0 ? odd : m * kLog10Of2;
        set_den(r.coefficients, c.p > 0 ? m * kLog10Of2 : odd, 0);
        r.exponents = rational(1, 2);
    }
    return r;
}

// The numbers of a listed function's value, where its value has `digits`
// exact digits at most and a magnitude of at most `magnitude`; kept, it is
// a term of coefficient 1.
inline Numbers function_numbers(const std::string& name, const std::vector<Size>& args,
                                const Known& value, double digits, double magnitude) {
    const Size& x = args[0];
    Numbers out;
    for (const Size& a : args) {
        out.logs = bounds_product(out.logs, a.numbers.logs);
        inherit_functions(out, out, a.numbers);
    }
    // The numbers of its arguments' terms, with those of their powers.
    auto terms = [&args] {
        Rationals all = no_rationals();
        for (const Size& a : args) {
            Rationals t = terms_of(a.numbers);
            if (!is_none(t)) t.numer = std::max(t.numer, 0.0) + a.numbers.bases;
            all = bounds_product(all, t);
        }
        return all;
    };
    bool known = true;
    for (const Size& a : args) known = known && is_known(a.known);
    // Coefficients leave Abs, and Min and Max evaluate to an argument.
    if (name == "Abs" || name == "abs") {
        out = x.numbers;
        out.constant.p = int64_t(magnitude_of(out.constant.p));
        out.coefficients = term_of(out);
        out.sum = false;
        return out;
    }
    if (name == "Min" || name == "Max") {
        for (const Size& a : args) {
            const Numbers& n = a.numbers;
            out.constant = either(out.constant, n.constant);
            out.coefficients = either(out.coefficients, n.coefficients);
            out.exponents = either(out.exponents, n.exponents);
            out.bases = std::max(out.bases, n.bases);
            out.sum = out.sum || n.sum;
        }
        return out;
    }
    if (name == "floor" || name == "ceiling") {  // integers; floor(x + 3) is floor(x) + 3
        Rationals all = no_rationals();
        for (const Size& a : args) all = bounds_sum(all, terms_of(a.numbers));
        out.constant = floor_rationals(all, magnitude);
        out.sum = true;
        return out;
    }
    if (name == "gamma") {
        Numbers r = gamma_numbers(x, digits);
        r.logs = out.logs;
        inherit_functions(r, out, out);
        return r;
    }
    if (name == "exp") {  // exp(x/3) is exp(x)**(1/3)
        const Rationals t = terms_of(x.numbers);
        if (!is_none(t)) out.exponents = t;
        return exponential_numbers(out, x.numbers);
    }
    const bool trigonometric = name == "sin" || name == "cos" || name == "tan" || name == "cot" ||
                               name == "sec" || name == "csc";
    const bool hyperbolic = name == "sinh" || name == "cosh" || name == "tanh";
    if (trigonometric || hyperbolic) {
        // Of an inverse function they give back its argument's numbers, or
        // their squares under a root.
        const Rationals back = raised(x.numbers.arcs, 2.0);
        out.constant = either(out.constant, back);
        out.coefficients = either(out.coefficients, back);
        if (!is_none(back)) out.sum = true;
        out.angles = bounds_product(out.angles, terms());
        if (trigonometric ? special_angle(x.known) : known && !is_real(x.known))
            out = special_numbers(out);
        return out;
    }
    const bool logarithm = name == "log" || name == "ln";
    if (logarithm || name == "asin" || name == "acos" || name == "atan" || name == "atan2" ||
        name == "asinh" || name == "acosh" || name == "atanh") {
        // Of known arguments they give back numbers: a logarithm the
        // exponents of its argument (log(exp(3/7)) is 3/7) or the ratio of
        // two (log(8, 2) is 3), an inverse function the numbers of its
        // argument's argument (asin(sin(3*pi/7)) is 3*pi/7).
        if (known) {
            Rationals back = no_rationals();
            if (logarithm && is_none(x.numbers.constant)) {
                // of a float, a float
            } else if (logarithm) {
                Rationals ratio;  // at most the number of bits of the argument
                ratio.numer = std::log10(2.0 + x.exact / kLog10Of2);
                set_den(ratio, args.size() > 1 ? std::log10(2.0 + args[1].exact / kLog10Of2) : 0.0,
                        0);
                back = ratio;
                for (const Size& a : args) back = either(back, bound_of(a.numbers.exponents));
            } else {
                back = x.numbers.angles;
            }
            out.constant = either(out.constant, back);
            out.coefficients = either(out.coefficients, back);
            if (!is_real(value) || special_angle(value)) out = special_numbers(out);
        }
        if (logarithm)
            out.logs = bounds_product(out.logs, terms());
        else
            out.arcs = bounds_product(out.arcs, terms());
        return out;
    }
    // sign, Heaviside, erf, erfc: 0, 1/2, 1 or -1 of known arguments, and
    // erfc(-x) is 2 - erfc(x).
    if (known) out.constant = either(rational(1, 2), rational(2, 1));
    if (name == "erfc") {
        out.constant = either(out.constant, rational(2, 1));
        out.sum = true;
    }
    return out;
}

// Recursive descent over the tokens in the interpreter's precedence, bounding
// the sizes of every subexpression.
class Bounds {
public:
    Bounds(const Context& c, py::handle text, const std::vector<Token>& tokens,
           const NameSizes& names)
        : c_(c), text_(text), tokens_(tokens), names_(names) {}

    Size run() {
        if (tokens_.empty()) refuse(c_, text_, "empty expression");
        Size size = sum();
        if (pos_ != tokens_.size()) malformed();
        return size;
    }

private:
    [[noreturn]] void malformed() { refuse(c_, text_, "malformed expression"); }
    [[noreturn]] void too_large(const std::string& why) {
        refuse(c_, text_, "constant work too large: " + why);
    }
    bool at(Token::Kind kind, const char* text = nullptr) const {
        return pos_ < tokens_.size() && tokens_[pos_].kind == kind &&
               (!text || tokens_[pos_].text == text);
    }
    void work(double digits) {
        work_ += digits;
        if (work_ > kMaxWorkDigits)
            too_large("more than " + std::to_string(int(kMaxWorkDigits)) +
                      " digits of exact numbers under functions and powers");
    }
    Size exact(Size size) {
        if (size.exact > kMaxExactDigits)
            too_large("a number would have more than " + std::to_string(int(kMaxExactDigits)) +
                      " digits");
        return size;
    }
    // A known argument of size 10^digits to an evaluation whose work grows with it.
    void argument_size(double digits, const std::string& what) {
        if (!(digits <= kMaxArgumentSize))
            too_large(what + " would exceed 10^" + std::to_string(int(kMaxArgumentSize)));
        if (digits > kFreeArgumentSize) work(digits);
    }
    void argument(const Size& size, const std::string& where) {
        if (size.exact > kMaxArgumentDigits)
            too_large("a number " + where + " would have more than " +
                      std::to_string(int(kMaxArgumentDigits)) + " digits");
        work(size.exact);
    }

    // The digits of a sum's or product's exact numbers: the longest of its
    // operands' own numbers and of those it combines them into.
    static double combined(const Size& left, const Size& right, const Numbers& numbers) {
        return std::max({left.exact, right.exact, digits_of(numbers)});
    }

    Size sum() {
        Size left = product();
        while (at(Token::Operator, "+") || at(Token::Operator, "-")) {
            bool minus = at(Token::Operator, "-");
            ++pos_;
            Size right = product();
            if (minus) right = negated(right);
            Numbers numbers = numbers_sum(left.numbers, right.numbers);
            left = exact({combined(left, right, numbers),
                          std::max(left.magnitude, right.magnitude) + kCancelledDigits,
                          sum_of(left.known, right.known), numbers});
        }
        return left;
    }

    static Size negated(Size size) {
        size.known = exprguard::negated(size.known);
        size.numbers.constant = exprguard::negated(size.numbers.constant);
        return size;
    }

    Size product() {
        Size left = unary();
        for (;;) {
            bool floors = at(Token::Operator, "//") || at(Token::Operator, "%");
            if (!floors && !at(Token::Operator, "*") && !at(Token::Operator, "/")) return left;
            const std::string op = tokens_[pos_++].text;
            Size right = unary();
            Size out{0.0, left.magnitude + right.magnitude};
            out.numbers = numbers_product(
                left.numbers, op == "*" ? right.numbers : numbers_reciprocal(right.numbers));
            out.exact = combined(left, right, out.numbers);
            // Floor division and remainder turn the quotient into an exact
            // integer: floor(a/b), and a - b*floor(a/b), whose numbers have the
            // denominators of a and b (sympy takes their common factors out:
            // Mod(3*x, 6) is 3*Mod(x, 2)).
            if (floors) {
                out.exact = std::max(out.exact, out.magnitude);
                Numbers integer;
                if (op == "//") {
                    integer.constant = floor_rationals(terms_of(out.numbers), out.magnitude);
                } else {
                    integer.constant =
                        bounds_sum(rational(1, 1),
                                   bounds_sum(terms_of(left.numbers), terms_of(right.numbers)));
                    integer.coefficients = integer.constant;
                }
                integer.logs = out.numbers.logs;
                inherit_functions(integer, out.numbers, out.numbers);
                integer.sum = true;
                out.numbers = integer;
                out.exact = std::max(out.exact, digits_of(out.numbers));
            }
            if (op == "*")
                out.known = product_of(left.known, right.known);
            else if (op == "%")
                out.known = remainder_of(left.known, right.known);
            else
                out.known = product_of(left.known, reciprocal(right.known));
            if (op == "//") out.known = floored(out.known);
            left = exact(out);
        }
    }

    Size unary() {
        if (at(Token::Operator, "+") || at(Token::Operator, "-")) {
            bool minus = at(Token::Operator, "-");
            ++pos_;
            Size out = unary();
            return minus ? negated(out) : out;
        }
        return power();
    }

    Size power() {
        Size base = primary();
        if (!at(Token::Operator, "**") && !at(Token::Operator, "^")) return base;
        ++pos_;
        Size exponent = unary();  // right-associative, a sign allowed
        argument(base, "under a power");
        Size out{0.0, base.magnitude + times(base.magnitude, exp10_of(exponent.magnitude))};
        out.numbers = power_numbers(base, exponent);
        // E**x is exp(x).
        if (base.known.kind == Known::Real && base.known.v == kE)
            out.numbers = exponential_numbers(out.numbers, exponent.numbers);
        out.exact = std::max({base.exact, exponent.exact, digits_of(out.numbers),
                              root_work(base, exponent.numbers)});
        exact(out);
        work(out.exact);
        double cost;
        out.known = power_of(base.known, exponent.known, cost);
        argument_size(cost, "the exponent of a power times the logarithm of its base");
        return out;
    }

    Size primary() {
        if (pos_ >= tokens_.size()) malformed();
        const Token& token = tokens_[pos_++];
        switch (token.kind) {
            case Token::Number: return number(token.text);
            case Token::Name:
                if (at(Token::Open)) return call(token.text);
                return names_ ? names_(token.text) : Size{0.0, 0.0, constant_value(token.text)};
            case Token::Open: {
                Size inner = sum();
                if (!at(Token::Close)) malformed();
                ++pos_;
                return inner;
            }
            default: malformed();
        }
    }

    // Sizes of a literal from its digits and decimal exponent, without
    // converting it (a float such as 1e999999999 has no double value).
    Size number(const std::string& literal) {
        size_t e = literal.find_first_of("eE");
        std::string mantissa = literal.substr(0, e);
        std::string digits;
        long point = -1;
        for (char c : mantissa) {
            if (c == '.')
                point = long(digits.size());
            else
                digits += c;
        }
        if (point < 0) point = long(digits.size());
        size_t first = digits.find_first_not_of('0');
        if (first == std::string::npos)
            return number_size(0.0, 0.0, real_value(0.0), rational(0, 1));
        // value = 0.d1d2d3... * 10^(point - first + exponent)
        std::string exponent_text = e == std::string::npos ? "0" : literal.substr(e + 1);
        if (exponent_text.size() > 9) too_large("number out of range: " + literal);
        double lead = std::strtod(("0." + digits.substr(first, 17)).c_str(), nullptr);
        double log10v = std::log10(lead) + double(point - long(first)) + std::stod(exponent_text);
        double magnitude = std::max(log10v, 0.0);
        Known known = sized_value(log10v, 1);
        if (known.kind == Known::Real) known.v = std::strtod(literal.c_str(), nullptr);
        if (e != std::string::npos || point != long(digits.size())) {
            magnitude = std::fabs(log10v);
            if (magnitude > kMaxExactDigits) too_large("number out of range: " + literal);
            return number_size(0.0, magnitude, known, no_rationals());  // a Float
        }
        Rationals rationals;  // an integer: no denominator
        rationals.numer = magnitude;
        if (digits.size() - first <= 18) rationals = rational(std::stoll(digits.substr(first)), 1);
        return exact(number_size(magnitude, magnitude, known, rationals));
    }

    Size call(const std::string& name) {
        ++pos_;  // "("
        std::vector<Size> args;
        while (!at(Token::Close)) {
            args.push_back(sum());
            if (at(Token::Comma))
                ++pos_;
            else if (!at(Token::Close))
                malformed();
        }
        ++pos_;  // ")"
        if (args.empty()) malformed();
        Size out = function_size(name, args);
        out.numbers = name == "sqrt" || name == "cbrt" || name == "root"
                          ? root_numbers(name, args)
                          : function_numbers(name, args, out.known, out.exact, out.magnitude);
        out.exact = std::max(out.exact, digits_of(out.numbers));
        return exact(out);
    }

    // sqrt(x) is x**(1/2), cbrt(x) x**(1/3), root(x, n) x**(1/n) and
    // root(x, n, k) x**(1/n)*(-1)**(2*k/n).
    static Numbers root_numbers(const std::string& name, const std::vector<Size>& args) {
        if (name != "root" || args.size() < 2)
            return power_numbers(args[0],
                                 number_size(0.0, 0.0, {}, rational(1, name == "cbrt" ? 3 : 2)));
        const Size& n = args[1];
        const Size inverse{n.exact, n.magnitude, reciprocal(n.known),
                           numbers_reciprocal(n.numbers)};
        Numbers out = power_numbers(args[0], inverse);
        for (size_t k = 2; k < args.size(); ++k)
            out.exponents = bounds_sum(
                out.exponents,
                bounds_product(rational(2, 1), bounds_product(terms_of(args[k].numbers),
                                                              terms_of(inverse.numbers))));
        return out;
    }

    Size function_size(const std::string& name, const std::vector<Size>& args) {
        Size out;
        for (const Size& a : args) {
            out.exact = std::max(out.exact, a.exact);
            out.magnitude = std::max(out.magnitude, a.magnitude);
        }
        const Size& x = args[0];
        std::vector<Known> values;
        for (const Size& a : args) values.push_back(a.known);
        out.known = function_value(name, values);
        for (const char* cheap : {"Abs", "abs", "sign", "Min", "Max", "Heaviside"})
            if (name == cheap) return out;
        if (name == "floor" || name == "ceiling") {
            out.exact = std::max(out.exact, out.magnitude);
            exact(out);
            work(out.exact);
            return out;
        }
        for (const Size& a : args) argument(a, "inside " + name);
        if (sized_work(name) && is_known(x.known))
            argument_size(log_size(x.known), "the argument of " + name);
        if (name == "sin" || name == "cos" || name == "tan" || name == "cot" || name == "sec" ||
            name == "csc") {
            if (x.magnitude > kMaxPeriodicDigits)
                too_large("the argument of " + name + " would exceed 10^" +
                          std::to_string(int(kMaxPeriodicDigits)));
            out.magnitude = x.magnitude + 1.0;
        } else if (name == "exp" || name == "sinh" || name == "cosh") {
            out.magnitude = x.magnitude + kLog10OfE * exp10_of(x.magnitude);
        } else if (name == "gamma") {
            // Exactly evaluated for integers and halves: n! has about n log10 n digits.
            double n = exp10_of(x.exact);
            out.exact = std::max(x.exact, times(n, x.exact));
            out.magnitude = x.magnitude + times(exp10_of(x.magnitude), x.magnitude);
            exact(out);
            work(out.exact);
        } else if (name == "erf" || name == "erfc") {
            out.magnitude = 1.0 + exp10_of(2.0 * x.magnitude);  // erfc(x) ~ exp(-x^2)
        } else {
            out.magnitude += 1.0;
        }
        return exact(out);
    }

    const Context& c_;
    py::handle text_;
    const std::vector<Token>& tokens_;
    const NameSizes& names_;
    size_t pos_ = 0;
    double work_ = 0.0;
};

// Why `name` cannot stand for a symbol ("" when it can): a name of the
// expression grammar, which is also safe as a parameter of the functions
// sympy generates. Database keys and equation inputs must be such names. The
// interpreter reads a name in its NFKC form, so a name must be written in it
// ("ｗ" would stand for "w").
inline std::string name_problem(py::handle name, py::handle iskeyword) {
    py::str text = py::reinterpret_borrow<py::str>(name);
    auto shown = [&] { return std::string(py::str(py::repr(text))); };
    if (!text.attr("isidentifier")().cast<bool>()) return shown() + " is not a name";
    if (!PyUnicode_IS_ASCII(text.ptr())) {
        py::object folded = py::module_::import("unicodedata").attr("normalize")("NFKC", text);
        if (!folded.equal(text))
            return shown() + " is not a name in NFKC form: the interpreter reads it as " +
                   std::string(py::str(py::repr(folded)));
    }
    if (std::string(text).front() == '_') return "name " + shown() + " is not allowed";
    if (iskeyword(text).cast<bool>()) return "keyword " + shown() + " is not allowed";
    return "";
}

// The rules of the grammar over the tokens, in text order, so that the first
// fault in the text is the one reported (a character no token starts with
// after every token before it): names not starting with "_" and no keyword,
// calls of the listed functions only, "," only between a call's arguments,
// balanced parentheses at most kMaxNesting deep, at most kMaxOperatorRun
// operator characters in a row (spaces between them do not count) and at
// most kMaxPowers powers.
inline void check_rules(const Context& c, py::handle text, const Lexed& lexed) {
    enum Prev { Start, Operator, Open, Comma, Number, Name, Function, Close };
    const std::vector<Token>& tokens = lexed.tokens;
    Prev prev = Start;
    std::vector<bool> calls;  // open parentheses: true for a call's argument list
    size_t run = 0, powers = 0;
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token& t = tokens[k];
        const Token* next = k + 1 < tokens.size() ? &tokens[k + 1] : nullptr;
        if (t.kind != Token::Operator) run = 0;
        switch (t.kind) {
            case Token::Number: prev = Number; break;
            case Token::Name: {
                std::string problem = name_problem(py::str(t.text), c.iskeyword);
                if (!problem.empty()) refuse(c, text, problem);
                prev = is_function_name(t.text) ? Function : Name;
                // A name directly before "(" must be a listed function.
                if (next && next->kind == Token::Open && prev != Function)
                    refuse(c, text, "call of '" + t.text + "' is not allowed");
                break;
            }
            case Token::Open:
                if (prev == Number || prev == Name || prev == Close)
                    refuse(c, text, "call of an expression is not allowed");
                if (calls.size() >= kMaxNesting) refuse(c, text, "expression nested too deeply");
                calls.push_back(prev == Function);
                prev = Open;
                break;
            case Token::Close:
                if (calls.empty()) refuse(c, text, "unbalanced parentheses");
                calls.pop_back();
                prev = Close;
                break;
            case Token::Comma:
                if (calls.empty() || !calls.back()) refuse(c, text, "',' outside a call");
                prev = Comma;
                break;
            case Token::Operator:
                for (size_t j = 0; j < t.text.size(); ++j) {
                    if (++run > kMaxOperatorRun) refuse(c, text, "too many operators in a row");
                    // A power is a '^', or a '*' touching the next one, also
                    // across tokens: "***" counts two.
                    const bool star_next =
                        j + 1 < t.text.size()
                            ? t.text[j + 1] == '*'
                            : next && next->pos == t.pos + t.text.size() && next->text[0] == '*';
                    if ((t.text[j] == '^' || (t.text[j] == '*' && star_next)) &&
                        ++powers > kMaxPowers)
                        refuse(c, text, "too many powers");
                }
                prev = Operator;
                break;
        }
    }
    if (!lexed.error.empty()) refuse(c, text, lexed.error);
    if (!calls.empty()) refuse(c, text, "unbalanced parentheses");
}

// Checks a text against the grammar and the limits of constant work, with
// names sized by `names` (none: names carry no digits), and returns the size
// of its value.
inline Size check_expression(const Context& c, py::handle text,
                             const NameSizes& names = NameSizes()) {
    if (!PyUnicode_Check(text.ptr())) refuse(c, text, "expression must be a text");
    if (static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())) > kMaxExpressionLength)
        refuse(c, text,
               "expression longer than " + std::to_string(kMaxExpressionLength) + " characters");
    Py_ssize_t size = 0;
    const char* raw = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!raw) throw py::error_already_set();
    const Lexed lexed = tokenize(std::string(raw, static_cast<size_t>(size)));
    check_rules(c, text, lexed);
    return Bounds(c, text, lexed.tokens, names).run();
}

// subs parses a text value as an expression, and the items of a tuple, mapping
// or set too, with every text found in any iterable among them: each such text
// gets the check of the formula texts.
inline void check_items(const Context& c, py::handle value, size_t depth);

// The size of a value given for substitution, checking the texts it holds.
inline Size value_size(const Context& c, py::handle value) {
    PyObject* p = value.ptr();
    if (PyUnicode_Check(p)) return check_expression(c, value);
    if (PyTuple_Check(p) || PyDict_Check(p) || PyAnySet_Check(p)) {
        check_items(c, value, 0);
        return {};
    }
    if (PyBool_Check(p)) {
        const bool one = p == Py_True;
        return number_size(0.0, 0.0, real_value(one ? 1.0 : 0.0), rational(one ? 1 : 0, 1));
    }
    auto digits = [](py::handle integer) {
        long long bits = integer.attr("bit_length")().cast<long long>();
        if (bits > 1000) return double(bits) * kLog10Of2;
        double v = std::fabs(PyLong_AsDouble(integer.ptr()));
        return v > 0.0 ? std::log10(v) : 0.0;
    };
    auto integer_value = [&](py::handle integer) {
        double v = PyLong_AsDouble(integer.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // beyond a double
            int negative = PyObject_RichCompareBool(integer.ptr(), py::int_(0).ptr(), Py_LT);
            if (negative < 0) throw py::error_already_set();
            return sized_value(digits(integer), negative ? -1 : 1);
        }
        return real_value(v);
    };
    // The integer as a rational of 18 digits at most, else by its digits alone.
    auto integer_rationals = [&](py::handle integer, double d) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        Rationals r;
        r.numer = d;
        if (!overflow && magnitude_of(v) <= kMaxRational) r = rational(v, 1);
        return r;
    };
    // Integers (numpy's too) and fractions are substituted exactly.
    if (PyIndex_Check(p)) {
        PyObject* index = PyNumber_Index(p);
        if (!index) throw py::error_already_set();
        py::object integer = py::reinterpret_steal<py::object>(index);
        double d = digits(integer);
        return number_size(d, d, integer_value(integer), integer_rationals(integer, d));
    }
    if (py::hasattr(value, "numerator") && py::hasattr(value, "denominator")) {
        py::object num = value.attr("numerator"), den = value.attr("denominator");
        if (PyLong_Check(num.ptr()) && PyLong_Check(den.ptr())) {
            const double dn = digits(num), dd = digits(den);
            Rationals r = rationals_product(integer_rationals(num, dn),
                                            rationals_reciprocal(integer_rationals(den, dd)));
            return number_size(dn + dd, dn + dd,
                               product_of(integer_value(num), reciprocal(integer_value(den))), r);
        }
    }
    double v = PyFloat_AsDouble(p);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // no number: substituted as it is
        return {};
    }
    // sympy keeps infinities and not-a-number as symbols: nothing to evaluate.
    // Another number beyond a double (a sympy Float) is huge.
    Known known = real_value(v);
    if (!std::isfinite(v)) {
        bool infinite =
            PyFloat_Check(p) || py::getattr(value, "is_infinite", py::none()).is(py::bool_(true));
        known = std::isinf(v) && !infinite ? sized_value(INFINITY, v < 0.0 ? -1 : 1) : Known{};
    }
    v = std::fabs(v);
    return number_size(0.0, (v > 0.0 && std::isfinite(v)) ? std::fabs(std::log10(v)) : 0.0, known,
                       no_rationals());
}

inline void check_items(const Context& c, py::handle value, size_t depth) {
    PyObject* p = value.ptr();
    if (PyUnicode_Check(p)) {
        check_expression(c, value);
        return;
    }
    if (PyBytes_Check(p) || PyByteArray_Check(p)) return;
    if (depth >= kMaxNesting) refuse(c, value, "value nested too deeply");
    if (PyDict_Check(p)) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            check_items(c, item.first, depth + 1);
            check_items(c, item.second, depth + 1);
        }
        return;
    }
    PyObject* it = PyObject_GetIter(p);
    if (!it) {
        PyErr_Clear();  // not iterable: converted without parsing
        return;
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* item = PyIter_Next(it))
        check_items(c, py::reinterpret_steal<py::object>(item), depth + 1);
    if (PyErr_Occurred()) throw py::error_already_set();
}

// What a name stands for where sympify reads `text` with the symbols
// `locals`: a symbol of its own (with the size `given` has for it, if any)
// or, where it is none of them, one of sympy's constants.
inline NameSizes symbol_sizes(py::dict locals, const std::map<std::string, Size>* given = nullptr) {
    return [locals, given](const std::string& name) -> Size {
        if (!locals.contains(py::str(name))) {
            Known constant = constant_value(name);
            if (is_known(constant)) return {0.0, 0.0, constant};
        }
        if (given) {
            auto it = given->find(name);
            if (it != given->end()) return it->second;
        }
        return {};
    };
}

}  // namespace exprguard
