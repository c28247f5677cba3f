// vqk.pydantic: the hashable record base and its persistence forms.
#include <vqkrt/runtime.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
using namespace vqkrt;

namespace {

// Shared state of the module's functions, filled while the module loads.
struct State {
    py::module_ m;
    py::object base;         // HashableBaseModelIO
    py::object super;        // builtins.super
    py::object unique_keys;  // the JSON object hook refusing repeated keys
    py::object yaml_loader;  // the YAML loader class, made at the first YAML use
    py::object yaml_dumper;  // the YAML writer class, made with the loader
    py::object unpickler;    // the restricted unpickler class, made at the first pickle read
};

// A JSON object as a dictionary. The parser would keep only the last of two
// values under one key, so a repeated key is refused.
py::object unique_keys(py::handle pairs) {
    // The JSON parser hands over the pairs of one object in source order, nested objects having
    // been built already. `{"a": 1, "a": 2}` arrives as two pairs and fails on the second, while
    // an object with no pairs gives an empty dictionary.
    py::dict out;
    for (py::handle item : pairs) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (out.contains(pair[0]))
            value_error("Repeated key " + std::string(py::str(py::repr(pair[0]))) +
                        " in a JSON object");
        out[pair[0]] = pair[1];
    }
    return out;
}

// Raises the UnpicklingError of the given pickle module, so callers see refused data as an
// ordinary unpickling failure. Being `[[noreturn]]`, it lets the checks below end on a call to it
// without a return value.
[[noreturn]] void unpickling_error(py::handle pickle, const std::string& text) {
    PyErr_SetString(pickle.attr("UnpicklingError").ptr(), text.c_str());
    throw py::error_already_set();
}

[[noreturn]] void larger_than_the_pickle(py::handle pickle) {
    unpickling_error(pickle,
                     "pickle refused: its content, counted through its references, is far larger "
                     "than the pickle itself");
}

// How many mapping keys and set members that are not texts a record's pickle
// may hold. The interpreter hashes texts under a key of its own, but a
// number's hash is its value modulo 2**61 - 1 and a tuple's follows from its
// items' in closed form: keys made to share one hash value would make the
// loading take time in the square of their number.
constexpr size_t kMaxOtherKeys = 5000;

[[noreturn]] void too_many_other_keys(py::handle pickle) {
    unpickling_error(pickle, "pickle refused: more than " + std::to_string(kMaxOtherKeys) +
                                 " mapping keys and set members that are not texts");
}

// What the constructors may still build while one pickle loads: items of the
// values they make (each copies its argument, which a memo reference can pass
// any number of times) and mapping keys or set members that are not texts.
// Null outside a load.
struct LoadAllowance {
    size_t items;
    size_t other_keys;
};
thread_local LoadAllowance* load_allowance = nullptr;

// The encoding the interpreter's pickler passes with the text of bytes, and
// the one Python 2's pickler passes with that of a byte array.
constexpr const char* kLatin1 = "latin1";
constexpr const char* kLatin1Dashed = "latin-1";

// The record's dictionary needs no global of a pickle; what other picklers of
// plain data write for sets (protocols 0-3), byte arrays (0-4, and Python 2's),
// empty bytes (0-2) and complex numbers is admitted, each with the arguments of
// that form only: a count, which would have them allocate, is refused, and so
// is a text in another encoding than the one those picklers write (codecs such
// as punycode take time in the square of the text). What they build counts
// against the load's allowance.
py::object checked_constructor(py::handle pickle, const std::string& name) {
    py::object target = py::module_::import("builtins").attr(name.c_str());
    const bool numbers = name == "complex", members = name == "set" || name == "frozenset";
    const bool array = name == "bytearray";
    const char* form = numbers   ? "two numbers"
                       : members ? "a list or a tuple"
                       : array   ? "bytes, or a text and the encoding 'latin1' or 'latin-1'"
                                 : "bytes, or a text and the encoding 'latin1'";
    return make_function(
        "vqk.pydantic", "_pickled_" + name, nullptr, Sig().varargs(),
        [pickle, target, name, numbers, members, array, form](const Args& a) -> py::object {
            py::tuple args = a.varargs();
            std::string wrong = args.size() > (members ? 1 : 2) ? "more arguments" : "";
            for (py::handle arg : args) {
                PyObject* p = arg.ptr();
                bool ok = numbers   ? PyFloat_Check(p) || (PyLong_Check(p) && !PyBool_Check(p))
                          : members ? PyList_Check(p) || PyTuple_Check(p)
                                    : PyBytes_Check(p) || PyUnicode_Check(p);
                if (!ok && wrong.empty()) wrong = "an argument of type " + type_name(arg);
            }
            if (wrong.empty() && args.size() == 2 && !numbers && !py::str(kLatin1).equal(args[1]) &&
                !(array && py::str(kLatin1Dashed).equal(args[1])))
                wrong = "the encoding " + std::string(py::repr(args[1]));
            if (!wrong.empty())
                unpickling_error(pickle, "'builtins." + name + "' called with " + wrong +
                                             " is forbidden (its pickled form passes " + form +
                                             ")");
            if (LoadAllowance* left = load_allowance) {
                size_t items = 1, others = 0;
                if (!numbers && !args.empty()) items += py::len(args[0]);
                if (members && !args.empty())
                    for (py::handle member : args[0]) others += !PyUnicode_CheckExact(member.ptr());
                if (items > left->items) larger_than_the_pickle(pickle);
                if (others > left->other_keys) too_many_other_keys(pickle);
                left->items -= items;
                left->other_keys -= others;
            }
            return target(*args);
        });
}

// The constructors a pickle of plain data may name.
const char* const kConstructors[] = {"set", "frozenset", "bytes", "bytearray", "complex"};

// Both spellings of the module are needed: protocols 0 to 2 write the Python 2 name `__builtin__`
// by default, later ones write `builtins`. The comparison is exact, so a dotted name such as
// `set.add` does not match.
bool allowed_global(const std::string& module, const std::string& name) {
    if (module != "builtins" && module != "__builtin__") return false;
    for (const char* n : kConstructors)
        if (name == n) return true;
    return false;
}

// A pickle.Unpickler subclass whose find_class admits only the constructors above.
py::object restricted_unpickler(py::module_& m, py::object pickle) {
    ClassBuilder b(m, "_RestrictedUnpickler", py::make_tuple(pickle.attr("Unpickler")));
    b.bind(false);
    py::dict constructors;
    // Built from the same table that `allowed_global` searches, so a name that passes that check
    // has an entry in this dictionary.
    for (const char* n : kConstructors) constructors[n] = checked_constructor(pickle, n);
    b.method("find_class", nullptr, Sig().arg("self").arg("module").arg("name"),
             [pickle, constructors](const Args& a) -> py::object {
                 std::string module = py::str(a.get("module")), name = py::str(a.get("name"));
                 if (!allowed_global(module, name))
                     unpickling_error(pickle, "global '" + module + "." + name + "' is forbidden");
                 // Returns the checking wrapper, not the builtin. Both module spellings share one
                 // entry because the lookup uses the name alone.
                 return constructors[py::str(name)];
             });
    return b.build();
}

// How deep a record's pickle may nest its containers.
constexpr size_t kMaxPickleDepth = 200;

