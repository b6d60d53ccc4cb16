/*
 * Runs one command over the modules picked from a detector file and puts the module's name before
 * each output row. The file, the name pattern and the maps are settled first, and a problem there
 * ends the run before the command is tried on a module. A get of single values then goes out as
 * one group run whose transfers are judged afterwards; arrays, other commands and a get without a
 * group call the command module after module. Both paths report through one Rows object, which
 * aligns the names and remembers the exit status.
 */
#include "detector_commands.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "bus_connection.h"
#include "map_commands.h"
#include "messages.h"
#include "riltobcp_detector.h"
#include "riltobcp_group.h"

namespace regtool {

namespace {

struct DetectorDeleter {
    void operator()(riltobcp_detector *detector) const { riltobcp_detector_free(detector); }
};
struct GroupDeleter {
    void operator()(riltobcp_group *group) const { riltobcp_group_destroy(group); }
};

// The texts of this file; the rest come from messages.h.
std::string no_modules_text(std::string_view file, std::string_view pattern) {
    return std::string(file) + ": no module's name matches '" + std::string(pattern) + "'";
}
std::string no_map_text(const riltobcp_detector_module &module, std::string_view file) {
    return std::string(file) + ":" + std::to_string(module.line) + ": module " + module.name +
           " has no map (\"-\"), and the command needs one";
}

// A module picked from the file, with what its command needs.
struct Picked {
    // Points into the loaded detector, which must outlive this entry.
    const riltobcp_detector_module *line;
    int index;  // in the file, and so in the group
    ModuleSettings settings;
    // Stays null when the module has no map and the command needs none.
    const RegisterMap *map = nullptr;
    std::string map_file;
};

class Rows {
public:
    Rows(const std::vector<Picked> &picked, std::ostream &out, std::ostream &err) : out_(out), err_(err) {
        // The width is taken from all picked modules before the first row is written, so the
        // columns line up even when the longest name comes last.
        for (const Picked &p : picked) width_ = std::max(width_, std::string_view(p.line->name).size());
    }

    // Each line of text behind the module's name.
    void lines(const Picked &p, std::string_view text) {
        // A final newline ends the loop without adding an empty row, and a last line that lacks
        // one is still written.
        while (!text.empty()) {
            const auto end = text.find('\n');
            out_ << padded(p) << text.substr(0, end) << '\n';
            text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        }
    }

    // Keeps the first failure's status; the module's failure line goes to err.
    void outcome(const Picked &p, const Outcome &outcome) {
        if (outcome.status == ExitStatus::ok) return;
        err_ << text::error_line(std::string(p.line->name) + ": " + outcome.error);
        // Later failures are still printed but leave the status alone: a time-out followed by a
        // usage error returns 3, not 2.
        if (status_ == ExitStatus::ok) status_ = outcome.status;
    }

    int status() {
        out_.flush();
        err_.flush();
        return static_cast<int>(status_);
    }

private:
    std::string padded(const Picked &p) const {
        std::string name = p.line->name;
        name.resize(width_ + 2, ' ');
        return name;
    }

