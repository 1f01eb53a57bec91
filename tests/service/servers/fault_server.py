#!/ usr / bin / env python3
"""HTTP and HTTPS server of the transfer service's tests: serves the files of a directory and
misbehaves on request, and counts what it sent so that a test can check what a client asked
for.

Usage: fault_server.py ROOT [--certificate FILE --key FILE] [--proxy-login B]

Listens on free loopback ports and prints "http PORT", then "https PORT" when it has a
certificate, then "ready". It stops when its standard input closes, so a test that dies
takes its server with it.

Paths (the query options of /files apply to /chain and /auth too):
  /files/NAME          ROOT/NAME, with ETag, Last-Modified and single byte ranges. Options:
                         drop_after=N    close the connection after N body bytes
                         stall_after=N   send N body bytes, then nothing more
                         status=CODE     answer with that status (a short body) instead
                         times=K         drop, stall or answer with the status only the first
                                         K requests for the path (default 1)
                         chunked=1       chunked coding, no Content-Length
                         rate=N          send the body at about N bytes per second
                         etag=weak|none  a weak entity tag, or none (default: strong)
                         last_modified=0 no Last-Modified
                         ranges=ignore   answer every request with the whole file
                         if_range=ignore honour Range even when If-Range does not match
                         partial_validators=none
                                         no ETag and no Last-Modified on a 206 or a 416
                         unsatisfiable_validators=none
                                         no ETag and no Last-Modified on a 416 only
                         pieces=N        answer every request with a 206 of at most N
                                         bytes from where the request starts
                         total=T         a 206 names T as the file's total ("*": unknown)
                         length=N        declare a Content-Length of N, send the file and
                                         close the connection
  /status/CODE         that status with a short body
  /redirect?to=URL&code=CODE
                       a redirect (302 unless CODE is given) to URL
  /chain/N/NAME        N redirects, one hop at a time, then /files/NAME
  /loop                a redirect to itself
  /not_http            a reply that is not HTTP at all, then the connection closes
  /long_header?bytes=N a 200 whose head holds one header line of N bytes
  /auth/NAME?expect=B  ROOT/NAME for requests whose Basic credentials are B (base64 of
                       "user:password", so that the URL does not spell them), else 401
  /_control/stats?path=P
                       what the server did for path P (without its query): lines
                       "requests N", "body_bytes N", "target T" (last request's target as
                       sent) and "header NAME: VALUE" for each header of the last request
An absolute request target, as a client sends it to a proxy, is served like its path; a
CONNECT (a client asking this proxy for a tunnel) is refused with 407. With --proxy-login B
the server is a proxy that wants Basic credentials B (base64 of "user:password"): a request
with an absolute target or a CONNECT without them gets 407 (and is recorded under its path,
or under the CONNECT's target); a CONNECT with them to 127.0.0.1 or localhost gets a tunnel
to that port. Nothing else is ever connected to.
"""

import argparse
import email.utils
import http.server
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

BLOCK = 256 * 1024
STALL_SECONDS = 600


class Record:
    def __init__(self):
        self.requests = 0
        self.body_bytes = 0
        self.target = ""
        self.headers = []


