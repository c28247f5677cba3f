// What the tab panes share: the list rows that hold a field editor, the
// statistics tooltip of the rows that show a database variable, and the
// properties that reach into the pane's application model.
#pragma once

#include <vqkrt/runtime.hpp>

#include <vector>

namespace vqktabs {

namespace py = pybind11;

constexpr int kRowWidth = 100;
constexpr int kRowHeight = 40;

// A text-less list item of the row size, appended to `list`; `m` is the
// pane's module, with QtCore and QtWidgets bound.
inline py::object append_row_item(const py::module_& m, py::handle list) {
    py::object item = m.attr("QtWidgets").attr("QListWidgetItem")();
    item.attr("setSizeHint")(m.attr("QtCore").attr("QSize")(kRowWidth, kRowHeight));
    list.attr("addItem")(item);
    return item;
}

// "Mean: ..., Minimum: ..., Maximum: ..., Standard deviation: ..., Coefficient
// of variation: ..."; the words pass through the `tr` of `self`, the tab.
inline py::str statistics_tooltip(py::handle self, const std::vector<py::object>& numbers) {
    static const char* const words[] = {"Mean", "Minimum", "Maximum", "Standard deviation",
                                        "Coefficient of variation"};
    py::list parts;
    for (size_t i = 0; i < numbers.size() && i < 5; ++i)
        parts.append(py::str(self.attr("tr")(words[i])) + py::str(": ") +
                     vqkrt::format_value(numbers[i], ".4f"));
    return py::str(", ").attr("join")(parts);
}

// The properties io, ann and jointdist: those of the pane's `model`; each
// getter declares the class it returns (the pane's module binds VQKIO, ANN and
// Jointdist).
inline void model_properties(vqkrt::ClassBuilder& b) {
    struct Property {
        const char* name;
        const char* doc;
        const char* type;
    };
    static const Property properties[] = {{"io", "Get the io object.", "VQKIO"},
                                          {"ann", "Get the ann object.", "ANN"},
                                          {"jointdist", "Get the jointdist object.", "Jointdist"}};
    for (const Property& p : properties) {
        const char* name = p.name;
        b.property(name, p.doc, vqkrt::Sig().arg("self").returns(p.type),
                   [name](const vqkrt::Args& a) -> py::object {
                       return a[0].attr("model").attr(name);
                   });
    }
}

}  // namespace vqktabs
