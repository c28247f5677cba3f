// vqk.models.jointdist: the joint-distribution model. Johnson marginals with
// calibrated z-values, a bootstrap correlation of the normal scores and the
// conditional normal, with class-level result caches.
#include <vqkrt/runtime.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace vqkrt;

namespace {

const char* const kExcludeAnnotation =
    "set[int] | set[str] | dict[int, Any] | dict[str, Any] | None";

// The names of the cached methods, in the order the class declares them.
const char* const kCached[] = {"optimize", "corr_bootstrap", "fit", "dist", "predict"};

// The calibration's initial z-value.
constexpr double kInitialZ = 0.43;

// A given value whose normal score lies further out than this, and further
// than the scores of the data, is an extrapolation far past the data.
constexpr double kFarScore = 5.0;

using Pairs = std::vector<std::pair<const char*, const char*>>;

// Holds a content scope of vqk.hashkey open for the life of the scope: the
// cached layers of one call read their instance's content once.
class ContentScope {
public:
    explicit ContentScope(py::handle factory) : scope_(factory()) { scope_.attr("__enter__")(); }
    ~ContentScope() {
        try {
            scope_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set& e) {
            // A Ctrl-C that lands here is raised again at the next check.
            if (e.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
        }
    }
    ContentScope(const ContentScope&) = delete;
    ContentScope& operator=(const ContentScope&) = delete;

private:
    py::object scope_;
};

// The caching layer of one method: the call's key from `hashkey`, a hit
// returns the stored object, a miss runs `body` and stores what it returns
// (a concurrent miss that stored first wins, so callers share one object).
// The arguments are checked against the method's parameters first, so a
// wrong call fails as the method itself would, before any key is made. The
// key and the body's inner calls share one content scope (`scope`); the caches
// of all methods share one bound on the bytes they hold (`group`).
py::object cached(const std::string& module, const std::string& qualname, const char* name,
                  std::shared_ptr<Sig> sig, py::object body, py::object hashkey, py::object scope,
                  std::shared_ptr<CacheGroup> group) {
    std::string cache_name = name;
    py::object wrapper =
        make_raw_function(module, qualname, nullptr, [=](const RawCall& c) -> py::object {
            bind_args(*sig, qualname, c);
            py::handle self(c.args[0]);
            py::object cache = self.attr("caches")[py::str(cache_name)];
            ContentScope reading(scope);
            py::object key = forward_call(hashkey, c);
            return group->get(cache, key, [&] { return forward_call(body, c); });
        });
    wrapper.attr("__doc__") = body.attr("__doc__");
    // A body that declares no annotations gets the empty dict a def has; the
    // layers share one dict, so every one inspect.unwrap passes reads the same.
    if (!py::hasattr(body, "__annotations__")) body.attr("__annotations__") = py::dict();
    wrapper.attr("__annotations__") = body.attr("__annotations__");
    wrapper.attr("__wrapped__") = body;
    return wrapper;
}

// The record classes as built, for the records a prediction makes without
// their validation (see `distribution_result`).
struct Records {
    py::object distribution;    // DistributionResult
    py::object conditional;     // JointdistConditionalResult
    py::object results;         // JointdistDistributionalResults
    py::object score_property;  // its property X
    py::object rv_continuous, float64;
    bool constructible = false;  // the record library has model_construct
};

// What a prediction takes from the last score matrix it read besides the
// correlation (see `Scores`).
struct ScoreSummary {
    py::object rows;     // the scores, one row per variable (`X.T`), read-only
    long complete = -1;  // rows of X with a score for every variable; -1: not counted yet
    std::vector<std::pair<std::vector<long>, py::object>> means;  // by the columns taken
};

struct Shared {
    Records records;
    std::shared_ptr<const ScoreSummary> summary;  // replaced whole, never changed
};

// The module; its globals are read at each use, so a patched one takes effect.
struct State {
    py::module_ m;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    py::object g(const char* name) const { return global(m, name); }
    bool verbose() const { return py::bool_(g("config").attr("verbose")); }
    void print(py::handle text) const { py::module_::import("builtins").attr("print")(text); }
};

std::string text(py::handle obj) { return py::str(obj); }
std::string repr_of(py::handle obj) { return py::str(py::repr(obj)); }

// Where the values of an array are finite real numbers (complex ones with
// no imaginary part count); values that are no numbers are not.
py::object finite_real(py::handle np, py::handle values) {
    std::string kind = py::str(values.attr("dtype").attr("kind"));
    if (kind == "c") return np.attr("isfinite")(values) & np.attr("equal")(values.attr("imag"), 0);
    if (kind == "f" || kind == "i" || kind == "u" || kind == "b")
        return np.attr("isfinite")(values);
    py::object out = np.attr("zeros")(values.attr("shape"), py::arg("dtype") = np.attr("bool_"));
    try {
        return finite_real(np, values.attr("astype")(np.attr("complex128")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
    return out;
}

// The names used by a joint-distribution variable: its entry of DatabaseIO.YX
// is the pair (expression, names).
py::object names_used(py::handle db, py::handle variable) {
    py::dict yx = db.attr("YX");
    py::tuple pair = yx[variable];
    return pair[1];
}

// "a = 1.0, b = 2.0": the given values of the names a variable uses.
std::string given_values(py::handle db, py::handle variable, py::dict inputs) {
    std::string out;
    for (py::handle name : names_used(db, variable))
        out += (out.empty() ? "" : ", ") + text(name) + " = " + text(inputs[name]);
    return out;
}

// The values of a column as floats: NaN where the column holds no finite
// real number (a gap, or a value outside the domain of its transform).
py::object real_values(py::handle np, py::handle column) {
    py::object values = np.attr("asarray")(column);
    std::string kind = py::str(values.attr("dtype").attr("kind"));
    if (kind == "f" && !py::bool_(np.attr("isinf")(values).attr("any")()))
        return values.attr("astype")(np.attr("float64"));
    py::object ok = finite_real(np, values);
    py::object real = kind == "f" || kind == "c" ? np.attr("real")(values)
                                                 : np.attr("zeros")(values.attr("shape"));
    return np.attr("where")(ok, real, np.attr("nan")).attr("astype")(np.attr("float64"));
}

// The database rows in which a joint-distribution variable gets no value
// although the database holds every key it uses: the rows outside the
// domain of its transform.
struct Outside {
    long count = 0;
    std::string first;  // "row 7, PI = -4.0"
};

Outside outside_domain(py::handle np, py::handle db, py::handle df, py::handle label,
                       py::handle values) {
    py::object present = np.attr("ones")(py::len(df), py::arg("dtype") = np.attr("bool_"));
    py::object names = names_used(db, label);
    py::object columns = df.attr("columns");
    for (py::handle name : names)
        if (columns.attr("__contains__")(name).cast<bool>())
            present = present & df[name].attr("notna")().attr("to_numpy")();
    py::object bad = present & finite_real(np, np.attr("asarray")(values)).attr("__invert__")();
    Outside out;
    out.count = py::int_(bad.attr("sum")()).cast<long>();
    if (out.count) {
        long row = py::int_(np.attr("argmax")(bad)).cast<long>();
        std::string given;
        for (py::handle name : names)
            given += ", " + text(name) + " = " + text(df[name].attr("iloc")[py::int_(row)]);
        out.first = "row " + std::to_string(row) + given;
    }
    return out;
}

std::string rows_text(long n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

// A UserWarning from the caller's line.
void warn(const std::string& message) {
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// z-value calibration

// The optimizer class registered under `method`, else KeyError naming the
// registered ones.
py::object registered_optimizer(const State& s, py::handle method) {
    py::object registry = s.g("registry");
    PyObject* found = PyObject_GetItem(registry.ptr(), method.ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        raise_noted(PyExc_KeyError, method,
                    "Unknown optimizer " + repr_of(method) + "; the registered ones are " +
                        joined(registry));
    }
    return py::reinterpret_steal<py::object>(found);
}

// The report printed before a variable's calibration: the variable, the
// optimizer's method, initial values, bounds and options, and the initial
// objective `f0`.
py::object calibration_report(const State& s, py::handle col, py::handle method, py::handle opt,
                              py::handle x0, py::handle bounds, py::handle f0) {
    const std::string indent(12, ' ');
    std::string label = formatted(col);
    size_t n = py::module_::import("builtins").attr("len")(col).cast<size_t>();
    std::string rule(91 + n, '=');
    std::string opts;
    for (auto item : py::dict(opt.attr("options"))) {
        if (!opts.empty()) opts += ", ";
        opts += formatted(item.first) + "=" + formatted(item.second);
    }
    std::string report = "\\\n";
    for (const std::string& line :
         {rule,
          "Calibrating the z-value of the Johnson distribution for variable " + label +
              ", this may take a while...",
          rule, "Method: " + formatted(method), "Initials: " + text(x0), "Bounds: " + text(bounds),
          "Initial objective: " + formatted(f0, ".4f"), "Options: " + opts})
        report += indent + line + "\n";
    report += indent;
    return s.g("inspect").attr("cleandoc")(py::str(report));
}

// The line printed after a variable's calibration, which took `seconds`.
py::str calibrated_text(py::handle col, py::handle result, py::handle stat, py::handle pval,
                        double seconds) {
    auto f = [](py::handle v) { return formatted(v, ".4f"); };
    return py::str("Optimized z-value = " + f(result.attr("x")[py::int_(0)]) + " for " +
                   formatted(col) + ", objective = " + f(result.attr("y")) +
                   ", statistic = " + f(stat) + ", p = " + f(pval) + ", took " +
                   f(py::float_(seconds)) + " seconds.\n");
}

py::object optimize(const State& s, const Args& a) {
    py::handle self = a.get("self"), df = a.get("df");
    py::object method = a.get("method");
    py::dict options = a.kwargs();
    py::object np = s.g("np");
    py::object johnson = self.attr("johnson");
    FloatErrorsIgnored quiet(np, {"divide", "invalid"});

    py::dict results, statistics, pvalues;
    for (py::handle col : df.attr("columns")) {
        // Each variable is calibrated on its present values: a gap is no datum.
        py::object column = df[col].attr("dropna")();
        py::object x0 = np.attr("array")(py::make_tuple(kInitialZ));
        py::list row;
        row.append(0.01);
        row.append(1.0);
        py::object bounds = np.attr("array")(py::make_tuple(row));
        py::object cls = registered_optimizer(s, method);
        py::dict first;
        first["objective_function"] = johnson;
        first["x0"] = x0;
        first["bounds"] = bounds;
        first["args"] = py::make_tuple(column);
        py::object opt = call_merged(cls, py::tuple(), first, options);

        py::object f0 = py::float_(to_double(johnson(x0, column)));
        contract(
            f0.cast<double>() < 1.0,
            ("Initial guess is not a valid Johnson distribution for " + formatted(col)).c_str());
        py::object report = calibration_report(s, col, method, opt, x0, bounds, f0);
        if (s.verbose()) s.print(report);

        py::object clock = s.g("time").attr("time");
        double t0 = clock().cast<double>();
        py::object result = opt.attr("optimize")();
        double t1 = clock().cast<double>();

        results[col] = result;
        py::object stat = johnson.attr("kstest_statistic")(result.attr("x"), column);
        statistics[col] = stat;
        py::object pval = johnson.attr("kstest_pvalue")(result.attr("x"), column);
        pvalues[col] = pval;
        if (s.verbose()) s.print(calibrated_text(col, result, stat, pval, t1 - t0));
    }
    return py::make_tuple(results, statistics, pvalues);
}

// ---------------------------------------------------------------------------
// Marginal fitting

// The table of the joint-distribution variables, after checking that every
// variable has data to be fitted to; a value outside the domain of its
// transform is a gap there.
py::object fitted_table(const State& s, py::handle self, py::handle db) {
    py::object df = db.attr("df");
    py::list keys = db.attr("keys");
    py::dict yx = db.attr("YX");
    for (auto item : yx) {
        py::object names = py::reinterpret_borrow<py::tuple>(item.second)[1];
        for (py::handle name : names) {
            if (!keys.contains(name)) continue;  // the table names it
            if (!df[name].attr("notna")().attr("any")().cast<bool>())
                value_error("The database key " + repr_of(name) +
                            " has no values (null in every row), so the joint-distribution "
                            "variable " +
                            repr_of(item.first) + " cannot be fitted");
        }
    }
    py::object np = s.g("np");
    py::object table;
    {
        FloatErrorsIgnored quiet(np, {"all"});
        table = db.attr("df_jointdist");
    }
    for (py::handle label : table.attr("columns")) {
        py::object values = np.attr("asarray")(table[label]);
        Outside outside = outside_domain(np, db, df, label, values);
        // Said only where the data do not suffice.
        auto domain = [&] {
            return joined(names_used(db, label)) + " lies outside the domain of the transform in " +
                   rows_text(outside.count) + " (first: " + outside.first + ")";
        };
        if (!py::bool_(finite_real(np, values).attr("any")()))
            value_error("The joint-distribution variable " + repr_of(label) +
                        " has no finite real value in any database row, so it cannot be fitted" +
                        (outside.count ? ": " + domain() : ""));
        if (!outside.count) continue;
        table[label] = real_values(np, values);
        // Too few rows left: fewer than the correlation needs, or the
        // calibration's initial guess already fails on them.
        py::object left = table[label].attr("dropna")();
        py::object x0 = np.attr("array")(py::make_tuple(kInitialZ));
        double f0;
        {
            FloatErrorsIgnored quiet(np, {"divide", "invalid"});
            f0 = to_double(self.attr("johnson")(x0, left));
        }
        const size_t needed = py::len(table.attr("columns")) + 1;  // as the correlation does
        if (!(f0 < 1.0) || size_t(py::len(left)) < needed)
            value_error("Only " + rows_text(long(py::len(left))) + " of the database give " +
                        repr_of(label) + " a value, too few to fit its marginal: " + domain());
    }
    return table;
}

py::object fit(const State& s, const Args& a) {
    py::handle self = a.get("self");
    py::object settings = self.attr("io").attr("database").attr("jointdist");
    py::object df = fitted_table(s, self, self.attr("io").attr("database"));
    py::dict first;
    first["method"] = settings.attr("optimizer");
    py::object options = settings.attr("optimizer_options");
    py::object calibrated = call_merged(self.attr("optimize"), py::make_tuple(df), first,
                                        py::reinterpret_borrow<py::dict>(options));
    py::object results = calibrated[py::int_(0)];
    py::object johnson = self.attr("johnson");
    py::dict dists;
    for (py::handle key : settings.attr("inputs")) {
        py::dict kw;
        kw["z"] = results[key].attr("x")[py::int_(0)];
        // Fitted on the present values, as calibrated.
        dists[key] = invoke(johnson.attr("fit"), py::make_tuple(df[key].attr("dropna")()), kw);
    }
    return py::make_tuple(dists, results, calibrated[py::int_(1)], calibrated[py::int_(2)]);
}

// ---------------------------------------------------------------------------
// Normal scores, correlation and distributional results

py::object corr_bootstrap(const State& s, const Args& a) {
    py::handle self = a.get("self");
    py::dict kw;
    kw["bootstraps"] = self.attr("io").attr("database").attr("jointdist").attr("bootstraps");
    return invoke(s.g("corr_bootstrap"), py::make_tuple(a.get("X")), kw);
}

py::object dist(const State& s, const Args& a) {
    py::handle self = a.get("self");
    py::object fitted = self.attr("fit")();
    py::object dists = fitted[py::int_(0)];
    py::object statistics = fitted[py::int_(2)];
    py::object pvalues = fitted[py::int_(3)];
    py::object db = self.attr("io").attr("database");
    py::object df = db.attr("df");
    py::object np = s.g("np");
    py::object dfj;
    {
        FloatErrorsIgnored quiet(np, {"all"});
        dfj = db.attr("df_jointdist");
    }
    py::object johnson = self.attr("johnson");

    // Score matrix, one column per joint-distribution variable in table order:
    // each column through its fitted marginal. A value without a score (a gap,
    // a value outside its transform's domain, outside the marginal or on its
    // bound) is NaN.
    py::list columns;
    std::string undefined, dropped;  // "key (variable) in n rows", for the values without a score
    {
        FloatErrorsIgnored quiet(np, {"all"});
        py::object isfinite = np.attr("isfinite");
        for (py::handle label : dfj.attr("columns")) {
            py::object column = dfj[label];
            Outside outside = outside_domain(np, db, df, label, column);
            if (outside.count)
                undefined += (undefined.empty() ? "" : ", ") + joined(names_used(db, label)) +
                             " (" + text(label) + ") in " + rows_text(outside.count) +
                             " (first: " + outside.first + ")";
            py::object values = real_values(np, column);
            py::tuple params = py::tuple(dists[label]);
            py::list args;
            args.append(values);
            for (py::handle p : params) args.append(p);
            py::object scores = invoke(johnson.attr("Y2X"), py::tuple(args), py::dict());
            py::object scored = isfinite(scores);
            long lost = py::int_((isfinite(values) & scored.attr("__invert__")()).attr("sum")())
                            .cast<long>();
            if (lost) {
                scores = np.attr("where")(scored, scores, np.attr("nan"));
                dropped += (dropped.empty() ? "" : ", ") + joined(names_used(db, label)) + " (" +
                           text(label) + ") in " + rows_text(lost);
            }
            columns.append(scores);
        }
    }
    std::string message;
    if (!undefined.empty())
        message =
            "Database values outside the domain of their transform give their "
            "joint-distribution variable no value and take no part in the fit or the "
            "correlation: " +
            undefined;
    if (!dropped.empty())
        message += (message.empty() ? "" : ". ") +
                   std::string(
                       "Database values outside their fitted marginals get no normal "
                       "score and take no part in the correlation: ") +
                   dropped;
    if (!message.empty()) warn(message);
    py::object X = py::len(columns) ? np.attr("column_stack")(columns)
                                    : np.attr("empty")(py::make_tuple(py::len(dfj), 0));
    py::object complete =
        X[np.attr("isnan")(X).attr("any")(py::arg("axis") = 1).attr("__invert__")()];
    py::object C = self.attr("corr_bootstrap")(complete);

    py::dict rkw;
    rkw["dists"] = py::dict();
    rkw["corr"] = C;
    py::object result = invoke(s.g("JointdistDistributionalResults"), py::tuple(), rkw);
    py::object target = result.attr("dists");
    py::object record_cls = s.g("JointdistDistributionalResult");
    size_t idx = 0;
    for (py::handle key : db.attr("keys")) {
        py::object key1 = db.attr("Y")(key);
        py::tuple d = py::tuple(dists[key1]);
        py::object triple = invoke(johnson.attr("dist"), d, py::dict());
        py::dict f;
        f["variable"] = key1;
        f["statistic"] = statistics[key1];
        f["pvalue"] = pvalues[key1];
        f["rv"] = triple[py::int_(0)];
        f["args"] = triple[py::int_(1)];
        f["kwargs"] = triple[py::int_(2)];
        const char* names[] = {"type", "aX", "bX", "aY", "bY"};
        for (size_t i = 0; i < 5; ++i) f[names[i]] = d[i];
        f["Y0"] = df[key];
        f["Y"] = dfj[key1];
        f["X"] = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(idx))];
        target[key] = invoke(record_cls, py::tuple(), f);
        ++idx;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Conditional prediction

// A one-dimensional float array as the list of its values, equal to what
// the records make of the array and taken by them in a fraction of the time;
// anything else as it is. `fresh` turns false unless the result is a new
// list of floats (what the records' validation would leave as it is).
py::object float_list(py::handle ndarray, py::object values, bool& fresh) {
    if (!py::type::handle_of(values).is(ndarray) || py::len(values.attr("shape")) != 1 ||
        std::string(py::str(values.attr("dtype").attr("kind"))) != "f") {
        fresh = false;
        return values;
    }
    // Of float64 items, floats (longdouble ones stay numpy scalars).
    fresh =
        fresh && py::reinterpret_borrow<py::array>(values).dtype().equal(py::dtype::of<double>());
    return values.attr("tolist")();
}

// Checks of the given values that need no fitted model: each a number (else
// TypeError), finite where it is a database key (else ValueError); a name
// that is no database key is warned of, as its value plays no part.
void check_given(py::handle np, py::handle db, py::dict inputs) {
    py::list keys = db.attr("keys");
    for (auto item : inputs) {
        py::handle value = item.second;
        bool complex =
            PyComplex_Check(value.ptr()) || py::isinstance(value, np.attr("complexfloating"));
        double x = complex ? -1.0 : PyFloat_AsDouble(value.ptr());
        if (complex || (x == -1.0 && PyErr_Occurred())) {
            PyErr_Clear();
            type_error("The value given for " + repr_of(item.first) +
                       " is not a number: " + repr_of(value) + " (" + type_name(value) + ")");
        }
        if (!keys.contains(item.first)) {
            warn(repr_of(item.first) +
                 " is not a database key: its value takes no part in the "
                 "prediction");
            continue;
        }
        if (!std::isfinite(x))
            value_error("The value given for " + repr_of(item.first) +
                        " is not a finite number: " + repr_of(value));
    }
}

// The values of the joint-distribution variables that the inputs determine
// (DatabaseIO.Ys), each a finite real number, else ValueError naming it.
py::object given_variables(py::handle np, py::handle db, py::dict inputs) {
    py::object Ys;
    {
        FloatErrorsIgnored quiet(np, {"all"});
        Ys = invoke(db.attr("Ys"), py::tuple(), inputs);
    }
    for (auto item : py::reinterpret_borrow<py::dict>(Ys)) {
        Py_complex c = PyComplex_AsCComplex(item.second.ptr());
        if (c.real == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            c = {std::nan(""), 0.0};
        }
        if (std::isfinite(c.real) && c.imag == 0.0) continue;
        std::string given = given_values(db, item.first, inputs);
        if (given.empty())  // a variable over no key has one value for all inputs
            value_error("The joint-distribution variable " + repr_of(item.first) +
                        " uses no database key; its value " + text(item.second) +
                        " is not a finite real number");
        value_error(given + " gives the joint-distribution variable " + repr_of(item.first) +
                    " the value " + text(item.second) + ", which is not a finite real number");
    }
    return Ys;
}

// The range of a fitted marginal (5-tuple) in the units of its variable and
// of its database key ("2.3 to 5.5 (sigma_v from 10.2 to 241)", "values above
// 0.5"), for the messages on a given value near or outside it; "" for SU,
// which covers every value.
std::string marginal_range(py::handle np, py::handle db, py::handle variable, py::tuple marginal) {
    std::string type = text(marginal[0]);
    if (type == "su") return "";
    double aY = marginal[3].cast<double>(), bY = marginal[4].cast<double>();
    std::vector<double> ends = {bY};
    if (type == "sb") ends.push_back(bY + aY);
    std::sort(ends.begin(), ends.end());
    py::object key = db.attr("X")(variable);
    auto f = [](double v) { return formatted(py::float_(v), ".6g"); };
    // Where the inverse transform gives an end no real value (its evaluation
    // fails, the value is complex, the key is not mapped), the key's range is
    // left out.
    std::vector<double> on_key;
    try {
        FloatErrorsIgnored quiet(np, {"all"});
        for (double end : ends) {
            py::dict kw;
            kw[variable] = py::float_(end);
            py::object mapped = invoke(db.attr("Xs"), py::tuple(), kw);
            py::object value = mapped[key];
            on_key.push_back(to_double(value));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
            !e.matches(PyExc_ArithmeticError) && !e.matches(PyExc_KeyError))
            throw;
        on_key.clear();
    }
    std::sort(on_key.begin(), on_key.end());
    bool keyed = on_key.size() == ends.size() && std::isfinite(on_key.front()) &&
                 std::isfinite(on_key.back());
    keyed = keyed && text(key) != text(variable);  // else the same numbers again
    if (ends.size() == 1)
        return "values above " + f(ends[0]) +
               (keyed ? " (" + text(key) + " above " + f(on_key[0]) + ")" : "");
    return f(ends[0]) + " to " + f(ends[1]) +
           (keyed ? " (" + text(key) + " from " + f(on_key[0]) + " to " + f(on_key[1]) + ")" : "");
}

// The real part of a number that given_variables accepted.
double real_part(py::handle value) {
    Py_complex c = PyComplex_AsCComplex(value.ptr());
    if (c.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return c.real;
}

// The smallest and the largest finite value of a list (lo > hi for none).
std::pair<double, double> finite_range(py::handle values) {
    double lo = INFINITY, hi = -INFINITY;
    for (py::handle v : values) {
        double x = PyFloat_AsDouble(v.ptr());
        if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isfinite(x)) lo = std::min(lo, x), hi = std::max(hi, x);
    }
    return {lo, hi};
}

// The warning on a given value whose normal score `z` lies far out and past
// every score of the data, which it names with their range; "" for none.
std::string far_past_the_data(py::handle db, py::handle dists, py::handle variable, double z,
                              py::dict inputs) {
    if (std::fabs(z) <= kFarScore) return "";
    std::string data;
    for (py::handle name : names_used(db, variable)) {
        if (!dists.attr("__contains__")(name).cast<bool>()) continue;
        py::object record = dists[name];
        auto scores = finite_range(record.attr("X"));
        if (scores.first <= z && z <= scores.second) return "";  // the data reach as far
        auto values = finite_range(record.attr("Y0"));
        auto f = [](double v, const char* spec) { return formatted(py::float_(v), spec); };
        if (values.first <= values.second && scores.first <= scores.second)
            data += std::string(data.empty() ? "" : "; ") + "the database's values of " +
                    text(name) + " (" + f(values.first, ".6g") + " to " + f(values.second, ".6g") +
                    ") score from " + f(scores.first, ".2f") + " to " + f(scores.second, ".2f");
    }
    return given_values(db, variable, inputs) +
           " lies far out in the fitted marginal of the "
           "joint-distribution variable " +
           repr_of(variable) + ": its normal score is " + formatted(py::float_(z), ".3g") +
           (data.empty() ? "" : ", where " + data) +
           ", so the prediction extrapolates far past the data";
}

// A given value's normal score, for the checks on values near a marginal's end.
struct Given {
    py::object variable;
    py::tuple marginal;
    double score;
    py::object value;  // the score as Johnson.Y2X returned it
};

// Whether every value is a finite number: a list of floats item by item,
// anything else through numpy.
bool finite_numbers(py::handle np, py::handle values) {
    if (PyList_CheckExact(values.ptr())) {
        bool floats = true;
        Py_ssize_t n = PyList_GET_SIZE(values.ptr());
        for (Py_ssize_t i = 0; i < n && floats; ++i) {
            PyObject* v = PyList_GET_ITEM(values.ptr(), i);
            if (!PyFloat_CheckExact(v))
                floats = false;
            else if (!std::isfinite(PyFloat_AS_DOUBLE(v)))
                return false;
        }
        if (floats) return true;
    }
    return py::bool_(np.attr("isfinite")(values).attr("all")());
}

// Refuses a prediction of `key` that is no finite number in a pass (`pass`:
// "unconditioned" or "conditioned"), saying which of its values is none and
// why (`cause`): in the conditioned pass, the only one the given values
// shape, a given value too near an end of its marginal (the one scored
// furthest out) takes the blame.
[[noreturn]] void not_finite(py::handle np, py::handle db, const std::vector<Given>& given,
                             py::dict inputs, py::handle key, const std::string& pass,
                             const std::string& cause) {
    const Given* far = nullptr;
    if (pass == "conditioned")
        for (const Given& g : given)
            if (!far || std::fabs(g.score) > std::fabs(far->score)) far = &g;
    if (!far || std::fabs(far->score) <= kFarScore)
        value_error("The prediction of " + text(key) + " is not a finite number: " + cause);
    std::string range = marginal_range(np, db, far->variable, far->marginal);
    value_error(given_values(db, far->variable, inputs) +
                " lies too near the end of the fitted "
                "marginal of the joint-distribution variable " +
                repr_of(far->variable) + " for a finite prediction: its normal score is " +
                formatted(py::float_(far->score), ".4g") + ", and " + cause +
                (range.empty() ? "" : "; the marginal covers " + range));
}

// The normal scores of the given variables (`Ys`, in its order), each inside
// its fitted marginal, else ValueError with the range the marginal covers.
std::vector<Given> given_scores(py::handle np, py::handle johnson, py::handle db,
                                py::dict dist_dists, py::handle Ys, py::dict inputs) {
    std::vector<Given> given;
    for (py::handle v : Ys) {
        py::list args;
        // As a numpy float: a value on an end of the marginal scores
        // infinite, as numbers do between those ends, and never divides by zero.
        args.append(np.attr("float64")(real_part(Ys[v])));
        py::tuple marginal = py::tuple(dist_dists[v].attr("dist"));
        for (py::handle p : marginal) args.append(p);
        py::object score;
        {
            FloatErrorsIgnored quiet(np, {"all"});
            score = invoke(johnson.attr("Y2X"), py::tuple(args), py::dict());
        }
        double z = to_double(score);
        if (!std::isfinite(z)) {
            std::string range = marginal_range(np, db, v, marginal);
            value_error(given_values(db, v, inputs) +
                        " lies outside the fitted marginal of the joint-distribution "
                        "variable " +
                        repr_of(v) + ": " + text(v) + " = " + formatted(Ys[v], ".6g") +
                        (range.empty() ? "" : ", but the marginal covers only " + range));
        }
        given.push_back({py::reinterpret_borrow<py::object>(v), marginal, z, score});
    }
    return given;
}

py::object float_rows(py::list rows);

// The parts of a prediction that depend on the fitted model's score matrix
// `X` alone, the same for every given value: the column means and the count
// of complete rows. Those of the last matrix read are kept with its scores;
// the scores are read from the records' lists (as `X` reads them) at every
// prediction and the kept parts serve only where each score is the same bit
// for bit, so no change of the records can be missed. Any other matrix has
// them computed as before.
class Scores {
public:
    Scores(const State& s, py::handle dist) : s_(s) {
        const Records& r = s.shared->records;
        py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(dist.ptr())));
        py::object dists = dist.attr("dists");
        // Only where X is the records' property over these lists.
        if (type.is(r.results) && PyDict_CheckExact(dists.ptr()) &&
            py::getattr(type, "X", py::none()).is(r.score_property)) {
            py::list rows;
            for (auto item : py::reinterpret_borrow<py::dict>(dists))
                rows.append(item.second.attr("X"));
            std::shared_ptr<const ScoreSummary> last = s.shared->summary;
            if (last && same_scores(last->rows, rows)) {
                summary_ = last;
                return;
            }
            if (py::object fresh = float_rows(rows)) {
                fresh.attr("setflags")(py::arg("write") = false);
                X_ = fresh.attr("T");
                auto made = std::make_shared<ScoreSummary>();
                made->rows = fresh;
                publish(made);
                return;
            }
        }
        X_ = dist.attr("X");
    }

    // The rows of X with a score for every variable.
    size_t complete() {
        if (summary_ && summary_->complete >= 0) return static_cast<size_t>(summary_->complete);
        py::object np = s_.g("np");
        size_t n =
            py::int_(np.attr("isfinite")(matrix()).attr("all")(py::arg("axis") = 1).attr("sum")())
                .cast<size_t>();
        if (summary_) {
            auto more = std::make_shared<ScoreSummary>(*summary_);
            more->complete = static_cast<long>(n);
            publish(more);
        }
        return n;
    }

    // numpy.nanmean over the columns of X at `columns` (null: all of X).
    py::object means(py::handle columns) {
        std::vector<long> key;
        if (columns) {
            for (py::handle c : columns) key.push_back(c.cast<long>());
        } else {
            key.push_back(-1);
        }
        if (summary_)
            for (const auto& kept : summary_->means)
                if (kept.first == key) return kept.second;
        py::object np = s_.g("np");
        py::object X = matrix();
        py::object all = py::slice(py::none(), py::none(), py::none());
        py::object taken =
            columns ? X[py::make_tuple(
                          all, np.attr("array")(columns, py::arg("dtype") = np.attr("intp")))]
                    : X;
        py::object out = np.attr("nanmean")(taken, py::arg("axis") = 0);
        if (summary_) {
            out.attr("setflags")(py::arg("write") = false);
            auto more = std::make_shared<ScoreSummary>(*summary_);
            more->means.emplace_back(key, out);
            publish(more);
        }
        return out;
    }

private:
    py::object matrix() {
        if (!X_) X_ = summary_->rows.attr("T");
        return X_;
    }

    void publish(std::shared_ptr<const ScoreSummary> summary) {
        summary_ = summary;
        s_.shared->summary = std::move(summary);
    }

    // Whether `rows` are lists of floats equal bit for bit to the rows of `held`.
    static bool same_scores(py::handle held, py::list rows) {
        py::array a = py::reinterpret_borrow<py::array>(held);
        const size_t k = rows.size(), n = static_cast<size_t>(a.shape(1));
        if (static_cast<size_t>(a.shape(0)) != k) return false;
        const double* at = static_cast<const double*>(a.data());
        for (size_t i = 0; i < k; ++i) {
            PyObject* row = PyList_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i));
            if (!PyList_CheckExact(row) || static_cast<size_t>(PyList_GET_SIZE(row)) != n)
                return false;
            for (size_t j = 0; j < n; ++j, ++at) {
                PyObject* v = PyList_GET_ITEM(row, static_cast<Py_ssize_t>(j));
                if (!PyFloat_CheckExact(v)) return false;
                double x = PyFloat_AS_DOUBLE(v);
                if (std::memcmp(&x, at, sizeof x) != 0) return false;
            }
        }
        return true;
    }

    const State& s_;
    std::shared_ptr<const ScoreSummary> summary_;  // null: the matrix is not kept
    py::object X_;
};

// What every pass of one prediction shares.
struct Prediction {
    const Records* records;
    py::object np, db, johnson;
    py::dict inputs;
    std::vector<Given> given;
    py::dict dist_dists;    // joint-distribution variable -> its JointdistDistributionalResult
    py::object result_cls;  // DistributionResult
    // Every quantile of a pass in one call: the ends of the density grid, the
    // ends of the interval grid, then the interval's ends with the median.
    py::list probs;
    py::object grid = py::int_(1000);
};

// The checks of a conditioning with variables left to predict: the
// correlation of the scores was estimated from the rows that have a score for
// every variable, at least one more than there are variables; a given value
// far past the data is warned of.
void check_conditioning(const Prediction& p, py::handle dists, Scores& scores, size_t variables) {
    size_t complete = variables >= 2 ? scores.complete() : 0;
    if (variables >= 2 && complete < variables + 1)
        value_error("Only " + std::to_string(complete) +
                    " database rows have a normal score for every joint-distribution "
                    "variable; the correlation of " +
                    std::to_string(variables) + " variables needs at least " +
                    std::to_string(variables + 1) +
                    " (a row with a gap, or with a value outside its transform's domain "
                    "or outside a fitted marginal, takes no part)");
    for (const Given& g : p.given) {
        std::string far = far_past_the_data(p.db, dists, g.variable, g.score, p.inputs);
        if (!far.empty()) warn(far);
    }
}

// The positions of `names` in `variables` (their first occurrences).
py::list positions(py::list variables, py::list names) {
    py::list out;
    for (py::handle v : names) out.append(variables.attr("index")(v));
    return out;
}

// The normal distribution of the predicted variables' scores, before and
// after conditioning on the given ones.
struct Conditional {
    py::object Mu1, C11;  // unconditioned: mean and covariance
    py::object Mu, Cu;    // conditioned
};

// The conditional normal of the scores at positions `pred` given the scores
// of the `given` variables at positions `cond` (positions in the settings
// order), from the scores' column means and the correlation `C`.
Conditional conditioned(py::handle np, Scores& scores, py::handle C, py::list pred, py::list cond,
                        const std::vector<Given>& given) {
    py::list x2;
    for (const Given& g : given) x2.append(g.value);
    py::object pred_idx = np.attr("array")(pred, py::arg("dtype") = np.attr("intp"));
    py::object cond_idx = np.attr("array")(cond, py::arg("dtype") = np.attr("intp"));
    Conditional out;
    out.Mu1 = scores.means(pred);
    py::object Mu2 = scores.means(cond);
    py::object ix = np.attr("ix_");
    out.C11 = C[ix(pred_idx, pred_idx)];
    py::object C12 = C[ix(pred_idx, cond_idx)];
    py::object C21 = C[ix(cond_idx, pred_idx)];
    py::object C22 = C[ix(cond_idx, cond_idx)];
    py::object matmul = np.attr("matmul");
    py::object gain = matmul(C12, np.attr("linalg").attr("inv")(C22));  // C12 · C22⁻¹
    py::object z2 = np.attr("array")(x2, py::arg("dtype") = np.attr("float64"));
    out.Mu = out.Mu1 + matmul(gain, z2 - Mu2);
    out.Cu = out.C11 - matmul(gain, C21);
    return out;
}

// ---------------------------------------------------------------------------
// Result records without their validation: where every value already is
// what the records' validation would make of it, the records are made with
// `model_construct`, which only stores the values; the validation would
// check every item and copy every list. Each helper gives such a value
// (always a new object, as the validation gives), or a null object where
// the value is anything else: then the validating constructor gets the
// values as they are, and converts or refuses them.

// A float as an exact float: an exact float itself, a numpy float64 by its value.
py::object exact_float(const Records& r, py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (py::type::handle_of(v).is(r.float64)) return py::float_(to_double(v));
    return py::object();
}

// Tuple[float, ...] from a tuple.
py::object float_tuple(const Records& r, py::handle v) {
    if (!PyTuple_CheckExact(v.ptr())) return py::object();
    py::tuple in = py::reinterpret_borrow<py::tuple>(v);
    py::tuple out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        py::object x = exact_float(r, in[i]);
        if (!x) return py::object();
        out[i] = x;
    }
    return std::move(out);
}

// Dict[str, float] from a dict.
py::object float_dict(const Records& r, py::handle v) {
    if (!PyDict_CheckExact(v.ptr())) return py::object();
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(v)) {
        py::object x = exact_float(r, item.second);
        if (!PyUnicode_CheckExact(item.first.ptr()) || !x) return py::object();
        out[item.first] = x;
    }
    return std::move(out);
}

// List[str] from a list.
py::object text_list(py::handle v) {
    if (!PyList_CheckExact(v.ptr())) return py::object();
    for (py::handle x : v)
        if (!PyUnicode_CheckExact(x.ptr())) return py::object();
    return py::reinterpret_steal<py::object>(PyList_GetSlice(v.ptr(), 0, PyList_GET_SIZE(v.ptr())));
}

// `cls`(**f), without the validation where `cls` is the record class `built`
// as made here and every field of f is replaced by its exact form (`exact`
// turns it into that, null where there is none).
template <class Exact>
py::object record(const Records& r, py::handle cls, py::handle built, py::dict f, Exact exact) {
    if (r.constructible && cls.is(built)) {
        py::dict exact_fields;
        bool all = true;
        for (auto item : f) {
            py::object v = exact(std::string(py::str(item.first)), item.second);
            if (!v) {
                all = false;
                break;
            }
            exact_fields[item.first] = v;
        }
        if (all) return invoke(cls.attr("model_construct"), py::tuple(), exact_fields);
    }
    return invoke(cls, py::tuple(), f);
}

// A DistributionResult; `lists` tells that its five grids are new lists of
// floats (see float_list).
py::object distribution_result(const Records& r, py::handle cls, py::dict f, bool lists) {
    return record(r, cls, r.distribution, f,
                  [&](const std::string& name, py::handle v) -> py::object {
                      if (name == "rv") {
                          int is = PyObject_IsInstance(v.ptr(), r.rv_continuous.ptr());
                          if (is < 0) throw py::error_already_set();
                          return is ? py::reinterpret_borrow<py::object>(v) : py::object();
                      }
                      if (name == "args") return float_tuple(r, v);
                      if (name == "kwargs") return float_dict(r, v);
                      if (name == "lb" || name == "ub" || name == "mean") return exact_float(r, v);
                      return lists ? py::reinterpret_borrow<py::object>(v) : py::object();
                  });
}

// A JointdistConditionalResult of two DistributionResults.
py::object conditional_result(const Records& r, py::handle cls, py::dict f) {
    return record(
        r, cls, r.conditional, f, [&](const std::string& name, py::handle v) -> py::object {
            if (name == "conditioned_values") return float_dict(r, v);
            if (name == "conditioned_variables" || name == "predicted_variables")
                return text_list(v);
            // unconditioning, conditioning
            return py::type::handle_of(v).is(r.distribution) ? py::reinterpret_borrow<py::object>(v)
                                                             : py::object();
        });
}

// The values of `mapped` that are no finite real numbers: where (a mask),
// how many, the first and the last (positions).
struct Unmapped {
    py::object bad;
    long count = 0, first = -1, last = -1;
};

Unmapped unmapped(py::handle np, py::handle mapped) {
    Unmapped u;
    u.bad = finite_real(np, np.attr("asarray")(mapped)).attr("__invert__")();
    u.count = py::int_(u.bad.attr("sum")()).cast<long>();
    if (u.count) {
        py::object at = np.attr("flatnonzero")(u.bad);
        u.first = at[py::int_(0)].cast<long>();
        u.last = at[py::int_(-1)].cast<long>();
    }
    return u;
}

// What of a pass of the prediction of `variable` (database key `key`) is no
// finite number, and why, with the bounds and median the pass would give: a
// quantile that its fitted marginal gives as none (`q`, the quantiles at
// p.probs), else the median or a bound (`q0`), points of the interval grid
// (`b`) or of the density grid (`y`) that the variable's inverse maps onto no
// finite value of the key (`b0`, `y0`: the marginal reaches values of the
// variable that no value of the key gives).
std::string not_finite_cause(const Prediction& p, const std::string& pass, py::handle variable,
                             py::handle key, py::tuple marginal, py::handle q, py::handle y,
                             py::handle y0, py::handle b, py::handle b0, py::handle q0) {
    py::handle np = p.np;
    auto g = [](py::handle value) { return formatted(value, ".6g"); };
    auto prob = [&](long i) { return formatted(p.probs[py::int_(i)], "g"); };
    const std::string v = repr_of(variable), k = text(key);
    py::object quantiles = np.attr("asarray")(q);
    auto item = [](py::handle values, long i) { return values.attr("__getitem__")(i); };
    std::string cause;
    Unmapped none = unmapped(np, quantiles);
    Unmapped ends = unmapped(np, q0);
    if (none.count) {
        cause = "the " + pass + " distribution of " + v + " gives its " + prob(none.first) +
                " quantile as " + g(item(quantiles, none.first));
    } else if (ends.count) {
        std::string at;
        for (long i = 0; i < 3; ++i)
            if (py::bool_(item(ends.bad, i)))
                at += (at.empty() ? "" : ", ") + prob(4 + i) + " quantile " +
                      g(item(quantiles, 4 + i));
        cause = "the inverse of " + v + " gives " + k + " no finite value at the " + at +
                " of the " + pass + " distribution (it gives " + g(item(q0, ends.first)) + ")";
    } else {
        struct Grid {
            const char* what;
            py::handle values, mapped;
            long low, high;  // the quantiles of its ends, in p.probs
        };
        for (const Grid& grid :
             {Grid{"the interval grid", b, b0, 2, 3}, Grid{"the density grid", y, y0, 0, 1}}) {
            Unmapped u = unmapped(np, grid.mapped);
            if (!u.count) continue;
            py::object values = np.attr("asarray")(grid.values);
            const long n = long(py::len(values));
            auto at = [&](long i) { return g(item(values, i)); };
            cause = std::to_string(u.count) + " of the " + std::to_string(n) + " points of " +
                    grid.what + " of the " + pass + " distribution (" + v + " from its " +
                    prob(grid.low) + " quantile " + at(0) + " to its " + prob(grid.high) +
                    " quantile " + at(n - 1) + ") get no finite value of " + k +
                    ": the inverse of " + v + " gives " + g(item(grid.mapped, u.first)) +
                    (u.count == 1 ? " at " + v + " = " + at(u.first)
                                  : " from " + v + " = " + at(u.first) + " to " + at(u.last));
            break;
        }
    }
    // Why the marginal reaches there: its range beside the data's.
    std::string range = marginal_range(np, p.db, variable, marginal);
    auto data = finite_range(p.dist_dists[variable].attr("Y"));
    if (cause.empty()) cause = "a value of the " + pass + " distribution of " + v + " is none";
    if (!none.count)
        cause += ", where the fitted marginal " +
                 (range.empty() ? std::string("takes every value") : "covers " + range) +
                 (data.first <= data.second
                      ? " and the database's values of " + v + " lie from " +
                            g(py::float_(data.first)) + " to " + g(py::float_(data.second))
                      : "");
    // Named by their quantiles: a falling inverse gives the lower bound above the upper.
    return cause + "; " + k + " would get " + g(item(q0, 0)) + " at the " + prob(4) +
           " quantile, " + g(item(q0, 2)) + " at the " + prob(6) + " quantile and the median " +
           g(item(q0, 1));
}

// One pass of the prediction of the variable `key1` (database key `key`,
// fitted marginal `marginal`), whose score has the given mean and variance:
// its DistributionResult (`pass`: "unconditioned" or "conditioned").
py::object prediction_pass(const Prediction& p, const char* pass, py::handle key1, py::handle key,
                           py::tuple marginal, py::handle mean, py::handle var) {
    py::handle np = p.np;
    py::dict dkw;
    dkw["mu"] = mean;
    dkw["sigma"] = var;
    py::object triple = invoke(p.johnson.attr("dist"), marginal, dkw);
    py::object rv = triple[py::int_(0)];
    py::tuple args = triple[py::int_(1)];
    py::dict kwargs = triple[py::int_(2)];
    auto at = [&](const char* what, py::object x) {
        py::list pa;
        pa.append(x);
        for (py::handle v : args) pa.append(v);
        return invoke(rv.attr(what), py::tuple(pa), kwargs);
    };
    // Where the inverse gives no number, the refusal below says so.
    auto onto_key = [&](py::object values) {
        py::dict kw;
        kw[key1] = values;
        FloatErrorsIgnored quiet(np, {"all"});
        return invoke(p.db.attr("Xs"), py::tuple(), kw);
    };
    py::object linspace = np.attr("linspace");
    py::object ndarray = np.attr("ndarray");
    py::object q = at("ppf", p.probs);
    auto quantile = [&](int i) { return q[py::int_(i)]; };
    py::object y = linspace(quantile(0), quantile(1), p.grid);
    py::object y0 = onto_key(y);
    py::object b = linspace(quantile(2), quantile(3), p.grid);
    py::object b0 = onto_key(b);
    py::object q0 = onto_key(q[py::slice(4, 7, 1)].attr("copy")())[key];
    // Both densities in one call, split where the grids meet.
    py::object pdfs = at("pdf", np.attr("concatenate")(py::make_tuple(y, b)));
    py::dict f;
    bool lists = true;
    f["rv"] = rv;
    f["args"] = args;
    f["kwargs"] = kwargs;
    f["y"] = float_list(ndarray, y, lists);
    f["y0"] = float_list(ndarray, y0[key], lists);
    f["pdf"] = float_list(ndarray, pdfs[py::slice(py::none(), p.grid, py::none())], lists);
    f["bounds"] = float_list(ndarray, b0[key], lists);
    // Never a bound, a median or a grid point that is no finite number.
    if (!(finite_numbers(np, q0) && finite_numbers(np, f["y"]) && finite_numbers(np, f["y0"]) &&
          finite_numbers(np, f["bounds"])))
        not_finite(np, p.db, p.given, p.inputs, key, pass,
                   not_finite_cause(p, pass, key1, key, marginal, q, y, y0[key], b, b0[key], q0));
    f["pdf_bounds"] = float_list(ndarray, pdfs[py::slice(p.grid, py::none(), py::none())], lists);
    f["lb"] = q0[py::int_(0)];
    f["ub"] = q0[py::int_(2)];
    f["mean"] = q0[py::int_(1)];
    return distribution_result(*p.records, p.result_cls, f, lists);
}

py::object predict(const State& s, const Args& a) {
    py::handle self = a.get("self");
    Prediction p;
    p.records = &s.shared->records;
    p.inputs = a.kwargs();
    p.np = s.g("np");
    p.johnson = self.attr("johnson");
    p.db = self.attr("io").attr("database");
    check_given(p.np, p.db, p.inputs);
    py::object Ys = py::len(p.inputs) ? given_variables(p.np, p.db, p.inputs) : py::object();
    py::object dist = self.attr("dist")();

    py::dict dist_dists;
    for (auto item : py::reinterpret_borrow<py::dict>(dist.attr("dists")))
        dist_dists[p.db.attr("Y")(item.first)] = item.second;
    py::object C = dist.attr("C");
    Scores scores(s, dist);
    py::list variables = py::list(p.db.attr("jointdist").attr("inputs"));
    if (!py::len(variables)) return py::dict();  // nothing to predict

    py::list cond_keys, pred_keys;
    Conditional normal;
    if (py::len(p.inputs)) {
        for (py::handle k : Ys) cond_keys.append(k);
        // The variables not given, in their settings order.
        for (py::handle v : variables)
            if (!Ys.contains(v)) pred_keys.append(v);
        p.given = given_scores(p.np, p.johnson, p.db, dist_dists, Ys, p.inputs);
        if (py::len(pred_keys))
            check_conditioning(p, dist.attr("dists"), scores, py::len(variables));
        normal = conditioned(p.np, scores, C, positions(variables, pred_keys),
                             positions(variables, cond_keys), p.given);
    } else {
        pred_keys = variables;
        normal.Mu1 = normal.Mu = scores.means(py::handle());
        normal.C11 = normal.Cu = C;
    }

    p.result_cls = s.g("DistributionResult");
    p.dist_dists = dist_dists;
    for (double q : {0.001, 0.999, 0.025, 0.975, 0.025, 0.5, 0.975}) p.probs.append(q);
    py::dict results;
    size_t idx = 0;
    for (py::handle key1 : pred_keys) {
        py::tuple marginal = py::tuple(dist_dists[key1].attr("dist"));
        py::object key = p.db.attr("X")(key1);
        py::dict r;
        r["unconditioning"] =
            prediction_pass(p, "unconditioned", key1, key, marginal, normal.Mu1[py::int_(idx)],
                            normal.C11[py::make_tuple(idx, idx)]);
        r["conditioning"] =
            prediction_pass(p, "conditioned", key1, key, marginal, normal.Mu[py::int_(idx)],
                            normal.Cu[py::make_tuple(idx, idx)]);
        r["conditioned_variables"] = cond_keys;
        r["conditioned_values"] = p.inputs;
        r["predicted_variables"] = pred_keys;
        results[key] = conditional_result(*p.records, s.g("JointdistConditionalResult"), r);
        ++idx;
    }
    return results;
}

// ---------------------------------------------------------------------------
// Records

py::object record_keywords(bool arbitrary) {
    py::dict kw;
    if (arbitrary) kw["arbitrary_types_allowed"] = true;
    return kw;
}

void fields(ClassBuilder& b, const Pairs& items) {
    for (const auto& it : items) b.field(it.first, it.second);
}

// The hash leaves out the distribution objects, which have no JSON form.
void exclude(ClassBuilder& b, std::function<py::object()> value) {
    b.property("exclude", nullptr, Sig().arg("self").returns(kExcludeAnnotation),
               [value](const Args&) { return value(); });
}

py::object rv_only() {
    py::set s;
    s.add(py::str("rv"));
    return s;
}

// The rows as one float64 array, or a null object unless every row is a list
// of floats and all are of one length (the array library then decides).
py::object float_rows(py::list rows) {
    const size_t k = rows.size();
    if (!k) return py::object();
    size_t n = 0;
    for (size_t i = 0; i < k; ++i) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i));
        if (!PyList_CheckExact(row)) return py::object();
        size_t len = static_cast<size_t>(PyList_GET_SIZE(row));
        if (i && len != n) return py::object();
        n = len;
        for (size_t j = 0; j < n; ++j)
            if (!PyFloat_CheckExact(PyList_GET_ITEM(row, static_cast<Py_ssize_t>(j))))
                return py::object();
    }
    py::array_t<double> out(
        std::vector<py::ssize_t>{static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(n)});
    double* at = out.mutable_data();
    for (size_t i = 0; i < k; ++i) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i));
        for (size_t j = 0; j < n; ++j)
            *at++ = PyFloat_AS_DOUBLE(PyList_GET_ITEM(row, static_cast<Py_ssize_t>(j)));
    }
    return std::move(out);
}