class State:
    def __init__(self, root):
        self.root = root
        self.lock = threading.Lock()
        self.records = {}

    def begin(self, path, target, headers):
        with self.lock:
            record = self.records.setdefault(path, Record())
            record.requests += 1
            record.target = target
            record.headers = list(headers.items())
            return record.requests

    def count(self, path, sent):
        with self.lock:
            self.records[path].body_bytes += sent

    def report(self, path):
        with self.lock:
            record = self.records.get(path, Record())
            lines = ["requests %d" % record.requests, "body_bytes %d" % record.body_bytes,
                     "target %s" % record.target]
            lines += ["header %s: %s" % (name, value) for name, value in record.headers]
            return "\n".join(lines) + "\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, format, *args):
        pass

    proxy_login = None

    def proxy_authorized(self):
        """Whether the request has the login this proxy wants, if it wants one."""
        return (self.proxy_login is None
                or self.headers.get("Proxy-Authorization") == "Basic " + self.proxy_login)

    def send_proxy_refusal(self):
        self.send_text(407, "proxy credentials needed\n",
                       [("Proxy-Authenticate", 'Basic realm="proxy"')])
        self.close_connection = True

    def do_GET(self):
        target = self.path
        if target.startswith("http://") or target.startswith("https://"):
            parts = urllib.parse.urlsplit(target)
            target_path = parts.path + ("?" + parts.query if parts.query else "")
            if not self.proxy_authorized():
                self.state.begin(urllib.parse.urlsplit(target_path).path, target, self.headers)
                self.send_proxy_refusal()
                return
        else:
            target_path = target
        parts = urllib.parse.urlsplit(target_path)
        path = parts.path
        query = dict(urllib.parse.parse_qsl(parts.query))

        if path == "/_control/stats":
            self.send_text(200, self.state.report(query.get("path", "")))
            return
        request_number = self.state.begin(path, target, self.headers)

        if path.startswith("/files/"):
            self.send_file(path, path[len("/files/"):], query, request_number)
        elif path.startswith("/status/"):
            self.send_text(int(path[len("/status/"):]), "status\n")
        elif path == "/redirect":
            self.send_redirect(int(query.get("code", "302")), query.get("to", "/"))
        elif path.startswith("/chain/"):
            hops, _, name = path[len("/chain/"):].partition("/")
            suffix = "?" + parts.query if parts.query else ""
            if int(hops) > 0:
                self.send_redirect(302, "/chain/%d/%s%s" % (int(hops) - 1, name, suffix))
            else:
                self.send_file(path, name, query, request_number)
        elif path == "/loop":
            self.send_redirect(302, "/loop")
        elif path == "/not_http":
            self.wfile.write(b"SSH-2.0-NotHttp\r\n")
            self.close_connection = True
        elif path == "/long_header":
            filler = "x" * max(0, int(query.get("bytes", "0")) - len("X-Filler: \r\n"))
            self.send_text(200, "long header\n", [("X-Filler", filler)])
        elif path.startswith("/auth/"):
            if self.headers.get("Authorization") == "Basic " + query.get("expect", ""):
                self.send_file(path, path[len("/auth/"):], query, request_number)
            else:
                self.send_text(401, "credentials needed\n",
                               [("WWW-Authenticate", 'Basic realm="test"')])
        else:
            self.send_text(404, "not found\n")

    def do_CONNECT(self):
        self.state.begin(self.path, self.path, self.headers)
        host, _, port = self.path.rpartition(":")
        if self.proxy_login is None or not self.proxy_authorized():
            self.send_proxy_refusal()
            return
        if host not in ("127.0.0.1", "localhost") or not port.isdigit():
            self.send_text(502, "no tunnel there\n")
            self.close_connection = True
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
        except OSError:
            self.send_text(502, "no tunnel there\n")
            self.close_connection = True
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        relay = threading.Thread(target=pipe, args=(upstream, self.connection), daemon=True)
        relay.start()
        pipe(self.connection, upstream)
        relay.join(30)
        upstream.close()

    def send_text(self, code, text, extra_headers=()):
        body = text.encode()
        self.send_response(code)
        for name, value in extra_headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_not_satisfiable(self, size, etag, last_modified, query):
        # Validators as on a 206, so that a client can tell which version has that size.
        headers = [("Content-Range", "bytes */%d" % size)]
        if "none" not in (query.get("partial_validators"), query.get("unsatisfiable_validators")):
            if etag is not None:
                headers.append(("ETag", etag))
            if last_modified is not None:
                headers.append(("Last-Modified", last_modified))
        self.send_text(416, "", headers)

    def send_redirect(self, code, location):
        self.send_text(code, "moved\n", [("Location", location)])

    def send_file(self, path, name, query, request_number):
        file_path = os.path.join(self.state.root, name)
        try:
            info = os.stat(file_path)
        except OSError:
            self.send_text(404, "not found\n")
            return
        if "status" in query and request_number <= int(query.get("times", "1")):
            self.send_text(int(query["status"]), "status\n")
            return
        size = info.st_size
        etag = '"%x-%x-%x"' % (info.st_ino, info.st_mtime_ns, size)
        if query.get("etag") == "weak":
            etag = "W/" + etag
        elif query.get("etag") == "none":
            etag = None
        last_modified = email.utils.formatdate(info.st_mtime, usegmt=True)
        if query.get("last_modified") == "0":
            last_modified = None

        start, end = 0, size - 1
        partial = False
        range_header = self.headers.get("Range")
        if range_header and query.get("ranges") != "ignore":
            if_range = self.headers.get("If-Range")
            matches = (if_range is None or query.get("if_range") == "ignore"
                       or (etag is not None and not etag.startswith("W/") and if_range == etag)
                       or (last_modified is not None and if_range == last_modified))
            if matches and range_header.startswith("bytes="):
                first, _, last = range_header[len("bytes="):].partition("-")
                start = int(first)
                if last:
                    end = min(int(last), size - 1)
                if start >= size:
                    self.send_not_satisfiable(size, etag, last_modified, query)
                    return
                partial = True
        if "pieces" in query:
            partial = True
            end = min(end, start + int(query["pieces"]) - 1)

        affected = request_number <= int(query.get("times", "1"))
        limit = None
        stall = False
        if affected and "drop_after" in query:
            limit = int(query["drop_after"])
        elif affected and "stall_after" in query:
            limit = int(query["stall_after"])
            stall = True
        chunked = query.get("chunked") == "1"

        self.send_response(206 if partial else 200)
        if partial and query.get("partial_validators") == "none":
            etag = last_modified = None
        if etag is not None:
            self.send_header("ETag", etag)
        if last_modified is not None:
            self.send_header("Last-Modified", last_modified)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", "application/octet-stream")
        if partial:
            total = query.get("total", str(size))
            self.send_header("Content-Range", "bytes %d-%d/%s" % (start, end, total))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", query.get("length", str(end - start + 1)))
        self.end_headers()

        remaining = end - start + 1
        rate = int(query["rate"]) if "rate" in query else None
        started = time.monotonic()
        paced = 0
        with open(file_path, "rb") as source:
            source.seek(start)
            while remaining > 0:
                step = min(BLOCK, remaining)
                if rate is not None:
