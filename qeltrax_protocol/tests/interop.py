"""Reads what the host's generated classes write with Python's protobuf,
and checks the numbers the local service relies on."""
import subprocess
import sys

import common_pb2
import local_service_pb2 as ls


def main():
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    frames = dict(line.split(" ", 1) for line in out.splitlines())

    check = ls.check.FromString(bytes.fromhex(frames["check"]))
    assert check.message_id == 0 and check.sign == "0123456789abcdef" and check.device_id == ""

    port = ls.register_capturer_port.FromString(bytes.fromhex(frames["register_capturer_port"]))
    assert (port.message_id, port.free_port, port.professional_port) == (0, 0, 40001)

    count = ls.connection_count.FromString(bytes.fromhex(frames["connection_count"]))
    assert count.count == 3

    # Numbers the local service relies on.
    assert ls.msg_register_capturer_port == 8 and ls.msg_connection_count == 17
    assert ls.msg_register_dochaul_port_response == 27
    assert common_pb2.version_too_low_no_force == 20
    assert ls.device_control_switch_response.DESCRIPTOR.fields_by_name["accpet_privacy_mode"].number == 3
    print("interop ok")


if __name__ == "__main__":
    main()
