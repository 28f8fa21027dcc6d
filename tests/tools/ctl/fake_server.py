#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# A stand-in for the server's control socket, for the client's tests:
# answers each request line with the canned reply of the replies file
# (a request, a tab, the reply line; a watch's reply is followed by the
# lines of the events file) and writes every request it got to a log.
# Exits after 30 s whatever happens, so no test can leave it behind.
#
# Usage: fake_server.py SOCKET REPLIES EVENTS REQUEST_LOG
import os
import signal
import socket
import sys

path, replies_file, events_file, log_file = sys.argv[1:5]
signal.alarm(30)
replies = {}
with open(replies_file) as f:
    for line in f:
        if "\t" in line:
            request, reply = line.rstrip("\n").split("\t", 1)
            replies[request] = reply
with open(events_file) as f:
    events = f.read()

try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o600)
server.listen(8)
print("ready", flush=True)
while True:
    conn, _ = server.accept()
    with conn:
        data = b""
        while b"\n" not in data and len(data) < 4096:
            more = conn.recv(4096)
            if not more:
                break
            data += more
        request = data.split(b"\n")[0].decode("ascii", "replace")
        with open(log_file, "a") as log:
            log.write(request + "\n")
        reply = replies.get(request, '{"ok": false, "error": "Unknown command; send help for the list."}')
        conn.sendall((reply + "\n").encode())
        if request == "watch":
            conn.sendall(events.encode())
