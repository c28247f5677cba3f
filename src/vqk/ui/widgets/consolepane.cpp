// vqk.ui.widgets.consolepane: the console widget over the in-process kernel,
// which reports each execution it is asked for and takes named objects into
// the kernel's namespace.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

namespace {

struct State {
    py::object cls;       // ConsolePane
    py::object executed;  // its signal, bound to an instance by __get__
    py::object muted;     // stands in for `executed` while the base handles a reply
};

py::object base_call(const State& s, py::handle self, const char* name) {
    return super_attr(s.cls, self, name);
}

// ConsolePane.push: the context's entries and the keywords into the kernel's
// namespace and the pane's `variables`.
py::object push(const py::module_& m, const Args& a) {
    py::handle self = a[0], context = a.get("context");
    require_exact_or_none(context, dict_type(), "context");
    // Records (results, figure properties) go in as copies of their own:
    // results are shared with the model's caches, and a change made in
    // the console must not reach later predictions.
    py::object record = m.attr("BaseModel"), deepcopy = m.attr("deepcopy");
    auto own = [&](py::handle value) -> py::object {
        int is_record = PyObject_IsInstance(value.ptr(), record.ptr());
        if (is_record < 0) throw py::error_already_set();
        return is_record ? deepcopy(value) : py::reinterpret_borrow<py::object>(value);
    };
    py::dict names;
    if (!context.is_none())
        for (auto item : py::reinterpret_borrow<py::dict>(context))
            names[item.first] = own(item.second);
    for (auto item : a.kwargs()) names[item.first] = own(item.second);
    self.attr("kernel_manager").attr("kernel").attr("shell").attr("push")(names);
    self.attr("variables").attr("update")(names);
    return py::none();
}

// The base reports each execute reply through `executed` as well; execute
// has reported the execution already, so the base's report goes nowhere.
// Replies can nest (the base flushes the output channel while handling
// one), so each restores what it found.
py::object handle_execute_reply(const State& s, const Args& a) {
    py::dict own = a[0].attr("__dict__");
    py::object found = own.attr("get")("executed");
    auto restore = [&] {
        if (found.is_none())
            own.attr("pop")("executed", py::none());
        else
            own["executed"] = found;
    };
    own["executed"] = s.muted;
    try {
        base_call(s, a[0], "_handle_execute_reply")(a.get("msg"));
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return py::none();
}

void build(py::module_& m) {
    m.attr("QtCore") = py::module_::import("qtpy.QtCore");
    m.attr("QtWidgets") = py::module_::import("qtpy.QtWidgets");
    m.attr("QtInProcessRichJupyterWidget") =
        py::module_::import("qtconsole.inprocess").attr("QtInProcessRichJupyterWidget");
    m.attr("BaseModel") = py::module_::import("pydantic").attr("BaseModel");
    m.attr("deepcopy") = py::module_::import("copy").attr("deepcopy");

    auto st = std::make_shared<State>();
    ClassBuilder b(
        m, "ConsolePane",
        py::make_tuple(m.attr("QtInProcessRichJupyterWidget"), m.attr("QtWidgets").attr("QWidget"),
                       m.attr("QtCore").attr("QObject")));
    b.doc("Jupyter Qt Console Widget");
    b.annotation_names(py::dict(py::arg("Any") = py::module_::import("typing").attr("Any")));
    py::object builtins = py::module_::import("builtins");
    st->executed = m.attr("QtCore").attr("Signal")(builtins.attr("bool"));
    b.attr("executed", st->executed);
    // The kernel runs in this process and cannot be restarted: a restart
    // request (Ctrl+.) goes to custom_restart_requested, which nothing takes.
    b.attr("custom_restart", py::module_::import("traitlets").attr("Bool")(true));
    st->muted = py::module_::import("types").attr("SimpleNamespace")(
        py::arg("emit") =
            make_function(module_name(m), "ConsolePane._muted_emit", nullptr, Sig().varargs(),
                          [](const Args&) { return py::object(py::none()); }));

    b.method("__init__", nullptr, Sig().arg("self").varargs().varkw(),
             [st](const Args& a) -> py::object {
                 call_unpacked(base_call(*st, a[0], "__init__"), a.varargs(), a.kwargs());
                 a[0].attr("variables") = py::dict();
                 return py::none();
             });

    b.method("push", "Push variables to the kernel.",
             Sig()
                 .arg("self")
                 .arg("context", "dict[str, Any] | None", py::none())
                 .varkw()
                 .returns("None"),
             [m](const Args& a) { return push(m, a); });

    b.method("execute", nullptr,
             Sig()
                 .arg("self")
                 .arg("source", "str | None", py::none())
                 .arg("hidden", "bool", py::bool_(false))
                 .arg("interactive", "bool", py::bool_(false))
                 .returns("None"),
             [st](const Args& a) -> py::object {
                 base_call(*st, a[0], "execute")(a.get("source"), a.get("hidden"),
                                                 a.get("interactive"));
                 // Through the class's signal: while a reply is handled (an execute
                 // can come from there), `executed` stands muted on the instance.
                 st->executed.attr("__get__")(a[0], st->cls).attr("emit")(true);
                 return py::none();
             });

    b.method("_handle_execute_reply", nullptr, Sig().arg("self").arg("msg"),
             [st](const Args& a) { return handle_execute_reply(*st, a); });

    st->cls = b.build();
}

}  // namespace

PYBIND11_MODULE(consolepane, m) { build(m); }
