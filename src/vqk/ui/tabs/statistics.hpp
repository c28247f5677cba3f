// The statistics tooltip of the tabs' rows that show a database variable:
// the five numbers of `describe`, each labelled and written with ".4f".
#pragma once

#include <vqkrt/runtime.hpp>

#include <vector>

namespace vqktabs {

namespace py = pybind11;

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

}  // namespace vqktabs
