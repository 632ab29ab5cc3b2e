#!/usr/bin/env python3
"""A small HTTPS server for the market download tests.

Usage: https_server.py CERT KEY ROOT LOG
Serves on 127.0.0.1 (a free port, printed as the first line of standard output) and appends the
path of every request to LOG. Routes:
  /files/NAME            the file ROOT/NAME with Content-Length
  /chunked/NAME          the same file, chunked (no Content-Length)
  /pieces/NAME           the file in three writes, flushed apart (Content-Length set)
  /missing               404
  /redirect/N/NAME       302 to /redirect/N-1/NAME, and /redirect/0/NAME to /files/NAME
  /to-http/NAME          302 to the plain http address of /files/NAME
  /to-host/HOST/NAME     302 to https://HOST:PORT/files/NAME (another host name of this server)
  /declare/N             200 with Content-Length N and no body
  /stall                 200 with Content-Length 1000, 10 bytes, then nothing for 30 s
  /short/NAME            the file ROOT/NAME with its full Content-Length, but only its first half
                         sent before the connection closes
A POST to /files/NAME (or /redirect/N/NAME) is answered as the GET would be; its line in LOG is
"POST PATH CONTENT-TYPE BODY".
"""
import http.server
import os
import socketserver
import ssl
import sys
import time

CERT, KEY, ROOT, LOG = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, body, chunked=False, pieces=False):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if chunked:
            step = max(1, len(body) // 3 + 1)
            for i in range(0, len(body), step):
                part = body[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif pieces:
            step = max(1, len(body) // 3 + 1)
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(0.05)
        else:
            self.wfile.write(body)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(self.path + "\n")
        parts = self.path.split("?")[0].split("/")[1:]
        kind = parts[0] if parts else ""
        if kind in ("files", "chunked", "pieces") and len(parts) == 2:
            path = os.path.join(ROOT, parts[1])
            if not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_body(body, chunked=kind == "chunked", pieces=kind == "pieces")
        elif kind == "redirect" and len(parts) == 3:
            n = int(parts[1])
            if n == 0:
                self.redirect("/files/" + parts[2])
            else:
                self.redirect("/redirect/%d/%s" % (n - 1, parts[2]))
        elif kind == "to-http" and len(parts) == 2:
            self.redirect("http://localhost:%d/files/%s" % (self.server.server_address[1], parts[1]))
        elif kind == "to-host" and len(parts) == 3:
            self.redirect("https://%s:%d/files/%s" % (parts[1], self.server.server_address[1], parts[2]))
        elif kind == "short" and len(parts) == 2:
            path = os.path.join(ROOT, parts[1])
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif kind == "declare" and len(parts) == 2:
            self.send_response(200)
            self.send_header("Content-Length", parts[1])
            self.end_headers()
        elif kind == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(30)
        else:
            self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        with open(LOG, "a") as log:
            log.write("POST %s %s %s\n" % (self.path, self.headers.get("Content-Type"), body))
        self.do_GET()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
