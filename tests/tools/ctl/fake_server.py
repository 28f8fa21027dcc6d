#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# A stand-in for the server's control socket, for the clients' tests:
# answers each request line with the canned reply of the replies file
# (a request, a tab, the reply line; read again for every request, so a
# test may change it) and writes every request it got to a log. A
# watch's reply is followed by the lines of the events file; then the
# watch is closed, or with --keep-watch it stays open, and whatever a
# test writes to SOCKET.more is sent on every open watch (and the file
# removed). Exits after 60 s whatever
# happens, so no test can leave it behind.
#
# Usage: fake_server.py SOCKET REPLIES EVENTS REQUEST_LOG [--keep-watch]
import os
import signal
import socket
import sys
import threading
import time

path, replies_file, events_file, log_file = sys.argv[1:5]
keep_watch = sys.argv[5:] == ["--keep-watch"]
signal.alarm(60)
watches = []
lock = threading.Lock()


def reply_to(request):
    with open(replies_file) as f:
        for line in f:
            if line.startswith(request + "\t"):
                return line.rstrip("\n").split("\t", 1)[1]
    return '{"ok": false, "error": "Unknown command; send help for the list."}'


def serve(conn):
    data = b""
    while b"\n" not in data and len(data) < 4096:
        more = conn.recv(4096)
        if not more:
            break
        data += more
    request = data.split(b"\n")[0].decode("ascii", "replace")
    with lock:
        with open(log_file, "a") as log:
            log.write(request + "\n")
    conn.sendall((reply_to(request) + "\n").encode())
    if request == "watch":
        with open(events_file) as f:
            conn.sendall(f.read().encode())
        if keep_watch:
            with lock:
                watches.append(conn)
            return
    conn.close()


def push_more():
    more = path + ".more"
    while True:
        time.sleep(0.1)
        if not os.path.exists(more):
            continue
        with open(more) as f:
            text = f.read()
        os.unlink(more)
        with lock:
            for w in list(watches):
                try:
                    w.sendall(text.encode())
                except OSError:
                    watches.remove(w)


try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o600)
server.listen(8)
threading.Thread(target=push_more, daemon=True).start()
print("ready", flush=True)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
