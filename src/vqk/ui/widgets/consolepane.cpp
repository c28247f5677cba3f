// vqk.ui.widgets.consolepane: the console widget over the in-process kernel,
// which reports each execution it is asked for and takes named objects into
// the kernel's namespace.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

namespace {

struct State {
    py::object cls;  // ConsolePane
};

py::object base_call(const State& s, py::handle self, const char* name) {
    return super_attr(s.cls, self, name);
}

void build(py::module_& m) {
    m.attr("QtCore") = py::module_::import("qtpy.QtCore");
    m.attr("QtWidgets") = py::module_::import("qtpy.QtWidgets");
    m.attr("QtInProcessRichJupyterWidget") =
        py::module_::import("qtconsole.inprocess").attr("QtInProcessRichJupyterWidget");

    auto st = std::make_shared<State>();
    ClassBuilder b(m, "ConsolePane",
                   py::make_tuple(m.attr("QtInProcessRichJupyterWidget"),
                                  m.attr("QtWidgets").attr("QWidget"), m.attr("QtCore").attr("QObject")));
    b.doc("Jupyter Qt Console Widget");
    // The base emits its execute replies (dicts) through the same signal, so
    // it carries any object; execute emits True.
    b.attr("executed", m.attr("QtCore").attr("Signal")(py::module_::import("builtins").attr("object")));

    b.method("__init__", nullptr, Sig().arg("self").varargs().varkw(), [st](const Args& a) -> py::object {
        call_unpacked(base_call(*st, a[0], "__init__"), a.varargs(), a.kwargs());
        a[0].attr("variables") = py::dict();
        return py::none();
    });

    b.method("push", "Push variables to the kernel.",
             Sig().arg("self").arg("context", py::none()).varkw(), [](const Args& a) -> py::object {
                 py::handle self = a[0], context = a[1];
                 require_exact_or_none(context, dict_type(), "context");
                 py::dict names;
                 if (!context.is_none())
                     for (auto item : py::reinterpret_borrow<py::dict>(context)) names[item.first] = item.second;
                 for (auto item : a.kwargs()) names[item.first] = item.second;
                 self.attr("kernel_manager").attr("kernel").attr("shell").attr("push")(names);
                 self.attr("variables").attr("update")(names);
                 return py::none();
             });

    b.method("execute", nullptr,
             Sig().arg("self").arg("source", py::none()).arg("hidden", py::bool_(false)).arg(
                 "interactive", py::bool_(false)),
             [st](const Args& a) -> py::object {
                 base_call(*st, a[0], "execute")(a[1], a[2], a[3]);
                 a[0].attr("executed").attr("emit")(true);
                 return py::none();
             });

    st->cls = b.build();
    py::object builtins = py::module_::import("builtins");
    py::dict push_ann, execute_ann;
    push_ann["context"] = annotation("dict[str, Any] | None", py::dict(py::arg("Any") = py::module_::import("typing").attr("Any")));
    push_ann["return"] = py::none();
    execute_ann["source"] = annotation("str | None", py::dict());
    execute_ann["hidden"] = builtins.attr("bool");
    execute_ann["interactive"] = builtins.attr("bool");
    execute_ann["return"] = py::none();
    st->cls.attr("push").attr("__annotations__") = push_ann;
    st->cls.attr("execute").attr("__annotations__") = execute_ann;
}

}  // namespace

PYBIND11_MODULE(consolepane, m) { build(m); }
