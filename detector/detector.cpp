// The detector file: parsing, the checks, and a group over its modules.
#include <arpa/inet.h>
#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "riltobcp_detector.h"

namespace {

// Owns the strings of one module line; the public module records only point at them.
struct ModuleText {
    std::string name;
    std::string ip_address;
    int port = 0;
    std::string map_path;  // empty: none
    bool has_map = false;
    int line = 0;
};

// Carries a finished "where: reason" message from the parser to riltobcp_detector_parse, which
// catches it so that it does not cross the C interface.
class ParseError {
public:
    ParseError(std::string where, std::string reason) : text(std::move(where) + ": " + std::move(reason)) {}
    std::string text;
};

// Counting '\r' as blank lets files with CRLF line ends parse like others. '\n' is absent because
// lines are already split there.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A '#' starts a comment even inside a word, so "mod1#x 5" yields the single field "mod1". The
// fields are views into the caller's text and live only as long as it does.
std::vector<std::string_view> fields_of(std::string_view line) {
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        // Blanks at the end of a line leave i equal to start, and no empty field is added.
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// The explicit ranges keep the test independent of the locale. They also keep '*', '?' and '[' out
// of names, so these appear only in the patterns matched against them.
bool valid_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

bool valid_address(std::string_view address) {
    // INET_ADDRSTRLEN counts the terminator, so the longest text that fits is one shorter. The
    // zeroed array then supplies the NUL that inet_pton needs and a string_view lacks.
    if (address.size() >= INET_ADDRSTRLEN) return false;
    char text[INET_ADDRSTRLEN] = {};
    std::copy(address.begin(), address.end(), text);
    in_addr parsed;
    return inet_pton(AF_INET, text, &parsed) == 1;
}

// The whole field must be consumed: "4660x" stops at the x and fails. A number beyond int is
// reported by from_chars, while 70000 parses and fails the range test, with port already
// overwritten.
bool parse_port(std::string_view text, int &port) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc{} && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// The folder of file_name with a trailing '/', or "" for a bare name.
std::string folder_of(std::string_view file_name) {
    const auto slash = file_name.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(file_name.substr(0, slash + 1));
}

// Returns the modules in file order and throws at the first bad line. Line numbers count blank and
// comment lines too, so they agree with an editor's.
std::vector<ModuleText> parse_lines(std::string_view text, std::string_view file_name) {
    const std::string folder = folder_of(file_name);
    const std::string file(file_name);
    std::vector<ModuleText> modules;
    std::map<std::string, int, std::less<>> line_of_name;
    std::map<std::pair<std::string, int>, int> line_of_endpoint;
    int line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Drops the line just taken. A last line without a newline is still read, and a final
        // newline adds no further line.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::string where = file + ":" + std::to_string(line_number);
        // The fields are later handed out as C strings, which a NUL would cut short unnoticed.
        if (line.find('\0') != std::string_view::npos) throw ParseError(where, "a NUL byte");
        const std::vector<std::string_view> fields = fields_of(line);
        if (fields.empty()) continue;
        if (fields.size() != 4)
            throw ParseError(where, std::to_string(fields.size()) + " fields; a module line is: name address port map");
        ModuleText module;
        module.line = line_number;
        if (!valid_name(fields[0]))
            throw ParseError(where, "bad name \"" + std::string(fields[0]) + "\" (letters, digits, '_', '-', '.')");
        module.name = std::string(fields[0]);
        if (!valid_address(fields[1]))
            throw ParseError(where, "bad address \"" + std::string(fields[1]) + "\" (dotted IPv4)");
        module.ip_address = std::string(fields[1]);
        if (!parse_port(fields[2], module.port))
            throw ParseError(where, "bad port \"" + std::string(fields[2]) + "\" (1 to 65535)");
        if (fields[3] != "-") {
            module.has_map = true;
            // A relative map path is taken from the detector file's folder, not from the working
            // directory: in conf/a.txt, maps/m.map becomes conf/maps/m.map.
            module.map_path = fields[3].front() == '/' ? std::string(fields[3]) : folder + std::string(fields[3]);
        }
        if (const auto seen = line_of_name.find(module.name); seen != line_of_name.end())
            throw ParseError(where,
                             "module " + module.name + " is already named at line " + std::to_string(seen->second));
        // The key holds both parts, so modules may share an address as long as their ports differ.
        const auto endpoint = std::pair{module.ip_address, module.port};
        if (const auto seen = line_of_endpoint.find(endpoint); seen != line_of_endpoint.end())
            throw ParseError(where, module.ip_address + " port " + std::to_string(module.port) +
                                        " is already the module at line " + std::to_string(seen->second));
        // Recorded before the push_back, which moves the strings out of module.
        line_of_name.emplace(module.name, line_number);
        line_of_endpoint.emplace(endpoint, line_number);
        modules.push_back(std::move(module));
    }
    // A file of comments alone is an error, so a parsed detector has at least one module.
    if (modules.empty()) throw ParseError(file, "names no module");
    return modules;
}

// A null or zero-sized buffer means that no message is wanted. A longer text is cut to fit and
// still terminated.
void put_error(char *error, std::size_t error_size, const std::string &text) {
    if (error == nullptr || error_size == 0) return;
    std::snprintf(error, error_size, "%s", text.c_str());
}

}  // namespace

