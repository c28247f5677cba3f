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

// The properties io, ann and jointdist: those of the pane's `model`.
inline void model_properties(vqkrt::ClassBuilder& b) {
    b.property("io", "Get the io object.", [](py::handle self) { return self.attr("model").attr("io"); });
    b.property("ann", "Get the ann object.",
               [](py::handle self) { return self.attr("model").attr("ann"); });
    b.property("jointdist", "Get the jointdist object.",
               [](py::handle self) { return self.attr("model").attr("jointdist"); });
}

}  // namespace vqktabs
