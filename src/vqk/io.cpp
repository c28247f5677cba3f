// vqk.io: the project object, the soil database with its statistics and
// variable transforms, and the settings of the predictors with the HSS
// formula evaluation.
#include <vqkrt/runtime.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <complex>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace vqkrt;

namespace {

struct State {
    py::module_ m;
    py::object pd, sp, np;
    py::object Symbol, sympify, solve, lambdify, SympifyError;
    py::object iskeyword;
    py::object builtins;
    py::object model_validator, field_validator, field_serializer;
    py::object Real;  // numbers.Real
    // The transforms by content, shared by every record: parsing, solving and
    // compiling are pure functions of the texts and the database keys, and a
    // prediction asks for them many times. A forward transform is keyed by
    // (expression text, database keys); the table of all forward transforms
    // and the solved inverse system by (database keys, expression texts).
    std::unique_ptr<ContentCache> forward, tables, inverse;
    // The branch of an inverse with several solutions, by (database keys,
    // expression texts, digest of the data it was checked on).
    std::unique_ptr<ContentCache> branches;
};

constexpr size_t kMaxTransforms = 256;  // expression texts over database keys
constexpr size_t kMaxSystems = 64;      // sets of database keys and expression texts

// ---------------------------------------------------------------------------
// Expression texts come from project files and sympify evaluates them as code,
// so every text is checked against a small expression grammar first: numbers,
// names not starting with "_", arithmetic operators, parentheses, and calls of
// the mathematical functions below with positional arguments. Texts that pass
// are handed to sympify unchanged.

constexpr size_t kMaxExpressionLength = 4096;
constexpr size_t kMaxNesting = 64;
// Longer runs of operators ("----a") and long power chains only serve to
// exhaust the parser's recursion.
constexpr size_t kMaxOperatorRun = 3;
constexpr size_t kMaxPowers = 64;

const char* const kFunctions[] = {
    "exp",   "log",   "ln",    "sqrt",  "cbrt",    "root",  "sin",   "cos",   "tan",
    "cot",   "sec",   "csc",   "asin",  "acos",    "atan",  "atan2", "sinh",  "cosh",
    "tanh",  "asinh", "acosh", "atanh", "Abs",     "abs",   "sign",  "floor", "ceiling",
    "Min",   "Max",   "erf",   "erfc",  "gamma",   "Heaviside"};

bool is_function_name(const std::string& name) {
    for (const char* f : kFunctions)
        if (name == f) return true;
    return false;
}

[[noreturn]] void refuse(const State& s, py::handle text, const std::string& why) {
    py::object base = s.builtins.attr("ValueError")(py::str(why));
    PyErr_SetObject(s.SympifyError.ptr(), s.SympifyError(text, base).ptr());
    throw py::error_already_set();
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_name_char(unsigned char c) {
    return c == '_' || c >= 0x80 || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One token of an expression text; operators keep their text ("**", "//").
struct Token {
    enum Kind { Number, Name, Operator, Open, Close, Comma } kind;
    std::string text;
};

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

// Sizes of a value in decimal digits (base-10 logarithms), upper bounds over
// every value a subexpression can take once sympy has folded its constants:
// `exact` bounds the integers and fractions it keeps exactly (their digits),
// `magnitude` bounds |log10 |value|| of the value itself. Names count as
// values without exact digits whose magnitude the caller gives (0 when only
// the text's own constants are bounded). `known` is the value itself where
// it is known.
struct Size {
    double exact = 0.0;
    double magnitude = 0.0;
    Known known;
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

double times(double a, double b) { return (a == 0.0 || b == 0.0) ? 0.0 : a * b; }
double exp10_of(double digits) { return std::pow(10.0, digits); }

// Known values: the arguments of exp, sinh, cosh, gamma, erf and erfc, and
// the exponent times the logarithm of the base of a power (the exponential
// that evaluates it), up to 10^300 (sympy takes about 0.05 s there, seconds
// from 10^2000 on). Arguments beyond 10^20 count their digits as work.
constexpr double kMaxArgumentSize = 300.0;
constexpr double kFreeArgumentSize = 20.0;
constexpr double kLn10 = 2.302585092994046;
constexpr double kPi = 3.141592653589793;

Known real_value(double v) {
    if (std::isnan(v)) return {};
    if (v == 0.0) return {Known::Real, 0.0};
    double lg = std::log10(std::fabs(v));
    if (std::fabs(lg) < kMaxArgumentSize) return {Known::Real, v};
    return {Known::Huge, 0.0, lg, v < 0.0 ? -1 : 1};
}

// sign * 10^lg
Known sized_value(double lg, int sign) {
    if (std::isnan(lg)) return {Known::Complex, 0.0, INFINITY};
    if (lg == -INFINITY) return {Known::Real, 0.0};
    if (std::fabs(lg) < kMaxArgumentSize) return {Known::Real, sign * std::pow(10.0, lg)};
    return {Known::Huge, 0.0, lg, sign};
}

Known complex_value(double lg) { return {Known::Complex, 0.0, std::isnan(lg) ? INFINITY : lg}; }

bool is_known(const Known& k) { return k.kind != Known::Unknown; }
bool is_real(const Known& k) { return k.kind == Known::Real || k.kind == Known::Huge; }
bool is_zero(const Known& k) { return k.kind == Known::Real && k.v == 0.0; }
int sign_of(const Known& k) {
    if (k.kind == Known::Real) return (k.v > 0.0) - (k.v < 0.0);
    return k.kind == Known::Huge ? k.sign : 0;
}
// log10 |value|, -inf for zero.
double log_size(const Known& k) {
    return k.kind == Known::Real ? std::log10(std::fabs(k.v)) : k.lg;
}
// The value as a double, infinite or zero where it has none; for a complex
// value, its size.
double value_of(const Known& k) {
    if (k.kind == Known::Real) return k.v;
    double size = k.lg > 0.0 ? INFINITY : 0.0;
    return k.kind == Known::Huge ? k.sign * size : size;
}

Known negated(Known k) {
    if (k.kind == Known::Real) k.v = -k.v;
    if (k.kind == Known::Huge) k.sign = -k.sign;
    return k;
}

Known sum_of(const Known& a, const Known& b) {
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

Known product_of(const Known& a, const Known& b) {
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

Known reciprocal(const Known& a) {
    if (!is_known(a) || is_zero(a)) return {};  // sympy's zoo
    if (a.kind == Known::Real) return real_value(1.0 / a.v);
    if (a.kind == Known::Huge) return sized_value(-a.lg, a.sign);
    return complex_value(-a.lg);
}

Known floored(const Known& a) {
    return a.kind == Known::Real ? real_value(std::floor(a.v)) : a;
}

// a % b as the interpreter takes it: the sign of b, smaller than |b|.
Known remainder_of(const Known& a, const Known& b) {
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
Known power_of(const Known& x, const Known& y, double& work) {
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
    if (is_real(x) && integral) return sized_value(lg, std::fmod(std::fabs(y.v), 2.0) == 1.0 ? -1 : 1);
    return complex_value(lg);
}

// Which functions cost work by the size of their argument.
bool sized_work(const std::string& name) {
    for (const char* f : {"exp", "sinh", "cosh", "gamma", "erf", "erfc"})
        if (name == f) return true;
    return false;
}

// The value of a listed function of known arguments (an estimate where its
// arguments have no double).
Known function_value(const std::string& name, const std::vector<Known>& args) {
    for (const Known& a : args)
        if (!is_known(a)) return {};
    const Known& x = args[0];
    const bool real = x.kind == Known::Real;
    const double v = x.v, lg = log_size(x);
    auto estimate = [](double size) { return complex_value(size); };
    if (name == "exp" || name == "sinh" || name == "cosh") {
        if (!is_real(x)) return estimate(std::pow(10.0, lg) * kLog10OfE);
        if (real && std::fabs(v) < 700.0)
            return real_value(name == "exp" ? std::exp(v) : name == "sinh" ? std::sinh(v) : std::cosh(v));
        double out = value_of(x) * kLog10OfE;
        if (name == "exp") return sized_value(out, 1);
        return sized_value(std::fabs(out) - kLog10Of2, name == "sinh" ? sign_of(x) : 1);
    }
    if (name == "log" || name == "ln") {
        if (is_zero(x)) return {};
        Known ln = sign_of(x) > 0 ? real_value(lg * kLn10) : estimate(std::log10(std::fabs(lg * kLn10) + kPi));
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
        if (name == "atan2") return args.size() > 1 && is_real(args[1])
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
Known constant_value(const std::string& name) {
    static const std::pair<const char*, double> constants[] = {
        {"E", 2.718281828459045},         {"pi", kPi},
        {"EulerGamma", 0.5772156649015329}, {"Catalan", 0.915965594177219},
        {"GoldenRatio", 1.618033988749895}, {"TribonacciConstant", 1.839286755214161}};
    for (const auto& c : constants)
        if (name == c.first) return real_value(c.second);
    if (name == "I") return complex_value(0.0);
    return {};
}

// Recursive descent over the tokens in the interpreter's precedence, bounding
// the sizes of every subexpression.
class Bounds {
public:
    Bounds(const State& s, py::handle text, const std::vector<Token>& tokens, const NameSizes& names)
        : s_(s), text_(text), tokens_(tokens), names_(names) {}

    Size run() {
        if (tokens_.empty()) refuse(s_, text_, "empty expression");
        Size size = sum();
        if (pos_ != tokens_.size()) malformed();
        return size;
    }

private:
    [[noreturn]] void malformed() { refuse(s_, text_, "malformed expression"); }
    [[noreturn]] void too_large(const std::string& why) {
        refuse(s_, text_, "constant work too large: " + why);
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

    Size sum() {
        Size left = product();
        while (at(Token::Operator, "+") || at(Token::Operator, "-")) {
            bool minus = at(Token::Operator, "-");
            ++pos_;
            Size right = product();
            Known known = sum_of(left.known, minus ? negated(right.known) : right.known);
            left = exact({left.exact + right.exact + kLog10Of2,
                          std::max(left.magnitude, right.magnitude) + kCancelledDigits});
            left.known = known;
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
            Size out{left.exact + right.exact, left.magnitude + right.magnitude};
            // Floor division and remainder turn the quotient into an exact integer.
            if (floors) out.exact = std::max(out.exact, out.magnitude);
            if (op == "*") out.known = product_of(left.known, right.known);
            else if (op == "%") out.known = remainder_of(left.known, right.known);
            else out.known = product_of(left.known, reciprocal(right.known));
            if (op == "//") out.known = floored(out.known);
            left = exact(out);
        }
    }

    Size unary() {
        if (at(Token::Operator, "+") || at(Token::Operator, "-")) {
            bool minus = at(Token::Operator, "-");
            ++pos_;
            Size out = unary();
            if (minus) out.known = negated(out.known);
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
        Size out{std::max({base.exact, exponent.exact, times(base.exact, exp10_of(exponent.exact))}),
                 base.magnitude + times(base.magnitude, exp10_of(exponent.magnitude))};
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
            case Token::Number:
                return number(token.text);
            case Token::Name:
                if (at(Token::Open)) return call(token.text);
                return names_ ? names_(token.text) : Size{0.0, 0.0, constant_value(token.text)};
            case Token::Open: {
                Size inner = sum();
                if (!at(Token::Close)) malformed();
                ++pos_;
                return inner;
            }
            default:
                malformed();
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
        if (first == std::string::npos) return {0.0, 0.0, real_value(0.0)};  // zero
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
            return {0.0, magnitude, known};
        }
        return exact({magnitude, magnitude, known});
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

    const State& s_;
    py::handle text_;
    const std::vector<Token>& tokens_;
    const NameSizes& names_;
    size_t pos_ = 0;
    double work_ = 0.0;
};

// Why `name` cannot stand for a symbol ("" when it can): a name of the
// expression grammar, which is also safe as a parameter of the functions
// sympy generates. Database keys and equation inputs must be such names.
std::string name_problem(const State& s, py::handle name) {
    py::str text = py::reinterpret_borrow<py::str>(name);
    std::string shown = py::str(py::repr(text));
    if (!text.attr("isidentifier")().cast<bool>()) return shown + " is not a name";
    if (std::string(text).front() == '_') return "name " + shown + " is not allowed";
    if (s.iskeyword(text).cast<bool>()) return "keyword " + shown + " is not allowed";
    return "";
}

// Checks a text against the grammar and the limits of constant work, with
// names sized by `names` (none: names carry no digits), and returns the size
// of its value.
Size check_expression(const State& s, py::handle text, const NameSizes& names = NameSizes()) {
    if (!PyUnicode_Check(text.ptr())) refuse(s, text, "expression must be a text");
    if (static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())) > kMaxExpressionLength)
        refuse(s, text, "expression longer than " + std::to_string(kMaxExpressionLength) +
                            " characters");
    Py_ssize_t size = 0;
    const char* raw = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!raw) throw py::error_already_set();
    const std::string src(raw, static_cast<size_t>(size));

    enum Prev { Start, Operator, Open, Comma, Number, Name, Function, Close };
    Prev prev = Start;
    std::vector<bool> calls;  // open parentheses: true for a call's argument list
    std::vector<Token> tokens;
    size_t run = 0, powers = 0;
    size_t i = 0, op_end = 0;  // op_end: just past the last operator character
    while (i < src.size()) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        bool op = c == '+' || c == '-' || c == '*' || c == '/' || c == '%' || c == '^';
        run = op ? run + 1 : 0;
        if (run > kMaxOperatorRun) refuse(s, text, "too many operators in a row");
        if (c == '^' || (c == '*' && i + 1 < src.size() && src[i + 1] == '*')) {
            if (++powers > kMaxPowers) refuse(s, text, "too many powers");
        }
        if (is_digit(c) || (c == '.' && i + 1 < src.size() && is_digit(src[i + 1]))) {
            size_t start = i;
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
            if (i < src.size() && (is_name_char(src[i]) || src[i] == '.'))
                refuse(s, text, "malformed number");
            tokens.push_back({Token::Number, src.substr(start, i - start)});
            prev = Number;
            continue;
        }
        if (is_name_char(c)) {
            size_t start = i;
            while (i < src.size() && is_name_char(src[i])) ++i;
            std::string name = src.substr(start, i - start);
            std::string problem = name_problem(s, py::str(name));
            if (!problem.empty()) refuse(s, text, problem);
            prev = is_function_name(name) ? Function : Name;
            // A name directly before "(" must be a listed function.
            size_t j = i;
            while (j < src.size() && (src[j] == ' ' || src[j] == '\t')) ++j;
            if (j < src.size() && src[j] == '(' && prev != Function)
                refuse(s, text, "call of '" + name + "' is not allowed");
            tokens.push_back({Token::Name, name});
            continue;
        }
        switch (c) {
            case '(':
                if (prev == Number || prev == Name || prev == Close)
                    refuse(s, text, "call of an expression is not allowed");
                if (calls.size() >= kMaxNesting) refuse(s, text, "expression nested too deeply");
                calls.push_back(prev == Function);
                tokens.push_back({Token::Open, "("});
                prev = Open;
                break;
            case ')':
                if (calls.empty()) refuse(s, text, "unbalanced parentheses");
                calls.pop_back();
                tokens.push_back({Token::Close, ")"});
                prev = Close;
                break;
            case ',':
                if (calls.empty() || !calls.back()) refuse(s, text, "',' outside a call");
                tokens.push_back({Token::Comma, ","});
                prev = Comma;
                break;
            case '+':
            case '-':
            case '*':
            case '/':
            case '%':
            case '^': {
                // "**" and "//" are one operator where the characters touch.
                std::string ch(1, static_cast<char>(c));
                if ((c == '*' || c == '/') && op_end == i && !tokens.empty() &&
                    tokens.back().kind == Token::Operator && tokens.back().text == ch)
                    tokens.back().text += ch;
                else
                    tokens.push_back({Token::Operator, ch});
                op_end = i + 1;
                prev = Operator;
                break;
            }
            default: {
                std::string ch = c < 0x80 ? std::string(1, static_cast<char>(c)) : "?";
                refuse(s, text, "character '" + ch + "' is not allowed");
            }
        }
        ++i;
    }
    if (!calls.empty()) refuse(s, text, "unbalanced parentheses");
    return Bounds(s, text, tokens, names).run();
}

// subs parses a text value as an expression, and the items of a tuple, mapping
// or set too, with every text found in any iterable among them: each such text
// gets the check of the formula texts.
void check_items(const State& s, py::handle value, size_t depth);

// The size of a value given for substitution, checking the texts it holds.
Size value_size(const State& s, py::handle value) {
    PyObject* p = value.ptr();
    if (PyUnicode_Check(p)) return check_expression(s, value);
    if (PyTuple_Check(p) || PyDict_Check(p) || PyAnySet_Check(p)) {
        check_items(s, value, 0);
        return {};
    }
    if (PyBool_Check(p)) return {0.0, 0.0, real_value(p == Py_True ? 1.0 : 0.0)};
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
    // Integers (numpy's too) and fractions are substituted exactly.
    if (PyIndex_Check(p)) {
        PyObject* index = PyNumber_Index(p);
        if (!index) throw py::error_already_set();
        py::object integer = py::reinterpret_steal<py::object>(index);
        double d = digits(integer);
        return {d, d, integer_value(integer)};
    }
    if (py::hasattr(value, "numerator") && py::hasattr(value, "denominator")) {
        py::object num = value.attr("numerator"), den = value.attr("denominator");
        if (PyLong_Check(num.ptr()) && PyLong_Check(den.ptr())) {
            double d = digits(num) + digits(den);
            return {d, d, product_of(integer_value(num), reciprocal(integer_value(den)))};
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
        bool infinite = PyFloat_Check(p) || py::getattr(value, "is_infinite", py::none()).is(py::bool_(true));
        known = std::isinf(v) && !infinite ? sized_value(INFINITY, v < 0.0 ? -1 : 1) : Known{};
    }
    v = std::fabs(v);
    return {0.0, (v > 0.0 && std::isfinite(v)) ? std::fabs(std::log10(v)) : 0.0, known};
}

void check_items(const State& s, py::handle value, size_t depth) {
    PyObject* p = value.ptr();
    if (PyUnicode_Check(p)) {
        check_expression(s, value);
        return;
    }
    if (PyBytes_Check(p) || PyByteArray_Check(p)) return;
    if (depth >= kMaxNesting) refuse(s, value, "value nested too deeply");
    if (PyDict_Check(p)) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            check_items(s, item.first, depth + 1);
            check_items(s, item.second, depth + 1);
        }
        return;
    }
    PyObject* it = PyObject_GetIter(p);
    if (!it) {
        PyErr_Clear();  // not iterable: converted without parsing
        return;
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* item = PyIter_Next(it)) check_items(s, py::reinterpret_steal<py::object>(item), depth + 1);
    if (PyErr_Occurred()) throw py::error_already_set();
}

// What a name stands for where sympify reads `text` with the symbols
// `locals`: a symbol of its own (with the size `given` has for it, if any)
// or, where it is none of them, one of sympy's constants.
NameSizes symbol_sizes(py::dict locals, const std::map<std::string, Size>* given = nullptr) {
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

py::object parse(const State& s, py::handle text, py::dict locals) {
    check_expression(s, text, symbol_sizes(locals));
    return s.sympify(text, py::arg("locals") = locals);
}

py::list symbol_names(py::handle expr) {
    py::list names;
    for (py::handle sym : expr.attr("free_symbols")) names.append(py::str(sym));
    return names;
}

py::str position_symbol(size_t i) { return py::str("Y" + std::to_string(i)); }

// ---------------------------------------------------------------------------
// Database table and transforms.

// A new list of the items of `seq`.
py::list new_list(py::handle seq) {
    PyObject* out = PySequence_List(seq.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(out);
}

py::list db_keys(py::handle self) { return new_list(self.attr("inputs")); }

std::string text_of(py::handle obj) { return py::str(obj); }

std::string joined(py::handle items) {
    return text_of(py::str(", ").attr("join")(new_list(items)));
}

std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
    return text;
}

py::object db_df(const State& s, py::handle self) {
    return s.pd.attr("DataFrame")(self.attr("data"), py::arg("columns") = db_keys(self));
}

// One transform: [expression, names of its free symbols (a tuple), its
// numeric function or None]. The function is compiled at first use.
py::list new_transform(py::object expr) {
    py::list entry;
    entry.append(expr);
    entry.append(py::tuple(symbol_names(expr)));
    entry.append(py::none());
    return entry;
}

py::object transform_expr(py::handle entry) { return py::reinterpret_borrow<py::list>(entry)[0]; }

py::tuple transform_names(py::handle entry) { return py::reinterpret_borrow<py::list>(entry)[1]; }

// The (expression, names) pair of a transform table, with a list of its own.
py::tuple table_pair(py::handle entry) {
    return py::make_tuple(transform_expr(entry), new_list(transform_names(entry)));
}

// What a transform table holds, for messages: "the joint-distribution
// variable 'log(a)'" or "the inverse of the database key 'a'".
std::string described(const char* what, py::handle label) {
    return std::string(what) + " " + std::string(py::str(py::repr(label)));
}

constexpr const char* kVariable = "the joint-distribution variable";
constexpr const char* kInverse = "the inverse of the database key";

py::object compiled(const State& s, py::handle entry, const std::string& what) {
    py::list e = py::reinterpret_borrow<py::list>(entry);
    py::object fn = e[2];
    if (fn.is_none()) {
        try {
            fn = s.lambdify(new_list(e[1]), e[0], "numpy");
        } catch (py::error_already_set& err) {
            // sympy has no numeric form for its infinities and undefined values.
            py::raise_from(err, PyExc_ValueError,
                           ("Cannot evaluate " + what + ": it is " + std::string(py::str(e[0])) +
                            ", not a finite number")
                               .c_str());
            throw py::error_already_set();
        }
        e[2] = fn;
    }
    return fn;
}

// Calls the transform's numeric function with one keyword per name, the
// value `values[name]`: one call for a number, an array or a whole column.
py::object evaluate(const State& s, py::handle entry, py::handle values, const std::string& what) {
    py::object fn = compiled(s, entry, what);
    py::dict kw;
    for (py::handle name : transform_names(entry)) kw[name] = values[name];
    PyObject* r = PyObject_Call(fn.ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool exact_texts(py::handle seq) {
    for (py::handle item : seq)
        if (!PyUnicode_CheckExact(item.ptr())) return false;
    return true;
}

// `compute()` through `cache` under `key` when every text of the key's
// content is a plain text (others hash and compare as they like), else anew.
template <class Compute>
py::object by_content(ContentCache& cache, py::tuple key, bool plain, Compute compute) {
    if (!plain) return compute();
    return cache.get(key, compute);
}

// The forward transform of one text over the database keys `keys`.
py::object forward_transform(const State& s, py::handle text, py::tuple keys, bool plain) {
    plain = plain && PyUnicode_CheckExact(text.ptr());
    return by_content(*s.forward, py::make_tuple(text, keys), plain, [&] {
        py::dict table;
        for (py::handle key : keys) table[key] = s.Symbol(key);
        return new_transform(parse(s, text, table));
    });
}

// Joint-distribution variable -> its forward transform, in settings order.
py::dict forward_table(const State& s, py::handle self) {
    py::tuple keys(db_keys(self));
    py::tuple texts(py::reinterpret_borrow<py::object>(self.attr("jointdist").attr("inputs")));
    const bool plain_keys = exact_texts(keys);
    py::tuple entries =
        by_content(*s.tables, py::make_tuple(keys, texts), plain_keys && exact_texts(texts), [&] {
            py::list out;
            for (py::handle text : texts) out.append(forward_transform(s, text, keys, plain_keys));
            return py::tuple(out);
        });
    py::dict result;
    for (size_t i = 0; i < texts.size(); ++i) result[texts[i]] = entries[i];
    return result;
}

py::dict db_YX(const State& s, py::handle self) {
    py::dict result;
    for (auto item : forward_table(s, self)) result[item.first] = table_pair(item.second);
    return result;
}

// Why the joint-distribution variables are no transform of the database keys
// (one variable per key, each over that key alone), or "" when they are.
std::string structure_cause(const State& s, py::handle self) {
    py::list keys = db_keys(self);
    py::dict table = forward_table(s, self);
    if (!py::len(table)) return "the settings list no joint-distribution variable (JointdistIO.inputs is empty)";
    py::list texts = self.attr("jointdist").attr("keys");
    for (py::handle text : texts)
        if (texts.attr("count")(text).cast<size_t>() > 1)
            return described(kVariable, text) + " is listed more than once";
    py::dict users;
    for (py::handle key : keys) users[key] = py::list();
    for (auto item : table) {
        std::string what = described(kVariable, item.first);
        py::list own;
        for (py::handle name : transform_names(item.second)) {
            if (!users.contains(name))
                return what + " uses " + std::string(py::str(name)) + ", which is not a database key";
            own.append(name);
        }
        if (!py::len(own)) return what + " uses no database key";
        if (py::len(own) > 1)
            return what + " uses " + std::to_string(py::len(own)) + " database keys: " + joined(own);
        users[own[0]].attr("append")(item.first);
    }
    for (auto item : users) {
        size_t n = py::len(item.second);
        std::string key = py::str(py::repr(item.first));
        if (n == 0) return "the database key " + key + " is used by no joint-distribution variable";
        if (n > 1)
            return "the database key " + key + " is used by " + std::to_string(n) +
                   " joint-distribution variables: " + joined(item.second);
    }
    return "";
}

// " (cause)" where the structure of the variables explains a failure.
std::string because(const State& s, py::handle self) {
    std::string cause = structure_cause(s, self);
    return cause.empty() ? "" : ": " + cause;
}

bool all_given(py::handle names, py::dict given) {
    for (py::handle name : names)
        if (!given.contains(name)) return false;
    return true;
}

// One solution of the inverse system as a tuple in key order: the solver
// reports a linear system as a mapping, others as a list of tuples or mappings.
py::tuple solution_tuple(const State& s, py::handle self, py::handle solution, py::list symbols) {
    if (py::isinstance<py::dict>(solution)) {
        py::dict byname = py::reinterpret_borrow<py::dict>(solution);
        py::list ordered;
        for (py::handle sym : symbols) {
            if (!byname.contains(sym))
                value_error("No unique solution for the database key " +
                            std::string(py::str(py::repr(py::str(sym)))) + because(s, self));
            ordered.append(byname[sym]);
        }
        return py::tuple(ordered);
    }
    return py::reinterpret_borrow<py::tuple>(
        require_result(py::reinterpret_borrow<py::object>(solution), tuple_type()));
}

// Every solution of the inverse system, the first one first; a later one
// that is no tuple of one expression per key is left out.
py::list all_solutions(const State& s, py::handle self, py::object solution, py::list symbols) {
    if (!py::len(solution))
        raise(PyExc_IndexError, "The joint-distribution variables have no solution for the database "
                                "keys" + because(s, self));
    py::list out;
    if (py::isinstance<py::dict>(solution)) {
        out.append(solution_tuple(s, self, solution, symbols));
        return out;
    }
    bool first = true;
    for (py::handle item : solution) {
        if (first) {
            out.append(solution_tuple(s, self, item, symbols));
            first = false;
            continue;
        }
        try {
            py::tuple t = solution_tuple(s, self, item, symbols);
            if (t.size() == symbols.size()) out.append(t);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    return out;
}

// The position k of the symbol "Y<k>" among `count` variables, 0 for any
// other name.
size_t position_of(const std::string& name, size_t count) {
    if (name.size() < 2 || name[0] != 'Y' || name[1] == '0') return 0;
    for (size_t i = 1; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return 0;
    size_t pos = std::strtoul(name.c_str() + 1, nullptr, 10);
    return pos <= count ? pos : 0;
}

// The solved inverse system, once per content: (the solutions, each a tuple
// of transforms in key order; the positions of the keys whose inverse differs
// between solutions; the positions of the keys whose data decide between them).
py::tuple inverse_system(const State& s, py::handle self) {
    py::tuple keys(db_keys(self));
    py::tuple texts(py::reinterpret_borrow<py::object>(self.attr("jointdist").attr("inputs")));
    bool plain = exact_texts(keys) && exact_texts(texts);
    return by_content(*s.inverse, py::make_tuple(keys, texts), plain, [&]() -> py::object {
        py::list equations;
        size_t i = 0;
        py::dict forward = forward_table(s, self);
        py::list users;  // per position symbol: the names of its variable
        for (auto item : forward) {
            equations.append(transform_expr(item.second) - s.Symbol(position_symbol(++i)));
            users.append(transform_names(item.second));
        }
        py::list symbols;
        for (py::handle key : keys) symbols.append(s.Symbol(key));
        py::list solutions;
        for (py::handle solution : all_solutions(s, self, s.solve(equations, symbols), symbols)) {
            py::list entries;
            for (size_t j = 0; j < keys.size(); ++j)
                entries.append(new_transform(solution.attr("__getitem__")(j)));
            solutions.append(py::tuple(entries));
        }
        std::vector<bool> needed(keys.size(), false);
        py::list branched;
        for (size_t j = 0; j < keys.size() && py::len(solutions) > 1; ++j) {
            py::object first = transform_expr(py::tuple(solutions[0])[j]);
            bool differs = false;
            for (py::handle sol : solutions)
                differs = differs ||
                          !first.equal(transform_expr(py::reinterpret_borrow<py::tuple>(sol)[j]));
            if (!differs) continue;
            branched.append(j);
            needed[j] = true;
            // The keys of the variables its inverses are written in.
            for (py::handle sol : solutions)
                for (py::handle name : transform_names(py::reinterpret_borrow<py::tuple>(sol)[j])) {
                    size_t pos = position_of(py::str(name), py::len(users));
                    if (!pos) continue;
                    for (py::handle used : users[pos - 1])
                        for (size_t k = 0; k < keys.size(); ++k)
                            if (py::str(keys[k]).equal(used)) needed[k] = true;
                }
        }
        py::list columns;
        for (size_t k = 0; k < keys.size(); ++k)
            if (needed[k]) columns.append(k);
        return py::make_tuple(py::tuple(solutions), py::tuple(branched), py::tuple(columns));
    });
}

// The values of the j-th database key in every row, NaN for a gap (or a
// value that is no number).
std::vector<double> data_column(py::handle self, size_t j) {
    py::object data = self.attr("data");
    PyObject* rows = PySequence_Fast(data.ptr(), "data is no sequence of rows");
    if (!rows) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(rows);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows);
    PyObject** items = PySequence_Fast_ITEMS(rows);
    std::vector<double> out(size_t(n), std::nan(""));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* r = items[i];
        PyObject* cell = nullptr;
        py::object held;
        if (PyList_CheckExact(r)) {
            if (Py_ssize_t(j) < PyList_GET_SIZE(r)) cell = PyList_GET_ITEM(r, j);
        } else {
            cell = PySequence_GetItem(r, Py_ssize_t(j));
            if (!cell) PyErr_Clear();
            held = py::reinterpret_steal<py::object>(cell);
        }
        if (!cell || cell == Py_None) continue;
        if (PyFloat_CheckExact(cell)) {
            out[size_t(i)] = PyFloat_AS_DOUBLE(cell);
            continue;
        }
        double v = PyFloat_AsDouble(cell);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        out[size_t(i)] = v;
    }
    return out;
}

// A 128-bit digest of columns of doubles, by their bits (every NaN alike),
// for telling data apart in a cache key: two independent multiply-rotate
// lanes, as fast hashes of memory mix words.
class DataDigest {
public:
    void add(const std::vector<double>& values) {
        mix(values.size());
        for (double v : values) {
            uint64_t bits;
            if (std::isnan(v)) v = std::nan("");
            std::memcpy(&bits, &v, sizeof bits);
            mix(bits);
        }
    }
    py::bytes value() const {
        uint64_t out[2] = {finish(a_), finish(b_)};
        return py::bytes(reinterpret_cast<const char*>(out), sizeof out);
    }

private:
    static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
    static uint64_t finish(uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        return h ^ (h >> 33);
    }
    void mix(uint64_t w) {
        a_ = rotl(a_ ^ (w * 0x87c37b91114253d5ULL), 31) * 0x4cf5ad432745937fULL;
        b_ = rotl(b_ + (w * 0x9e3779b97f4a7c15ULL), 27) * 0xbf58476d1ce4e5b9ULL + 0x52dce729;
    }
    uint64_t a_ = 0x243f6a8885a308d3ULL, b_ = 0x13198a2e03707344ULL;
};

py::array_t<double> as_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// The values of a transform evaluated on whole columns, as complex numbers
// (a constant spread over every row); empty where they are no numbers.
std::vector<std::complex<double>> complex_values(const State& s, py::handle entry, py::handle values,
                                                 size_t rows, const std::string& what) {
    try {
        py::object r = evaluate(s, entry, values, what);
        py::object arr = s.np.attr("broadcast_to")(
            s.np.attr("asarray")(r, py::arg("dtype") = s.np.attr("complex128")), py::int_(rows));
        auto c = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(arr);
        if (!c) throw py::error_already_set();
        return std::vector<std::complex<double>>(c.data(), c.data() + rows);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        return {};
    }
}

bool real_number(std::complex<double> c) { return std::isfinite(c.real()) && c.imag() == 0.0; }

// How one inverse of the j-th key maps the key's own values back: rows that
// have a value of the key and of the variables the inverse is written in.
struct Roundtrip {
    size_t checked = 0, returned = 0;
    long misfit = -1;  // the first row not returned
    bool all() const { return returned == checked; }
};

Roundtrip roundtrip(const std::vector<double>& x,
                    const std::vector<std::complex<double>>& back, const std::vector<bool>& usable) {
    Roundtrip out;
    double scale = 0.0;
    for (size_t r = 0; r < x.size(); ++r)
        if (usable[r]) scale = std::max(scale, std::fabs(x[r]));
    for (size_t r = 0; r < x.size(); ++r) {
        if (!usable[r]) continue;
        ++out.checked;
        double tol = 1e-6 * (std::fabs(x[r]) + 1e-3 * scale);
        bool ok = !back.empty() && std::isfinite(back[r].real()) && std::isfinite(back[r].imag()) &&
                  std::fabs(back[r].real() - x[r]) <= tol && std::fabs(back[r].imag()) <= tol;
        if (ok)
            ++out.returned;
        else if (out.misfit < 0)
            out.misfit = long(r);
    }
    return out;
}

std::string number_text(double v) { return text_of(format_value(py::float_(v), ".6g")); }

// Of several solutions, the first whose inverses map the database's own
// values back onto themselves: (its index, key position -> the text of the
// refusal for every key none of whose inverses does).
py::object choose_branch(const State& s, py::handle self, py::tuple system) {
    py::tuple solutions = system[0], branched = system[1], columns = system[2];
    py::list keys = db_keys(self);
    py::list texts = self.attr("jointdist").attr("keys");
    py::dict forward = forward_table(s, self);
    py::dict values;  // database key -> its column
    std::map<size_t, std::vector<double>> data;
    size_t rows = 0;
    for (py::handle k : columns) {
        size_t j = k.cast<size_t>();
        data[j] = data_column(self, j);
        rows = data[j].size();
        values[keys[j]] = as_array(data[j]);
    }
    // Each variable the inverses are written in, evaluated on the data.
    py::dict ys;
    std::map<std::string, std::vector<std::complex<double>>> computed;
    auto variable_values = [&](py::handle name) {
        std::string text = py::str(name);
        if (computed.count(text)) return;
        size_t pos = position_of(text, py::len(texts));
        computed[text] = {};  // a name that is no position symbol has no values
        if (pos) {
            py::handle label = texts[pos - 1];
            py::object entry = forward[label];
            if (all_given(transform_names(entry), values))
                computed[text] = complex_values(s, entry, values, rows, described(kVariable, label));
        }
        std::vector<double> re(rows, std::nan(""));
        for (size_t r = 0; r < rows && !computed[text].empty(); ++r)
            if (real_number(computed[text][r])) re[r] = computed[text][r].real();
        ys[name] = as_array(re);
    };
    FloatErrorsIgnored quiet(s.np, {"all"});
    std::map<std::pair<size_t, size_t>, Roundtrip> trips;  // (solution, key) -> roundtrip
    for (py::handle k : branched) {
        size_t j = k.cast<size_t>();
        for (size_t i = 0; i < solutions.size(); ++i) {
            py::handle entry = py::tuple(solutions[i])[j];
            std::vector<bool> usable(rows);
            for (py::handle name : transform_names(entry)) variable_values(name);
            for (size_t r = 0; r < rows; ++r) {
                bool ok = std::isfinite(data[j][r]);
                for (py::handle name : transform_names(entry)) {
                    const auto& v = computed[std::string(py::str(name))];
                    ok = ok && !v.empty() && real_number(v[r]);
                }
                usable[r] = ok;
            }
            std::string what = described(kInverse, keys[j]);
            trips[{i, j}] = roundtrip(data[j], complex_values(s, entry, ys, rows, what), usable);
        }
    }
    // The refusals: every key none of whose inverses returns its values.
    py::dict refused;
    for (py::handle k : branched) {
        size_t j = k.cast<size_t>();
        bool some = false;
        for (size_t i = 0; i < solutions.size(); ++i) some = some || trips[{i, j}].all();
        if (some) continue;
        std::string key = py::str(keys[j]);
        std::string users;  // "'(w - 40)**2' (Y8)"
        size_t pos = 0;
        for (auto item : forward) {
            ++pos;
            for (py::handle name : transform_names(item.second))
                if (py::str(name).equal(keys[j]))
                    users += (users.empty() ? "" : ", ") + text_of(py::repr(item.first)) + " (" +
                             text_of(position_symbol(pos)) + ")";
        }
        std::string parts;
        std::vector<std::string> seen;
        for (size_t i = 0; i < solutions.size(); ++i) {
            std::string expr = py::str(transform_expr(py::tuple(solutions[i])[j]));
            if (std::find(seen.begin(), seen.end(), expr) != seen.end()) continue;
            seen.push_back(expr);
            const Roundtrip& t = trips[{i, j}];
            parts += (parts.empty() ? "" : ", ") + key + " = " + expr + " returns " +
                     std::to_string(t.returned) + " of " + std::to_string(t.checked);
            if (t.misfit >= 0)
                parts += " (not row " + std::to_string(t.misfit) + ", " + key + " = " +
                         number_text(data[j][size_t(t.misfit)]) + ")";
        }
        refused[py::int_(j)] = py::str(
            "No branch of the inverse of the joint-distribution variable " + users +
            " maps the database's values of " + key + " back onto themselves: " + parts);
    }
    // The first solution that gives back the values of every other key.
    for (size_t i = 0; i < solutions.size(); ++i) {
        bool all = true;
        for (py::handle k : branched)
            all = all && (refused.contains(k) || trips[{i, k.cast<size_t>()}].all());
        if (all) return py::make_tuple(i, refused);
    }
    // Each key has an inverse that gives its values back, no solution has all.
    for (py::handle k : branched)
        refused[k] = py::str("No solution of the joint-distribution variables maps the database's "
                             "values of every key back onto themselves (the keys " +
                             joined(keys) + ")");
    return py::make_tuple(0, refused);
}

// The inverse transforms in key order. Of several solutions, where a key in
// `wanted` (positions; null: every key) has several inverses, the solution
// that maps the database's values back onto themselves, checked once per
// content of the data it depends on; else the first. `refused` receives, for
// each key none of whose inverses does, the text of its refusal (its entry
// is that of the first solution, for its names only).
py::tuple inverse_transforms(const State& s, py::handle self, py::tuple system, py::dict& refused,
                             const std::vector<bool>* wanted = nullptr) {
    py::tuple solutions = system[0];
    bool choose = false;
    for (py::handle k : py::tuple(system[1])) choose = choose || !wanted || (*wanted)[k.cast<size_t>()];
    if (!choose) return solutions[0];
    DataDigest digest;
    for (py::handle k : py::tuple(system[2])) digest.add(data_column(self, k.cast<size_t>()));
    py::tuple keys(db_keys(self));
    py::tuple texts(py::reinterpret_borrow<py::object>(self.attr("jointdist").attr("inputs")));
    bool plain = exact_texts(keys) && exact_texts(texts);
    py::tuple choice = by_content(*s.branches, py::make_tuple(keys, texts, digest.value()),
                                  plain, [&] { return choose_branch(s, self, system); });
    for (auto item : py::dict(choice[1])) refused[keys[item.first.cast<size_t>()]] = item.second;
    return solutions[choice[0].cast<size_t>()];
}

// Database key -> its inverse transform of `solution`, in key order.
py::dict inverse_table(py::handle self, py::tuple solution) {
    py::dict result;
    size_t j = 0;
    for (py::handle key : db_keys(self)) result[key] = solution[j++];
    return result;
}

// Raises the refusal of `key`, if it has one.
void check_refused(py::dict refused, py::handle key) {
    if (refused.contains(key)) value_error(text_of(refused[key]));
}

// The names the inverse of the j-th key uses: the same in every solution
// (else those of the chosen one, with its refusal).
py::tuple inverse_names(const State& s, py::handle self, py::tuple system, size_t j) {
    py::tuple solutions = system[0];
    py::tuple names = transform_names(py::tuple(solutions[0])[j]);
    if (!py::len(system[1])) return names;  // one inverse per key
    for (py::handle sol : solutions)
        if (!transform_names(py::reinterpret_borrow<py::tuple>(sol)[j]).equal(names)) {
            std::vector<bool> wanted(py::len(solutions[0]), false);
            wanted[j] = true;
            py::dict refused;
            py::tuple chosen = inverse_transforms(s, self, system, refused, &wanted);
            check_refused(refused, db_keys(self)[j]);
            return transform_names(chosen[j]);
        }
    return names;
}

py::dict db_XY(const State& s, py::handle self) {
    py::dict refused;
    py::dict table = inverse_table(self, inverse_transforms(s, self, inverse_system(s, self), refused));
    if (py::len(refused)) {
        std::string all;
        for (auto item : refused) all += (all.empty() ? "" : "; ") + text_of(item.second);
        value_error(all);
    }
    py::dict result;
    for (auto item : table) result[item.first] = table_pair(item.second);
    return result;
}

// The one name a transform uses; `what` says whose transform it is.
// An inverse that needs several variables, or none, has its cause in the
// structure of the variables (`self` given).
py::object single_name(const State& s, py::handle self, py::handle pair, const std::string& what) {
    py::object names = py::reinterpret_borrow<py::tuple>(pair)[1];
    contract(py::len(names) == 1, "Only one variable is expected", [&] {
        std::string used = py::len(names) ? "uses " + joined(names) : "uses no name";
        return capitalised(what) + " " + used + (self ? because(s, self) : "");
    });
    return names.attr("__getitem__")(0);
}

// Evaluates every transform of `transforms` (label -> transform) whose names
// are all in `given`, under its label.
py::dict evaluate_given(const State& s, py::dict transforms, py::dict given, const char* what) {
    py::dict result;
    for (auto item : transforms) {
        if (!all_given(transform_names(item.second), given)) continue;
        result[item.first] = evaluate(s, item.second, given, described(what, item.first));
    }
    return result;
}

py::dict db_Ys(const State& s, py::handle self, py::dict xs) {
    return evaluate_given(s, forward_table(s, self), xs, kVariable);
}

py::dict db_Xs(const State& s, py::handle self, py::dict ys) {
    py::list keys = self.attr("jointdist").attr("keys");
    py::dict given;
    for (auto item : ys) {
        size_t pos = keys.attr("index")(item.first).cast<size_t>();
        given[position_symbol(pos + 1)] = item.second;
    }
    py::tuple system = inverse_system(s, self);
    py::tuple first = py::tuple(system[0])[0];
    if (!py::len(system[1])) return evaluate_given(s, inverse_table(self, first), given, kInverse);
    // The keys evaluated: those whose inverses use given names only.
    std::vector<bool> wanted;
    for (py::handle entry : first) wanted.push_back(all_given(transform_names(entry), given));
    py::dict refused;
    py::dict table = inverse_table(self, inverse_transforms(s, self, system, refused, &wanted));
    for (auto item : table)
        if (all_given(transform_names(item.second), given)) check_refused(refused, item.first);
    return evaluate_given(s, table, given, kInverse);
}

py::object db_df_jointdist(const State& s, py::handle self) {
    py::object table = db_df(s, self);
    py::dict original;
    for (py::handle key : db_keys(self)) original[key] = table[key];
    py::dict columns;
    for (auto item : forward_table(s, self)) {
        std::string what = described(kVariable, item.first);
        for (py::handle name : transform_names(item.second))
            if (!original.contains(name))
                raise_noted(PyExc_KeyError, name,
                            capitalised(what) + " uses " + text_of(name) +
                                ", which is not a database key (keys: " + joined(db_keys(self)) + ")");
        columns[item.first] = evaluate(s, item.second, original, what);
    }
    return s.pd.attr("DataFrame")(columns);
}

// ---------------------------------------------------------------------------
// Checks made when a record is validated (built or loaded): each raises
// ValueError with the cause, which the record library reports as the
// record's validation error.


// "data row 3, key 'LL'", by the keys of `keys` (the column number where the
// keys are unknown).
std::string cell_place(py::handle keys, size_t row, size_t column) {
    std::string key = column < size_t(py::len(keys))
                          ? std::string(py::repr(py::reinterpret_borrow<py::list>(keys)[column]))
                          : "number " + std::to_string(column);
    return "data row " + std::to_string(row) + ", key " + key;
}

// The data cells as they arrive, before the record library converts them: a
// number (not a boolean) or null; a boolean, a numeric text and the like are
// refused by their row and key. TOML has no null: there a gap is nan.
py::object check_cells(const State& s, py::handle value, py::handle info) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        return py::reinterpret_borrow<py::object>(value);  // the record library says what is wrong
    const bool toml = in_form("toml");
    bool gaps = false;
    size_t i = 0;
    for (py::handle row : value) {
        if (PyList_Check(row.ptr()) || PyTuple_Check(row.ptr())) {
            const bool list = PyList_Check(row.ptr());
            const Py_ssize_t n = list ? PyList_GET_SIZE(row.ptr()) : PyTuple_GET_SIZE(row.ptr());
            for (Py_ssize_t j = 0; j < n; ++j) {
                PyObject* p = list ? PyList_GET_ITEM(row.ptr(), j) : PyTuple_GET_ITEM(row.ptr(), j);
                py::handle cell(p);
                if (PyFloat_Check(p)) {
                    gaps = gaps || (toml && std::isnan(PyFloat_AS_DOUBLE(p)));
                } else if (p != Py_None && (!PyLong_Check(p) || PyBool_Check(p))) {
                    int real = PyBool_Check(p) ? 0 : PyObject_IsInstance(p, s.Real.ptr());
                    if (real < 0) throw py::error_already_set();
                    if (!real) {
                        py::object validated = info.attr("data");
                        py::list keys = PyDict_Check(validated.ptr()) &&
                                                py::reinterpret_borrow<py::dict>(validated).contains("inputs")
                                            ? new_list(validated["inputs"])
                                            : py::list();
                        value_error(cell_place(keys, i, size_t(j)) + ": " + std::string(py::repr(cell)) +
                                    " is not a number (a missing value is null)");
                    }
                }
            }
        }
        ++i;
    }
    if (!gaps) return py::reinterpret_borrow<py::object>(value);
    py::list rows;
    for (py::handle row : value) {
        if (!PyList_Check(row.ptr()) && !PyTuple_Check(row.ptr())) {
            rows.append(row);
            continue;
        }
        py::list cells = new_list(row);
        for (size_t j = 0; j < py::len(cells); ++j)
            if (PyFloat_Check(cells[j].ptr()) && std::isnan(PyFloat_AS_DOUBLE(cells[j].ptr()))) cells[j] = py::none();
        rows.append(cells);
    }
    return rows;
}

// The data rows as the record's dump gives them; gaps as nan in TOML.
py::object dump_cells(py::handle value, py::handle info) {
    if (py::str(info.attr("mode")).equal(py::str("json"))) return py::reinterpret_borrow<py::object>(value);
    const bool toml = in_form("toml");
    py::list rows;
    for (py::handle row : value) {
        py::list cells = new_list(row);
        if (toml)
            for (size_t j = 0; j < py::len(cells); ++j)
                if (cells[j].is_none()) cells[j] = py::float_(NAN);
        rows.append(cells);
    }
    return rows;
}

// One value per database key in every row; every value a finite number or null.
void check_rows(py::handle self) {
    py::list keys = db_keys(self);
    const size_t n = py::len(keys);
    size_t i = 0;
    for (py::handle row : self.attr("data")) {
        const size_t m = py::len(row);
        if (m != n)
            value_error("data row " + std::to_string(i) + " has " + std::to_string(m) +
                        " values, expected " + std::to_string(n) + ", one per database key (" +
                        joined(keys) + ")");
        size_t j = 0;
        for (py::handle cell : row) {
            if (!cell.is_none() && !std::isfinite(to_double(cell)))
                value_error(cell_place(keys, i, j) + ": " + text_of(format_value(cell)) +
                            " is not a finite number (a missing value is null)");
            ++j;
        }
        ++i;
    }
}

using Check = std::function<void(py::handle)>;

// Database keys become symbols of the joint-distribution variables and the
// names the query tab shows: each must be a name.
void check_keys(const State& s, py::handle self) {
    for (py::handle key : self.attr("inputs")) {
        std::string problem = name_problem(s, key);
        if (!problem.empty())
            value_error("database key " + std::string(py::repr(key)) + ": " + problem +
                        " (a key is a name: letters, digits and '_', not starting with a digit or '_')");
    }
}

// The names a formula is given values under: each must be a name, and an
// equation lists each input once (its values are passed by position).
void check_input_names(const State& s, py::handle self, bool distinct) {
    py::list names = self.attr("inputs");
    for (py::handle name : names) {
        std::string problem = name_problem(s, name);
        if (!problem.empty())
            value_error("input " + std::string(py::repr(name)) + ": " + problem +
                        " (an input is a name: letters, digits and '_', not starting with a digit or '_')");
        if (distinct && names.attr("count")(name).cast<size_t>() > 1)
            value_error("input " + std::string(py::repr(name)) + " is listed more than once");
    }
}

// An integer field within [low, high], compared as the interpreter's integer
// (a project file can hold any number of digits).
// `below` and `above` say what the field must be when it is out of range on that side.
void check_range(py::handle self, const char* field, long long low, long long high,
                 const std::string& below, const std::string& above) {
    py::object value = self.attr(field);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < low || v > high)
        value_error(std::string(field) + " must be " + (overflow < 0 || (!overflow && v < low) ? below : above) +
                    ", got " + text_of(format_value(value)));
}

void check_jointdist_settings(py::handle self) {
    py::object tolerance = self.attr("tolerance");
    double t = to_double(tolerance);
    if (!(std::isfinite(t) && t > 0.0))
        value_error("tolerance must be a positive finite number, got " +
                    text_of(format_value(tolerance)));
    // The correlation counts its resamples in a long.
    const long most = std::numeric_limits<long>::max();
    check_range(self, "bootstraps", 1, most, "a positive integer", "at most " + std::to_string(most));
}

// Decimals a value editor can show (its double spin box: DBL_MAX_10_EXP + DBL_DIG).
constexpr long long kMaxDecimals = std::numeric_limits<double>::max_exponent10 + std::numeric_limits<double>::digits10;

void check_decimals(py::handle self) {
    if (PyUnicode_Check(self.attr("decimals").ptr())) return;  // "scientific"
    const std::string range = "an integer from 0 to " + std::to_string(kMaxDecimals);
    check_range(self, "decimals", 0, kMaxDecimals, range, range);
}

// Texts without a UTF-8 form (a lone surrogate) and nesting beyond the
// record library's dump let a project load whose every dump, hash and save
// would then fail: both are refused, by their place.
constexpr size_t kMaxContentDepth = 64;

// A place in a record: field names, mapping keys and list positions.
struct Step {
    py::object part;
    bool field;
};

std::string place_of(const std::vector<Step>& path, size_t parts) {
    std::string out;
    for (size_t k = 0; k < path.size() && k < parts; ++k) {
        if (path[k].field)
            out += (k ? "." : "") + std::string(py::str(path[k].part));
        else
            out += "[" + std::string(py::repr(path[k].part)) + "]";
    }
    return out;
}

void check_content(py::handle value, std::vector<Step>& path) {
    PyObject* p = value.ptr();
    if (p == Py_None || PyFloat_Check(p) || PyLong_Check(p)) return;
    if (PyUnicode_Check(p)) {
        if (!PyUnicode_IS_ASCII(p) && !PyUnicode_AsUTF8AndSize(p, nullptr)) {
            PyErr_Clear();
            value_error(place_of(path, path.size()) + ": the text " + std::string(py::repr(value)) +
                        " has a character without a UTF-8 form (a lone surrogate)");
        }
        return;
    }
    const bool dict = PyDict_Check(p), sequence = PyList_Check(p) || PyTuple_Check(p);
    const bool record = !dict && !sequence && py::hasattr(py::type::handle_of(value), "model_fields");
    if (!dict && !sequence && !record) return;
    if (path.size() > kMaxContentDepth)
        value_error(place_of(path, 2) + ": nested more than " + std::to_string(kMaxContentDepth) +
                    " levels deep");
    if (dict) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            path.push_back({py::reinterpret_borrow<py::object>(item.first), false});
            check_content(item.first, path);
            check_content(item.second, path);
            path.pop_back();
        }
    } else if (sequence) {
        const bool list = PyList_Check(p);
        const Py_ssize_t n = list ? PyList_GET_SIZE(p) : PyTuple_GET_SIZE(p);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* q = list ? PyList_GET_ITEM(p, i) : PyTuple_GET_ITEM(p, i);
            if (q != Py_None && !PyFloat_Check(q) && !PyLong_Check(q)) {
                path.push_back({py::int_(i), false});
                check_content(q, path);
                path.pop_back();
            }
        }
    } else {
        for (py::handle field : py::type::handle_of(value).attr("model_fields")) {
            path.push_back({py::reinterpret_borrow<py::object>(field), true});
            check_content(value.attr(field), path);
            path.pop_back();
        }
    }
}

// A record validator that runs after the fields have validated.
void after_validator(const State& s, ClassBuilder& b, const char* name, Check check) {
    py::object fn = b.function(name, nullptr, Sig().arg("self"), [check](const Args& a) -> py::object {
        check(a[0]);
        return a[0];
    });
    b.attr(name, s.model_validator(py::arg("mode") = "after")(fn));
}

// ---------------------------------------------------------------------------
// HSS formula evaluation.

py::tuple hss_set_predict(const State& s, py::handle self, py::handle given) {
    require_exact(given, dict_type(), "inputs");
    py::dict inputs = py::reinterpret_borrow<py::dict>(given);
    py::list needed = self.attr("inputs");
    py::dict equations, values;
    py::object fmt_args = py::str("{}({}) = {}").attr("format");
    py::object fmt_const = py::str("{} = {}").attr("format");
    // The substitution of the given values and their sizes, the same for
    // every formula: made at the first one that parses.
    py::dict substitution;
    std::map<std::string, Size> sizes;
    bool substituted = false;
    py::dict table;
    for (py::handle name : needed) table[name] = s.Symbol(name);
    const NameSizes given_sizes = symbol_sizes(table, &sizes);
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("outputs"))) {
        if (!all_given(needed, inputs)) continue;
        py::object expr = parse(s, item.second, table);
        py::list names = symbol_names(expr);
        equations[item.first] = py::len(names)
                                    ? fmt_args(item.first, py::str(", ").attr("join")(names),
                                               py::str(expr))
                                    : fmt_const(item.first, py::str(expr));
        if (!substituted) {
            for (auto input : inputs) {
                Size size = value_size(s, input.second);
                substitution[s.Symbol(input.first)] = input.second;
                sizes[py::str(input.first)] = size;
            }
            substituted = true;
        }
        // The given values must keep the work of the evaluation bounded too.
        check_expression(s, item.second, given_sizes);
        try {
            values[item.first] = s.builtins.attr("float")(expr.attr("subs")(substitution));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            values[item.first] = py::float_(-1.0);
        }
    }
    return py::make_tuple(equations, values);
}

py::tuple hss_predict(const State& s, py::handle self, py::handle soilType, py::handle given) {
    require_exact(soilType, str_type(), "soilType");
    require_exact(given, dict_type(), "inputs");
    py::object soil = self.attr("parameters")[soilType];
    py::dict equations, outputs;
    for (const char* group : {"parameters", "updates"}) {
        for (py::handle set : soil.attr(group)) {
            py::tuple pair = set.attr("predict")(given);
            equations.attr("update")(pair[0]);
            outputs.attr("update")(pair[1]);
        }
    }
    return py::make_tuple(equations, outputs);
}

// A method memoised in the class-level `cache` of its record, keyed by hashkey
// over the record and the bound arguments: a hit returns the stored object,
// a failure stores nothing. The wrapper keeps nothing on the instance; the
// caches of `group` share one bound on their bytes and one lock, as calls may
// come from several threads.
void cached_method(ClassBuilder& b, py::object hashkey, std::shared_ptr<CacheGroup> group,
                   const char* name, const char* doc, Sig sig, Impl impl) {
    b.method(name, doc, std::move(sig), [hashkey, impl, group](const Args& a) -> py::object {
        py::object cache = a[0].attr("cache");
        py::list parts;
        for (size_t i = 0; i < a.size(); ++i) parts.append(a[i]);
        py::object key = hashkey(*py::tuple(parts));
        if (py::object hit = group->lookup(cache, key)) return hit;
        return group->store(cache, key, impl(a));
    });
}

// ---------------------------------------------------------------------------

const char* const kDocDf =
    "Get the data for the database.\n\n"
    "Returns:\n"
    "    pd.DataFrame: The data for the database.";
const char* const kDocYX =
    "Symbolic expressions for the variables in the multivariate distribution from the original "
    "variables.\n\n"
    "Returns:\n"
    "    Dict[str, Tuple[sp.Expr, List[str]]]: A dictionary of (symbolic expression, free "
    "symbols) for each variable.";
const char* const kDocXY =
    "Symbolic expressions for the original variables from the variables in the multivariate "
    "distribution.\n\n"
    "Returns:\n"
    "    Dict[str, Tuple[sp.Expr, List[str]]]: A dictionary of (symbolic expression, free "
    "symbols) for each variable.";
const char* const kDocDfJointdist =
    "Get the data for the multivariate distribution.\n\n"
    "Returns:\n"
    "    pd.DataFrame: The data for the multivariate distribution.";
const char* const kDocHSS = "Get the output properties for the HSS model.";

void build(py::module_& m) {
    auto st = std::make_shared<State>();
    State& s = *st;
    s.m = m;
    s.builtins = py::module_::import("builtins");
    s.pd = py::module_::import("pandas");
    s.sp = py::module_::import("sympy");
    s.np = py::module_::import("numpy");
    m.attr("pd") = s.pd;
    m.attr("sp") = s.sp;
    m.attr("np") = s.np;
    m.attr("cachetools") = py::module_::import("cachetools");
    m.attr("Literal") = py::module_::import("typing_extensions").attr("Literal");
    m.attr("hashkey") = py::module_::import("vqk.hashkey").attr("hashkey");
    py::object base = py::module_::import("vqk.pydantic").attr("HashableBaseModelIO");
    m.attr("HashableBaseModelIO") = base;
    py::object typing = py::module_::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("ClassVar") = typing.attr("ClassVar");

    s.Symbol = s.sp.attr("Symbol");
    s.sympify = s.sp.attr("sympify");
    s.solve = s.sp.attr("solve");
    s.lambdify = s.sp.attr("lambdify");
    s.SympifyError = s.sp.attr("SympifyError");
    s.iskeyword = py::module_::import("keyword").attr("iskeyword");
    s.model_validator = py::module_::import("pydantic").attr("model_validator");
    s.field_validator = py::module_::import("pydantic").attr("field_validator");
    s.field_serializer = py::module_::import("pydantic").attr("field_serializer");
    s.Real = py::module_::import("numbers").attr("Real");
    s.forward = std::make_unique<ContentCache>(kMaxTransforms);
    s.tables = std::make_unique<ContentCache>(kMaxSystems);
    s.inverse = std::make_unique<ContentCache>(kMaxSystems);
    s.branches = std::make_unique<ContentCache>(kMaxSystems);

    py::dict scope;
    for (const char* name : {"Any", "ClassVar", "Literal", "cachetools"}) scope[name] = m.attr(name);
    auto ann = [&](const char* expr) { return annotation(expr, scope); };
    auto bases = py::make_tuple(base);
    py::dict arbitrary;
    arbitrary["arbitrary_types_allowed"] = true;
    auto new_cache = [&] {
        return m.attr("cachetools").attr("LRUCache")(py::arg("maxsize") = 128);
    };
    auto hss_caches = std::make_shared<CacheGroup>(
        [] { return py::module_::import("vqk.config").attr("config").attr("cache_bytes"); });

    {
        ClassBuilder b(m, "EquationIO", bases);
        b.field("inputs", ann("list[str]")).field("equation", ann("str"));
        after_validator(s, b, "_check_inputs", [st](py::handle self) { check_input_names(*st, self, true); });
        scope["EquationIO"] = b.build();
    }
    {
        ClassBuilder b(m, "ANNIO", bases);
        b.field("equations", ann("dict[str, EquationIO]"));
        scope["ANNIO"] = b.build();
    }
    {
        ClassBuilder b(m, "VariableIO", bases);
        b.field("name", ann("str"))
            .field("unit", ann("str"))
            .field("decimals", ann("int | Literal['scientific']"));
        after_validator(s, b, "_check_decimals", check_decimals);
        scope["VariableIO"] = b.build();
    }
    {
        ClassBuilder b(m, "JointdistIO", bases);
        b.field("inputs", ann("list[str]"))
            .field("tolerance", ann("float"), py::float_(0.01))
            .field("bootstraps", ann("int"), py::int_(1000))
            .field("optimizer", ann("str"), py::str("Scipy-LBFGSB"))
            .field("optimizer_options", ann("dict[str, Any]"), py::dict());
        b.property("keys", "Get the keys for the multivariate distribution.",
                   [](py::handle self) -> py::object { return new_list(self.attr("inputs")); });
        after_validator(s, b, "_check_settings", check_jointdist_settings);
        scope["JointdistIO"] = b.build();
    }
    {
        ClassBuilder b(m, "HSSParametersIO", bases, arbitrary);
        b.field("inputs", ann("list[str]"))
            .field("outputs", ann("dict[str, str]"))
            .field("cache", ann("ClassVar[cachetools.LRUCache]"), new_cache());
        after_validator(s, b, "_check_inputs", [st](py::handle self) { check_input_names(*st, self, false); });
        cached_method(b, m.attr("hashkey"), hss_caches, "predict", kDocHSS, Sig().arg("self").arg("inputs"),
                      [st](const Args& a) -> py::object { return hss_set_predict(*st, a[0], a[1]); });
        scope["HSSParametersIO"] = b.build();
    }
    {
        ClassBuilder b(m, "InputIO", py::make_tuple(scope["VariableIO"]), arbitrary);
        b.field("default", ann("float"))
            .field("minimum", ann("float"))
            .field("maximum", ann("float"))
            .field("decimals", ann("int"))
            .field("singleStep", ann("float"));
        scope["InputIO"] = b.build();
    }
    {
        ClassBuilder b(m, "SoilParametersIO", bases);
        b.field("parameters", ann("list[HSSParametersIO]"))
            .field("updates", ann("list[HSSParametersIO]"));
        scope["SoilParametersIO"] = b.build();
    }
    {
        ClassBuilder b(m, "HSSIO", bases, arbitrary);
        b.field("inputs", ann("list[InputIO]"))
            .field("outputs", ann("list[VariableIO]"))
            .field("parameters", ann("dict[str, SoilParametersIO]"))
            .field("cache", ann("ClassVar[cachetools.LRUCache]"), new_cache());
        cached_method(b, m.attr("hashkey"), hss_caches, "predict", kDocHSS,
                      Sig().arg("self").arg("soilType").arg("inputs"),
                      [st](const Args& a) -> py::object { return hss_predict(*st, a[0], a[1], a[2]); });
        scope["HSSIO"] = b.build();
    }
    {
        ClassBuilder b(m, "DatabaseIO", bases);
        b.field("inputs", ann("dict[str, VariableIO]"))
            .field("data", ann("list[list[float | None]]"), py::list())
            .field("stats", ann("dict[str, dict[str, Any]]"), py::dict())
            .field("ann", ann("ANNIO"))
            .field("jointdist", ann("JointdistIO"))
            .field("hss", ann("HSSIO"));
        py::object cells = b.function("_check_cells", nullptr, Sig().arg("cls").arg("value").arg("info"),
                                      [st](const Args& a) { return check_cells(*st, a[1], a[2]); });
        b.attr("_check_cells", s.field_validator("data", py::arg("mode") = "before")(
                                   py::reinterpret_steal<py::object>(PyClassMethod_New(cells.ptr()))));
        // Typed, so that the dump of the rows stays as quick as without it; it
        // changes the TOML form only, so cache keys may read the rows themselves.
        py::object dump = b.function("_dump_cells", nullptr, Sig().arg("self").arg("value").arg("info"),
                                     [](const Args& a) { return dump_cells(a[1], a[2]); });
        dump.attr("json_unchanged") = py::bool_(true);
        b.attr("_dump_cells",
               s.field_serializer("data", py::arg("return_type") = ann("list[list[float | None]]"))(dump));
        after_validator(s, b, "_check_keys", [st](py::handle self) { check_keys(*st, self); });
        after_validator(s, b, "_check_rows", check_rows);
        after_validator(s, b, "_check_content", [](py::handle self) {
            std::vector<Step> path;
            check_content(self, path);
        });
        b.property("keys", "Get the keys for the database.",
                   [](py::handle self) -> py::object { return db_keys(self); });
        b.property("df", kDocDf, [st](py::handle self) -> py::object { return db_df(*st, self); });
        b.property("YX", kDocYX, [st](py::handle self) -> py::object { return db_YX(*st, self); });
        b.method("Y", "Get the variable in the multivariate distribution from the original variable.",
                 Sig().arg("self").arg("X"), [st](const Args& a) -> py::object {
                     require_exact(a[1], str_type(), "X");
                     // Its names only: the same in every branch of its inverse.
                     py::tuple system = inverse_system(*st, a[0]);
                     py::list database_keys = db_keys(a[0]);
                     if (!database_keys.contains(a[1])) key_error(a[1]);
                     size_t j = database_keys.attr("index")(a[1]).cast<size_t>();
                     py::tuple pair = py::make_tuple(
                         py::none(), new_list(inverse_names(*st, a[0], system, j)));
                     py::object name = single_name(*st, a[0], pair, described(kInverse, a[1]));
                     // A position symbol "Y<k>": anything else (the key itself,
                     // left unsolved) means no variable carries the key.
                     std::string text = py::str(name);
                     if (text.empty() || text[0] != 'Y')
                         value_error("No joint-distribution variable carries the database key " +
                                     std::string(py::str(py::repr(a[1]))) + " (its inverse is " +
                                     text + ")" + because(*st, a[0]));
                     py::object digits = name.attr("__getitem__")(py::slice(1, {}, {}));
                     py::object k = st->builtins.attr("int")(digits);
                     long pos = k.cast<long>();
                     py::list keys = a[0].attr("jointdist").attr("keys");
                     // Position symbols count from 1; never wrap around to the end.
                     if (pos < 1 || pos > long(py::len(keys)))
                         raise(PyExc_IndexError, "list index out of range: " + text +
                                                     " names no joint-distribution variable");
                     return keys.attr("__getitem__")(pos - 1);
                 });
        b.method("Ys",
                 "Get the values for the variables in the multivariate distribution from the "
                 "original variables.",
                 Sig().arg("self").varkw("xs"),
                 [st](const Args& a) -> py::object { return db_Ys(*st, a[0], a.kwargs()); });
        b.property("XY", kDocXY, [st](py::handle self) -> py::object { return db_XY(*st, self); });
        b.method("X", "Get the original variable from the variable in the multivariate distribution.",
                 Sig().arg("self").arg("Y"), [st](const Args& a) -> py::object {
                     require_exact(a[1], str_type(), "Y");
                     py::dict yx = forward_table(*st, a[0]);
                     return single_name(*st, py::handle(), table_pair(yx[a[1]]),
                                        described(kVariable, a[1]));
                 });
        b.method("Xs",
                 "Get the values for the original variables from the variables in the "
                 "multivariate distribution.",
                 Sig().arg("self").varkw("ys"),
                 [st](const Args& a) -> py::object { return db_Xs(*st, a[0], a.kwargs()); });
        b.property("df_jointdist", kDocDfJointdist,
                   [st](py::handle self) -> py::object { return db_df_jointdist(*st, self); });

        struct Stat {
            const char* name;
            const char* doc;
        };
        static const Stat stats[] = {
            {"mean", "Get the mean of the database key."},
            {"min", "Get the minimum of the database key."},
            {"max", "Get the maximum of the database key."},
            {"std", "Get the standard deviation of the database key."},
        };
        for (const Stat& stat : stats) {
            std::string name = stat.name;
            b.method(stat.name, stat.doc, Sig().arg("self").arg("key"),
                     [st, name](const Args& a) -> py::object {
                         require_exact(a[1], str_type(), "key");
                         return db_df(*st, a[0])[a[1]].attr(name.c_str())();
                     });
        }
        b.method("cov", "Get the coefficient of variation of the database key.",
                 Sig().arg("self").arg("key"), [](const Args& a) -> py::object {
                     require_exact(a[1], str_type(), "key");
                     py::object sd = a[0].attr("std")(a[1]);
                     py::object mean = a[0].attr("mean")(a[1]);
                     PyObject* r = PyNumber_TrueDivide(sd.ptr(), mean.ptr());
                     if (!r) throw py::error_already_set();
                     return py::reinterpret_steal<py::object>(r);
                 });
        b.method("describe", "Get the statistics of the database key.",
                 Sig().arg("self").arg("key"), [](const Args& a) -> py::object {
                     require_exact(a[1], str_type(), "key");
                     py::handle self = a[0];
                     py::list out;
                     for (const char* name : {"mean", "min", "max", "std", "cov"})
                         out.append(self.attr(name)(a[1]));
                     return py::tuple(out);
                 });
        scope["DatabaseIO"] = b.build();
    }
    {
        ClassBuilder b(m, "VQKIO", bases);
        b.field("database", ann("DatabaseIO"));
        b.build();
    }
    // For the package's other formula texts (the neural-network equations).
    def(m, "_sympify", "sympify(text, locals=locals) after the check of the formula texts.",
        Sig().arg("text").arg("locals", py::none()), [st](const Args& a) -> py::object {
            require_exact_or_none(a[1], dict_type(), "locals");
            py::dict locals = a[1].is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(a[1]);
            return parse(*st, a[0], locals);
        });
}

}  // namespace

PYBIND11_MODULE(io, m) { build(m); }
