// riltobcp.RegisterMap and riltobcp.MapItem: the register-map component
// (regmap/regmap.h) for Python: names, decoding and encoding of values, and
// the read planner. No I/O here; riltobcp/_module.py does the transactions.
//
// A map is immutable once loaded and shared by its items (each item keeps
// its map alive), so one map may serve any number of modules and threads.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "bindings.h"
#include "python_errors.h"
#include "regmap/regmap.h"

namespace py = pybind11;

namespace riltobcp_python {

namespace {

using MapPointer = std::shared_ptr<const regmap::RegisterMap>;

// PyErr_SetObject takes its own reference to the message, so the temporary py::str may die at the
// end of the statement. Python shows a KeyError's argument as its repr, which is why the message
// appears in quotes in a traceback.
[[noreturn]] void raise_key_error(const std::string &message) {
    PyErr_SetObject(PyExc_KeyError, py::str(message).ptr());
    throw py::error_already_set();
}

const char *kind_name(regmap::Item::Kind kind) {
    switch (kind) {
    case regmap::Item::Kind::whole_register: return "register";
    case regmap::Item::Kind::array: return "array";
    case regmap::Item::Kind::element: return "element";
    case regmap::Item::Kind::field: return "field";
    }
    // Reached only with a value outside the four enumerators; it keeps the function from running
    // off its end without a result.
    return "register";
}

// The numpy type that holds an item's values without loss.
py::dtype value_dtype(const regmap::Item &item) {
    // The order of the tests decides the type. Items without a numeric value are handled byte by
    // byte, fixed-point items become double whatever their width, and only then do sign and width
    // count. The smallest type that fits is taken: an unsigned item of 12 bits gives uint16, a
    // signed one int16, and the same item with frac_bits 4 gives double.
    if (!item.is_numeric()) return py::dtype::of<uint8_t>();
    if (item.frac_bits > 0) return py::dtype::of<double>();
    const int bits = item.width;
    if (item.is_signed) {
        if (bits <= 8) return py::dtype::of<int8_t>();
        if (bits <= 16) return py::dtype::of<int16_t>();
        if (bits <= 32) return py::dtype::of<int32_t>();
        return py::dtype::of<int64_t>();
    }
    if (bits <= 8) return py::dtype::of<uint8_t>();
    if (bits <= 16) return py::dtype::of<uint16_t>();
    if (bits <= 32) return py::dtype::of<uint32_t>();
    return py::dtype::of<uint64_t>();
}

// Picks the member of Decoded that suits the item: value for fixed point, integer for signed, raw
// for unsigned. The tests run in the same order as in value_dtype(), so decode() and
// decode_array() give the same sort of number for one item; change both together. Only numeric
// items belong here, and decode() returns the others as bytes before calling it.
py::object decoded_value(const regmap::Item &item, const regmap::Decoded &decoded) {
    if (!decoded.ok()) raise_value_error(decoded.error);
    if (item.frac_bits > 0) return py::float_(decoded.value);
    if (item.is_signed) return py::int_(decoded.integer);
    return py::int_(decoded.raw);
}

// A copy of one item together with a shared pointer to the map it came from. Methods follow
// item_.reg and look up fields and elements through map_, so an item stays usable after the Python
// RegisterMap object that produced it is gone. Both members are set once in the constructor and no
// method changes them.
class MapItem {
public:
    MapItem(MapPointer map, regmap::Item item) : map_(std::move(map)), item_(std::move(item)) {}

    const regmap::Item &item() const { return item_; }
    const MapPointer &map() const { return map_; }

    std::string name() const { return item_.name; }
    std::string kind() const { return kind_name(item_.kind); }
    std::string register_name() const { return item_.reg->name; }
    // An empty optional reaches Python as None, through the converters of pybind11/stl.h. Index 0
    // is a real element, so it could not stand for "no index".
    std::optional<uint32_t> index() const {
        if (item_.kind != regmap::Item::Kind::element) return std::nullopt;
        return item_.index;
    }
    std::string access() const { return std::string(regmap::access_text(item_.access)); }
    bool readable() const { return regmap::is_readable(item_.access); }
    bool writable() const { return regmap::is_writable(item_.access); }
    std::string unit() const { return std::string(item_.unit); }
    std::string description() const { return std::string(item_.description); }
    std::optional<std::pair<int, int>> bits() const {
        if (item_.kind != regmap::Item::Kind::field) return std::nullopt;
        // The high bit is included: a field with low_bit 4 and width 3 covers bits 4, 5 and 6 and
        // gives (6, 4).
        return std::pair{item_.low_bit + item_.width - 1, item_.low_bit};
    }
    std::vector<std::string> fields() const {
        std::vector<std::string> names;
        // A field has the same reg as its register, so without this return it would list itself
        // and its siblings. For other items, reg->fields holds positions in the map's field list,
        // not the fields themselves.
        if (item_.kind == regmap::Item::Kind::field) return names;
        for (std::size_t index : item_.reg->fields) names.push_back(map_->fields()[index].name);
        return names;
    }

