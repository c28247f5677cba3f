// vqk.models.optimize.optimizer: the optimizer base, its option and result
// records, and the registry of optimizers by name.
#include <vqkrt/runtime.hpp>

#include "scalar.hpp"

namespace py = pybind11;
using namespace vqkrt;

namespace {

const char* const kInitDoc =
    "Initialize the optimizer.\n"
    "\n"
    "Args:\n"
    "    objective_function: The function to minimize, called as objective_function(x, *args).\n"
    "    x0: The initial parameter vector.\n"
    "    args: Additional positional arguments of the objective function.\n"
    "    bounds: The parameter bounds, one (lower, upper) row per parameter, or None.\n"
    "    callback: The function called with the parameter vector after each iteration.\n"
    "    maxiter: The maximal number of iterations.\n"
    "    maxfun: The maximal number of objective function evaluations.\n"
    "    **options: Options of the optimizer.";

const char* const kRegisterDoc =
    "Register a new model.\n"
    "\n"
    "Called as register(cls, name), or as a class decorator with register(name) or\n"
    "register(name=name).\n"
    "\n"
    "Args:\n"
    "    cls_or_name: The class to register, or its name in the decorator form.\n"
    "    name: The name of the model.\n"
    "    jitclass: Compile the class with numba.experimental.jitclass before storing it.\n"
    "    spec: The numba types of the class members, as jitclass takes them.\n"
    "    saveto: The registry to store into; the module's registry when None.\n"
    "    **methods: Attributes set on the class before it is stored.";

// The class builders below use these names in annotation texts, for example "np.ndarray | None"
// and "Callable[[Iterable], Any] | None", so this step has to come first.
void bind_imports(py::module_& m) {
    py::object typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "Iterable", "List", "Mapping", "Tuple", "Type"})
        m.attr(name) = typing.attr(name);
    m.attr("np") = py::module_::import("numpy");
    m.attr("Callable") = py::module_::import("typing_extensions").attr("Callable");
    m.attr("HashableBaseModelIO") = py::module_::import("vqk.pydantic").attr("HashableBaseModelIO");
}

void build_records(py::module_& m) {
    py::tuple base = py::make_tuple(m.attr("HashableBaseModelIO"));
    ClassBuilder(m, "OptimizerOptions", base).doc("Options of the optimizer").build();
    // The type of y unwraps a one-element array before validation: array([0.25]) is accepted as
    // 0.25. The entries of x get no such treatment.
    ClassBuilder(m, "OptimizerResult", base)
        .doc("OptimizeResult for the optimizers")
        .field("x", "List[float]")
        .field("y", vqkopt::scalar_float(module_name(m)))
        .build();
}

// OptimizerBase.__init__: the arguments stored, the options merged, then setup.
py::object init(const Args& a) {
    py::handle self = a[0];
    const py::object& args = a.get("args");
    const py::object& maxiter = a.get("maxiter");
    const py::object& maxfun = a.get("maxfun");
    // The checks stand before the first setattr, so an argument of the wrong type is rejected
    // before anything is stored on the instance.
    require_exact(args, tuple_type(), "args");
    require_exact(maxiter, int_type(), "maxiter");
    require_exact(maxfun, int_type(), "maxfun");
    py::setattr(self, "objective_function", a.get("objective_function"));
    py::setattr(self, "x0", a.get("x0"));
    py::setattr(self, "bounds", a.get("bounds"));
    py::setattr(self, "maxiter", maxiter);
    py::setattr(self, "maxfun", maxfun);
    // The function is stored under another name because callback is a method of this class. An
    // instance attribute called callback would hide that method, and the optimizers pass
    // self.callback to their libraries.
    py::setattr(self, "user_callback", a.get("callback"));
    py::setattr(self, "args", args);
    // The keyword arguments that match no declared parameter land here: maxiter=50, ftol=1e-6
    // stores maxiter as an attribute and only ftol in the options.
    self.attr("options").attr("update")(a.kwargs());
    // This must stay the last step. The setup of the subclasses reads maxiter, maxfun or bounds
    // from the instance and writes into the merged options.
    self.attr("setup")();
    return py::none();
}

void build_base(py::module_& m) {
    ClassBuilder b(m, "OptimizerBase");
    b.doc("Base class for optimizers")
        .field("n_obj", "int", py::int_(1))
        .field("objective_function", "Callable")
        .field("x0", "np.ndarray")
        .field("bounds", "np.ndarray | None")
        .field("maxiter", "int")
        .field("maxfun", "int")
        .field("args", "tuple")
        .field("options", "dict", py::dict())
        .field("user_callback", "Callable[[Iterable], Any] | None");

    // Everything after x0 can be given by keyword only, and unknown keywords are collected as
    // options instead of being refused here.
    b.method("__init__", kInitDoc,
             Sig()
                 .arg("self")
                 .arg("objective_function")
                 .arg("x0")
                 .kwonly("args", py::tuple())
                 .kwonly("bounds", py::none())
                 .kwonly("callback", py::none())
                 .kwonly("maxiter", py::int_(1000))
                 .kwonly("maxfun", py::int_(10000))
                 .varkw("options"),
             init);

    // A hook for subclasses, called at the end of __init__; the base has nothing to prepare.
    b.method("setup", "Post set up the optimizer", Sig().arg("self"),
             [](const Args&) -> py::object { return py::none(); });

    // Minimizing libraries read the callback's signature (its __signature__).
    b.method("callback", "Callback function that will be evaluated after each iteration",
             Sig().arg("self").arg("x"), [](const Args& a) -> py::object {
                 py::object user = a[0].attr("user_callback");
                 // The truth test gives 1, 0 or -1. Only 1 calls the user's function; 0 covers
                 // None, and -1 means that the test itself raised, which the next branch passes
                 // on.
                 if (PyObject_IsTrue(user.ptr()) == 1) {
                     user(a.get("x"));
                 } else if (PyErr_Occurred()) {
                     throw py::error_already_set();
                 }
                 // The return value of the user's function is dropped, so a minimizing library
                 // sees None whatever that function returns.
                 return py::none();
             });

    b.method("optimize", "Optimize the objective function", Sig().arg("self"),
             [](const Args&) -> py::object {
                 PyErr_SetNone(PyExc_NotImplementedError);
                 throw py::error_already_set();
             });

    // Construction and run in one call: the arguments go unchanged to the constructor of cls, and
    // the result of optimize is returned while the optimizer itself is not kept.
    b.classmethod("fmin", nullptr, Sig().arg("cls").varargs().varkw(), [](const Args& a) {
        return invoke(a[0], a.varargs(), a.kwargs()).attr("optimize")();
    });
    b.build();
}

