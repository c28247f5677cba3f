// vqk.ui.widgets.splashscreen: the start-up splash window, which closes
// itself a while after it is shown and then reports `finished`.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

namespace {

// How long a shown splash screen stays, in milliseconds.
constexpr int kDisplayTime = 1000;

void build(py::module_& m) {
    m.attr("QtCore") = py::module_::import("qtpy.QtCore");
    m.attr("QtWidgets") = py::module_::import("qtpy.QtWidgets");
    py::object core = m.attr("QtCore");

    auto cls = std::make_shared<py::object>();
    ClassBuilder b(m, "SplashScreen", py::make_tuple(m.attr("QtWidgets").attr("QSplashScreen")));
    b.doc(
        "Splash screen that closes itself after displayTime milliseconds and then emits finished.");
    b.attr("finished", core.attr("Signal")());
    b.attr("displayTime", py::int_(kDisplayTime));

    b.method("showEvent", nullptr, Sig().arg("self").arg("event"),
             [cls, core](const Args& a) -> py::object {
                 py::handle self = a[0];
                 super_attr(*cls, self, "showEvent")(a.get("event"));
                 core.attr("QTimer").attr("singleShot")(self.attr("displayTime"), self,
                                                        self.attr("_close"));
                 return py::none();
             });

    // Qt's splash screen waits, on being shown, until the window system reports
    // it mapped, up to a second in which nothing else starts; the splash shows
    // as soon as the event loop runs anyway.
    b.method("event", nullptr, Sig().arg("self").arg("event"),
             [cls, core](const Args& a) -> py::object {
                 py::handle self = a[0], event = a.get("event");
                 if (event.attr("type")().equal(core.attr("QEvent").attr("Type").attr("Show")))
                     return py::module_::import("qtpy.QtWidgets")
                         .attr("QWidget")
                         .attr("event")(self, event);
                 return super_attr(*cls, self, "event")(event);
             });

    b.method("_close", nullptr, Sig().arg("self"), [](const Args& a) -> py::object {
        a[0].attr("close")();
        a[0].attr("finished").attr("emit")();
        return py::none();
    });
    *cls = b.build();
}

}  // namespace

PYBIND11_MODULE(splashscreen, m) { build(m); }
