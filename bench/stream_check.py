# The measuring part of bench/stream_check.sh, run by it from the repository
# root (inside the network namespace it makes); see there for what it prints.
import http.client, http.server, os, shutil, socket, statistics, subprocess, sys, tempfile, threading, time
import urllib.parse

program = sys.argv[1]


class Station(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_HEAD(self):
        self.send_response(405)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk = b"%x\r\n%s\r\n" % (65536, b"x" * 65536)
        try:
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass

    def log_message(self, *args):
        pass


station = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Station)
threading.Thread(target=station.serve_forever, daemon=True).start()
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(16)  # accepted into the backlog, never answered

home = tempfile.mkdtemp()
p = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     env=dict(os.environ, HOME=home))
try:
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", 8080), 0.2).close()
            break
        except OSError:
            time.sleep(0.01)

    def check(url):
        c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=60)
        start = time.perf_counter()
        c.request("GET", "/api/radio/check-stream?url=" + urllib.parse.quote(url, safe=""),
                  headers={"Host": "localhost"})
        body = c.getresponse().read().decode()
        return time.perf_counter() - start, body

    for what, url in (("an endless stream", f"http://127.0.0.1:{station.server_port}/endless"),
                      ("a silent server", f"http://127.0.0.1:{silent.getsockname()[1]}/")):
        runs = [check(url) for _ in range(5)]
        times = [t for t, _ in runs]
        print(f"figure: stream check of {what}: answered {runs[0][1].strip()} after "
              f"{' '.join(f'{t:.2f}' for t in times)} s; median {statistics.median(times):.2f} s")
finally:
    p.kill()
    p.wait()
    shutil.rmtree(home, ignore_errors=True)