    std::ostream &out_;
    std::ostream &err_;
    std::size_t width_ = 0;
    ExitStatus status_ = ExitStatus::ok;
};

// The failure of a sweep's transfer, in the words of a single module's.
std::optional<BusFailure> transfer_failure(const riltobcp_transfer &t, const riltobcp_header &conn) {
    BusFailure failure;
    failure.status = t.result;
    failure.address = t.address;
    failure.length = t.length;
    // Tested before the general negative case, which would otherwise report the time-out (-2) as a
    // socket failure.
    if (t.result == SOCK_TIMEOUT) {
        failure.kind = BusFailure::Kind::timeout;
        return failure;
    }
    if (t.result < 0) {
        failure.kind = BusFailure::Kind::socket;
        failure.error_number = t.error;
        return failure;
    }
    // Rounds up to whole transactions, each adding a reply header: 4 bytes take one block, 300
    // bytes take two ((300 + 254) / 255). A length of 0 would round to none, so max keeps the one
    // header that is still due.
    const int blocks = std::max(1, (t.length + RILTOBCP_MAX_DATA_BYTES - 1) / RILTOBCP_MAX_DATA_BYTES);
    const int expected = t.length + blocks * RILTOBCP_HEADER_BYTES;
    if (t.result < expected) {
        failure.kind = BusFailure::Kind::short_reply;
        // The result is a total over all blocks, so with more than one it cannot tell the size of
        // the reply that fell short.
        failure.reply_bytes = blocks == 1 ? t.result : -1;
        failure.expected_bytes = expected;
        return failure;
    }
    // The last block's reply header must name its own request.
    const bcp_header &asked = conn.send_header;
    const bcp_header &reply = conn.recv_header;
    if (reply.address != asked.address || reply.length != asked.length) {
        failure.kind = BusFailure::Kind::foreign_reply;
        // The mismatch belongs to the last block, so its own address and length replace those of
        // the whole transfer.
        failure.address = asked.address;
        failure.length = asked.length;
        failure.reply_address = reply.address;
        failure.reply_length = reply.length;
        return failure;
    }
    return std::nullopt;
}

// get NAME on every module picked, in one sweep; arrays module after module.
void sweep_get(const DetectorRun &run, const std::vector<Picked> &picked, const ModuleCommand &command,
               riltobcp_group *group, Rows &rows) {
    struct Wanted {
        const Picked *module;
        regmap::Item item;
        std::vector<uint8_t> bytes;
        Outcome problem;
        bool one_by_one = false;
    };
    std::vector<Wanted> wanted;
    wanted.reserve(picked.size());
    std::vector<riltobcp_transfer> transfers;
    for (const Picked &p : picked) {
        // Each module is checked against its own map, where the same name may have another address
        // or size. One that fails the check is kept for its error row but takes no part in the
        // sweep.
        Wanted w{&p, {}, {}, check_get(p.settings, *p.map, p.map_file, run.name), false};
        if (w.problem.status == ExitStatus::ok) {
            w.item = regmap::look_up(*p.map, run.name).item;
            w.one_by_one = w.item.kind == regmap::Item::Kind::array;
            w.bytes.resize(static_cast<std::size_t>(w.item.size));
        }
        wanted.push_back(std::move(w));
    }
    // This needs a second pass, once wanted is complete: each transfer holds a raw pointer to its
    // entry's bytes, which must not be resized or freed until the results are formatted.
    for (Wanted &w : wanted)
        if (w.problem.status == ExitStatus::ok && !w.one_by_one)
            transfers.push_back({w.module->index, RILTOBCP_COMMAND_READ, w.item.address, w.bytes.data(),
                                 static_cast<int>(w.bytes.size()), 0, 0});
    riltobcp_group_run(group, transfers.data(), static_cast<int>(transfers.size()));

    // next advances only for entries that have a transfer, under the same tests as the loop that
    // built them. If the second of three modules fails its check, transfers holds the first and
    // third, and the third is found at index 1.
    std::size_t next = 0;
    for (Wanted &w : wanted) {
        const Picked &p = *w.module;
        if (w.problem.status != ExitStatus::ok) {
            rows.outcome(p, w.problem);
            continue;
        }
        if (w.one_by_one) {
            std::ostringstream text;
            const Outcome outcome = command(p.settings, p.map, p.map_file, text);
            rows.lines(p, text.str());
            rows.outcome(p, outcome);
            continue;
        }
        const riltobcp_transfer &t = transfers[next++];
        const std::string action = text::item_action("get", w.item);
        // The headers on the connection still belong to this transfer because the sweep gives each
        // module at most one.
        if (auto failed = transfer_failure(t, *riltobcp_group_connection(group, p.index))) {
            rows.outcome(p, bus_error(p.settings, action, *failed, w.item.address, w.bytes.size()));
            continue;
        }
        rows.lines(p, text::register_value_line(w.item.name, regmap::format_value(w.item, w.bytes)));
    }
}

}  // namespace

int run_on_detector(const DetectorRun &run, const ModuleCommand &command, std::ostream &out, std::ostream &err) {
    char reason[512];
    std::unique_ptr<riltobcp_detector, DetectorDeleter> detector(
        riltobcp_detector_load(run.detector_file.c_str(), reason, sizeof reason));
    if (!detector) {
        err << text::error_line(reason) << std::flush;
        return static_cast<int>(ExitStatus::usage);
    }

    std::map<std::string, MapLoad> maps;  // each map file read once
    std::vector<Picked> picked;
    for (int i = 0; i < riltobcp_detector_size(detector.get()); ++i) {
        if (!riltobcp_detector_matches(detector.get(), i, run.only.c_str())) continue;
        const riltobcp_detector_module *line = riltobcp_detector_module_at(detector.get(), i);
        Picked p{line, i, {line->ip_address, static_cast<uint16_t>(line->port), run.timeout_seconds}, nullptr, {}};
        if (line->map_path != nullptr) {
            p.map_file = line->map_path;
            auto loaded = maps.find(p.map_file);
            if (loaded == maps.end()) loaded = maps.emplace(p.map_file, RegisterMap::load(p.map_file)).first;
            if (!loaded->second.error.empty()) {
                err << text::error_line(loaded->second.error) << std::flush;
                return static_cast<int>(ExitStatus::usage);
            }
            // Entries of a std::map stay in place as more files are added, so this pointer remains
            // valid while maps exists.
            p.map = &loaded->second.map;
        } else if (run.needs_map) {
            err << text::error_line(no_map_text(*line, run.detector_file)) << std::flush;
            return static_cast<int>(ExitStatus::usage);
        }
        picked.push_back(std::move(p));
    }
    if (picked.empty()) {
        err << text::error_line(no_modules_text(run.detector_file, run.only)) << std::flush;
        return static_cast<int>(ExitStatus::usage);
    }

    Rows rows(picked, out, err);
    // The sweep dereferences every picked module's map, so a run that sets sweep_get must set
    // needs_map too; the loop above then rejects modules without one.
    if (run.sweep_get) {
        int failed_module = -1;
        std::unique_ptr<riltobcp_group, GroupDeleter> group(
            riltobcp_detector_open_group(detector.get(), run.timeout_seconds, &failed_module));
        if (group) {
            // As the tool's single connections: replies that do not echo their request are passed over.
            for (int i = 0; i < riltobcp_group_size(group.get()); ++i)
                sock_set_reply_match(&riltobcp_group_connection(group.get(), i)->sock_udp_header,
                                     RILTOBCP_REPLY_ECHO_MASK);
            sweep_get(run, picked, command, group.get(), rows);
            return rows.status();
        }
        // Without a group (no descriptors left, say) the modules are asked one by one.
    }
    for (const Picked &p : picked) {
        std::ostringstream text;
        const Outcome outcome = command(p.settings, p.map, p.map_file, text);
        // Text the command wrote before failing is shown ahead of its error, and the loop goes on
        // to the next module either way.
        rows.lines(p, text.str());
        rows.outcome(p, outcome);
    }
    return rows.status();
}

}  // namespace regtool
