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

// The exact rational numbers of a subexpression that sympy adds into one
// where it collects terms: the numbers of a sum and the rational
// coefficients of its terms (a name's coefficient is 1). They are bounded
// over a common denominator L: the sum of their absolute values times L is
// at most 10^numer, and L is at most 10^den; `lcm` is L itself where it
// fits (0 where it is not known). Collected, they keep L, so fractions of
// one denominator make no longer numbers however many are added, where
// different denominators multiply. Floats absorb the exact numbers they
// meet: a float, like zero, holds none (numer -inf). `value` is the number
// itself where the subexpression is a rational number of at most 18 digits
// (numerator p, denominator q > 0, in lowest terms).
struct Rationals {
    double numer = 0.0;
    double den = 0.0;
    uint64_t lcm = 1;
    bool value = false;
    int64_t p = 0;
    uint64_t q = 1;
};

// Sizes of a value in decimal digits (base-10 logarithms), upper bounds over
// every value a subexpression can take once sympy has folded its constants:
// `exact` bounds the integers and fractions it keeps exactly (their digits),
// `magnitude` bounds |log10 |value|| of the value itself. Names count as
// values without exact digits whose magnitude the caller gives (0 when only
// the text's own constants are bounded). `known` is the value itself where
// it is known; `rationals` bounds the numbers its terms add into.
struct Size {
    double exact = 0.0;
    double magnitude = 0.0;
    Known known;
    Rationals rationals;
};

using NameSizes = std::function<Size(const std::string&)>;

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

// Numbers that hold no exact ones: floats, zero.
inline Rationals no_rationals() {
    Rationals r;
    r.numer = -INFINITY;
    return r;
}

// Whatever numbers of at most `digits` digits (numerator and denominator
// together) a subexpression holds.
inline Rationals rationals_of_digits(double digits) {
    Rationals r;
    r.numer = std::max(digits, 0.0);
    set_den(r, digits, 0);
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

// 1/x: a term c*t becomes t**-1/c, whose coefficient's numerator is at most
// c's denominator and whose denominator at most c's numerator; a sum becomes
// a power of its own (coefficient 1).
inline Rationals rationals_reciprocal(const Rationals& a) {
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

// Known values: the arguments of exp, sinh, cosh, gamma, erf and erfc, and
// the exponent times the logarithm of the base of a power (the exponential
// that evaluates it), up to 10^300 (sympy takes about 0.05 s there, seconds
// from 10^2000 on). Arguments beyond 10^20 count their digits as work.
constexpr double kMaxArgumentSize = 300.0;
constexpr double kFreeArgumentSize = 20.0;
constexpr double kLn10 = 2.302585092994046;
constexpr double kPi = 3.141592653589793;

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
        {"E", 2.718281828459045},           {"pi", kPi},
        {"EulerGamma", 0.5772156649015329}, {"Catalan", 0.915965594177219},
        {"GoldenRatio", 1.618033988749895}, {"TribonacciConstant", 1.839286755214161}};
    for (const auto& c : constants)
        if (name == c.first) return real_value(c.second);
    if (name == "I") return complex_value(0.0);
    return {};
}

// Rationals that a function or root takes out of `r`: a coefficient c
// below 1 can leave one whose numerator is at most c's denominator.
inline Rationals widened(Rationals r) {
    r.value = false;
    r.numer = std::max({r.numer, r.den, 0.0});
    return r;
}

