#!/usr/bin/env python3
"""A stand-alone multicast DNS client over the loopback interface, written
from the protocol alone, to check the responder from outside.

usage: mdns_browse.py SERVICE_TYPE INSTANCE [--ipv6 INTERFACE] [--addresses] [--goodbye]

Sends one PTR query for SERVICE_TYPE from port 5353 to 224.0.0.251 on the
loopback interface (with --ipv6: to ff02::fb on INTERFACE) and prints what the answers say
of INSTANCE, one line each ("PTR ...", "SRV port target", "TXT k=v ...",
"A address" or "AAAA address", as the query went), then "done". With --addresses the
last lines are every address of the target host that came with the instance's
records, of both families, in sorted order. With --goodbye it then waits for the records of INSTANCE to come
back with a time to live of zero and prints "goodbye TYPE" for each.
Every wait is bounded; the exit status is 0 once "done" is printed.
"""
import select
import socket
import struct
import sys
import time

GROUP = "224.0.0.251"
GROUP6 = "ff02::fb"
PORT = 5353
TYPES = {1: "A", 12: "PTR", 16: "TXT", 28: "AAAA", 33: "SRV", 47: "NSEC"}


def read_name(data, offset):
    labels, jumped, end, hops = [], False, offset, 0
    while True:
        length = data[offset]
        if length & 0xC0 == 0xC0:
            hops += 1
            if hops > 64:
                raise ValueError("pointer loop")
            if not jumped:
                end = offset + 2
            jumped = True
            offset = ((length & 0x3F) << 8) | data[offset + 1]
            continue
        if length == 0:
            return ".".join(labels) + ".", (end if jumped else offset + 1)
        labels.append(data[offset + 1:offset + 1 + length].decode("utf-8"))
        offset += 1 + length


def parse(data):
    _, flags, qd, an, ns, ar = struct.unpack("!6H", data[:12])
    offset = 12
    for _ in range(qd):
        _, offset = read_name(data, offset)
        offset += 4
    records = []
    for _ in range(an + ns + ar):
        name, offset = read_name(data, offset)
        rtype, rclass, ttl, length = struct.unpack("!HHIH", data[offset:offset + 10])
        offset += 10
        rdata = data[offset:offset + length]
        if rtype == 12:
            value = read_name(data, offset)[0]
        elif rtype == 33:
            priority, weight, port = struct.unpack("!3H", rdata[:6])
            value = (port, read_name(data, offset + 6)[0])
        elif rtype == 16:
            value, i = [], 0
            while i < len(rdata):
                value.append(rdata[i + 1:i + 1 + rdata[i]].decode("utf-8"))
                i += 1 + rdata[i]
        elif rtype == 1:
            value = socket.inet_ntop(socket.AF_INET, rdata)
        elif rtype == 28:
            value = socket.inet_ntop(socket.AF_INET6, rdata)
        else:
            value = rdata
        records.append((name, TYPES.get(rtype, str(rtype)), ttl, value))
        offset += length
    return flags, records


def query(name):
    header = struct.pack("!6H", 0, 0, 1, 0, 0, 0)
    qname = b"".join(bytes([len(l)]) + l.encode() for l in name.rstrip(".").split(".")) + b"\0"
    return header + qname + struct.pack("!HH", 12, 1)


def main():
    service_type, instance = sys.argv[1], sys.argv[2]
    goodbye = "--goodbye" in sys.argv
    full = instance + "." + service_type
    ipv6 = "--ipv6" in sys.argv
    address_type = "AAAA" if ipv6 else "A"
    sock = socket.socket(socket.AF_INET6 if ipv6 else socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    if ipv6:
        index = socket.if_nametoindex(sys.argv[sys.argv.index("--ipv6") + 1])
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind(("::", PORT))
        group = socket.inet_pton(socket.AF_INET6, GROUP6)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, group + struct.pack("@I", index))
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
        sock.sendto(query(service_type), (GROUP6, PORT, 0, index))
    else:
        sock.bind(("0.0.0.0", PORT))
        loopback = socket.inet_aton("127.0.0.1")
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + loopback)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, loopback)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        sock.sendto(query(service_type), (GROUP, PORT))

    every_address = "--addresses" in sys.argv
    # The host's addresses come in the message that brings the instance.
    wanted = {"PTR", "SRV", "TXT"} if every_address else {"PTR", "SRV", "TXT", address_type}
    seen, addresses = {}, set()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not wanted <= seen.keys():
        ready, _, _ = select.select([sock], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        data = sock.recvfrom(9000)[0]
        flags, records = parse(data)
        if not flags & 0x8000:
            continue
        for name, rtype, ttl, value in records:
            if ttl == 0:
                continue
            if rtype == "PTR" and value.lower() == full.lower():
                seen["PTR"] = "PTR " + value
            elif name.lower() == full.lower() and rtype == "SRV":
                seen["SRV"] = "SRV %d %s" % value
                host = value[1].lower()
            elif name.lower() == full.lower() and rtype == "TXT":
                seen["TXT"] = "TXT " + " ".join(value)
            elif rtype in ("A", "AAAA") and "SRV" in seen and name.lower() == host:
                addresses.add(rtype + " " + value)
                if rtype == address_type:
                    seen[rtype] = rtype + " " + value
    for key in sorted(wanted, key=["PTR", "SRV", "TXT", address_type].index):
        if key in seen:
            print(seen[key])
    if every_address:
        for line in sorted(addresses):
            print(line)
    print("done", flush=True)

    if goodbye:
        gone = set()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and len(gone) < 3:
            ready, _, _ = select.select([sock], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            flags, records = parse(sock.recvfrom(9000)[0])
            for name, rtype, ttl, value in records:
                ours = name.lower() == full.lower() or (rtype == "PTR" and value.lower() == full.lower())
                if ours and ttl == 0 and rtype not in gone:
                    gone.add(rtype)
                    print("goodbye " + rtype, flush=True)


if __name__ == "__main__":
    main()
