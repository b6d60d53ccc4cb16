"""Every input the device refuses, refused with a DevFailed that names the problem."""
import pytest
import tango

from conftest import MAP

DEVICE = "test/refusals/module"
NO_MAP = "test/refusals/nomap"


@pytest.fixture(scope="module")
def devices(tmp_path_factory):
    from conftest import DeviceServer, Emulator

    emulator = Emulator()
    server = DeviceServer("refusals", {
        DEVICE: {"Port": emulator.port, "MapFile": MAP, "Timeout": 2},
        NO_MAP: {"Port": emulator.port, "MapFile": "/nonexistent/module.map"},
    }, tmp_path=tmp_path_factory.mktemp("refusals"))
    yield server.proxy(DEVICE), server.proxy(NO_MAP)
    assert server.process.poll() is None, "the server ended:\n" + "\n".join(server.output())
    server.stop()
    emulator.stop()


def write(name, value):
    return lambda device: device.write_attribute(name, value)


def command(name, argument):
    return lambda device: device.command_inout(name, argument)


# what the client does, the reason it gets, words its description must hold
REFUSALS = [
    pytest.param(lambda d: d.read_attribute("nosuch"), "API_AttrNotFound", ["nosuch"], id="unknown-register"),
    pytest.param(write("nosuch", 1), "API_AttrNotFound", ["nosuch"], id="write-unknown-register"),
    pytest.param(write("status_", 5), "API_AttrNotWritable", ["status_"], id="write-read-only"),
    pytest.param(write("ctrl_gain", 16), "RILTOBCP_ValueOutOfRange", ["ctrl_gain", "16"], id="field-too-wide"),
    pytest.param(write("trig_delay", 0x1000000), "RILTOBCP_ValueOutOfRange", ["trig_delay", "16777216"],
                 id="24-bit-register-too-wide"),
    pytest.param(write("offset", 200), "RILTOBCP_ValueOutOfRange", ["offset", "200"], id="signed-too-wide"),
    pytest.param(write("ctrl_mode", 8), "RILTOBCP_ValueOutOfRange", ["ctrl_mode", "8"], id="signed-field-too-wide"),
    pytest.param(write("bias", 300.0), "RILTOBCP_ValueOutOfRange", ["bias", "300"], id="fixed-point-too-wide"),
    pytest.param(write("bias", -1.0), "RILTOBCP_ValueOutOfRange", ["bias", "-1"], id="fixed-point-negative"),
    pytest.param(write("thr", [1, 2, 3]), "RILTOBCP_BadArgument", ["thr", "8", "3"], id="array-wrong-count"),
    pytest.param(write("key", [1] * 15), "RILTOBCP_BadArgument", ["key", "16", "15"], id="bytes-wrong-count"),
    pytest.param(command("ReadBlock", [0x10]), "RILTOBCP_BadArgument", ["ReadBlock", "[address, length]"],
                 id="read-block-one-number"),
    pytest.param(command("ReadBlock", [0x10, 0]), "RILTOBCP_BadArgument", ["length 0"], id="read-block-empty"),
    pytest.param(command("ReadBlock", [0xFFFFFFFF, 2]), "RILTOBCP_BadArgument", ["past the end"],
                 id="read-block-past-end"),
    pytest.param(command("WriteBlock", [0x10]), "RILTOBCP_BadArgument", ["at least one byte"], id="write-block-empty"),
    pytest.param(command("WriteBlock", [0x10, 1, 256]), "RILTOBCP_ValueOutOfRange", ["byte 1", "256"],
                 id="write-block-not-a-byte"),
]


@pytest.mark.parametrize("action, reason, words", REFUSALS)
def test_refused_with_a_reason(devices, action, reason, words):
    device, _ = devices
    with pytest.raises(tango.DevFailed) as refused:
        action(device)
    error = refused.value.args[0]
    assert error.reason == reason, error
    for word in words:
        assert word in error.desc, error.desc
    # A refusal is the client's problem, not the module's.
    assert device.state() == tango.DevState.ON


def test_a_refused_field_write_leaves_the_register(devices):
    device, _ = devices
    device.write_attribute("ctrl", 0x0A50)
    with pytest.raises(tango.DevFailed):
        device.write_attribute("ctrl_gain", 99)
    assert device.read_attribute("ctrl").value == 0x0A50


def test_a_device_with_a_map_that_cannot_load_says_why(devices):
    _, device = devices
    assert device.state() == tango.DevState.FAULT
    assert "/nonexistent/module.map" in device.status()
    with pytest.raises(tango.DevFailed) as refused:
        device.command_inout("ReadBlock", [0, 4])
    assert refused.value.args[0].reason == "RILTOBCP_DeviceSetup"
    assert "/nonexistent/module.map" in refused.value.args[0].desc
