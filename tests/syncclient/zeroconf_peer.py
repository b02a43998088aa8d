"""An independent mDNS/DNS-SD peer for the interoperation tests (Debian's python3-zeroconf).

browse TYPE SECONDS            prints one JSON line per instance resolved
register NAME PORT ADDRESS ID  registers a service, prints "ready", keeps it until stdin closes
"""
import json
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf


def browse(service_type, seconds):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    names = set()

    class Listener:
        def add_service(self, zc, type_, name):
            names.add(name)

        def update_service(self, zc, type_, name):
            names.add(name)

        def remove_service(self, zc, type_, name):
            names.discard(name)

    ServiceBrowser(zc, service_type, Listener())
    time.sleep(seconds)
    for name in sorted(names):
        info = zc.get_service_info(service_type, name, timeout=1500)
        if info is None:
            continue
        print(json.dumps({
            "name": name,
            "port": info.port,
            "addresses": [socket.inet_ntoa(a) for a in info.addresses],
            "id": (info.properties.get(b"id") or b"").decode("utf-8", "replace"),
        }), flush=True)
    zc.close()


def register(name, port, address, server_id):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    info = ServiceInfo(
        "_quillbox._tcp.local.",
        name + "._quillbox._tcp.local.",
        addresses=[socket.inet_aton(address)],
        port=int(port),
        properties={"id": server_id, "v": "0.3.3"},
        server=name + ".local.",
    )
    zc.register_service(info)
    print("ready", flush=True)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    if sys.argv[1] == "browse":
        browse(sys.argv[2], float(sys.argv[3]))
    else:
        register(*sys.argv[2:6])