[[noreturn]] void nested_too_deeply(py::handle pickle) {
    unpickling_error(pickle, "pickle refused: nested more than " + std::to_string(kMaxPickleDepth) +
                                 " levels deep");
}

// What the check knows of a value on the unpickler's stack or in its memo:
// its nesting level (a container is one level above its deepest item;
// anything else is level 0) and whether it is a text.
struct Shape {
    size_t level = 0;
    bool text = false;
};

// The shapes of the values on the unpickler's stack and in its memo, as the
// opcodes build them, and the count of mapping keys and set members that are
// not texts. A tuple's items are fixed when it is built, so its level is
// exact: the interpreter hashes a tuple through every level of tuples in it,
// and a dictionary key or set member nested deeply enough would exhaust the
// native stack. Items added later to a list or dictionary that other values
// already hold are not counted in those; the walk over the unpickled value
// counts them. Where the stack lacks what an opcode takes, the unpickler stops
// there, so an empty shape stands in.
class Shapes {
public:
    explicit Shapes(py::handle pickle) : pickle_(pickle) {}

    void push(size_t level, bool text = false) {
        if (level > kMaxPickleDepth) nested_too_deeply(pickle_);
        stack_.push_back({level, text});
    }
    size_t pop() { return pop_shape().level; }
    void mark() { marks_.push_back(stack_.size()); }
    // The deepest of the items above the last mark, which go with the mark.
    // With a `stride`, every stride-th item from the mark is a key (1: a set's
    // members, 2: the keys of a mapping's pairs).
    size_t pop_marked(size_t stride = 0) {
        if (marks_.empty()) return 0;
        size_t deepest = 0;
        for (size_t k = marks_.back(); k < stack_.size(); ++k) {
            deepest = std::max(deepest, stack_[k].level);
            if (stride && (k - marks_.back()) % stride == 0) count_key(stack_[k]);
        }
        stack_.resize(marks_.back());
        marks_.pop_back();
        return deepest;
    }
    // POP: the top item, or the mark right on top.
    void pop_item_or_mark() {
        if (!marks_.empty() && marks_.back() == stack_.size())
            marks_.pop_back();
        else
            pop();
    }
    void dup() { stack_.push_back(stack_.size() > fence() ? stack_.back() : Shape()); }
    // An item of `level` added to the container on top.
    void add_to_top(size_t level) {
        if (stack_.empty()) return;
        if (level + 1 > kMaxPickleDepth) nested_too_deeply(pickle_);
        stack_.back().level = std::max(stack_.back().level, level + 1);
    }
    // SETITEM: a key and its value added to the mapping under them.
    void set_item() {
        size_t value = pop();
        Shape key = pop_shape();
        count_key(key);
        add_to_top(std::max(key.level, value));
    }
    void put(unsigned long long index) {
        if (stack_.size() > fence()) memo_[index] = stack_.back();
    }
    void memoize() { put(memo_.size()); }
    void get(unsigned long long index) {
        auto found = memo_.find(index);
        stack_.push_back(found == memo_.end() ? Shape() : found->second);
    }
    size_t other_keys() const { return other_keys_; }

private:
    size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    Shape pop_shape() {
        if (stack_.size() <= fence()) return {};
        Shape top = stack_.back();
        stack_.pop_back();
        return top;
    }
    void count_key(const Shape& key) {
        if (!key.text && ++other_keys_ > kMaxOtherKeys) too_many_other_keys(pickle_);
    }

    py::handle pickle_;
    std::vector<Shape> stack_;
    std::vector<size_t> marks_;
    std::unordered_map<unsigned long long, Shape> memo_;
    size_t other_keys_ = 0;
};

// What the check of a pickle found: where its STOP is, where each of its
// frames begins (a FRAME opcode and its 8-byte length), and how many mapping
// keys and set members that are not texts its opcodes add.
struct CheckedPickle {
    size_t stop = 0;
    std::vector<size_t> frames;
    size_t other_keys = 0;
};

// The length of a FRAME opcode with its argument.
constexpr size_t kFrameHeader = 9;