void build_registry(py::module_& m) {
    // The base class is evaluated from text in the module's namespace, so OptimizerBase and the
    // typing names must exist already. Subclassing Dict[...] makes the registry a real dictionary.
    ClassBuilder b(
        m, "Registry",
        py::make_tuple(annotation("Dict[str, Type[OptimizerBase]]", m.attr("__dict__"))));
    b.doc("Registry of all available models");
    b.method("getName", nullptr, Sig().arg("self").arg("model"), [](const Args& a) -> py::object {
        py::handle model = a.get("model");
        // Entries are tried in insertion order and the first isinstance match wins. If a class was
        // registered before its subclass, an instance of the subclass gets the name of the parent.
        for (auto item : a[0].attr("items")()) {
            auto entry = unpack(item, 2);
            int match = PyObject_IsInstance(model.ptr(), entry[1].ptr());
            // A negative result means that the isinstance check raised, for example because a
            // stored entry is no class; the Python error is passed on.
            if (match < 0) throw py::error_already_set();
            if (match) return require_result(entry[0], str_type());
        }
        value_error("Model " + formatted(model) + " is not registered");
    });
    py::object registry_type = b.build();
    m.attr("registry") = registry_type();
}

// A class with a name is stored at once, while a name alone yields a decorator that comes back
// here with both. The variable cls stays null in the decorator case and decides between the two
// paths.
py::object register_impl(py::module_ m, const Args& a) {
    py::object cls_or_name = a.get("cls_or_name");
    py::object name = a.get("name");
    py::object jitclass = a.get("jitclass");
    py::object spec = a.get("spec");
    py::object saveto = a.get("saveto");
    py::dict methods = a.kwargs();

    // Only None selects the module's registry; an empty dictionary passed as saveto is used as the
    // target.
    py::object target = saveto.is_none() ? py::object(m.attr("registry")) : saveto;

    py::object cls;
    if (!cls_or_name.is_none()) cls = cls_or_name;
    bool is_class = PyType_Check(cls_or_name.ptr());
    // With register("Scipy-TNC") the only argument is a string, so it moves to name and cls is
    // cleared. With register(name="Scipy-TNC") the first argument is None and cls was never set. A
    // class without a name skips this branch and fails the check below.
    if (!cls_or_name.is_none() && !is_class && name.is_none()) {
        contract(PyUnicode_Check(cls_or_name.ptr()), "name of the model must be a string");
        name = cls_or_name;
        cls = py::object();
    }
    contract(!name.is_none(), "name of the model is required");

    if (cls) {
        // The attributes are set before the optional compilation, because jitclass builds its
        // result from the members the class has at that moment.
        for (auto item : methods) py::setattr(cls, item.first, item.second);
        py::object value = cls;
        int compile = PyObject_IsTrue(jitclass.ptr());
        if (compile < 0) throw py::error_already_set();
        if (compile) value = py::module_::import("numba.experimental").attr("jitclass")(cls, spec);
        target[name] = value;
        // Returning the stored entry matters for the decorator form: with jitclass set, the
        // decorated name is bound to the compiled class rather than to the plain one.
        return target[name];
    }

    return make_function(module_name(m), "register.<locals>.decorator", nullptr, Sig().arg("x"),
                         [m, name, jitclass, spec, target, methods](const Args& d) {
                             py::dict kw;
                             kw["jitclass"] = jitclass;
                             kw["spec"] = spec;
                             // The target already chosen is handed on, so the decorator stores
                             // into the registry selected when register was called, not when the
                             // class is decorated.
                             kw["saveto"] = target;
                             // These keys cannot replace the three above: jitclass, spec and
                             // saveto are declared parameters and so are not collected among the
                             // methods.
                             for (auto item : methods) kw[item.first] = item.second;
                             return invoke(m.attr("register"), py::make_tuple(d.get("x"), name),
                                           kw);
                         });
}

// The order matters: the records and the base need the imported names, and the registry's base
// class names OptimizerBase.
void build(py::module_& m) {
    bind_imports(m);
    build_records(m);
    build_base(m);
    build_registry(m);
    def(m, "register", kRegisterDoc,
        Sig()
            .arg("cls_or_name", py::none())
            .arg("name", py::none())
            .kwonly("jitclass", py::bool_(false))
            .kwonly("spec", py::none())
            .kwonly("saveto", py::none())
            .varkw("methods"),
        [m](const Args& a) { return register_impl(m, a); });
}

}  // namespace

PYBIND11_MODULE(optimizer, m) { build(m); }