    MapItem element(py::handle index_arg) const {
        if (item_.kind != regmap::Item::Kind::array) raise_value_error("'" + item_.name + "' is not an array");
        const std::size_t index = byte_count(index_arg, "index");
        // The range is tested before the index is narrowed to 32 bits. With a 64-bit size_t, the
        // index 4294967296 would otherwise turn into 0 and quietly name the first element. For an
        // array of 4 the message gives the range 0..3.
        if (index >= item_.count)
            raise_key_error("index " + std::to_string(index) + " out of range 0.." + std::to_string(item_.count - 1) +
                            " of '" + item_.name + "'");
        return MapItem(map_, map_->element(*item_.reg, static_cast<uint32_t>(index)));
    }

    // One register's bytes (a field's register, an element's own) to its value.
    py::object decode(py::handle data) const {
        // For an array, size is that of a single element, so the length test below would accept
        // one element's bytes as if they were the whole array.
        if (item_.kind == regmap::Item::Kind::array)
            raise_value_error("'" + item_.name + "' is an array: decode_array() takes its bytes");
        HeldBuffer held(data, false);
        // A field's size is its register's: a one-bit field in a 4-byte register still decodes
        // from all 4 bytes. The length has to match exactly; short data is not padded and long
        // data is not cut.
        if (held.size() != static_cast<std::size_t>(item_.size))
            raise_value_error("'" + item_.name + "' decodes from " + std::to_string(item_.size) + " bytes, not " +
                              std::to_string(held.size()));
        if (!item_.is_numeric()) return py::bytes(reinterpret_cast<const char *>(held.data()), held.size());
        return decoded_value(item_, regmap::decode(item_, {held.data(), held.size()}));
    }

    // An array's span of bytes (element i at i * stride) to a numpy array.
    py::array decode_array(py::handle data) const {
        if (item_.kind != regmap::Item::Kind::array) raise_value_error("'" + item_.name + "' is not an array");
        HeldBuffer held(data, false);
        const uint64_t span = item_.reg->span_bytes();
        // This is the only bounds check before the loops below, which read up to byte (count - 1)
        // * stride + size. Three elements of 4 bytes at stride 8 are read up to byte 2 * 8 + 4 =
        // 20.
        if (held.size() != span)
            raise_value_error("'" + item_.name + "' decodes from " + std::to_string(span) + " bytes, not " +
                              std::to_string(held.size()));
        if (!item_.is_numeric()) {
            // Blocks of bytes come back as a table with one row for each element and one column
            // for each byte. The gaps between elements are left out, so source and target advance
            // at different rates: with size 12 and stride 16, row 2 is read from byte 32 and
            // stored at byte 24. uint64_t{i} makes both products 64 bits wide.
            py::array_t<uint8_t> blocks({static_cast<py::ssize_t>(item_.count), static_cast<py::ssize_t>(item_.size)});
            uint8_t *out = blocks.mutable_data();
            for (uint32_t i = 0; i < item_.count; ++i)
                std::copy_n(held.data() + uint64_t{i} * item_.stride, item_.size, out + uint64_t{i} * item_.size);
            return blocks;
        }
        py::array values(value_dtype(item_), std::vector<py::ssize_t>{static_cast<py::ssize_t>(item_.count)});
        // decode() is handed its bytes explicitly, so element 0 serves as the description for the
        // whole array and only the offset moves with i. The array item itself is not used, because
        // regmap::decode() is given one element's bytes at a time.
        const regmap::Item element = map_->element(*item_.reg, 0);
        for (uint32_t i = 0; i < item_.count; ++i) {
            const regmap::Decoded decoded = regmap::decode(
                element, {held.data() + uint64_t{i} * item_.stride, static_cast<std::size_t>(item_.size)});
            // One element that does not decode fails the whole call; the partly filled array is
            // dropped, not returned.
            if (!decoded.ok()) raise_value_error(decoded.error);
            void *slot = values.mutable_data(i);
            store(values.dtype(), slot, decoded);
        }
        return values;
    }