// The opcodes of a pickle of plain data, walked before anything is unpickled:
// none that builds objects, calls extensions or takes buffers; no length
// beyond the bytes that follow and no memo index beyond the objects before it
// (the unpickler would allocate either first: writers number memo entries
// from 0 upward, one per object, and every object takes an opcode); no value
// nested deeper than kMaxPickleDepth; at most kMaxOtherKeys keys that are not
// texts; and every opcode with its argument inside its frame or outside all
// frames, with no frame beginning inside another. An unpickler reading from a
// file drops the rest of a frame that an argument runs past and reads that
// argument from the bytes after the frame, so that it would run other opcodes
// than those checked here; the interpreter's picklers never write such frames.
CheckedPickle check_opcodes(py::handle pickle, std::string_view data) {
    const size_t n = data.size();
    size_t pos = 0, ops = 0, at = 0, frame_end = 0;
    CheckedPickle out;
    Shapes shapes(pickle);
    // The bytes from pos to pos + count, which the opcode at `at` reads.
    auto need = [&](size_t count) {
        if (count > n - pos) unpickling_error(pickle, "pickle data was truncated");
        if (pos < frame_end && count > frame_end - pos)
            unpickling_error(pickle, "pickle refused: the opcode at byte " + std::to_string(at) +
                                         " runs past the end of its frame at byte " +
                                         std::to_string(frame_end));
    };
    auto little = [&](size_t width) {
        need(width);
        unsigned long long v = 0;
        for (size_t i = 0; i < width; ++i)
            v |= static_cast<unsigned long long>(static_cast<unsigned char>(data[pos + i]))
                 << (8 * i);
        pos += width;
        return v;
    };
    auto skip = [&](size_t width) {
        need(width);
        pos += width;
    };
    auto line = [&] {
        size_t end = data.find('\n', pos);
        if (end == std::string_view::npos) unpickling_error(pickle, "pickle data was truncated");
        need(end + 1 - pos);
        std::string_view text = data.substr(pos, end - pos);
        pos = end + 1;
        return text;
    };
    auto counted = [&](size_t width) {
        unsigned long long length = little(width);
        if (length > n - pos) unpickling_error(pickle, "pickle data was truncated");
        skip(static_cast<size_t>(length));
    };
    // The index of a text memo opcode: the digits writers write (a longer
    // number than any pickle has objects stays above 2**60).
    auto decimal = [&](std::string_view text) {
        bool digits = !text.empty();
        unsigned long long v = 0;
        for (char c : text) {
            digits = digits && c >= '0' && c <= '9';
            if (v < (1ULL << 60)) v = 10 * v + static_cast<unsigned char>(c - '0');
        }
        if (!digits)
            unpickling_error(pickle,
                             "memo index " + std::string(py::repr(py::str(std::string(text)))) +
                                 " at byte " + std::to_string(at) + " is not a decimal number");
        return v;
    };
    auto stored = [&](unsigned long long index) {
        if (index >= ops)
            unpickling_error(pickle, "memo index " + std::to_string(index) + " at byte " +
                                         std::to_string(at) +
                                         " is forbidden: a pickle numbers its memo entries from 0 "
                                         "upward, one per object before it");
        shapes.put(index);
    };
    for (; pos < n; ++ops) {
        at = pos;
        const unsigned char op = static_cast<unsigned char>(data[pos++]);
        switch (op) {
            case '.':  // STOP
                out.stop = at;
                out.other_keys = shapes.other_keys();
                return out;
            case '(': shapes.mark(); break;
            case '0': shapes.pop_item_or_mark(); break;
            case '1': shapes.pop_marked(); break;
            case '2': shapes.dup(); break;
            case 'N':
            case 0x88:
            case 0x89: shapes.push(0); break;
            case 'R': {  // REDUCE: a constructor of plain data, given its arguments' tuple
                size_t args = shapes.pop();
                shapes.pop();
                shapes.push(args ? args - 1 : 0);
                break;
            }
            case 0x93:  // STACK_GLOBAL
                shapes.pop();
                shapes.pop();
                shapes.push(0);
                break;
            case ']':
            case '}':
            case ')':
            case 0x8f: shapes.push(1); break;
            case 'l':
            case 't': shapes.push(shapes.pop_marked() + 1); break;
            case 'd': shapes.push(shapes.pop_marked(2) + 1); break;   // DICT
            case 0x91: shapes.push(shapes.pop_marked(1) + 1); break;  // FROZENSET
            case 0x85:
            case 0x86:
            case 0x87: {  // TUPLE1 to TUPLE3
                size_t deepest = 0;
                for (int k = 0; k < op - 0x84; ++k) deepest = std::max(deepest, shapes.pop());
                shapes.push(deepest + 1);
                break;
            }
            case 'a': shapes.add_to_top(shapes.pop()); break;
            case 's': shapes.set_item(); break;
            case 'e': shapes.add_to_top(shapes.pop_marked()); break;
            case 'u': shapes.add_to_top(shapes.pop_marked(2)); break;   // SETITEMS
            case 0x90: shapes.add_to_top(shapes.pop_marked(1)); break;  // ADDITEMS
            case 'F':
            case 'I':
            case 'L':
                line();
                shapes.push(0);
                break;
            case 'S':
            case 'V':
                line();
                shapes.push(0, true);
                break;
            case 'g': shapes.get(decimal(line())); break;
            case 'p': stored(decimal(line())); break;
            case 'h': shapes.get(little(1)); break;
            case 'q': stored(little(1)); break;
            case 'j': shapes.get(little(4)); break;
            case 'r': stored(little(4)); break;
            case 0x94: shapes.memoize(); break;  // at the next index, within bounds
            case 'c':                            // GLOBAL: module and name lines
                line();
                line();
                shapes.push(0);
                break;
            case 0x80: skip(1); break;  // PROTO
            case 'K':
            case 'M':
            case 'J':
            case 'G':
                skip(op == 'K' ? 1 : op == 'M' ? 2 : op == 'J' ? 4 : 8);
                shapes.push(0);
                break;
            case 0x95: {  // FRAME: its length, then the opcodes it holds
                if (at < frame_end)
                    unpickling_error(pickle, "pickle refused: a frame begins at byte " +
                                                 std::to_string(at) +
                                                 ", inside the frame that ends at byte " +
                                                 std::to_string(frame_end));
                unsigned long long length = little(8);
                if (length > n - pos) unpickling_error(pickle, "pickle data was truncated");
                frame_end = pos + static_cast<size_t>(length);
                out.frames.push_back(at);
                break;
            }
            case 'U':
            case 'C':
            case 0x8a:
                counted(1);
                shapes.push(0, op == 'U');
                break;
            case 0x8c:  // SHORT_BINUNICODE
                counted(1);
                shapes.push(0, true);
                break;
            case 'T':
            case 'X':
            case 'B':
            case 0x8b:
                counted(4);
                shapes.push(0, op == 'T' || op == 'X');
                break;
            case 0x8d:
            case 0x8e:
            case 0x96:
                counted(8);
                shapes.push(0, op == 0x8d);
                break;
            default: {
                static const char hex[] = "0123456789abcdef";
                std::string code = "0x";
                code += hex[op >> 4];
                code += hex[op & 15];
                unpickling_error(pickle,
                                 "opcode " + code + " at byte " + std::to_string(at) +
                                     " is forbidden: a record's pickle holds plain data only");
            }
        }
    }
    unpickling_error(pickle, "pickle data was truncated");
}

// The size of an unpickled value counted through every reference: memo
// references let a small pickle stand for an exponentially larger value (or
// a cyclic one), which the record's dump would then write out whole.
void check_expansion(py::handle pickle, py::handle value, size_t& budget, size_t depth) {
    PyObject* p = value.ptr();
    size_t size = 1;
    if (PyUnicode_Check(p)) size += static_cast<size_t>(PyUnicode_GET_LENGTH(p));
    if (PyBytes_Check(p)) size += static_cast<size_t>(PyBytes_GET_SIZE(p));
    if (PyByteArray_Check(p)) size += static_cast<size_t>(PyByteArray_GET_SIZE(p));
    if (size > budget) larger_than_the_pickle(pickle);
    budget -= size;
    const bool container =
        PyList_Check(p) || PyTuple_Check(p) || PyDict_Check(p) || PyAnySet_Check(p);
    if (!container) return;
    if (depth >= kMaxPickleDepth) nested_too_deeply(pickle);
    if (PyDict_Check(p)) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            check_expansion(pickle, item.first, budget, depth + 1);
            check_expansion(pickle, item.second, budget, depth + 1);
        }
        return;
    }
    for (py::handle item : value) check_expansion(pickle, item, budget, depth + 1);
}

// The allowance of the load on this thread, for as long as it runs.
class AllowanceScope {
public:
    explicit AllowanceScope(LoadAllowance& allowance) : outer_(load_allowance) {
        load_allowance = &allowance;
    }
    ~AllowanceScope() { load_allowance = outer_; }
    AllowanceScope(const AllowanceScope&) = delete;
    AllowanceScope& operator=(const AllowanceScope&) = delete;

private:
    LoadAllowance* outer_;
};

// The plain data of a pickle, refused before anything is allocated where it
// holds more than plain data, and after where its references multiply it.
// The unpickler reads the checked opcodes without their frames: frames only
// group opcodes for reading, and without them every unpickler reads the
// opcodes one after another, as the check did.
py::object unpickled(py::module_& m, py::object& unpickler_class, py::handle data) {
    py::object pickle = py::module_::import("pickle");
    py::object raw =
        PyBytes_Check(data.ptr())
            ? py::reinterpret_borrow<py::object>(data)
            : py::module_::import("builtins")
                  .attr("bytes")(py::module_::import("builtins").attr("memoryview")(data));
    std::string_view bytes(PyBytes_AS_STRING(raw.ptr()),
                           static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    CheckedPickle checked = check_opcodes(pickle, bytes);
    py::object stream = raw;
    if (!checked.frames.empty()) {
        const size_t length = checked.stop + 1 - kFrameHeader * checked.frames.size();
        stream = py::reinterpret_steal<py::object>(
            PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)));
        if (!stream) throw py::error_already_set();
        char* to = PyBytes_AS_STRING(stream.ptr());
        size_t from = 0;
        for (size_t frame : checked.frames) {
            to = std::copy(bytes.data() + from, bytes.data() + frame, to);
            from = frame + kFrameHeader;
        }
        std::copy(bytes.data() + from, bytes.data() + checked.stop + 1, to);
    }
    if (!unpickler_class) unpickler_class = restricted_unpickler(m, pickle);
    const size_t budget = 64 * bytes.size() + 4096;
    LoadAllowance allowance{budget, kMaxOtherKeys - checked.other_keys};
    py::object value;
    {
        AllowanceScope scope(allowance);
        value = unpickler_class(py::module_::import("io").attr("BytesIO")(stream)).attr("load")();
    }
    size_t left = budget;
    check_expansion(pickle, value, left, 0);
    return value;
}