py::object sample_matrix(const State& s, py::handle self, const char* field) {
    py::list rows;
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("dists")))
        rows.append(item.second.attr(field));
    // Read from the lists directly: a prediction takes the score matrix on
    // every call, so it costs one pass over the rows rather than the array
    // library's conversion of each float.
    if (py::object fast = float_rows(rows)) return fast.attr("T");
    py::object np = s.g("np");
    return np.attr("array")(rows, py::arg("dtype") = py::module_::import("builtins").attr("float"))
        .attr("T");
}

void build_records(const State& s, py::object base) {
    py::module_ m = s.m;
    {
        ClassBuilder b(m, "DistributionResult", py::make_tuple(base), record_keywords(true));
        b.annotation_texts();
        b.doc("Result of a distribution prediction.");
        fields(b, {{"rv", "rv_continuous"},
                   {"args", "Tuple[float, ...]"},
                   {"kwargs", "Dict[str, float]"},
                   {"y", "List[float]"},
                   {"y0", "List[float]"},
                   {"pdf", "List[float]"},
                   {"bounds", "List[float]"},
                   {"pdf_bounds", "List[float]"},
                   {"lb", "float"},
                   {"ub", "float"},
                   {"mean", "float"}});
        exclude(b, rv_only);
        b.build();
    }
    {
        ClassBuilder b(m, "JointdistConditionalResult", py::make_tuple(base));
        b.annotation_texts();
        fields(b, {{"unconditioning", "DistributionResult"},
                   {"conditioning", "DistributionResult"},
                   {"conditioned_variables", "List[str]"},
                   {"conditioned_values", "Dict[str, float]"},
                   {"predicted_variables", "List[str]"}});
        exclude(b, [] {
            py::dict d;
            d["unconditioning"] = rv_only();
            d["conditioning"] = rv_only();
            return d;
        });
        b.build();
    }
    {
        ClassBuilder b(m, "JointdistDistributionalResult", py::make_tuple(base),
                       record_keywords(true));
        b.annotation_texts();
        fields(b, {{"variable", "str"},
                   {"statistic", "float"},
                   {"pvalue", "float"},
                   {"rv", "rv_continuous"},
                   {"args", "Tuple[float, ...]"},
                   {"kwargs", "Dict[str, float]"},
                   {"type", "Literal['su', 'sb', 'sl']"},
                   {"aX", "float"},
                   {"bX", "float"},
                   {"aY", "float"},
                   {"bY", "float"},
                   {"Y0", "List[float]"},
                   {"Y", "List[float]"},
                   {"X", "List[float]"}});
        b.property("dist", "Get the distribution parameters.",
                   Sig().arg("self").returns(
                       "Tuple[Literal['su', 'sb', 'sl'], float, float, float, float]"),
                   [](const Args& a) -> py::object {
                       py::handle self = a[0];
                       return py::make_tuple(self.attr("type"), self.attr("aX"), self.attr("bX"),
                                             self.attr("aY"), self.attr("bY"));
                   });
        exclude(b, rv_only);
        b.build();
    }
    {
        ClassBuilder b(m, "JointdistDistributionalResults", py::make_tuple(base));
        b.annotation_texts();
        fields(b, {{"dists", "Dict[str, JointdistDistributionalResult]"},
                   {"corr", "List[List[float]]"}});
        const Sig array = Sig().arg("self").returns("np.ndarray");
        b.property("C", "Get the correlation matrix.", array, [s](const Args& a) -> py::object {
            return s.g("np").attr("array")(
                a[0].attr("corr"),
                py::arg("dtype") = py::module_::import("builtins").attr("float"));
        });
        b.property("Y0", "Get the original data.", array,
                   [s](const Args& a) { return sample_matrix(s, a[0], "Y0"); });
        b.property("Y", "Get the converted data for Johnson fitting.", array,
                   [s](const Args& a) { return sample_matrix(s, a[0], "Y"); });
        b.property("X", "Get the normalized data from the Johnson distribution.", array,
                   [s](const Args& a) { return sample_matrix(s, a[0], "X"); });
        exclude(b, [] {
            py::dict all;
            all["__all__"] = rv_only();
            py::dict d;
            d["dists"] = all;
            return d;
        });
        b.build();
    }
}