    // The bytes to write for a value: an element's or register's `size`
    // bytes; a field's register bytes (from `current`, its register's bytes as
    // just read); an array's count * size bytes, element after element.
    py::bytes encode(py::handle value, py::handle current_arg) const {
        // The bytes are copied because held ends with the block below, while the encoders need
        // them later. Without a current argument the vector stays empty.
        std::vector<uint8_t> current;
        if (!current_arg.is_none()) {
            HeldBuffer held(current_arg, false);
            current.assign(held.data(), held.data() + held.size());
        }
        // A field is only part of its register, and a write covers whole registers. The remaining
        // bits must therefore come from current, and its length is checked here before the encoder
        // merges the new value into it.
        if (item_.kind == regmap::Item::Kind::field) {
            if (current_arg.is_none())
                raise_value_error("the field '" + item_.name + "' is encoded into its register's current bytes");
            if (current.size() != static_cast<std::size_t>(item_.size))
                raise_value_error("the register of '" + item_.name + "' has " + std::to_string(item_.size) +
                                  " bytes, not " + std::to_string(current.size()));
        }
        // Text has to be kept away from encode_array(), because a Python str is itself a sequence:
        // "1,2,3" would be taken apart into five characters. It goes to encode_one() instead, with
        // the array item as a whole, and the regmap text encoder reads the list.
        if (item_.kind == regmap::Item::Kind::array && !py::isinstance<py::str>(value)) return encode_array(value);
        const regmap::Encoded encoded = encode_one(item_, value, current);
        return py::bytes(reinterpret_cast<const char *>(encoded.bytes.data()), encoded.bytes.size());
    }

    py::dtype dtype() const { return value_dtype(item_); }

    // Builds the text piece by piece and adds optional parts only when they apply. A readable and
    // writable array "thr" of 4 elements of 2 bytes at 0x100 gives "<riltobcp.MapItem array thr at
    // 0x00000100, 4 x 2 bytes, rw>". A field of one bit prints "bit 5" and not "bits 5..5".
    std::string repr() const {
        std::string text = "<riltobcp.MapItem " + std::string(kind_name(item_.kind)) + " " + item_.name + " at " +
                           hex32(item_.address);
        if (item_.kind == regmap::Item::Kind::array)
            text += ", " + std::to_string(item_.count) + " x " + std::to_string(item_.size) + " bytes";
        else if (item_.kind == regmap::Item::Kind::field && item_.width == 1)
            text += ", bit " + std::to_string(item_.low_bit);
        else if (item_.kind == regmap::Item::Kind::field)
            text += ", bits " + std::to_string(item_.low_bit + item_.width - 1) + ".." + std::to_string(item_.low_bit);
        else
            text += ", " + std::to_string(item_.size) + " bytes";
        text += ", " + std::string(regmap::access_text(item_.access));
        if (item_.is_signed) text += ", signed";
        if (item_.frac_bits > 0) text += ", frac=" + std::to_string(item_.frac_bits);
        if (!item_.unit.empty()) text += ", " + std::string(item_.unit);
        return text + ">";
    }

private:
    // Writes one decoded value into a numpy slot whose type came from value_dtype(). That
    // function's only floating type is double, so 'f' needs no size test, and the outer default
    // takes the unsigned types. The pointer type must match the item size exactly: a wider store
    // would run over the next element, or past the end of the array at the last one. A new type in
    // value_dtype() needs a case here too.
    static void store(const py::dtype &dtype, void *slot, const regmap::Decoded &decoded) {
        switch (dtype.kind()) {
        case 'f': *static_cast<double *>(slot) = decoded.value; return;
        case 'i':
            switch (dtype.itemsize()) {
            case 1: *static_cast<int8_t *>(slot) = static_cast<int8_t>(decoded.integer); return;
            case 2: *static_cast<int16_t *>(slot) = static_cast<int16_t>(decoded.integer); return;
            case 4: *static_cast<int32_t *>(slot) = static_cast<int32_t>(decoded.integer); return;
            default: *static_cast<int64_t *>(slot) = decoded.integer; return;
            }
        default:
            switch (dtype.itemsize()) {
            case 1: *static_cast<uint8_t *>(slot) = static_cast<uint8_t>(decoded.raw); return;
            case 2: *static_cast<uint16_t *>(slot) = static_cast<uint16_t>(decoded.raw); return;
            case 4: *static_cast<uint32_t *>(slot) = static_cast<uint32_t>(decoded.raw); return;
            default: *static_cast<uint64_t *>(slot) = decoded.raw; return;
            }
        }
    }