// " (line 3, column 7)" for a YAML mark.
std::string at_mark(py::handle mark) {
    // PyYAML marks count lines and columns from zero, while the messages count from one.
    return " (line " + std::to_string(mark.attr("line").cast<long>() + 1) + ", column " +
           std::to_string(mark.attr("column").cast<long>() + 1) + ")";
}

// The numbers a record's YAML reads: decimal, as JSON writes them (with an
// optional "+"), the decimals ".5" and "5." (0.5 and 5.0 in YAML 1.1 and 1.2
// alike; "-.5" is a text in YAML 1.1), and YAML's infinities and nan.
const char* const kYamlInt = R"(^[-+]?(?:0|[1-9][0-9]*)$)";
const char* const kYamlFloat = R"(^(?:[-+]?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?[eE][-+]?[0-9]+
    |[-+]?(?:0|[1-9][0-9]*)\.[0-9]*
    |\.[0-9]+
    |[-+]?\.(?:inf|Inf|INF)
    |\.(?:nan|NaN|NAN))$)";
// YAML 1.2's numbers, some of which YAML 1.1 reads as texts ("0o17", "1e5").
const char* const kYaml12Number = R"(^(?:[-+]?[0-9]+
    |0o[0-7]+
    |0x[0-9a-fA-F]+
    |[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?)$)";
const char* const kNumberStart = "-+0123456789.";  // what these numbers start with

const char* const kCoreTag = "tag:yaml.org,2002:";

// "!!int" for YAML's own tags, other tags as written.
std::string shown_tag(py::handle tag) {
    std::string text = py::str(tag);
    const size_t core = std::char_traits<char>::length(kCoreTag);
    return text.compare(0, core, kCoreTag) == 0 ? "!!" + text.substr(core) : text;
}

// What the record loader and writer read and write of YAML besides the safe
// loader's rules.
struct YamlRules {
    py::object yaml;
    py::str str_tag, int_tag, float_tag, bool_tag, null_tag, map_tag, seq_tag, merge_tag;
    py::object yaml_int, yaml_float, yaml12_number;  // compiled kYamlInt and the like
    py::list other_numbers;                          // YAML 1.1's and 1.2's number patterns
};

YamlRules yaml_rules(py::object yaml) {
    YamlRules r;
    r.yaml = yaml;
    auto tag = [](const char* name) { return py::str(std::string(kCoreTag) + name); };
    r.str_tag = tag("str"), r.int_tag = tag("int"), r.float_tag = tag("float");
    r.bool_tag = tag("bool"), r.null_tag = tag("null"), r.map_tag = tag("map");
    r.seq_tag = tag("seq"), r.merge_tag = tag("merge");
    py::object re = py::module_::import("re");
    py::object compile = re.attr("compile"), verbose = re.attr("X");
    r.yaml_int = compile(kYamlInt, verbose);
    r.yaml_float = compile(kYamlFloat, verbose);
    r.yaml12_number = compile(kYaml12Number, verbose);
    py::set seen;
    for (auto item : py::reinterpret_borrow<py::dict>(
             yaml.attr("SafeLoader").attr("yaml_implicit_resolvers"))) {
        for (py::handle pair : item.second) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
            py::object tag = t[0], pattern = t[1];
            if ((tag.equal(r.int_tag) || tag.equal(r.float_tag)) && !seen.contains(pattern)) {
                seen.add(pattern);
                r.other_numbers.append(pattern);
            }
        }
    }
    r.other_numbers.append(r.yaml12_number);
    return r;
}

// The implicit resolvers of the safe loader with the integer and float
// patterns replaced by the decimal ones.
py::dict decimal_resolvers(const YamlRules& r) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(
             r.yaml.attr("SafeLoader").attr("yaml_implicit_resolvers"))) {
        py::list resolvers;
        for (py::handle pair : item.second) {
            py::object tag = py::reinterpret_borrow<py::tuple>(pair)[0];
            if (tag.equal(r.int_tag))
                resolvers.append(py::make_tuple(tag, r.yaml_int));
            else if (tag.equal(r.float_tag))
                resolvers.append(py::make_tuple(tag, r.yaml_float));
            else
                resolvers.append(pair);
        }
        out[item.first] = resolvers;
    }
    return out;
}

// A plain scalar that the record loader reads as a text and some YAML reads
// as a number ("010" is 8 in YAML 1.1 and 10 in 1.2, "1:30" is 90 in 1.1).
bool other_number(const YamlRules& r, py::handle value) {
    for (py::handle pattern : r.other_numbers)
        if (!pattern.attr("match")(value).is_none()) return true;
    return false;
}

// The node the next event starts, refused where the loader would read it
// otherwise than it is written: an anchor or alias, a merge key, a plain
// number in another form than decimal, a tag other than those of plain data,
// or a tagged scalar that is not what its tag says.
void check_yaml_event(const YamlRules& r, py::handle loader, py::handle event) {
    py::object anchor = py::getattr(event, "anchor", py::none());
    const std::string where = at_mark(event.attr("start_mark"));
    if (!anchor.is_none()) {
        bool alias = py::isinstance(event, r.yaml.attr("AliasEvent"));
        value_error(std::string("YAML anchors and aliases are not allowed: ") +
                    (alias ? "*" : "&") + std::string(py::str(anchor)) + where);
    }
    const bool scalar = py::isinstance(event, r.yaml.attr("ScalarEvent"));
    if (!scalar && !py::isinstance(event, r.yaml.attr("CollectionStartEvent"))) return;
    py::object tag = event.attr("tag");
    py::object value = scalar ? py::object(event.attr("value")) : py::object(py::none());
    auto resolved = [&] {
        return loader.attr("resolve")(r.yaml.attr("ScalarNode"), value,
                                      py::make_tuple(true, false));
    };
    if (tag.is_none() || tag.equal(py::str("!"))) {  // PyYAML resolves "!" as no tag
        if (!scalar || !py::reinterpret_borrow<py::tuple>(event.attr("implicit"))[0].cast<bool>())
            return;
        py::object found = resolved();
        if (found.equal(r.merge_tag))
            value_error("YAML merge keys (<<) are not allowed" + where +
                        ": write each key in the mapping itself");
        if (found.equal(r.str_tag) && other_number(r, value))
            value_error("YAML number " + std::string(py::str(value)) + where +
                        " is not in decimal form: write it in decimal as JSON does, or quote "
                        "it to keep it as a text");
        return;
    }
    const bool mapping = py::isinstance(event, r.yaml.attr("MappingStartEvent"));
    const bool allowed = scalar ? tag.equal(r.str_tag) || tag.equal(r.int_tag) ||
                                      tag.equal(r.float_tag) || tag.equal(r.bool_tag) ||
                                      tag.equal(r.null_tag)
                                : tag.equal(mapping ? r.map_tag : r.seq_tag);
    if (!allowed)
        value_error("YAML tag " + shown_tag(tag) + " is not allowed" + where +
                    ": a record holds texts, numbers, booleans, null, lists and mappings");
    if (!scalar || tag.equal(r.str_tag)) return;
    py::object found = resolved();
    if (found.equal(tag) || (tag.equal(r.float_tag) && found.equal(r.int_tag))) return;
    const char* what = tag.equal(r.int_tag)     ? "an integer in decimal form"
                       : tag.equal(r.float_tag) ? "a number in decimal form"
                       : tag.equal(r.bool_tag)  ? "a boolean"
                                                : "null";
    value_error("YAML " + shown_tag(tag) + " " + std::string(py::repr(value)) + where + " is not " +
                what);
}

