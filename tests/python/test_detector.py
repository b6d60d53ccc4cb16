"""A whole detector from Python: sweeps over many emulated modules, each with
its own data; a silent module costs the sweep one time-out and spoils no
other module's result; `only` patterns; fields set across modules keep their
registers' other bits; detector files refused by FILE:LINE."""

import errno
import pickle
import time

import pytest

import riltobcp

from conftest import REPLY_TIMEOUT

MAP_TEXT = """\
ctrl          0x0000   2    rw
ctrl.enable   0                     = 1
ctrl.gain     7..4                  = 3
thr           0x0100   2    rw      count=8                       = 100
dac           0x0400   1    rw      count=4 stride=4 signed       = -1
status        0x0054   4    r                                     = 0x600d
"""

# A time-out for the sweeps that expect one: short, and still long enough
# for the others' replies on a loaded machine.
SILENT_TIMEOUT = 1.0


@pytest.fixture(scope="module")
def register_map():
    return riltobcp.RegisterMap.parse(MAP_TEXT, "regs.map")


@pytest.fixture
def emulators(register_map):
    with riltobcp.EmulatorSet(8, map=register_map) as emus:
        yield emus


@pytest.fixture
def detector(emulators):
    with emulators.detector(timeout=REPLY_TIMEOUT) as det:
        yield det


def own_bytes(index, size=4):
    return bytes((index * 7 + k) & 0xFF for k in range(size))


def test_a_sweep_over_64_modules_gives_each_its_own_data():
    with riltobcp.EmulatorSet(64) as emus, emus.detector(timeout=REPLY_TIMEOUT) as det:
        assert len(det) == 64 and det.names[63] == "mod63" and list(det) == list(det.names)
        # Above 255 bytes: blocks of 255 per module, all modules in flight.
        written = det.write(0x100, {name: own_bytes(i, 300) for i, name in enumerate(det.names)})
        assert written.ok and written == dict.fromkeys(det.names)
        for i, emu in enumerate(emus):
            assert emu.peek(0x100, 300) == own_bytes(i, 300)
        for i, emu in enumerate(emus):
            emu.load(0x10, own_bytes(i))
        result = det.read(0x10, 4)
        assert result.ok and list(result) == list(det.names)
        assert result == {name: own_bytes(i) for i, name in enumerate(det.names)}
        assert det.read(0x100, 300).raise_for_errors()["mod42"] == own_bytes(42, 300)


@pytest.mark.parametrize("silent", [[3], [0, 2, 5, 7]], ids=["one-silent", "four-silent"])
def test_silent_modules_cost_the_sweep_one_time_out_and_spoil_no_other_result(emulators, silent):
    for i, emu in enumerate(emulators):
        emu.load(0x10, own_bytes(i))
    for i in silent:
        emulators[i].set_faults(drop_rate=1.0)
    silent_names = [emulators.names[i] for i in silent]
    with emulators.detector(timeout=SILENT_TIMEOUT) as det:
        begun = time.monotonic()
        result = det.read(0x10, 4)
        took = time.monotonic() - begun
        # One time-out for the sweep, however many are silent (module after
        # module, four would take four).
        assert took < SILENT_TIMEOUT + 1.5
        assert not result.ok and list(result.errors) == silent_names
        assert result == {name: own_bytes(i) for i, name in enumerate(det.names) if name not in silent_names}
        for error in result.errors.values():
            assert isinstance(error, riltobcp.TimeoutError) and error.errno == errno.ETIMEDOUT
            assert "no reply within 1 s" in str(error)
        assert f"from {silent_names[0]} 127.0.0.1:{emulators.ports[silent[0]]}" in str(result.errors[silent_names[0]])

        with pytest.raises(riltobcp.DetectorError) as caught:
            result.raise_for_errors()
        failure = caught.value
        assert isinstance(failure, riltobcp.BusError) and failure.errno == errno.ETIMEDOUT
        assert failure.errors == result.errors
        assert f"{len(silent)} module" in str(failure) and all(name in str(failure) for name in silent_names)
        assert pickle.loads(pickle.dumps(failure)).errors.keys() == failure.errors.keys()

        # The silent ones speak again: the same connections get their own replies.
        for i in silent:
            emulators[i].set_faults()
        det.timeout = REPLY_TIMEOUT
        assert det.read(0x10, 4).raise_for_errors() == {name: own_bytes(i) for i, name in enumerate(det.names)}


