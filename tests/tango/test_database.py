"""The database path: devices registered in a real Tango database, their
properties taken from it, found by name by a client."""
import tango

from conftest import MAP

DEVICE = "test/database/module1"


def test_a_registered_server_is_found_by_name_and_reads_its_properties(database, start):
    module = start.emulator()
    start.server("dbtest", {DEVICE: {"Address": "127.0.0.1", "Port": module.port, "MapFile": MAP, "Timeout": 0.5}},
                 database=database)
    db = database.client()
    assert DEVICE in db.get_device_name("riltobcp-tango/dbtest", "DetectorModule").value_string
    exported = db.get_device_info(DEVICE)
    assert exported.exported and exported.class_name == "DetectorModule"

    # By name through the database, as any client of the facility finds it.
    device = tango.DeviceProxy(f"tango://{database.tango_host}/{DEVICE}")
    assert device.state() == tango.DevState.ON
    assert f"127.0.0.1:{module.port}" in device.status()
    device.write_attribute("ctrl", 0x2468)
    assert module.peek(0, 2).hex() == "2468"
    assert device.read_attribute("temp").value == -12.5


def test_a_property_changed_in_the_database_takes_effect_on_init(database, start):
    first, second = start.emulator(), start.emulator()
    name = "test/database/moved"
    start.server("dbinit", {name: {"Port": first.port, "MapFile": MAP}}, database=database)
    device = tango.DeviceProxy(f"tango://{database.tango_host}/{name}")
    device.write_attribute("ctrl", 0x1111)
    database.client().put_device_property(name, {"Port": [str(second.port)]})
    device.command_inout("Init")
    assert f":{second.port}" in device.status()
    device.write_attribute("ctrl", 0x2222)
    assert (first.peek(0, 2).hex(), second.peek(0, 2).hex()) == ("1111", "2222")
    assert [a.name for a in device.attribute_list_query()].count("ctrl") == 1