// How many keys of one YAML mapping may share a hash value. The interpreter
// hashes texts under a key of its own, but a number's hash is its value modulo
// 2**61 - 1: keys made to share one would take time in the square of their
// number to put in a mapping.
constexpr size_t kMaxSharedHash = 8;

// Refuses the mapping `node` where more than kMaxSharedHash of its keys share
// a hash value, before anything holds them.
void check_key_hashes(py::handle node, const py::list& keys) {
    std::vector<Py_hash_t> hashes;
    for (py::handle key : keys) {
        Py_hash_t h = PyObject_Hash(key.ptr());
        if (h == -1) throw py::error_already_set();
        hashes.push_back(h);
    }
    std::sort(hashes.begin(), hashes.end());
    for (size_t i = 0, j = 0; i < hashes.size(); i = j) {
        while (j < hashes.size() && hashes[j] == hashes[i]) ++j;
        if (j - i > kMaxSharedHash)
            value_error("YAML mapping" + at_mark(node.attr("start_mark")) +
                        " refused: " + std::to_string(j - i) +
                        " of its keys share one hash value (keys made to collide take time in "
                        "the square of their number to read)");
    }
}

// A yaml.SafeLoader for records, which are plain data: it refuses anchors and
// aliases (an alias lets a small text stand for an exponentially larger one),
// a key repeated in a mapping (the last value would win silently) and what
// check_yaml_event refuses, and reads numbers in decimal only.
py::object yaml_loader(py::module_& m, const YamlRules& rules) {
    py::object safe = rules.yaml.attr("SafeLoader");
    ClassBuilder b(m, "_RecordLoader", py::make_tuple(safe));
    b.bind(false);
    b.attr("yaml_implicit_resolvers", decimal_resolvers(rules));
    py::object construct = safe.attr("construct_mapping");
    py::object scalar_node = rules.yaml.attr("ScalarNode");
    b.method("construct_mapping", nullptr,
             Sig().arg("self").arg("node").arg("deep", py::bool_(false)),
             [scalar_node, construct](const Args& a) -> py::object {
                 py::list keys, nodes;
                 for (py::handle pair : a.get("node").attr("value")) {
                     py::object key_node = py::reinterpret_borrow<py::tuple>(pair)[0];
                     if (!py::isinstance(key_node, scalar_node)) continue;
                     keys.append(a[0].attr("construct_object")(key_node));
                     nodes.append(key_node);
                 }
                 check_key_hashes(a.get("node"), keys);
                 py::set seen;
                 for (size_t i = 0; i < keys.size(); ++i) {
                     if (seen.contains(keys[i]))
                         value_error("Repeated key " + std::string(py::repr(keys[i])) +
                                     " in a YAML mapping" + at_mark(nodes[i].attr("start_mark")));
                     seen.add(keys[i]);
                 }
                 return construct(a[0], a.get("node"), py::arg("deep") = a.get("deep"));
             });
    py::object compose = safe.attr("compose_node");
    b.method("compose_node", nullptr, Sig().arg("self").arg("parent").arg("index"),
             [rules, compose](const Args& a) -> py::object {
                 check_yaml_event(rules, a[0], a[0].attr("peek_event")());
                 return compose(a[0], a.get("parent"), a.get("index"));
             });
    return b.build();
}

// A yaml.SafeDumper for records: it writes an object under two names twice
// (the loader refuses anchors and aliases), and quotes every text that the
// loader would read as a number or refuse as one.
py::object yaml_dumper(py::module_& m, const YamlRules& rules) {
    py::object safe = rules.yaml.attr("SafeDumper");
    ClassBuilder b(m, "_RecordDumper", py::make_tuple(safe));
    b.bind(false);
    py::dict resolvers;
    for (auto item : py::reinterpret_borrow<py::dict>(safe.attr("yaml_implicit_resolvers")))
        resolvers[item.first] = new_list(item.second);
    for (const char* c = kNumberStart; *c; ++c) {
        py::str first(std::string(1, *c));
        if (!resolvers.contains(first)) resolvers[first] = py::list();
        py::list list = resolvers[first];
        list.append(py::make_tuple(rules.float_tag, rules.yaml_float));
        list.append(py::make_tuple(rules.float_tag, rules.yaml12_number));
    }
    b.attr("yaml_implicit_resolvers", resolvers);
    b.method("ignore_aliases", nullptr, Sig().arg("self").arg("data"),
             [](const Args&) -> py::object { return py::bool_(true); });
    return b.build();
}

// PyYAML, with the record loader and writer made at its first use.
py::object yaml_classes(State& s) {
    py::object yaml = py::module_::import("yaml");
    if (!s.yaml_loader) {
        YamlRules rules = yaml_rules(yaml);
        s.yaml_dumper = yaml_dumper(s.m, rules);
        s.yaml_loader = yaml_loader(s.m, rules);
    }
    return yaml;
}

// `super(HashableBaseModelIO, obj)` finds the pydantic implementation behind an override of this
// class, even when `obj` belongs to a subclass. Calling the method on `obj` directly would enter
// the override again. `obj` may be an instance or, for class methods, a class.
py::object next_base(const State& s, py::handle obj) { return s.super(s.base, obj); }

