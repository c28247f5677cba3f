// vqk.models.optimize.swarmsearch: optimizers over the scikit-opt heuristics
// (differential evolution, genetic algorithm, particle swarm, simulated
// annealing, artificial fish swarm).
#include <vqkrt/runtime.hpp>

#include "scalar.hpp"

#include <string>

namespace py = pybind11;
using namespace vqkrt;

namespace {

// One annotated field of a record class. A null deflt and a None default differ: `{}` leaves the
// handle null, so the field is required, while none() is a real object, so early_stop may be left
// out and is then None.
struct Field {
    const char* name;
    const char* type;
    py::object deflt;  // null for a required field
};

// A record class; its annotation texts use the module's names and `names`.
py::object record(py::module_& m, const char* name, const char* base, py::dict names,
                  const std::vector<Field>& fields) {
    // The base is looked up by name on the module, so it has to be there already: imported in
    // build() or recorded by an earlier call. Calling these out of order fails with an attribute
    // error.
    ClassBuilder b(m, name, py::make_tuple(m.attr(base)));
    b.annotation_names(names);
    for (const Field& f : fields) {
        // Tests the handle, not the Python value, so falsy defaults such as 0, False, None or an
        // empty tuple still count as defaults.
        if (f.deflt)
            b.field(f.name, f.type, f.deflt);
        else
            b.field(f.name, f.type);
    }
    return b.build();
}

py::object none() { return py::none(); }

// The dump of a default option record. Defaults are kept as declared (an
// integer bound of a float field), which pydantic's serializer would warn about.
py::object default_dump(py::object record) {
    // The warning filter is changed inside catch_warnings, which puts the previous filters back on
    // exit. Without it, importing this module would silence these warnings for the whole process.
    py::object warnings = py::module_::import("warnings");
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    py::object dump;
    try {
        // The message is a pattern matched against the start of the warning text, so other
        // warnings still get through.
        warnings.attr("filterwarnings")("ignore",
                                        py::arg("message") = "Pydantic serializer warnings");
        // The class is called without arguments, so each field of an option record needs a
        // default.
        dump = record().attr("model_dump")();
    } catch (...) {
        // C++ has no with statement, so both paths must leave the guard by hand. The three Nones
        // suit the failing path too: the guard only restores state, and the exception travels on
        // through the rethrow.
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return dump;
}

// Writes the bounds and the iteration limit into the options dict in place. optimize() passes that
// dict on and does not call setup() itself, so without a prior setup() neither value reaches the
// heuristic.
void setup(py::handle self) {
    py::object options = self.attr("options");
    py::object bounds = self.attr("bounds");
    // scikit-opt's AFSA constructor has no lb or ub parameter and would reject the keywords, so
    // its bounds are not passed on.
    if (!bounds.is_none() && !py::object(self.attr("method")).equal(py::str("AFSA"))) {
        py::object list = py::module_::import("builtins").attr("list");
        // The slice `:`, making the lookups below bounds[:, 0] and bounds[:, 1]. They need a
        // two-dimensional array with one (low, high) row per variable; a plain list of pairs
        // fails. Rows (0, 1) and (-2, 3) give lb = [0, -2] and ub = [1, 3].
        py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
        py::dict limits;
        limits["lb"] = list(bounds[py::make_tuple(all, 0)]);
        limits["ub"] = list(bounds[py::make_tuple(all, 1)]);
        options.attr("update")(limits);
    }
    py::dict iterations;
    // maxiter replaces a max_iter already among the options, the record's default included: with
    // maxiter 20, SKODE runs with 20 and not 200.
    iterations["max_iter"] = self.attr("maxiter");
    options.attr("update")(iterations);
}

// Builds the heuristic from the options, runs it and validates the finished object into
// ResultType.
py::object optimize(const std::string& module, py::object self) {
    // This is the options dict itself, not a copy: the x0 or n_dim entry added below stays in it
    // after the run, and the next run overwrites it.
    py::object kw = self.attr("options");
    // Simulated annealing starts from the point x0. The others get only the number of variables:
    // an x0 of three entries gives n_dim = 3, and its values are not used. x0 needs a size
    // attribute, as a numpy array has.
    if (py::object(self.attr("method")).equal(py::str("SA")))
        kw["x0"] = self.attr("x0");
    else
        kw["n_dim"] = self.attr("x0").attr("size");
    py::object heuristic_class = self.attr("optimizer");
    // The objective as a one-argument function; objective_function and args
    // are read from the optimizer at every call.
    py::object objective = make_function(module, "SKOOptimizer.optimize.<locals>.func", nullptr,
                                         Sig().arg("x"), [self](const Args& a) -> py::object {
                                             // The point comes first, then the extra arguments:
                                             // with args (2, 5) the call is objective_function(x,
                                             // 2, 5). An empty args leaves x alone.
                                             py::object args = py::make_tuple(a.get("x")) +
                                                               py::tuple(self.attr("args"));
                                             return invoke(self.attr("objective_function"), args);
                                         });
    // The options become keyword arguments, so each key must be a parameter name the heuristic's
    // constructor accepts.
    py::object heuristic = invoke(heuristic_class, py::make_tuple(objective), kw);
    auto best = unpack(heuristic.attr("run")(), 2);
    // run() returns the best point and its value. They are stored on the heuristic because the
    // validation below reads its fields from that one object, by attribute name.
    heuristic.attr("x") = best[0];
    heuristic.attr("y") = best[1];
    return self.attr("ResultType")
        .attr("model_validate")(heuristic, py::arg("from_attributes") = true);
}

// One row of the table in build(). The tag serves three times: as the method value, as the
// submodule of sko and as the class inside it, so "DE" leads to sko.DE.DE.
struct Heuristic {
    const char* cls;
    const char* registry_name;
    const char* tag;
    const char* options;
    std::vector<Field> option_fields;
    const char* result;
    const char* result_base;
    std::vector<Field> result_fields;
};

void build(py::module_& m) {
    m.attr("ABC") = py::module_::import("abc").attr("ABC");
    py::object typing = py::module_::import("typing");
    // The annotation texts such as "List[float]" are resolved against the module's names, so these
    // must be set before the first record is built.
    for (const char* name : {"List", "Tuple", "Type", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("HashableBaseModelIO") = py::module_::import("vqk.pydantic").attr("HashableBaseModelIO");
    std::string package = py::str(m.attr("__package__"));
    py::object optimizer = py::module_::import((package + ".optimizer").c_str());
    for (const char* name : {"OptimizerBase", "OptimizerResult", "register"})
        m.attr(name) = optimizer.attr(name);
    const std::string module = module_name(m);
    py::dict names;  // of the records' annotations, besides the module's
    names["Real"] = vqkopt::scalar_float(module);

    record(m, "SKOOptimizerResult", "OptimizerResult", names,
           {{"best_x", "List[float]", {}}, {"best_y", "Real", {}}});
    record(m, "SKOOptimizerOptions", "HashableBaseModelIO", names, {});

    // The optimizer properties' return annotations are quoted: they stay texts.
    ClassBuilder base(m, "SKOOptimizer", py::make_tuple(m.attr("OptimizerBase"), m.attr("ABC")));
    // Neither field has a default here; each concrete class in the loop below supplies both.
    base.field("method", "str").field("ResultType", "Type[SKOOptimizerResult]");
    base.property("optimizer", "Return the optimizer class to be used for optimization",
                  Sig().arg("self").returns(R"("Type[Union['DE', 'GA', 'PSO', 'SA', 'AFSA']]")"),
                  [](const Args&) -> py::object {
                      // The error must be set before error_already_set is constructed, since that
                      // constructor takes over the pending Python error.
                      PyErr_SetNone(PyExc_NotImplementedError);
                      throw py::error_already_set();
                  });
    base.method("setup", nullptr, Sig().arg("self"), [](const Args& a) -> py::object {
        setup(a[0]);
        return py::none();
    });
    // The module name is captured by value, because the method outlives this function's local
    // string.
    base.method("optimize", nullptr, Sig().arg("self").returns("SKOOptimizerResult"),
                [module](const Args& a) { return optimize(module, a[0]); });
    base.build();

    record(m, "SKOGeneticAlgorithmResult", "SKOOptimizerResult", names,
           {{"generation_best_X", "List[List[float]]", {}},
            {"generation_best_Y", "List[float]", {}},
            {"all_history_Y", "List[List[float]]", {}},
            {"all_history_FitV", "List[List[float]]", {}}});

    // One number for all variables or a list with one per variable; setup() writes the list form.
    const char* bound = "float | List[float]";
    // The option names are the heuristics' own keyword names, hence pop for PSO but size_pop for
    // the others. The result field names must likewise match attributes of the heuristic after its
    // run.
    const std::vector<Heuristic> heuristics = {
        {"SKODE",
         "SKO-DE",
         "DE",
         "SKODEOptions",
         {{"F", "float", py::float_(0.5)},
          {"size_pop", "int", py::int_(50)},
          {"max_iter", "int", py::int_(200)},
          {"prob_mut", "float", py::float_(0.3)},
          {"lb", bound, py::int_(-1)},
          {"ub", bound, py::int_(1)},
          {"constraint_eq", "Tuple", py::tuple()},
          {"constraint_ueq", "Tuple", py::tuple()}},
         "SKODEResult",
         "SKOGeneticAlgorithmResult",
         {}},
        {"SKOGA",
         "SKO-GA",
         "GA",
         "SKOGAOptions",
         {{"size_pop", "int", py::int_(50)},
          {"max_iter", "int", py::int_(200)},
          {"prob_mut", "float", py::float_(0.3)},
          {"lb", bound, py::int_(-1)},
          {"ub", bound, py::int_(1)},
          {"constraint_eq", "Tuple", py::tuple()},
          {"constraint_ueq", "Tuple", py::tuple()},
          {"precision", "float", py::float_(1e-07)},
          {"early_stop", "bool | None", none()}},
         "SKOGAResult",
         "SKOGeneticAlgorithmResult",
         {}},
        {"SKOPSO",
         "SKO-PSO",
         "PSO",
         "SKOPSOOptions",
         {{"pop", "int", py::int_(40)},
          {"max_iter", "int", py::int_(150)},
          {"lb", bound, py::float_(-100000.0)},
          {"ub", bound, py::float_(100000.0)},
          {"w", "float", py::float_(0.8)},
          {"c1", "float", py::float_(0.5)},
          {"c2", "float", py::float_(0.5)},
          {"constraint_eq", "Tuple", py::tuple()},
          {"constraint_ueq", "Tuple", py::tuple()},
          {"verbose", "float", py::bool_(false)},
          {"dim", "int | None", none()}},
         "SKOPSOResult",
         "SKOOptimizerResult",
         {{"pbest_x", "List[List[float]]", {}},
          {"pbest_y", "List[List[float]]", {}},
          {"gbest_x", "List[float]", {}},
          {"gbest_y", "Real", {}},
          {"gbest_y_hist", "List[Real]", {}}}},
        {"SKOSA",
         "SKO-SA",
         "SA",
         "SKOSAOptions",
         {{"T_max", "float", py::int_(100)},
          {"T_min", "float", py::float_(1e-07)},
          {"L", "int", py::int_(300)},
          {"max_stay_counter", "int", py::int_(150)}},
         "SKOSAResult",
         "SKOOptimizerResult",
         {{"generation_best_X", "List[List[float]]", {}},
          {"generation_best_Y", "List[float]", {}},
          {"best_x_history", "List[List[float]]", {}},
          {"best_y_history", "List[float]", {}}}},
        {"SKOAFSA",
         "SKO-AFSA",
         "AFSA",
         "SKOAFSAOptions",
         {{"size_pop", "int", py::int_(50)},
          {"max_iter", "int", py::int_(300)},
          {"max_try_num", "int", py::int_(100)},
          {"step", "float", py::float_(0.5)},
          {"visual", "float", py::float_(0.3)},
          {"q", "float", py::float_(0.98)},
          {"delta", "float", py::float_(0.5)}},
         "SKOAFSAResult",
         "SKOOptimizerResult",
         {}},
    };

    for (const Heuristic& h : heuristics) {
        // Both records come before the class: default_dump() instantiates the first for the
        // options default, and the second becomes ResultType.
        py::object options = record(m, h.options, "SKOOptimizerOptions", names, h.option_fields);
        py::object result = record(m, h.result, h.result_base, names, h.result_fields);
        ClassBuilder b(m, h.cls, py::make_tuple(m.attr("SKOOptimizer")));
        b.bind(false)
            .field("method", "str", py::str(h.tag))
            .field("options", "dict", default_dump(options))
            .attr("ResultType", result);
        std::string tag = h.tag;
        std::string heuristic_module = "sko." + tag;
        // sko is imported when the property is read, not when this module loads. The inner quotes
        // keep the annotation a text, as the tag is no name in this module.
        b.property("optimizer", nullptr, Sig().arg("self").returns(("'Type[" + tag + "]'").c_str()),
                   [heuristic_module, tag](const Args&) -> py::object {
                       return py::module_::import(heuristic_module.c_str()).attr(tag.c_str());
                   });
        py::object cls = b.build();
        // Binding was switched off above so that the module name refers to what the register
        // decorator returns for the class.
        m.attr(h.cls) = m.attr("register")(h.registry_name)(cls);
    }
}

}  // namespace

PYBIND11_MODULE(swarmsearch, m) { build(m); }
