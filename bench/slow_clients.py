#!/usr/bin/env python3
"""Hostile clients against a running ruvuvaro-server (bench/slow_clients.sh
starts it): what 1,000 slow or idle connections on each port do to a normal
heartbeat and a console page, what a 1 GiB chunked body and 250 MiB of
header lines cost it. Every loop is bounded in count and in time.

  slow_clients.py AGENT_PORT CONSOLE_PORT SERVER_PID INSTALL_ID TOKEN
"""
import asyncio
import socket
import sys
import time

agent_port, console_port, server_pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
install_id, token = sys.argv[4], sys.argv[5]
SLOW = 1000          # connections held open on each port
ADDRESSES = 40       # spread over 127.0.0.2 ... 127.0.0.41 (25 from each)
SAMPLES = 300        # normal requests timed on each port, one at a time


def rss_kib():
    with open(f"/proc/{server_pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def heartbeat_request():
    body = ('{"install_id":"%s","token":"%s","hostname":"bench","version":"1.14.0","platform":"linux",'
            '"sigs_version":0,"scanned":1,"detected":0,"last_quick":"","last_full":"","reports_dropped":0}'
            % (install_id, token)).encode()
    return (b"POST /api/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


def page_request():
    return b"GET /login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % console_port


def timed(port, request):
    """Milliseconds for one request on a connection of its own; None on failure."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(request)
            reply = b""
            while True:
                d = s.recv(65536)
                if not d:
                    break
                reply += d
    except OSError:
        return None
    if not reply.startswith(b"HTTP/1.1 200"):
        return None
    return (time.monotonic() - t0) * 1000


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))]


def sample(port, request):
    times, failed = [], 0
    for _ in range(SAMPLES):
        t = timed(port, request)
        if t is None:
            failed += 1
        else:
            times.append(t)
        time.sleep(0.01)
    return times, failed


async def hold(port, n, stop):
    """Opens a connection from 127.0.0.(2 + n % ADDRESSES); every other one
    drips a header a byte a second, the rest stay idle; each is reopened when
    the server closes it, until `stop`."""
    src = "127.0.0.%d" % (2 + n % ADDRESSES)
    reopened = 0
    while not stop.is_set() and reopened < 100:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(src, 0))
        except OSError:
            await asyncio.sleep(0.5)
            reopened += 1
            continue
        try:
            if n % 2 == 0:
                for b in b"POST /api/heartbeat HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"z" * 100000:
                    if stop.is_set():
                        break
                    writer.write(bytes([b]))
                    await writer.drain()
                    try:
                        await asyncio.wait_for(reader.read(1), 1.0)
                        break  # closed (or answered): open another
                    except asyncio.TimeoutError:
                        pass
            else:
                try:
                    await asyncio.wait_for(reader.read(1), 1000)
                except asyncio.TimeoutError:
                    pass
        except (OSError, ConnectionError):
            pass
        finally:
            writer.close()
        reopened += 1


async def under_siege():
    stop = asyncio.Event()
    tasks = [asyncio.create_task(hold(p, n, stop)) for p in (agent_port, console_port) for n in range(SLOW)]
    await asyncio.sleep(5)  # all open and dripping
    loop = asyncio.get_running_loop()
    hb = await loop.run_in_executor(None, sample, agent_port, heartbeat_request())
    page = await loop.run_in_executor(None, sample, console_port, page_request())
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    return hb, page


def flood(port, head, piece, limit_bytes, limit_s):
    """Sends `head` then `piece` over and over until the server closes, or
    `limit_bytes` or `limit_s` pass. Bytes sent and the reply's status line."""
    sent = 0
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(head)
        s.settimeout(5)
        try:
            while sent < limit_bytes and time.monotonic() - t0 < limit_s:
                sent += s.send(piece)
        except OSError:
            pass
        try:
            reply = s.recv(200)
        except OSError:
            reply = b""
    status = reply.split(b"\r\n")[0].decode(errors="replace") or "(closed without a reply)"
    return sent, status


def main():
    base_hb, f1 = sample(agent_port, heartbeat_request())
    base_page, f2 = sample(console_port, page_request())
    (hb, f3), (page, f4) = asyncio.run(under_siege())
    print("%-34s %9s %9s %9s %7s" % ("", "p50 ms", "p99 ms", "delay p99", "failed"))
    for name, base, under, failed in (("heartbeat, quiet", base_hb, None, f1),
                                      ("heartbeat, 1,000 slow/idle", base_hb, hb, f3),
                                      ("console page, quiet", base_page, None, f2),
                                      ("console page, 1,000 slow/idle", base_page, page, f4)):
        v = under if under is not None else base
        delay = "%.2f" % (percentile(v, 99) - percentile(base, 99)) if under is not None else "-"
        print("%-34s %9.2f %9.2f %9s %7d" % (name, percentile(v, 50), percentile(v, 99), delay, failed))

    before = rss_kib()
    chunk = b"100000\r\n" + b"a" * 0x100000 + b"\r\n"
    sent, status = flood(agent_port, b"POST /api/heartbeat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                         chunk, 1 << 30, 60)
    after = rss_kib()
    print("1 GiB chunked body: server took %d bytes before closing, %s; RSS %d -> %d KiB (%+d KiB)"
          % (sent, status, before, after, after - before))

    before = rss_kib()
    line = b"X-Flood: " + b"h" * 1000 + b"\r\n"
    sent, status = flood(console_port, b"GET /login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % console_port, line * 64,
                         250 << 20, 60)
    after = rss_kib()
    print("250 MiB of header lines: server took %d bytes (socket buffers included), %s; RSS %+d KiB"
          % (sent, status, after - before))
    ok = (percentile(hb, 99) - percentile(base_hb, 99) < 100 and percentile(page, 99) - percentile(base_page, 99) < 100)
    print("target (delay p99 < 100 ms on both ports):", "met" if ok else "NOT met")


main()