// ---------------------------------------------------------------------------
// The model

using Body = py::object (*)(const State&, const Args&);

void build_model(const State& s) {
    py::module_ m = s.m;
    ClassBuilder b(m, "Jointdist", py::make_tuple(s.g("PredictionBase")));
    b.annotation_texts();
    b.doc("Multivariate Distribution (Jointdist) model.");
    py::object default_johnson = s.g("Johnson")();
    b.field("johnson", "Johnson", default_johnson);
    py::dict caches;
    py::object lru = s.g("cachetools").attr("LRUCache");
    for (const char* name : kCached) caches[py::str(name)] = lru(py::arg("maxsize") = 128);
    b.field("caches", "ClassVar[Dict[str, cachetools.LRUCache]]", caches);

    b.method("model_post_init", nullptr, Sig().arg("self").arg("__context", "Any").returns("None"),
             [default_johnson](const Args& a) -> py::object {
                 // The record library hands every instance the one default
                 // fitter; each model gets its own, so one model's tolerance
                 // does not reach another's.
                 py::handle self = a.get("self");
                 py::object state = self.attr("__dict__");
                 if (py::object(state["johnson"]).is(default_johnson))
                     state["johnson"] = default_johnson.attr("model_copy")(py::arg("deep") = true);
                 self.attr("johnson").attr("tolerance") =
                     self.attr("io").attr("database").attr("jointdist").attr("tolerance");
                 return py::none();
             });

    struct Method {
        const char* name;
        const char* doc;
        Sig sig;
        Body body;
    };
    const Method methods[] = {
        {"optimize", "Optimize the z-value for the Johnson distribution.",
         Sig().arg("self").arg("df", "pd.DataFrame").kwonly("method", "Optimizers").varkw(),
         optimize},
        {"corr_bootstrap", "Calculate the correlation matrix.",
         Sig().arg("self").arg("X", "np.ndarray").returns("np.ndarray"), corr_bootstrap},
        {"fit",
         "Fit the Johnson distribution to the data.\n\nReturns\n-------\nA tuple containing the "
         "distributions, the optimization results, the statistics, and the p-values.",
         Sig().arg("self"), fit},
        {"dist", "Get the distributional results.",
         Sig().arg("self").returns("JointdistDistributionalResults"), dist},
        {"predict", nullptr,
         Sig()
             .arg("self")
             .varkw("inputs", "float")
             .returns("Dict[str, JointdistConditionalResult]"),
         predict},
    };
    py::object scope = py::module_::import("vqk.hashkey").attr("content_scope");
    auto group = std::make_shared<CacheGroup>([s] { return s.g("config").attr("cache_bytes"); });
    for (const Method& spec : methods) {
        py::object timing = s.g("timing");
        py::object hashkey = s.g("hashkey");
        auto sig = std::make_shared<Sig>(spec.sig);
        Body body_fn = spec.body;
        py::object body = b.function(spec.name, spec.doc, spec.sig,
                                     [s, body_fn](const Args& a) { return body_fn(s, a); });
        py::object layer = cached(b.module(), b.qualified() + "." + spec.name, spec.name, sig, body,
                                  hashkey, scope, group);
        b.attr(spec.name, timing(layer));
    }
    b.build();
}