    // One value for a register, element or field (arrays take text here: "1,2,3" or one for all).
    static regmap::Encoded encode_one(const regmap::Item &item, py::handle value, const std::vector<uint8_t> &current) {
        regmap::Encoded encoded;
        // The order of these tests matters. Text comes first, so it works for every kind of item,
        // including those that hold bytes. Integers come before floats because a Python int also
        // has __float__, and a double keeps only 53 bits of precision: 2**63 - 1 sent that way
        // would be rounded to 2**63.
        if (py::isinstance<py::str>(value)) {
            encoded = regmap::encode_text(item, value.cast<std::string>(), current);
        } else if (!item.is_numeric()) {
            HeldBuffer held(value, false);
            // No padding or cutting here either: a block must have exactly the item's size.
            if (held.size() != static_cast<std::size_t>(item.size))
                raise_value_error("'" + item.name + "' takes " + std::to_string(item.size) + " bytes, not " +
                                  std::to_string(held.size()));
            encoded.bytes.assign(held.data(), held.data() + held.size());
        } else if (PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr())) {
            // PyIndex_Check lets in integer types other than int, such as numpy's, through their
            // __index__. Bools come this way too and count as 0 or 1.
            encoded = encode_integer(item, value, current);
        } else if (PyFloat_Check(value.ptr()) || PyObject_HasAttrString(value.ptr(), "__float__")) {
            const double number = py::float_(py::reinterpret_borrow<py::object>(value));
            // Only items without fractional bits refuse a fraction: 2.0 is accepted and 2.5
            // raises. For fixed-point items the test is skipped. NaN and the infinities are passed
            // over by isfinite() and left to encode_double().
            if (item.frac_bits == 0 && std::isfinite(number) && number != std::floor(number))
                raise_value_error("'" + item.name + "' holds whole numbers, not " +
                                  py::str(py::float_(number)).cast<std::string>());
            encoded = regmap::encode_double(item, number, current);
        } else {
            PyErr_SetString(PyExc_TypeError, ("'" + item.name + "' takes a number or text, not " +
                                              std::string(Py_TYPE(value.ptr())->tp_name))
                                                 .c_str());
            throw py::error_already_set();
        }
        // Every branch that did not throw ends up here, so callers may use the bytes without
        // testing ok() themselves.
        if (!encoded.ok()) raise_value_error(encoded.error);
        return encoded;
    }