// The pydantic 2 call, falling back to pydantic 1's on AttributeError.
template <typename First, typename Fallback>
py::object with_fallback(First first, Fallback fallback) {
    try {
        return first();
    } catch (py::error_already_set& e) {
        // The test is on the exception type alone, so an AttributeError raised deeper inside
        // `first` leads to the fallback too. Other exceptions, validation errors among them, pass
        // through unchanged.
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    // Runs after the catch block has ended, so an error raised here is reported without the
    // AttributeError attached.
    return fallback();
}

constexpr const char* kNoBinary = "Either a binary string or a path must be provided.";

// The value a reader was given, else the whole content of the file at `path`.
py::object given_or_read(py::handle value, py::handle path, const char* missing, bool text) {
    // The tests are for None, not for emptiness: an empty text counts as given and does not lead
    // to reading `path`. When both are given, the value wins and the file is not opened.
    contract(!(value.is_none() && path.is_none()), missing);
    if (!value.is_none()) return py::reinterpret_borrow<py::object>(value);
    return text ? read_text(path) : read_bytes(path);
}

// Changes ASCII letters only and does not depend on the locale. It turns a form's suffix such as
// "Json" into the name "json" given to `FormScope`.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// One text format of the record. The suffix does double duty: it completes the method names, as in
// `fromJson` and `toJson`, and selects the branch in `form_loader`, `form_dumper` and `dump_text`.
// There, a suffix other than Json and Toml is handled as YAML.
struct TextForm {
    const char* suffix;  // Json, Toml, Yaml
    const char* to_doc;
    const char* from_doc;
};

// The module the text form's dumps/loads come from, imported by each call.
py::object form_dumper(State& s, const std::string& form) {
    if (form == "Json") return py::none();
    if (form == "Toml") return py::module_::import("tomli_w");
    return yaml_classes(s);
}

// The dotted name of the key whose value the TOML parser had read up to
// `end` when it found the key set before, or "" where it cannot be told: the
// statement `key = value` that parses alone, searched back line by line, in
// the table of the last header before it.
std::string toml_repeated_key(py::handle loads, const std::string& text, size_t end) {
    // Tells whether a piece of text is a complete TOML document on its own, leaving its table in
    // `out`. TOML syntax errors are ValueErrors and mean no; anything else is passed on.
    auto parses = [&](const std::string& piece, py::object& out) {
        try {
            out = loads(py::str(piece));
            return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
        return false;
    };
    // The keys of a chain of one-entry tables, down to `leaf` levels.
    auto chain = [](py::object table, std::string& name) {
        // Descends while there is exactly one key: {"a": {"b": 0}} appends "a.b" and ends at 0.
        // The header `[a.b]` parses to the same shape with an empty table at the end, which stops
        // the loop as well.
        while (PyDict_Check(table.ptr()) && py::len(table) == 1) {
            auto item = *py::reinterpret_borrow<py::dict>(table).begin();
            name += (name.empty() ? "" : ".") + std::string(py::str(item.first));
            table = py::reinterpret_borrow<py::object>(item.second);
        }
    };
    // Start of the line holding the character before `pos`, so a position just after a newline is
    // its own line start. Passing `start - 1` from a line start therefore gives the start of the
    // line above.
    auto line_start = [&](size_t pos) {
        size_t nl = pos ? text.rfind('\n', pos - 1) : std::string::npos;
        return nl == std::string::npos ? size_t(0) : nl + 1;
    };
    // Walks upwards from `pos` to the nearest line that begins with "[" and parses alone as a
    // header. Lines of a multi-line array such as `[1, 2],` begin the same way but fail to parse.
    // With no header found, `name` stays empty and the key belongs to the root table.
    auto header_before = [&](size_t pos, std::string& name) {
        while (pos > 0) {
            size_t start = line_start(pos - 1);
            std::string line = text.substr(start, pos - start);
            size_t first = line.find_first_not_of(" \t");
            py::object table;
            if (first != std::string::npos && line[first] == '[' && parses(line, table)) {
                chain(table, name);
                return;
            }
            pos = start;
        }
    };
    // The rest of the line too: a table header is reported before its "]".
    end = std::min(text.find('\n', std::min(end, text.size())), text.size());
    // The statement grows upwards one line at a time, its end fixed. For a value spread over `x =
    // [`, `1,` and `]`, the last line fails alone, so do the last two, and all three parse.
    for (size_t start = line_start(end ? end - 1 : 0);; start = line_start(start - 1)) {
        std::string statement = text.substr(start, end - start);
        size_t first = statement.find_first_not_of(" \t\r\n");
        py::object value;
        // Blank and comment lines parse as an empty document, so without the first two tests the
        // search would stop on text that holds no key.
        if (first != std::string::npos && statement[first] != '#' && parses(statement, value)) {
            std::string name;
            // A header gives its full path from the root, so it is not joined to an earlier
            // header.
            if (statement[first] == '[') {  // a table over a value of that name
                chain(value, name);
                return name;
            }
            header_before(start, name);
            // The key as written, before its "=", read through the parser.
            char quote = 0;
            // Looks for the first "=" outside quotes: in `"a=b" = 1` the one inside the quoted key
            // is passed over.
            size_t eq = first;
            for (; eq < statement.size(); ++eq) {
                char c = statement[eq];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    break;
                }
            }
            py::object key;
            // The real value is replaced by 0 because `chain` would walk on into it: `x = {y = 1}`
            // would be named "x.y" instead of "x". Parsing also resolves quotes and dots in the
            // key.
            if (eq < statement.size() && parses(statement.substr(0, eq) + "= 0", key))
                chain(key, name);
            return name;
        }
        if (start == 0) return "";
    }
}

// tomllib.loads, saying which key is set twice where its error does not.
py::object toml_loads() {
    py::object loads;
    // tomllib entered the standard library with Python 3.11; tomli offers the same `loads` for
    // older versions. Only a failed import leads there.
    try {
        loads = py::module_::import("tomllib").attr("loads");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        loads = py::module_::import("tomli").attr("loads");
    }
    return py::cpp_function([loads](py::object text) -> py::object {
        try {
            return loads(text);
        } catch (py::error_already_set& e) {
            std::string message = py::str(e.value());
            // `rfind` at position 0 tests for a prefix. Only the parser's error that names no key
            // is reworked; the rest leave as they came.
            if (!e.matches(PyExc_ValueError) || message.rfind("Cannot overwrite a value", 0) != 0 ||
                !PyUnicode_Check(text.ptr()))
                throw;
            std::string source = text.cast<std::string>();
            // "(at line 3, column 6)" or "(at end of document)"
            size_t end = source.size(), at = message.find("(at line ");
            std::string where = " (at the end)";
            if (at != std::string::npos) {
                // The offsets 9 and 7 are the lengths of "(at line " and "column ", and `atol`
                // stops at the first character that is not a digit.
                long line = std::atol(message.c_str() + at + 9);
                size_t comma = message.find("column ", at);
                long column =
                    comma == std::string::npos ? 1 : std::atol(message.c_str() + comma + 7);
                size_t pos = 0;
                // Moves `pos` past `line - 1` newlines. If the text has fewer lines, `pos` becomes
                // size + 1, which the test below recognises, and `end` keeps pointing at the end
                // of the text.
                for (long l = 1; l < line && pos <= source.size(); ++l) {
                    size_t nl = source.find('\n', pos);
                    pos = nl == std::string::npos ? source.size() + 1 : nl + 1;
                }
                if (pos <= source.size()) {  // the column counts characters
                    size_t nl = std::min(source.find('\n', pos), source.size());
                    py::str row(source.substr(pos, nl - pos));
                    // Turns the character column into a byte offset by encoding the part of the
                    // row before it. In `é = 1`, column 3 has two characters before it but three
                    // bytes.
                    py::object head = row[py::slice(0, std::max(0L, column - 1), 1)];
                    end = pos + py::len(head.attr("encode")("utf-8"));
                }
                where = " (line " + std::to_string(line) + ")";
            }
            // `loads` here is the bare parser, not this wrapper, so the trial parses raise plain
            // errors. For `a = 1` followed by `a = 2`, the second line parses alone and gives "a".
            std::string key = toml_repeated_key(loads, source, end);
            if (key.empty()) throw;
            // The parser's own error is kept as the cause of the new one. Without a key to name,
            // the line above rethrows it unchanged.
            py::raise_from(e, PyExc_ValueError,
                           ("Repeated key " + std::string(py::repr(py::str(key))) +
                            " in a TOML document" + where)
                               .c_str());
            throw py::error_already_set();
        }
    });
}

py::object form_loader(State& s, const std::string& form) {
    if (form == "Json")
        return py::module_::import("functools")
            .attr("partial")(global(s.m, "json").attr("loads"),
                             py::arg("object_pairs_hook") = s.unique_keys);
    if (form == "Toml") return toml_loads();
    py::object yaml = yaml_classes(s);
    return py::cpp_function([yaml, loader = s.yaml_loader](py::object text) {
        return yaml.attr("load")(text, py::arg("Loader") = loader);
    });
}

// Sets `place` to where `value` holds a None ("database.stats.LL.note", a key
// in quotes where it is no bare TOML key), if it does.
bool null_place(py::handle value, std::string& place) {
    if (value.is_none()) return true;
    const std::string here = place;
    if (PyDict_Check(value.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            std::string key = py::str(item.first);
            bool bare = !key.empty();
            for (char c : key)
                bare = bare && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '_' || c == '-');
            place = here + (here.empty() ? "" : ".") +
                    (bare ? key : std::string(py::repr(py::str(item.first))));
            if (null_place(item.second, place)) return true;
        }
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        size_t i = 0;
        for (py::handle item : value) {
            place = here + "[" + std::to_string(i++) + "]";
            if (null_place(item, place)) return true;
        }
    }
    place = here;
    return false;
}