@pytest.mark.parametrize("pattern, picked", [
    ("*", [0, 1, 2, 3, 4, 5, 6, 7]),
    ("mod3", [3]),
    ("mod[0-2]", [0, 1, 2]),
    ("mod[!0-5]", [6, 7]),
    ("mod?", [0, 1, 2, 3, 4, 5, 6, 7]),
], ids=["all", "one-name", "range", "negated-range", "any-one-character"])
def test_only_picks_modules_by_pattern_and_leaves_the_others_alone(emulators, detector, pattern, picked):
    names = [detector.names[i] for i in picked]
    assert list(detector.write(0x20, b"\xaa\xbb", only=pattern)) == names
    for i, emu in enumerate(emulators):
        assert emu.peek(0x20, 2) == (b"\xaa\xbb" if i in picked else b"\x00\x00")
    served = [emu.counters()["reads_served"] for emu in emulators]
    assert list(detector.read(0x20, 2, only=pattern)) == names
    for i, emu in enumerate(emulators):
        assert emu.counters()["reads_served"] == served[i] + (i in picked)


def test_only_refuses_a_pattern_that_picks_nothing(detector):
    with pytest.raises(ValueError, match="no module's name matches 'top\\*'"):
        detector.read(0, 4, only="top*")
    with pytest.raises(TypeError):
        detector.read(0, 4, only=["mod0"])


def test_set_of_a_field_across_modules_keeps_each_register_s_other_bits(emulators, detector):
    for i, emu in enumerate(emulators):
        emu.load(0x0000, bytes([0x80 | i, 0x5F ^ i]))  # big-endian ctrl, other bits differing per module
    result = detector.set("ctrl.gain", 9, only="mod[1-6]")
    assert result.ok and list(result) == [f"mod{i}" for i in range(1, 7)]
    for i, emu in enumerate(emulators):
        ctrl = int.from_bytes(emu.peek(0, 2), "big")
        original = (0x80 | i) << 8 | (0x5F ^ i)
        expected = (original & ~0xF0) | 0x90 if 1 <= i <= 6 else original
        assert ctrl == expected, f"mod{i}"
    assert detector.get("ctrl.gain", only="mod[1-6]") == {f"mod{i}": 9 for i in range(1, 7)}
    assert detector.get("ctrl.gain", only="mod7") == {"mod7": 5}


def test_set_of_a_field_skips_the_write_of_a_module_whose_read_failed(emulators):
    emulators[3].set_faults(drop_rate=1.0)  # requests still take effect; no reply comes
    with emulators.detector(timeout=SILENT_TIMEOUT) as det:
        result = det.set("ctrl.gain", 9)
    assert list(result.errors) == ["mod3"] and isinstance(result.errors["mod3"], riltobcp.TimeoutError)
    assert list(result) == [name for name in det.names if name != "mod3"]
    for i, emu in enumerate(emulators):
        counters = emu.counters()
        # One read sweep, then one write sweep; none for the module whose read failed.
        assert (counters["reads_served"], counters["writes_served"]) == (1, 0 if i == 3 else 1), f"mod{i}"
        assert emu.peek(0, 2) == (b"\x00\x31" if i == 3 else b"\x00\x91")


def test_set_and_get_with_a_value_per_module(emulators, detector):
    assert detector.set("thr[2]", {"mod1": 11, "mod4": 44}).ok
    assert detector.get("thr[2]") == {name: {"mod1": 11, "mod4": 44}.get(name, 100) for name in detector.names}
    # An array with gaps between its elements: one write and one read per element, every module at once.
    assert detector.set("dac", [1, -2, 3, -4], only="mod0").ok
    assert emulators[0].peek(0x400, 16) == bytes([1, 0, 0, 0, 0xFE, 0, 0, 0, 3, 0, 0, 0, 0xFC, 0, 0, 0])
    arrays = detector.get("dac", only="mod[01]")
    assert arrays["mod0"].tolist() == [1, -2, 3, -4] and arrays["mod1"].tolist() == [-1, -1, -1, -1]
    assert detector.get("status", only="mod5") == {"mod5": 0x600D}