    // Python ints have no width: above 63 bits only an unsigned item's raw bits can hold them.
    static regmap::Encoded encode_integer(const regmap::Item &item, py::handle value,
                                          const std::vector<uint8_t> &current) {
        PyObject *index = PyNumber_Index(value.ptr());
        if (index == nullptr) throw py::error_already_set();
        // PyNumber_Index returns a new reference; taking it over at once means it is released on
        // each way out, including the throws below.
        py::object integer = py::reinterpret_steal<py::object>(index);
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
        // -1 is both a valid number and the error result, so only a pending Python error tells
        // them apart. A number that is merely too large sets overflow to 1 or -1 and leaves no
        // error pending.
        if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) return regmap::encode_integer(item, number, current);
        // Second try for numbers above the signed 64-bit range. 2**63 sets overflow to 1 and still
        // fits an unsigned 64-bit value, so an unsigned whole-number item takes it as raw bits;
        // whether it fits the item's width is left to encode_raw(). Numbers below the signed range
        // set overflow to -1 and go straight to the error at the end, as do signed and fixed-point
        // items.
        if (overflow > 0 && !item.is_signed && item.frac_bits == 0) {
            const unsigned long long raw = PyLong_AsUnsignedLongLong(integer.ptr());
            // The same ambiguity as above: 2**64 - 1 equals the error value but is a legal number,
            // so it counts as a failure only with an error pending.
            if (!(raw == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
                return regmap::encode_raw(item, raw, current);
            // Drops Python's OverflowError, so that the ValueError below, which names the item and
            // its width, is raised in its place.
            PyErr_Clear();
        }
        raise_value_error("value " + py::str(integer).cast<std::string>() + " is too wide for '" + item.name + "' (" +
                          std::to_string(item.width) + " bits)");
    }

    // Gives the elements packed one after the other, unlike the input of decode_array(), which
    // includes the gaps. Three elements of 2 bytes at stride 4 encode to 6 bytes, while decoding
    // reads them at offsets 0, 4 and 8. The result therefore cannot be written to the array's
    // address in one piece unless stride equals size.
    py::bytes encode_array(py::handle value) const {
        const std::size_t size = static_cast<std::size_t>(item_.size);
        std::vector<uint8_t> bytes;
        bytes.reserve(item_.count * size);
        const bool scalar = !py::isinstance<py::sequence>(value) && !py::hasattr(value, "__array__") &&
                            !py::isinstance<py::iterable>(value);
        // A bytes object is a sequence as well, so scalar is false for it. When the elements hold
        // bytes, a buffer is one element's content and is repeated for all of them. When they are
        // numeric it is read as a sequence of numbers instead: b"\x01\x02" means the values 1 and
        // 2.
        const bool block = !item_.is_numeric() && PyObject_CheckBuffer(value.ptr());
        if (scalar || block) {
            // One value for every element.
            const regmap::Encoded one = encode_one(map_->element(*item_.reg, 0), value, {});
            // The value is encoded and checked once, and its bytes are repeated. encode_one()
            // throws on a bad value, so nothing has been appended by then.
            for (uint32_t i = 0; i < item_.count; ++i) bytes.insert(bytes.end(), one.bytes.begin(), one.bytes.end());
        } else {
            // A generator has no length to compare with count, so the values are gathered into a
            // list first. A one-dimensional numpy array becomes a list of numpy numbers, which
            // encode_one() accepts through __index__ or __float__.
            py::list values = py::list(py::reinterpret_borrow<py::object>(value));
            // A list is not stretched to fit: [5] for an array of 4 raises, while a plain 5 fills
            // all four.
            if (values.size() != item_.count)
                raise_value_error("'" + item_.name + "' has " + std::to_string(item_.count) + " elements, not " +
                                  std::to_string(values.size()) + " values");
            for (uint32_t i = 0; i < item_.count; ++i) {
                // Each value is encoded for its own element, so that encode_one()'s messages name
                // "thr[3]" and not just the array. An element is a whole register, so no current
                // bytes are needed.
                const regmap::Encoded one = encode_one(map_->element(*item_.reg, i), values[i], {});
                bytes.insert(bytes.end(), one.bytes.begin(), one.bytes.end());
            }
        }
        return py::bytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }

    MapPointer map_;
    regmap::Item item_;
};

// Holds the loaded map through a shared pointer to const and gives a copy of that pointer to each
// MapItem it creates. The map's identity matters as well as its content: plan() accepts only items
// that hold this very pointer. path_ serves path() and the repr alone.
class RegisterMapHandle {
public:
    explicit RegisterMapHandle(const std::string &path) : path_(path) {
        // The system's reason for a file that is not there or not readable,
        // as Python's own open() would give it.
        struct stat status;
        if (::stat(path.c_str(), &status) != 0) {
            // Reads errno, so no call that could change it may come between the failed stat() and
            // this line. Python chooses the subclass from the number: ENOENT raises
            // FileNotFoundError.
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw py::error_already_set();
        }
        regmap::MapLoad loaded = regmap::RegisterMap::load(path);
        if (!loaded.error.empty()) raise_value_error(loaded.error);
        // The map is moved into const storage only after the error test, so a handle never holds
        // the result of a failed load.
        map_ = std::make_shared<const regmap::RegisterMap>(std::move(loaded.map));
    }

    // Used by parse(), which has a finished map and no file; an empty path gives None in Python
    // and "(from text)" in the repr.
    RegisterMapHandle(MapPointer map, std::optional<std::string> path) : map_(std::move(map)), path_(std::move(path)) {}

    static RegisterMapHandle parse(const std::string &text, const std::string &name) {
        regmap::MapLoad loaded = regmap::RegisterMap::parse(text, name);
        if (!loaded.error.empty()) raise_value_error(loaded.error);
        return RegisterMapHandle(std::make_shared<const regmap::RegisterMap>(std::move(loaded.map)), std::nullopt);
    }

    // Exact names only (an element's index in any number form): a script
    // that names a register keeps meaning that register when others are added.
    MapItem get(const std::string &name) const {
        const regmap::Lookup found = regmap::look_up(*map_, name);
        if (found.outcome == regmap::Lookup::Outcome::found) {
            // look_up() also resolves abbreviations, so a hit is not enough here. With "ctrl.gain"
            // in the map, "c.g" may well be found, but is_exact() refuses it, and the KeyError
            // names the full spelling.
            if (is_exact(found.item, name)) return MapItem(map_, found.item);
            raise_key_error("'" + name + "' is not a name in the map (it abbreviates '" + found.item.name +
                            "'; lookup() takes abbreviations)");
        }
        // Does not return, which is why no MapItem follows on this path; lookup() relies on the
        // same.
        raise_lookup_failure(name, found);
    }

