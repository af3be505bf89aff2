#!/usr/bin/env python3
"""Hostile clients for bench/soak.sh: each kind of bad input in a loop of its own until a deadline,
against one proxy, counting what the proxy did with each attempt. Prints one line per kind at the end,
"kind: outcome=count ...", and the helpers it serves (a lying CONNECT proxy, an upstream that declares
a huge Content-Length) run until then too.

  hostile_clients.py --proxy-port P --seconds S [--liar-port L] [--connect-proxy-port C --tunnel-port T]
                     [--max-connections N] [--h2-body FILE]

Outcomes name what the client saw, so that a proxy with and without a fix can be told apart: for
instance "held" when the proxy kept reading a body past any sane bound, "refused" when it answered
with an error status or closed the connection in time.
"""

import argparse
import collections
import os
import random
import re
import select
import socket
import string
import subprocess
import threading
import time

counts = collections.defaultdict(collections.Counter)
counts_lock = threading.Lock()
deadline = 0.0


def count(kind, outcome):
    with counts_lock:
        counts[kind][outcome] += 1


def running():
    return time.monotonic() < deadline


def connect(port, timeout=15):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_status(sock, limit=15):
    """The status of the first answer head, 0 when the connection closed first, -1 on time-out."""
    sock.settimeout(limit)
    data = b""
    try:
        while b"\r\n" not in data:
            piece = sock.recv(65536)
            if not piece:
                return 0
            data += piece
    except (socket.timeout, TimeoutError):
        return -1
    except OSError:
        return 0
    match = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return int(match.group(1)) if match else 0


def outcome(status):
    """What an answer's status from read_status says."""
    if status > 0:
        return "answered-%d" % status
    return "closed-without-answer" if status == 0 else "no-answer-in-15s"


def closed_soon(sock, limit=5):
    """True when the proxy closes the connection within `limit` seconds (bytes before that are read)."""
    sock.settimeout(limit)
    try:
        while sock.recv(65536):
            pass
        return True
    except (socket.timeout, TimeoutError):
        return False
    except OSError:
        return True


def chat(model, stream=False):
    return ('{"model":"%s",%s"messages":[{"role":"user","content":"hello"}]}'
            % (model, '"stream":true,' if stream else '')).encode()


def head(port, extra, body_headers=b"", host=None):
    host = host or b"127.0.0.1:%d" % port
    return (b"POST /v1/chat/completions HTTP/1.1\r\nHost: " + host + b"\r\nContent-Type: application/json\r\n"
            + extra + body_headers + b"\r\n")