def test_a_bad_value_or_name_is_refused_before_anything_is_sent(emulators, detector):
    before = [emu.counters()["datagrams_received"] for emu in emulators]
    with pytest.raises(ValueError, match="out of range"):
        detector.set("ctrl.gain", {"mod0": 1, "mod7": 16})
    with pytest.raises(ValueError, match="read-only"):
        detector.set("status", 1)
    with pytest.raises(KeyError, match="not in the map of module mod0"):
        detector.get("nothing")
    with pytest.raises(KeyError, match="'top0' is not a module"):
        detector.write(0, {"top0": b"\x01"})
    assert [emu.counters()["datagrams_received"] for emu in emulators] == before


# A reply whose header names another address is passed over with the echo
# check (the read times out) and taken without it; a short reply is refused
# either way. The module's neighbours get their own replies.
FOREIGN_READ_REPLY = bytes([0xFF, 0xC0, 0x01, 0x04, 0x00, 0x00, 0x00, 0x20, 1, 2, 3, 4])  # for 0x20, not 0x10


@pytest.mark.parametrize("fault, echo_check, outcome", [
    (FOREIGN_READ_REPLY, True, "timeout"),
    (FOREIGN_READ_REPLY, False, b"\x01\x02\x03\x04"),
    ("truncate:11", True, "reply of 11 bytes, 12 expected"),
    ("truncate:5", False, "reply of 5 bytes, 12 expected"),
], ids=["foreign-passed-over", "no-echo-foreign-taken", "cut-data-refused", "no-echo-cut-header-refused"])
def test_a_foreign_or_short_reply_is_never_taken_for_a_module_s_data(emulators, fault, echo_check, outcome):
    for emu in emulators:
        emu.load(0x10, b"\x11\x22\x33\x44")
    emulators[2].script(fault)
    timeout = SILENT_TIMEOUT if outcome == "timeout" else REPLY_TIMEOUT
    with emulators.detector(timeout=timeout, echo_check=echo_check) as det:
        assert det.echo_check is echo_check
        result = det.read(0x10, 4)
        assert {name: value for name, value in result.items() if name != "mod2"} == dict.fromkeys(
            [name for name in det.names if name != "mod2"], b"\x11\x22\x33\x44")
        if isinstance(outcome, bytes):
            assert result.ok and result["mod2"] == outcome
        else:
            error = result.errors["mod2"]
            assert list(result.errors) == ["mod2"] and "mod2" not in result
            if outcome == "timeout":
                assert isinstance(error, riltobcp.TimeoutError)
            else:
                assert error.errno == errno.EBADMSG and outcome in str(error)
                assert not isinstance(error, riltobcp.TimeoutError)


def test_a_module_by_name_is_a_module_of_its_own_closed_with_the_detector(emulators):
    with emulators.detector(timeout=REPLY_TIMEOUT) as det:
        module = det["mod5"]
        assert det["mod5"] is module and (module.address, module.port) == ("127.0.0.1", emulators.ports[5])
        assert module.map is emulators.map and module["ctrl.gain"] == 3
        assert det.info("mod5").line == 6 and "mod5" in det and "mod8" not in det
        with pytest.raises(KeyError):
            det["mod8"]
    assert det.closed and module.closed
    with pytest.raises(ValueError, match="closed"):
        det.read(0, 4)


def test_a_detector_file_with_maps_relative_to_it(tmp_path, emulators):
    (tmp_path / "maps").mkdir()
    (tmp_path / "maps" / "regs.map").write_text(MAP_TEXT)
    lines = ["# name address port map", f"top0 127.0.0.1 {emulators.ports[0]} maps/regs.map  # the first",
             "", f"trigger 127.0.0.1 {emulators.ports[1]} -"]
    (tmp_path / "det.txt").write_text("\n".join(lines) + "\n")
    with riltobcp.Detector(tmp_path / "det.txt", timeout=REPLY_TIMEOUT) as det:
        assert det.names == ("top0", "trigger") and det.path == str(tmp_path / "det.txt")
        assert det.info("top0").line == 2 and det.info("trigger").map is None
        assert det.get("ctrl.gain", only="top*") == {"top0": 3}
        with pytest.raises(KeyError, match="module trigger has no register map"):
            det.get("ctrl.gain")
        assert det.read(0x0000, 2) == {"top0": b"\x00\x31", "trigger": b"\x00\x31"}


