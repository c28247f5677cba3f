// vqk.models.optimize.localsearch: optimizers over scipy.optimize.minimize
// (L-BFGS-B, Nelder-Mead, Powell, TNC).
#include <vqkrt/runtime.hpp>

#include <string>

namespace py = pybind11;
using namespace vqkrt;

namespace {

const char* const kResultDoc =
    "Represents the optimization result for scipy optimize algorithms.\n"
    "\n"
    "The result of scipy.optimize.minimize is a dictionary with attribute access; depending on\n"
    "the method it may carry further entries than the fields below, which are dropped.";

struct Field {
    const char* name;
    const char* type;
};

// An options record whose fields are declared without defaults.
void options_record(py::module_& m, const char* name, std::initializer_list<Field> fields) {
    // The base is looked up in the module by name, so ScipyOptions has to be built before the
    // first call. Its limits are inherited, and a field named again here, such as maxfev, is
    // redeclared without the base's default.
    ClassBuilder b(m, name, py::make_tuple(m.attr("ScipyOptions")));
    for (const Field& f : fields) b.field(f.name, f.type);
    b.build();
}

// self.method in (first, second)
bool method_in(py::handle self, const char* first, const char* second) {
    // The comparison is Python's ==, so case and hyphens count: the spellings must match the
    // method column of the table in build().
    py::object method = self.attr("method");
    return method.equal(py::str(first)) || method.equal(py::str(second));
}

void build(py::module_& m) {
    // The typing names become module attributes because the field annotations below are texts such
    // as "List[List[float]]", which are resolved against the module's names.
    m.attr("ABC") = py::module_::import("abc").attr("ABC");
    py::object typing = py::module_::import("typing");
    m.attr("List") = typing.attr("List");
    m.attr("Tuple") = typing.attr("Tuple");
    m.attr("HashableBaseModelIO") = py::module_::import("vqk.pydantic").attr("HashableBaseModelIO");
    // The sibling module is found through the package, so vqk.models.optimize gives
    // vqk.models.optimize.optimizer. The register taken from it stores into that module's
    // registry, which all optimizer modules importing it share.
    std::string package = py::str(m.attr("__package__"));
    py::object optimizer = py::module_::import((package + ".optimizer").c_str());
    for (const char* name : {"OptimizerBase", "OptimizerResult", "register"})
        m.attr(name) = optimizer.attr(name);

    // Each method fills only part of these entries: Powell reports direc and Nelder-Mead
    // final_simplex, for example. The defaults stand in for the rest, so -1 in a counter means
    // that scipy reported none.
    ClassBuilder(m, "ScipyResult", py::make_tuple(m.attr("OptimizerResult")))
        .doc(kResultDoc)
        .field("direc", "List[List[float]]", py::list())
        .field("final_simplex", "Tuple[List[List[float]], List[float]]",
               py::make_tuple(py::list(), py::list()))
        .field("jac", "List[float]", py::list())
        .field("message", "str", py::str(""))
        .field("success", "bool", py::bool_(false))
        .field("status", "int", py::int_(-1))
        .field("nit", "int", py::int_(-1))
        .field("njev", "int", py::int_(-1))
        .field("nfev", "int", py::int_(-1))
        .build();

    ClassBuilder(m, "ScipyOptions", py::make_tuple(m.attr("HashableBaseModelIO")))
        .field("maxiter", "int", py::int_(100))
        .field("maxfun", "int", py::int_(1000))
        .field("maxfev", "int", py::int_(1000))
        .field("disp", "int | None", py::none())
        .build();

    // The method field has no default here; the concrete classes built in the loop below supply it
    // as a class attribute, and both setup and optimize read it.
    ClassBuilder ls(m, "LocalSearch", py::make_tuple(m.attr("OptimizerBase"), m.attr("ABC")));
    ls.field("method", "str");
    ls.method("setup", nullptr, Sig().arg("self"), [](const Args& a) -> py::object {
        py::handle self = a[0];
        py::object options = self.attr("options");
        // The constructor merges the caller's options before it calls setup, so these two limits
        // replace entries of the same name already in the options.
        py::dict limits;
        limits["maxiter"] = self.attr("maxiter");
        limits["maxfun"] = self.attr("maxfun");
        options.attr("update")(limits);
        // The evaluation limit is "maxfev" for Nelder-Mead and Powell, "maxfun" for the others.
        if (options.contains("maxfun") && method_in(self, "Nelder-Mead", "Powell")) {
            // With Powell and maxfun=2000, both maxfun and maxfev end up as 2000.
            options["maxfev"] = options["maxfun"];
        } else if (options.contains("maxfev") && method_in(self, "L-BFGS-B", "TNC")) {
            // An explicit maxfev wins here: TNC with maxfev=500 and the default maxfun of 10000
            // runs with maxfun=500.
            options["maxfun"] = options["maxfev"];
        }
        return py::none();
    });
    ls.method("optimize", nullptr, Sig().arg("self"), [m](const Args& a) -> py::object {
        py::handle self = a[0];
        // Importing scipy.optimize inside the call keeps the loading of this module free of it.
        py::object minimize = py::module_::import("scipy.optimize").attr("minimize");
        py::dict kw;
        kw["x0"] = self.attr("x0");
        kw["args"] = self.attr("args");
        kw["bounds"] = self.attr("bounds");
        kw["method"] = self.attr("method");
        // This is the bound method of OptimizerBase, not the user's function. It can be passed
        // even when no callback was given, since it then does nothing.
        kw["callback"] = self.attr("callback");
        kw["options"] = self.attr("options");
        py::object result = invoke(minimize, py::make_tuple(self.attr("objective_function")), kw);
        // OptimizerResult requires y, while scipy names the minimum fun. Setting the attribute on
        // scipy's dictionary-like result also adds the key, so y is among the entries copied next.
        result.attr("y") = result.attr("fun");
        py::object entries = py::module_::import("builtins").attr("dict")(result);
        return invoke(m.attr("ScipyResult"), py::tuple(), entries);
    });
    ls.build();

    struct MethodClass {
        const char* cls;
        const char* method;
        const char* registry_name;
        const char* options;
        // The list refers to an array that lives as long as the table it is initialized in. A
        // MethodClass copied out of build() would be left pointing to a dead array.
        std::initializer_list<Field> fields;
    };
    const MethodClass classes[] = {
        {"LBFGSB",
         "L-BFGS-B",
         "Scipy-LBFGSB",
         "LBFGSBOptions",
         {{"maxcor", "int"},
          {"ftol", "float"},
          {"gtol", "float"},
          {"eps", "float"},
          {"iprint", "int"},
          {"maxls", "int"},
          {"finite_diff_rel_step", "List[float]"}}},
        {"NelderMead",
         "Nelder-Mead",
         "Scipy-NelderMead",
         "NelderMeadOptions",
         {{"maxfev", "int"},
          {"return_all", "bool"},
          {"initial_simplex", "List[float]"},
          {"xatol", "float"},
          {"fatol", "float"},
          {"adaptive", "bool"}}},
        {"Powell",
         "Powell",
         "Scipy-Powell",
         "PowellOptions",
         {{"maxfev", "int"}, {"direc", "List[float]"}, {"tol", "float"}}},
        {"TNC",
         "TNC",
         "Scipy-TNC",
         "TNCOptions",
         {{"eps", "float"},
          {"scale", "List[float]"},
          {"offset", "float"},
          {"maxCGit", "int"},
          {"eta", "float"},
          {"stepmx", "float"},
          {"accuracy", "float"},
          {"minfev", "float"},
          {"ftol", "float"},
          {"xtol", "float"},
          {"gtol", "float"},
          {"rescale", "float"},
          {"finite_diff_rel_step", "List[float]"}}},
    };
    for (const MethodClass& c : classes) {
        options_record(m, c.options, c.fields);
        ClassBuilder b(m, c.cls, py::make_tuple(m.attr("LocalSearch")));
        // The class is not bound by the builder; its module name is assigned below from what
        // register returns, so the module and the registry hold the same object.
        b.bind(false).attr("method", py::str(c.method));
        py::object cls = b.build();
        // The one-argument call of register returns a decorator, which is applied to the class at
        // once. LBFGSB is thus stored as "Scipy-LBFGSB".
        m.attr(c.cls) = m.attr("register")(c.registry_name)(cls);
    }
}

}  // namespace

PYBIND11_MODULE(localsearch, m) { build(m); }