void build(py::module_& m) {
    // The records' declared types are annotation texts that the record library
    // resolves in this module's namespace, so the module is findable by name
    // while its classes are made.
    py::object modules = py::module_::import("sys").attr("modules");
    py::str name = m.attr("__name__");
    modules[name] = m;
    try {
        State s{m};
        m.attr("inspect") = py::module_::import("inspect");
        m.attr("time") = py::module_::import("time");
        py::module_ typing = py::module_::import("typing");
        for (const char* n : {"Any", "ClassVar", "Dict", "List", "Tuple"})
            m.attr(n) = typing.attr(n);
        m.attr("cachetools") = py::module_::import("cachetools");
        m.attr("np") = py::module_::import("numpy");
        m.attr("pd") = py::module_::import("pandas");
        py::module_ stats = py::module_::import("scipy.stats");
        for (const char* n : {"johnsonsb", "johnsonsu", "lognorm", "rv_continuous"})
            m.attr(n) = stats.attr(n);
        m.attr("Literal") = py::module_::import("typing_extensions").attr("Literal");
        m.attr("config") = py::module_::import("vqk.config").attr("config");
        m.attr("corr_bootstrap") = py::module_::import("vqk.corr").attr("corr_bootstrap");
        m.attr("timing") = py::module_::import("vqk.decorators").attr("timing");
        m.attr("hashkey") = py::module_::import("vqk.hashkey").attr("hashkey");
        py::object base = py::module_::import("vqk.pydantic").attr("HashableBaseModelIO");
        m.attr("HashableBaseModelIO") = base;
        m.attr("PredictionBase") = py::module_::import("vqk.models.base").attr("PredictionBase");
        m.attr("Johnson") = py::module_::import("vqk.models.johnson").attr("Johnson");
        m.attr("Optimizers") = py::module_::import("vqk.models.optimize").attr("Optimizers");
        m.attr("registry") = py::module_::import("vqk.models.optimize.optimizer").attr("registry");

        py::dict distributions;
        distributions["su"] = m.attr("johnsonsu");
        distributions["sb"] = m.attr("johnsonsb");
        distributions["sl"] = m.attr("lognorm");
        m.attr("distributions") = distributions;

        build_records(s, base);
        Records& r = s.shared->records;
        r.distribution = m.attr("DistributionResult");
        r.conditional = m.attr("JointdistConditionalResult");
        r.results = m.attr("JointdistDistributionalResults");
        r.score_property = r.results.attr("__dict__")["X"];
        r.rv_continuous = m.attr("rv_continuous");
        r.float64 = m.attr("np").attr("float64");
        r.constructible = py::hasattr(r.distribution, "model_construct");
        build_model(s);
    } catch (...) {
        if (modules.contains(name) && py::object(modules[name]).ptr() == m.ptr())
            modules.attr("pop")(name);
        throw;
    }
}

}  // namespace

PYBIND11_MODULE(jointdist, m) { build(m); }