@pytest.mark.parametrize("text, reason", [
    ("mod0 127.0.0.1 4660\n", "det.txt:1: 3 fields; a module line is: name address port map"),
    ("# c\nmod/0 127.0.0.1 4660 -\n", "det.txt:2: bad name \"mod/0\" (letters, digits, '_', '-', '.')"),
    ("mod0 127.0.0.256 4660 -\n", "det.txt:1: bad address \"127.0.0.256\" (dotted IPv4)"),
    ("mod0 127.0.0.1 0 -\n", "det.txt:1: bad port \"0\" (1 to 65535)"),
    ("mod0 127.0.0.1 4660 -\nmod0 127.0.0.1 4661 -\n", "det.txt:2: module mod0 is already named at line 1"),
    ("a 127.0.0.1 4660 -\nb 127.0.0.1 4660 -\n", "det.txt:2: 127.0.0.1 port 4660 is already the module at line 1"),
    ("# nothing\n\n", "det.txt: names no module"),
], ids=["too-few-fields", "bad-name", "bad-address", "bad-port", "same-name", "same-endpoint", "no-module"])
def test_a_bad_detector_file_is_refused_by_file_and_line(tmp_path, text, reason):
    (tmp_path / "det.txt").write_text(text)
    with pytest.raises(ValueError) as caught:
        riltobcp.Detector(tmp_path / "det.txt")
    assert str(caught.value) == f"{tmp_path / 'det.txt'}{reason[len('det.txt'):]}"


def test_a_missing_detector_file_or_map_is_refused(tmp_path):
    with pytest.raises(ValueError, match="No such file"):
        riltobcp.Detector(tmp_path / "none.txt")
    (tmp_path / "det.txt").write_text("mod0 127.0.0.1 4660 none.map\n")
    with pytest.raises(ValueError, match=r"det.txt:1: .*No such file.*none.map"):
        riltobcp.Detector(tmp_path / "det.txt")
    (tmp_path / "bad.map").write_text("ctrl 0x0 3\n")
    (tmp_path / "det.txt").write_text("mod0 127.0.0.1 4660 -\nmod1 127.0.0.1 4661 bad.map\n")
    with pytest.raises(ValueError, match=r"det.txt:2: .*bad.map:1: "):
        riltobcp.Detector(tmp_path / "det.txt")


@pytest.mark.parametrize("modules, reason", [
    ([("mod0", "127.0.0.1", 4660), ("mod 1", "127.0.0.1", 4661)], "<modules>:2: bad name 'mod 1'"),
    ([("mod0", "localhost", 4660)], "<modules>:1: bad address \"localhost\""),
    ([("mod0", "127.0.0.1", 70000, None)], "<modules>:1: bad port \"70000\""),
    ([("mod0", "127.0.0.1")], "<modules>:1: 2 fields"),
    ([("a", "127.0.0.1", 4660), ("b", "127.0.0.1", 4660)], "<modules>:2: 127.0.0.1 port 4660 is already"),
    ([], "<modules>: names no module"),
], ids=["blank-in-name", "not-dotted", "port-too-high", "too-few-fields", "same-endpoint", "none"])
def test_from_modules_refuses_bad_entries_by_their_number(modules, reason):
    with pytest.raises(ValueError) as caught:
        riltobcp.Detector.from_modules(modules)
    assert str(caught.value).startswith(reason)


def test_sweep_results_say_what_failed():
    result = riltobcp.SweepResult({"a": b"\x01"}, {"b": riltobcp.TimeoutError(errno.ETIMEDOUT, "timed out", "x")})
    assert not result.ok and result["a"] == b"\x01" and "b" not in result
    assert riltobcp.SweepResult({"a": None}).raise_for_errors() == {"a": None}
    copy = pickle.loads(pickle.dumps(result))
    assert copy == result and list(copy.errors) == ["b"]


def test_the_interpreter_lock_is_released_while_a_sweep_waits(emulators):
    import threading

    emulators[0].set_faults(drop_rate=1.0)
    with emulators.detector(timeout=SILENT_TIMEOUT) as det:
        sweep = threading.Thread(target=det.read, args=(0, 4))
        last = time.monotonic()
        longest = 0.0
        sweep.start()
        while sweep.is_alive():  # this thread runs on while the sweep waits out its time-out
            now = time.monotonic()
            longest, last = max(longest, now - last), now
        sweep.join()
    assert longest < SILENT_TIMEOUT / 2