// The rationals of base**exponent, of `digits` exact digits at most: for an
// exact exponent p/q, the coefficient of the base to the power n or 1/n
// where q divides n (sympy takes out of (a/b)**(p/q) a coefficient of
// numerator at most a**n and denominator dividing b**n, n = ceil(|p|/q));
// a float exponent makes floats, or keeps the power as it is; any other
// exponent can make any number of those digits.
inline Rationals power_rationals(const Size& base, const Size& exponent, double digits) {
    const Rationals& e = exponent.rationals;
    if (e.value && e.q == 1) return rationals_power(base.rationals, e.p);
    if (e.value) {
        const int64_t n = int64_t((magnitude_of(e.p) + e.q - 1) / e.q);
        return rationals_power(widened(base.rationals), e.p < 0 ? -n : n);
    }
    if (e.numer == -INFINITY && is_known(exponent.known)) return Rationals();
    return rationals_of_digits(digits);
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

// The rationals a function's value brings to the terms around it, where its
// value has `digits` exact digits at most. sympy takes coefficients out of
// the argument (Abs(2*x/3) is 2*Abs(x)/3, sqrt(x/4) is sqrt(x)/2; a root
// leaves the numerator of a coefficient below 1 at most its denominator),
// gives an argument's argument back (exp(log(x/3)) is x/3, the base of a
// logarithm too: exp(log(3) + x) is 3*exp(x)), evaluates to an argument
// (Min, Max), to special values (fractions of twelfths at most, such as
// cos(pi/3) = 1/2, atan(2 + sqrt(3)) = 5*pi/12, exp(I*pi/6), Heaviside(0))
// or to integers (floor, ceiling, gamma); its own coefficient is 1.
inline Rationals function_rationals(const std::string& name, const std::vector<Size>& args,
                                    double digits) {
    Rationals out;
    for (const Size& a : args) out = rationals_sum(out, widened(a.rationals));
    if (name == "floor" || name == "ceiling") return floor_rationals(args[0].rationals, digits);
    if (name == "gamma") return rationals_sum(out, rationals_of_digits(digits));
    static const Rationals twelfths = [] {
        Rationals r;
        r.numer = std::log10(12.0);  // |c| * 12 for |c| <= 1
        set_den(r, r.numer, 12);
        return r;
    }();
    return rationals_sum(out, twelfths);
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
    // operands' own numbers and of those their terms collect into.
    static double collected(const Size& left, const Size& right, const Rationals& rationals) {
        return std::max({left.exact, right.exact, digits_of(rationals)});
    }

    Size sum() {
        Size left = product();
        while (at(Token::Operator, "+") || at(Token::Operator, "-")) {
            bool minus = at(Token::Operator, "-");
            ++pos_;
            Size right = product();
            if (minus) right.rationals = negated(right.rationals);
            Rationals rationals = rationals_sum(left.rationals, right.rationals);
            Known known = sum_of(left.known, minus ? negated(right.known) : right.known);
            left = exact({collected(left, right, rationals),
                          std::max(left.magnitude, right.magnitude) + kCancelledDigits, known,
                          rationals});
        }
        return left;
    }

    Size product() {
        Size left = unary();
        for (;;) {
            bool floors = at(Token::Operator, "//") || at(Token::Operator, "%");
            if (!floors && !at(Token::Operator, "*") && !at(Token::Operator, "/")) return left;
            const std::string op = tokens_[pos_++].text;
            Size right = unary();
            Size out{0.0, left.magnitude + right.magnitude};
            out.rationals = rationals_product(
                left.rationals,
                op == "*" ? right.rationals : rationals_reciprocal(right.rationals));
            out.exact = collected(left, right, out.rationals);
            // Floor division and remainder turn the quotient into an exact
            // integer: floor(a/b), and a - b*floor(a/b), whose numbers have the
            // denominators of a and b (sympy takes their common factors out:
            // Mod(3*x, 6) is 3*Mod(x, 2)).
            if (floors) {
                out.exact = std::max(out.exact, out.magnitude);
                if (op == "//") {
                    out.rationals = floor_rationals(out.rationals, out.magnitude);
                } else {
                    out.rationals =
                        rationals_sum(Rationals(), rationals_sum(left.rationals, right.rationals));
                    out.exact = std::max(out.exact, digits_of(out.rationals));
                }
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
            if (minus) {
                out.known = negated(out.known);
                out.rationals = negated(out.rationals);
            }
            return out;
        }
        return power();
    }

    Size power() {
        Size base = primary();
        if (!at(Token::Operator, "**") && !at(Token::Operator, "^")) return base;
        ++pos_;
        Size exponent = unary();  // right-associative, a sign allowed
        argument(base, "under a power");
        Size out{
            std::max({base.exact, exponent.exact, times(base.exact, exp10_of(exponent.exact))}),
            base.magnitude + times(base.magnitude, exp10_of(exponent.magnitude))};
        exact(out);
        work(out.exact);
        out.rationals = power_rationals(base, exponent, out.exact);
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
        if (first == std::string::npos) return {0.0, 0.0, real_value(0.0), rational(0, 1)};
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
            return {0.0, magnitude, known, no_rationals()};  // a Float
        }
        Rationals rationals;  // an integer: no denominator
        rationals.numer = magnitude;
        if (digits.size() - first <= 18) rationals = rational(std::stoll(digits.substr(first)), 1);
        return exact({magnitude, magnitude, known, rationals});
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
        out.rationals = function_rationals(name, args, out.exact);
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
        return {0.0, 0.0, real_value(one ? 1.0 : 0.0), rational(one ? 1 : 0, 1)};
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
        return {d, d, integer_value(integer), integer_rationals(integer, d)};
    }
    if (py::hasattr(value, "numerator") && py::hasattr(value, "denominator")) {
        py::object num = value.attr("numerator"), den = value.attr("denominator");
        if (PyLong_Check(num.ptr()) && PyLong_Check(den.ptr())) {
            const double dn = digits(num), dd = digits(den);
            Rationals r = rationals_product(integer_rationals(num, dn),
                                            rationals_reciprocal(integer_rationals(den, dd)));
            return {dn + dd, dn + dd,
                    product_of(integer_value(num), reciprocal(integer_value(den))), r};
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
    return {0.0, (v > 0.0 && std::isfinite(v)) ? std::fabs(std::log10(v)) : 0.0, known,
            no_rationals()};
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