py::object dump_text(const State& s, const std::string& form, py::handle lib, py::handle data) {
    if (form == "Json") return global(s.m, "json").attr("dumps")(data, py::arg("indent") = 4);
    if (form == "Toml") {
        try {
            return lib.attr("dumps")(data);
        } catch (py::error_already_set& e) {
            std::string place;
            if (!e.matches(PyExc_TypeError) || !null_place(data, place)) throw;
            py::raise_from(e, PyExc_TypeError,
                           ("Cannot write " + place +
                            " as TOML: it is None, and TOML has no null (save in another form, "
                            "or give it a value)")
                               .c_str());
            throw py::error_already_set();
        }
    }
    // Keys keep the record's order: sorting them would pair a table's columns with the
    // wrong row values on reading back.
    return lib.attr("dump")(data, py::arg("Dumper") = s.yaml_dumper, py::arg("sort_keys") = false);
}

// "The token", or "The file 'p.vqk'" where it was read from the file at
// `path` (None where it was given).
std::string token_source(py::handle path) {
    if (path.is_none()) return "The token";
    return "The file " + std::string(py::repr(py::module_::import("os").attr("fspath")(path)));
}

// The text of a Fernet token, else InvalidToken saying why there is none, or
// UnicodeDecodeError saying that what it holds is no record's text, either
// naming the file the token came from.
py::object decrypted_text(py::handle fernet, py::handle token, py::handle path) {
    py::object plain;
    try {
        plain = fernet.attr("decrypt")(token);
    } catch (py::error_already_set& e) {
        py::object invalid = py::module_::import("cryptography.fernet").attr("InvalidToken");
        if (!e.matches(invalid)) throw;
        std::string text = token_source(path) + (py::len(token) == 0
                                                     ? " is empty: it holds no record to decrypt"
                                                     : " cannot be decrypted with the key in force "
                                                       "(vqk.pydantic.key), or it is damaged");
        py::raise_from(e, invalid.ptr(), text.c_str());
        throw py::error_already_set();
    }
    try {
        return plain.attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        py::object error = e.value();
        error.attr("reason") =
            py::str(std::string(py::str(error.attr("reason"))) + "; " + token_source(path) +
                    " decrypts, but not to a record's text (UTF-8): it holds "
                    "no record");
        throw;
    }
}

// fromJson(cls, *, string=None, path=None, **kwargs) and the like: the record
// from `source` ("string" or "binary", of annotation `type`) or the file at path.
Sig from_sig(const char* source, const char* type) {
    // `source` and `path` are keyword-only and both default to None; `given_or_read` insists on
    // one of them. Other keywords are collected and passed on to `fromDict` or `fromJson`.
    return Sig()
        .arg("cls")
        .kwonly(source, type, py::none())
        .kwonly("path", "str | None", py::none())
        .varkw()
        .returns("Self");
}

// toJson(self, path=None, **kwargs) and the like: the record as a text or bytes
// (annotation `result`), or written to the file at path.
Sig to_sig(const char* result) {
    return Sig().arg("self").arg("path", "Path | str | None", py::none()).varkw().returns(result);
}