// The two vectors run in parallel, with the same index for the same module. texts must not change
// once modules is filled: a reallocation or edit could leave the pointers dangling.
struct riltobcp_detector {
    std::vector<ModuleText> texts;
    std::vector<riltobcp_detector_module> modules;  // pointing into texts
};

extern "C" {

riltobcp_detector *riltobcp_detector_parse(const char *text, size_t text_size, const char *file_name, char *error,
                                           size_t error_size) {
    try {
        auto detector = std::make_unique<riltobcp_detector>();
        // texts is complete before the first pointer into it is taken.
        detector->texts = parse_lines(std::string_view(text, text_size), file_name);
        for (const ModuleText &m : detector->texts)
            detector->modules.push_back(
                {m.name.c_str(), m.ip_address.c_str(), m.port, m.has_map ? m.map_path.c_str() : nullptr, m.line});
        // Ownership passes to the caller, who ends it with riltobcp_detector_free. On a throw, the
        // unique_ptr frees the partly built detector instead.
        return detector.release();
    } catch (const ParseError &failure) {
        put_error(error, error_size, failure.text);
        // Set after the message is written, since the calls that format it may change errno.
        errno = EINVAL;
    } catch (const std::bad_alloc &) {
        put_error(error, error_size, std::string(file_name) + ": out of memory");
        errno = ENOMEM;
    }
    return nullptr;
}

riltobcp_detector *riltobcp_detector_load(const char *path, char *error, size_t error_size) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        // Saved at once, because building the message can overwrite errno.
        const int reason = errno;
        put_error(error, error_size, std::string(path) + ": " + std::strerror(reason));
        errno = reason;
        return nullptr;
    }
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        put_error(error, error_size, std::string(path) + ": cannot be read");
        errno = EIO;
        return nullptr;
    }
    // Passing path as the file name puts it in front of error messages and makes its folder the
    // base of relative map paths.
    return riltobcp_detector_parse(text.data(), text.size(), path, error, error_size);
}

int riltobcp_detector_size(const riltobcp_detector *detector) { return static_cast<int>(detector->modules.size()); }

// The record belongs to the detector and is valid until that is freed.
const riltobcp_detector_module *riltobcp_detector_module_at(const riltobcp_detector *detector, int index) {
    if (index < 0 || index >= riltobcp_detector_size(detector)) return nullptr;
    return &detector->modules[static_cast<std::size_t>(index)];
}

// Names are unique after parsing, so the first match is the only one.
int riltobcp_detector_find(const riltobcp_detector *detector, const char *name) {
    for (std::size_t i = 0; i < detector->modules.size(); ++i)
        if (detector->texts[i].name == name) return static_cast<int>(i);
    return -1;
}

// The pattern must cover the whole name: "top-*" matches "top-1" but not "stop-1". An index out of
// range counts as no match.
int riltobcp_detector_matches(const riltobcp_detector *detector, int index, const char *pattern) {
    const riltobcp_detector_module *module = riltobcp_detector_module_at(detector, index);
    return module != nullptr && fnmatch(pattern, module->name, 0) == 0 ? 1 : 0;
}

riltobcp_group *riltobcp_detector_open_group(const riltobcp_detector *detector, float timeout_seconds,
                                             int *failed_module) {
    // Preset to -1, so that a failure to create the group can be told from a module that would not
    // open.
    if (failed_module != nullptr) *failed_module = -1;
    riltobcp_group *group = riltobcp_group_create(riltobcp_detector_size(detector), timeout_seconds);
    if (group == nullptr) return nullptr;
    for (const riltobcp_detector_module &module : detector->modules) {
        if (riltobcp_group_open(group, module.ip_address, module.port) >= 0) continue;
        const int reason = errno;
        // Modules are opened in file order, so the number already in the group is the index of the
        // one that failed: after two successes it is 2.
        if (failed_module != nullptr) *failed_module = riltobcp_group_size(group);
        riltobcp_group_destroy(group);
        // Restored because destroying the group may change errno, and the caller needs the reason
        // for the failed open.
        errno = reason;
        return nullptr;
    }
    return group;
}

// Ends the life of every record and string obtained from this detector. A null pointer is
// accepted, as delete ignores it.
void riltobcp_detector_free(riltobcp_detector *detector) { delete detector; }

}  // extern "C"