    // As a person types it: exact names, or an abbreviation of one.
    MapItem lookup(const std::string &name) const {
        const regmap::Lookup found = regmap::look_up(*map_, name);
        if (found.outcome == regmap::Lookup::Outcome::found) return MapItem(map_, found.item);
        raise_lookup_failure(name, found);
    }

    // Applies the same test as get(), so `name in map` is true exactly when map[name] succeeds.
    // Abbreviations, ambiguous names and bad indexes give False here and do not raise.
    bool contains(const std::string &name) const {
        const regmap::Lookup found = regmap::look_up(*map_, name);
        return found.outcome == regmap::Lookup::Outcome::found && is_exact(found.item, name);
    }

    std::vector<MapItem> items() const { return wrap(map_->items()); }
    std::vector<MapItem> readable_items() const { return wrap(map_->readable_items()); }

    std::vector<std::string> names() const {
        std::vector<std::string> names;
        for (const regmap::Item &item : map_->items()) names.push_back(item.name);
        return names;
    }

    // Counts the same list that names() walks, so len(map) agrees with the number of names
    // iterated. Both follow map_->items().
    std::size_t size() const { return map_->items().size(); }

    // Planned reads of the items: (address, length, indexes of the items each holds whole).
    std::vector<std::tuple<uint32_t, uint32_t, std::vector<std::size_t>>> plan(
        const std::vector<MapItem *> &items) const {
        std::vector<regmap::Item> plain;
        plain.reserve(items.size());
        for (const MapItem *item : items) {
            // Compares pointers, not contents: items from a second load of the same file are
            // refused. The planner works on this map's registers, and an item of another map would
            // describe registers that are not its own.
            if (item->map() != map_) raise_value_error("'" + item->name() + "' belongs to another map");
            if (!regmap::is_readable(item->item().access))
                raise_value_error("'" + item->name() + "' is write-only: it is never read");
            plain.push_back(item->item());
        }
        std::vector<std::tuple<uint32_t, uint32_t, std::vector<std::size_t>>> reads;
        // The indexes in wanted refer to plain. They are equally valid for the caller's list,
        // because the loop above either copies every item in order or throws; skipping an item
        // there would shift them. The reference is not const so that wanted can be moved out.
        for (regmap::PlannedRead &read : regmap::plan_item_reads(*map_, plain))
            reads.emplace_back(read.address, read.length, std::move(read.wanted));
        return reads;
    }

    std::vector<std::pair<uint32_t, py::bytes>> initial_values() const {
        std::vector<std::pair<uint32_t, py::bytes>> values;
        for (const auto &initial : map_->initial_values())
            values.emplace_back(initial.address,
                                py::bytes(reinterpret_cast<const char *>(initial.bytes.data()), initial.bytes.size()));
        return values;
    }

    const std::optional<std::string> &path() const { return path_; }

    std::string repr() const {
        return "<riltobcp.RegisterMap " + (path_ ? "'" + *path_ + "'" : std::string("(from text)")) + ", " +
               std::to_string(map_->registers().size()) + " registers, " + std::to_string(map_->fields().size()) +
               " fields>";
    }

private:
    // Names that match in full are exact. An element also counts when the text before its index is
    // the array's full name: "thr[0x3]" finds the item "thr[3]" and passes, while "th[3]" fails on
    // the prefix "thr[". A name shorter than the prefix compares as different, so it needs no
    // length test.
    static bool is_exact(const regmap::Item &item, const std::string &name) {
        if (item.name == name) return true;
        const std::string array_prefix = item.reg->name + "[";
        return item.kind == regmap::Item::Kind::element && name.compare(0, array_prefix.size(), array_prefix) == 0;
    }

    // Turns each unsuccessful outcome into a KeyError with its own message. Callers deal with a
    // found item first, since the default case would report it as missing. [[noreturn]] holds
    // because every case throws, and a new case must do so too.
    [[noreturn]] static void raise_lookup_failure(const std::string &name, const regmap::Lookup &found) {
        switch (found.outcome) {
        case regmap::Lookup::Outcome::ambiguous: {
            std::string names;
            for (const std::string &candidate : found.candidates) names += (names.empty() ? "" : ", ") + candidate;
            raise_key_error("'" + name + "' is ambiguous: it begins " + names);
        }
        case regmap::Lookup::Outcome::bad_index: raise_key_error(found.problem);
        default: raise_key_error("no register or field '" + name + "' in the map");
        }
    }