void build(py::module_& m) {
    auto st = std::make_shared<State>();
    st->m = m;
    st->super = py::module_::import("builtins").attr("super");

    m.attr("json") = py::module_::import("json");
    st->unique_keys = make_function("vqk.pydantic", "_unique_keys", nullptr, Sig().arg("pairs"),
                                    [](const Args& a) { return unique_keys(a.get("pairs")); });
    m.attr("sha512") = py::module_::import("hashlib").attr("sha512");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("Any") = py::module_::import("typing").attr("Any");
    m.attr("Fernet") = py::module_::import("cryptography.fernet").attr("Fernet");
    m.attr("BaseModel") = py::module_::import("pydantic").attr("BaseModel");
    m.attr("Self") = py::module_::import("typing_extensions").attr("Self");

    py::object type = py::module_::import("builtins").attr("type");
    ClassBuilder meta(m, "_CompiledFunctionDetectorMeta", py::make_tuple(type));
    meta.method("__instancecheck__", nullptr, Sig().arg("self").arg("instance").returns("bool"),
                [](const Args& a) -> py::object {
                    py::object name = a.get("instance").attr("__class__").attr("__name__");
                    return py::bool_(py::isinstance<py::str>(name) &&
                                     std::string(py::str(name)) == kFunctionTypeName);
                });
    py::object metacls = meta.build();

    py::dict meta_kw;
    meta_kw["metaclass"] = metacls;
    py::object detector = ClassBuilder(m, "CompiledFunctionDetector", py::tuple(), meta_kw).build();

    py::dict kw;
    kw["from_attributes"] = true;
    kw["ignored_types"] = py::make_tuple(detector);
    ClassBuilder b(m, "HashableBaseModelIO", py::make_tuple(m.attr("BaseModel")), kw);

    b.property(
        "exclude", nullptr,
        Sig().arg("self").returns("set[int] | set[str] | dict[int, Any] | dict[str, Any] | None"),
        [](const Args&) -> py::object { return py::none(); });

    b.method("__hash__", nullptr, Sig().arg("self").returns("int"),
             [m](const Args& a) -> py::object {
                 py::handle self = a[0];
                 py::object qual = self.attr("__class__").attr("__qualname__");
                 py::object text =
                     self.attr("model_dump_json")(py::arg("exclude") = self.attr("exclude"));
                 py::object joined = qual + py::str("::") + text;
                 py::object data = joined.attr("encode")("utf-8", "ignore");
                 py::object digest = m.attr("sha512")(data).attr("digest")();
                 return require_result(
                     py::module_::import("builtins").attr("int").attr("from_bytes")(digest, "big"),
                     int_type());
             });

    b.method("model_dump", nullptr, Sig().arg("self").varkw().returns("dict"), [st](const Args& a) {
        py::handle self = a[0];
        py::dict kw = a.kwargs();
        return require_result(
            with_fallback(
                [&] {
                    return call_unpacked(next_base(*st, self).attr("model_dump"), py::tuple(), kw);
                },
                [&] { return call_unpacked(self.attr("dict"), py::tuple(), kw); }),
            dict_type());
    });

    b.method("model_dump_json", nullptr, Sig().arg("self").varkw().returns("str"),
             [st](const Args& a) {
                 py::handle self = a[0];
                 py::dict kw = a.kwargs();
                 return require_result(
                     with_fallback(
                         [&] {
                             return call_unpacked(next_base(*st, self).attr("model_dump_json"),
                                                  py::tuple(), kw);
                         },
                         [&] { return call_unpacked(self.attr("json"), py::tuple(), kw); }),
                     str_type());
             });

    b.classmethod(
        "model_validate", nullptr, Sig().arg("cls").arg("obj").varkw(), [st](const Args& a) {
            py::handle cls = a[0];
            py::dict kw = a.kwargs();
            py::tuple args = py::make_tuple(a.get("obj"));
            return with_fallback(
                [&] { return call_unpacked(next_base(*st, cls).attr("model_validate"), args, kw); },
                [&] { return call_unpacked(next_base(*st, cls).attr("parse_obj"), args, kw); });
        });

    b.method("update", nullptr, Sig().arg("self").arg("data", py::none()).varkw(),
             [](const Args& a) -> py::object {
                 py::handle self = a[0];
                 py::handle data = a.get("data");
                 require_exact_or_none(data, dict_type(), "data");
                 py::dict changes;
                 if (!data.is_none()) changes = data.attr("copy")();
                 for (auto item : a.kwargs()) changes[item.first] = item.second;
                 py::dict merged = self.attr("dict")();
                 for (auto item : changes) merged[item.first] = item.second;
                 py::object fresh = self.attr("__class__").attr("validate")(merged);
                 py::dict values = fresh.attr("dict")(py::arg("exclude_defaults") = true);
                 for (auto item : values) py::setattr(self, item.first, item.second);
                 return py::reinterpret_borrow<py::object>(self);
             });

    b.classmethod("fromDict", nullptr, Sig().arg("cls").kwonly("data").varkw(),
                  [](const Args& a) -> py::object {
                      require_exact(a.get("data"), dict_type(), "data");
                      py::dict data = py::reinterpret_borrow<py::dict>(a.get("data"));
                      return call_merged(a[0], py::tuple(), data, a.kwargs());
                  });

    b.method("toDict", nullptr, Sig().arg("self").varkw(), [](const Args& a) {
        py::handle self = a[0];
        py::dict kw = a.kwargs();
        return require_result(
            with_fallback([&] { return call_unpacked(self.attr("model_dump"), py::tuple(), kw); },
                          [&] { return call_unpacked(self.attr("dict"), py::tuple(), kw); }),
            dict_type());
    });

    static const TextForm forms[] = {
        {"Json", "Convert the model to a json string or save it to a file if a path is provided.",
         "Load the model from a json string or file if a path is provided."},
        {"Toml", "Convert the model to a toml string or save it to a file if a path is provided.",
         "Load the model from a toml string or file if a path is provided."},
        {"Yaml", "Convert the model to a yaml string or save it to a file if a path is provided.",
         "Load the model from a yaml string or file if a path is provided."},
    };
    for (const TextForm& f : forms) {
        std::string form = f.suffix;
        std::string from = "from" + form, to = "to" + form;
        b.classmethod(from.c_str(), f.from_doc, from_sig("string", "str | None"),
                      [st, form](const Args& a) -> py::object {
                          py::object loads = form_loader(*st, form);
                          py::object text =
                              given_or_read(a.get("string"), a.get("path"),
                                            "Either a string or a path must be provided.", true);
                          py::dict first;
                          first["data"] = loads(text);
                          FormScope scope(lower(form).c_str());
                          return call_merged(a[0].attr("fromDict"), py::tuple(), first, a.kwargs());
                      });
        b.method(to.c_str(), f.to_doc, to_sig("str | None"),
                 [st, form](const Args& a) -> py::object {
                     py::object lib = form_dumper(*st, form);
                     py::object data;
                     {
                         FormScope scope(lower(form).c_str());
                         data = call_unpacked(a[0].attr("toDict"), py::tuple(), a.kwargs());
                     }
                     py::object text = dump_text(*st, form, lib, data);
                     if (a.get("path").is_none()) return text;
                     write_text(a.get("path"), text);
                     return py::none();
                 });
    }

    b.classmethod("fromBytes", "Load the model from a binary string or file if a path is provided.",
                  from_sig("binary", "bytes | None"), [m, st](const Args& a) mutable -> py::object {
                      py::object data =
                          given_or_read(a.get("binary"), a.get("path"), kNoBinary, false);
                      py::dict first;
                      first["data"] = unpickled(m, st->unpickler, data);
                      return call_merged(a[0].attr("fromDict"), py::tuple(), first, a.kwargs());
                  });
    b.method("toBytes",
             "Convert the model to a binary string or save it to a file if a path is provided.",
             to_sig("bytes | None"), [](const Args& a) -> py::object {
                 py::object pickle = py::module_::import("pickle");
                 py::object data = call_unpacked(a[0].attr("toDict"), py::tuple(), a.kwargs());
                 py::object blob = pickle.attr("dumps")(data);
                 if (a.get("path").is_none()) return blob;
                 write_bytes(a.get("path"), blob);
                 return py::none();
             });

    b.classmethod("fromCryptography", "Decrypt the model using the key.",
                  from_sig("binary", "bytes | None"), [m](const Args& a) -> py::object {
                      py::object token =
                          given_or_read(a.get("binary"), a.get("path"), kNoBinary, false);
                      py::object fernet = m.attr("Fernet")(m.attr("key"));
                      py::object text = decrypted_text(
                          fernet, token, a.get("binary").is_none() ? a.get("path") : py::none());
                      py::dict first;
                      first["string"] = text;
                      return call_merged(a[0].attr("fromJson"), py::tuple(), first, a.kwargs());
                  });
    b.method("toCryptography", "Encrypt the model using the key.", to_sig("bytes | None"),
             [m](const Args& a) -> py::object {
                 py::object fernet = m.attr("Fernet")(m.attr("key"));
                 py::object text = call_unpacked(a[0].attr("toJson"), py::tuple(), a.kwargs());
                 py::object token = fernet.attr("encrypt")(text.attr("encode")("utf-8"));
                 if (a.get("path").is_none()) return token;
                 write_bytes(a.get("path"), token);
                 return py::none();
             });

    st->base = b.build();
    m.attr("key") = py::bytes("Qm7vTz0pLx3NcR8wYb5KdF2hJs9GtU6aEo1iWq4yZnM=");
}

}  // namespace

// The name given here has to match the file name of the extension module, or Python does not find
// its init function.
PYBIND11_MODULE(pydantic, m) { build(m); }