def endless_body(port, kind, prefix, filler, limit_bytes):
    """Sends `prefix` then `filler` until limit_bytes or until the proxy answers or closes."""
    while running():
        try:
            s = connect(port)
        except OSError:
            count(kind, "connect-failed")
            time.sleep(0.5)
            continue
        sent = 0
        outcome = "held"  # the whole limit went in without an answer
        try:
            s.sendall(head(port, b"x-quellbox-bypass: true\r\nTransfer-Encoding: chunked\r\n") + prefix)
            block = filler * (65536 // len(filler))
            s.setblocking(False)
            while sent < limit_bytes:
                readable, writable, _ = select.select([s], [s], [], 15)
                if readable:
                    data = s.recv(65536)
                    match = re.match(rb"HTTP/1\.[01] (\d{3})", data)
                    outcome = "refused-%s" % match.group(1).decode() if match else "closed"
                    break
                if not writable:
                    outcome = "stalled"
                    break
                sent += s.send(block)
        except (BrokenPipeError, ConnectionResetError):
            outcome = "closed"
        except OSError as error:
            outcome = "error-%s" % type(error).__name__
        finally:
            s.close()
        count(kind, outcome)


def chunk_extensions(port):
    # A chunk size line that never ends: "1;aaaa..." up to 64 MiB.
    endless_body(port, "chunk-extension", b"1;", b"a", 64 << 20)


def endless_trailers(port):
    # The last chunk, then a trailer section that never ends.
    endless_body(port, "endless-trailer", b"0\r\nx-trailer: ", b"b", 64 << 20)


def transfer_encoding_not_chunked(port):
    # RFC 9112: a request whose Transfer-Encoding does not end in chunked has no knowable length. The
    # bytes after its head look like a second request: taking them as one is the fault.
    smuggled = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    while running():
        try:
            s = connect(port)
            s.sendall(head(port, b"x-quellbox-bypass: true\r\nTransfer-Encoding: gzip, identity\r\n") + smuggled)
            first = read_status(s)
            second = read_status(s, 3) if first not in (0, -1) else 0
            if first == 400 and second in (0, -1):
                count("te-not-chunked", "refused-400")
            elif second > 0:
                count("te-not-chunked", "second-request-answered-%d" % second)
            else:
                count("te-not-chunked", outcome(first))
            s.close()
        except OSError:
            count("te-not-chunked", "connect-failed")
        time.sleep(0.05)


def expect_refusal(port, kind, extra, body, refusal, host=None, pause=0.05):
    """Sends one request per connection in a loop; counts "refused-<refusal>" or what was answered."""
    while running():
        try:
            s = connect(port)
            s.sendall(head(port, extra, b"Content-Length: %d\r\n" % len(body), host() if host else None) + body)
            status = read_status(s)
            count(kind, "refused-%d" % status if status == refusal else outcome(status))
            s.close()
        except OSError:
            count(kind, "connect-failed")
        time.sleep(pause)


def wrong_host(port):
    hosts = [b"evil.example", b"rebind.example:%d" % port, b"127.0.0.1.nip.example"]
    expect_refusal(port, "wrong-host", b"x-quellbox-bypass: true\r\nAuthorization: Bearer ok\r\n",
                   chat("gpt-soak"), 403, host=lambda: random.choice(hosts))


def random_name(size):
    letters = string.ascii_letters + string.digits
    return "".join(random.choices(letters, k=64)) * (size // 64) + "".join(random.choices(letters, k=size % 64))


def long_model_names(port):
    # Distinct random names, most of them short of the body limit; half are bypassed (counted per
    # model), half streamed from a failing upstream (logged with their model name).
    while running():
        size = random.choice([300, 4096, 65536, 262144, 1 << 20, 1900000])
        streamed = random.random() < 0.5
        body = chat(random_name(size), streamed)
        extra = b"Authorization: Bearer fail\r\n" if streamed else b"x-quellbox-bypass: true\r\nAuthorization: Bearer ok\r\n"
        try:
            s = connect(port)
            s.sendall(head(port, extra, b"Content-Length: %d\r\n" % len(body)) + body)
            status = read_status(s, 30)
            count("long-model-name", "%s-%d" % ("stream" if streamed else "bypass", status))
            s.close()
        except OSError:
            count("long-model-name", "connect-failed")
        time.sleep(0.25)


def huge_upstream_length(port):
    # The upstream answers with a Content-Length of a petabyte (see liar).
    expect_refusal(port, "huge-upstream-length", b"x-quellbox-bypass: true\r\nAuthorization: Bearer huge\r\n",
                   chat("gpt-soak"), 502, pause=0.1)


def over_connection_limit(port, limit):
    # Twice the configured limit at once; counts how many the proxy closed at once, then lets go.
    while running():
        held = []
        for _ in range(limit * 2):
            try:
                held.append(connect(port, 5))
            except OSError:
                count("over-connection-limit", "connect-failed")
        time.sleep(1)
        closed = 0
        for s in held:
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    closed += 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
            s.close()
        count("over-connection-limit", "rounds")
        with counts_lock:
            counts["over-connection-limit"]["closed-at-once"] += closed
            counts["over-connection-limit"]["opened"] += len(held)
        time.sleep(2)


def h2_zero_window(port, body_file):
    # An HTTP/2 client whose streams may receive nothing (SETTINGS_INITIAL_WINDOW_SIZE 0), 100 streamed
    # requests at once; h2load gives up after 40 s. Finishing well before means the proxy reset them.
    while running():
        start = time.monotonic()
        result = subprocess.run(
            ["h2load", "-n", "100", "-c", "1", "-m", "100", "-w", "0", "-T", "40", "-d", body_file,
             "-H", "content-type: application/json", "-H", "authorization: Bearer stream",
             "http://127.0.0.1:%d/v1/chat/completions" % port],
            capture_output=True, text=True)
        elapsed = time.monotonic() - start
        match = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                          r"(\d+) errored, (\d+) timeout", result.stdout)
        count("h2-zero-window", "runs")
        if match:
            with counts_lock:
                counts["h2-zero-window"]["streams-succeeded"] += int(match.group(4))
                counts["h2-zero-window"]["streams-failed"] += int(match.group(5))
        count("h2-zero-window", "ended-by-proxy" if elapsed < 38 else "ended-by-client-timeout")


def serve(port, handle):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(256)
    listener.settimeout(1)
    while running():
        try:
            conn, _ = listener.accept()
        except (socket.timeout, TimeoutError):
            continue
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def read_request_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    return data


def liar(conn):
    # An upstream that declares a body of a petabyte and sends two bytes of it.
    with conn:
        if read_request_head(conn) is not None:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 1000000000000000\r\n\r\n{}")
            time.sleep(0.5)


def pipe(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    for s in (source, target):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def lying_connect_proxy(tunnel_port):
    # Answers CONNECT with 200 followed at once by a made-up HTTP answer, then tunnels honestly to the
    # TLS server on tunnel_port. A client that reads the made-up answer as the TLS server's is fooled.
    def handle(conn):
        with conn:
            if read_request_head(conn) is None:
                return
            count("lying-connect-proxy", "tunnels")
            try:
                upstream = socket.create_connection(("127.0.0.1", tunnel_port), timeout=10)
            except OSError:
                return
            with upstream:
                conn.sendall(b"HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
                back = threading.Thread(target=pipe, args=(upstream, conn), daemon=True)
                back.start()
                pipe(conn, upstream)
                back.join(10)
    return handle


def local_over_lying_proxy(port):
    # The local model's requests go over https through the lying proxy (see soak.sh).
    body = chat("local-model")
    while running():
        try:
            s = connect(port)
            s.sendall(head(port, b"Authorization: Bearer ok\r\n", b"Content-Length: %d\r\n" % len(body)) + body)
            s.settimeout(15)
            data = b""
            try:
                while True:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    data += piece
                    if b"\r\n\r\n" in data and re.search(rb"\r\n\r\n\{\}$", data):
                        break
                    if len(data) > 4096:
                        break
            except (socket.timeout, TimeoutError):
                pass
            match = re.match(rb"HTTP/1\.[01] (\d{3})", data)
            status = int(match.group(1)) if match else 0
            injected = data.endswith(b"\r\n\r\n{}")
            count("lying-connect-proxy", "injected-answer-relayed" if status == 200 and injected
                  else "refused-%d" % status if status >= 400 else "answered-%d" % status)
            s.close()
        except OSError:
            count("lying-connect-proxy", "connect-failed")
        time.sleep(0.2)


def main():
    global deadline
    parser = argparse.ArgumentParser()
    parser.add_argument("--proxy-port", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--liar-port", type=int)
    parser.add_argument("--connect-proxy-port", type=int)
    parser.add_argument("--tunnel-port", type=int)
    parser.add_argument("--max-connections", type=int, default=0)
    parser.add_argument("--h2-body")
    args = parser.parse_args()
    deadline = time.monotonic() + args.seconds
    port = args.proxy_port

    jobs = [(chunk_extensions, port), (endless_trailers, port), (transfer_encoding_not_chunked, port),
            (wrong_host, port), (long_model_names, port)]
    if args.liar_port:
        jobs += [(serve, args.liar_port, liar), (huge_upstream_length, port)]
    if args.connect_proxy_port:
        jobs += [(serve, args.connect_proxy_port, lying_connect_proxy(args.tunnel_port)),
                 (local_over_lying_proxy, port)]
    if args.max_connections:
        jobs.append((over_connection_limit, port, args.max_connections))
    if args.h2_body:
        jobs.append((h2_zero_window, port, args.h2_body))
    threads = [threading.Thread(target=job[0], args=job[1:], daemon=True) for job in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(args.seconds + 120)
    for kind in sorted(counts):
        print("%-22s %s" % (kind + ":", " ".join("%s=%d" % item for item in sorted(counts[kind].items()))))


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    main()