#Ten writes a second, so that a client sees the body arrive steadily.
                    step = min(step, max(1, rate // 10))
                if limit is not None:
                    step = min(step, limit)
                    if step == 0:
                        break
                data = source.read(step)
                if not data:
                    break
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
                else:
                    self.wfile.write(data)
                self.wfile.flush()
                self.state.count(path, len(data))
                remaining -= len(data)
                if rate is not None:
                    paced += len(data)
                    delay = started + paced / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                if limit is not None:
                    limit -= len(data)
        if limit is not None and remaining > 0:
            self.wfile.flush()
            if stall:
                time.sleep(STALL_SECONDS)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        elif "length" in query:
            # The declared length was not sent: only the connection's end shows that.
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)


def pipe(source, sink):
    """Copies one direction of a tunnel until it ends, then ends it on the other side."""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls_context = None

    def get_request(self):
        connection, address = self.socket.accept()
        if self.tls_context is not None:
#The handshake happens in the request's own thread, on its first read.
            connection = self.tls_context.wrap_socket(connection, server_side=True,
                                                      do_handshake_on_connect=False)
        return connection, address

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--certificate")
    parser.add_argument("--key")
    parser.add_argument("--proxy-login")
    parser.add_argument("--address", default="127.0.0.1")
    arguments = parser.parse_args()

    Handler.state = State(arguments.root)
    Handler.proxy_login = arguments.proxy_login
    servers = [("http", Server((arguments.address, 0), Handler))]
    if arguments.certificate:
        tls = Server((arguments.address, 0), Handler)
        tls.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.tls_context.load_cert_chain(arguments.certificate, arguments.key)
        servers.append(("https", tls))
    for scheme, server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        print("%s %d" % (scheme, server.server_address[1]))
    print("ready", flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