    // Takes the vector by value so that its items can be moved and not copied. Each MapItem
    // receives its own copy of map_, which only raises the reference count; the map itself is
    // never duplicated.
    std::vector<MapItem> wrap(std::vector<regmap::Item> plain) const {
        std::vector<MapItem> items;
        items.reserve(plain.size());
        for (regmap::Item &item : plain) items.emplace_back(map_, std::move(item));
        return items;
    }

    MapPointer map_;
    std::optional<std::string> path_;
};

constexpr const char *kMapDoc = R"doc(A module's registers by name, from a map file.

    RegisterMap(path)              loads a map file
    RegisterMap.parse(text, name)  parses map text (name labels errors)

One item a line: registers (NAME ADDRESS SIZE ACCESS), arrays (count=N,
stride=N), bit fields (REG.FIELD H..L), with signed, frac=N (fixed point),
unit=, desc="..." and "= VALUE" for the emulator's initial values. A file
that does not parse raises ValueError("FILE:LINE: reason"); one that cannot
be read, the OSError of the system.

map[name] gives the MapItem of a register ("ctrl"), an array ("thr"), an
element ("thr[3]") or a field ("ctrl.gain"): exact names only, KeyError
otherwise. lookup(name) also takes an abbreviation that begins one name.
`name in map`, len(map) and iter(map) (the names, in file order) work as for
a dict's keys.

Immutable once loaded: share one map between modules and threads freely.
)doc";

constexpr const char *kItemDoc = R"doc(One named thing of a register map: a register, an array, an element
of an array, or a bit field. Describes it (address, size, access, unit, ...)
and turns values into bytes and back; does no I/O.

Values are Python numbers: int for plain and signed items, float for
fixed-point (frac=N) ones, bytes for registers above 8 bytes; arrays are
numpy arrays (dtype gives their type).
)doc";

}  // namespace

// MapItem is registered before RegisterMap, so that the signatures pybind11 generates for methods
// returning or taking items show the Python class and not the C++ type. The lambdas expose plain
// members of regmap::Item that have no accessor on MapItem.
void bind_register_map(py::module_ &m) {
    py::class_<MapItem>(m, "MapItem", kItemDoc)
        .def_property_readonly("name", &MapItem::name, "The canonical name: 'ctrl', 'thr', 'thr[3]', 'ctrl.gain'.")
        .def_property_readonly("kind", &MapItem::kind, "'register', 'array', 'element' or 'field'.")
        .def_property_readonly("register", &MapItem::register_name,
                               "The name of the register (or array) the item lives in.")
        .def_property_readonly("index", &MapItem::index, "An element's index; None for other items.")
        .def_property_readonly(
            "address", [](const MapItem &self) { return self.item().address; },
            "Bus address of the first byte: the register's (a field's register's, element 0 of an array).")
        .def_property_readonly(
            "size", [](const MapItem &self) { return self.item().size; }, "Bytes of one register.")
        .def_property_readonly(
            "count", [](const MapItem &self) { return self.item().count; }, "Elements: an array's count, else 1.")
        .def_property_readonly(
            "stride", [](const MapItem &self) { return self.item().stride; }, "Bytes from one element to the next.")
        .def_property_readonly(
            "span", [](const MapItem &self) { return self.item().bytes().length; },
            "Bytes a read of the item covers: one register, or an array from first to last byte.")
        .def_property_readonly("bits", &MapItem::bits, "A field's (high, low) bits; None for registers.")
        .def_property_readonly(
            "width", [](const MapItem &self) { return self.item().width; }, "Bits of the value.")
        .def_property_readonly("access", &MapItem::access, "'r', 'w' or 'rw'.")
        .def_property_readonly("readable", &MapItem::readable, "Whether the item may be read.")
        .def_property_readonly("writable", &MapItem::writable, "Whether the item may be written.")
        .def_property_readonly(
            "signed", [](const MapItem &self) { return self.item().is_signed; }, "Two's complement values.")
        .def_property_readonly(
            "frac_bits", [](const MapItem &self) { return self.item().frac_bits; },
            "Fractional bits of a fixed-point value (0: a whole number).")
        .def_property_readonly(
            "numeric", [](const MapItem &self) { return self.item().is_numeric(); },
            "Whether values are numbers (registers of 1..8 bytes) rather than bytes.")
        .def_property_readonly("unit", &MapItem::unit, "The unit of the values ('' for none).")
        .def_property_readonly("description", &MapItem::description, "The one-line description ('' for none).")
        .def_property_readonly("fields", &MapItem::fields, "The names of a register's fields, in file order.")
        .def_property_readonly("dtype", &MapItem::dtype, "The numpy type that holds the item's values.")
        .def("element", &MapItem::element, py::arg("index"),
             "element(index: int) -> MapItem\n\nThe item of one element of an array.")
        .def("decode", &MapItem::decode, py::arg("data"),
             "decode(data: Buffer) -> int | float | bytes\n\n"
             "The value in one register's bytes (for a field, its register's).")
        .def("decode_array", &MapItem::decode_array, py::arg("data"),
             "decode_array(data: Buffer) -> numpy.ndarray\n\n"
             "An array's values from the bytes of its span (element i at i * stride).")
        .def("encode", &MapItem::encode, py::arg("value"), py::arg("current") = py::none(),
             "encode(value, current: Buffer | None = None) -> bytes\n\n"
             "The bytes to write for a value: a number (int, float, numpy scalar), text as a person types it\n"
             "('0x123', '-12.5'; hex gives the raw bits), or bytes for registers above 8 bytes. A field needs\n"
             "its register's current bytes and gives the register's new bytes. An array takes one value for\n"
             "all elements or a sequence of `count` values and gives count * size bytes, without gaps.\n"
             "ValueError, naming value, item and range, for a value the item cannot hold.")
        .def("__repr__", &MapItem::repr);

    // __contains__ is bound as well as __iter__ because Python would otherwise answer `in` by
    // walking the names, and those list an array as a whole: "thr[3]" would seem absent although
    // map["thr[3]"] works. __iter__ converts the names to a new Python list, which its iterator
    // keeps alive.
    py::class_<RegisterMapHandle>(m, "RegisterMap", kMapDoc)
        .def(py::init([](py::handle path) {
                 // os.fspath() turns a pathlib.Path into its text, returns a str unchanged and
                 // raises TypeError for other objects such as numbers.
                 return RegisterMapHandle(py::module_::import("os").attr("fspath")(path).cast<std::string>());
             }),
             py::arg("path"), "__init__(path: str | os.PathLike) -> None\n\nLoads the map file at path.")
        .def_static("parse", &RegisterMapHandle::parse, py::arg("text"), py::arg("name") = "<text>",
                    "parse(text: str, name: str = '<text>') -> RegisterMap\n\n"
                    "A map from map text; `name` labels the error ('NAME:LINE: reason').")
        .def("__getitem__", &RegisterMapHandle::get, py::arg("name"))
        .def("__contains__", &RegisterMapHandle::contains, py::arg("name"))
        .def("__len__", &RegisterMapHandle::size)
        .def("__iter__", [](const RegisterMapHandle &self) { return py::iter(py::cast(self.names())); })
        .def("lookup", &RegisterMapHandle::lookup, py::arg("name"),
             "lookup(name: str) -> MapItem\n\n"
             "The item a person means: an exact name, or an abbreviation that begins one name\n"
             "('c.g' for 'ctrl.gain'). KeyError for none, or for several (the message lists them).")
        .def("names", &RegisterMapHandle::names,
             "names() -> list[str]\n\nEvery register, array and field, in file order.")
        .def("items", &RegisterMapHandle::items,
             "items() -> list[MapItem]\n\nEvery register (an array as a whole), each followed by its fields.")
        .def("readable_items", &RegisterMapHandle::readable_items,
             "readable_items() -> list[MapItem]\n\n"
             "What a dump shows: readable registers, each element of an array, and fields, in file order.")
        .def("plan", &RegisterMapHandle::plan, py::arg("items"),
             "plan(items: list[MapItem]) -> list[tuple[int, int, list[int]]]\n\n"
             "The reads that fetch the items in few transactions: (address, length, indexes into items\n"
             "of those it holds whole), in address order, each at most 255 bytes and never touching a\n"
             "write-only register.")
        .def("initial_values", &RegisterMapHandle::initial_values,
             "initial_values() -> list[tuple[int, bytes]]\n\n"
             "The map's '= VALUE's as (address, bytes), as the emulator loads them.")
        .def_property_readonly("path", &RegisterMapHandle::path, "The file the map came from; None for parse().")
        .def("__repr__", &RegisterMapHandle::repr);
}

}  // namespace riltobcp_python
