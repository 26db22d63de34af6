// Load for the discovery server at a constant rate: N clients in G groups,
// each polling as our clients do (POST /register on one connection, then
// GET /peers?group_id=G on another, since every request of ours is an
// exchange of its own) once per interval, spread evenly over it. Clients come
// from many loopback addresses, `--per-address` of them behind each, and
// register that address with the port of a listener of ours, so the server's
// reachability check dials something that answers.
//
// Latency counts from the moment a request was due, not from when it could
// be sent, so a server that falls behind is not flattered (no coordinated
// omission). Built by bench/discovery_capacity.sh; Linux only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 8700;
    std::vector<int> ports;                // several instances: client i asks ports[i % n]
    long clients = 100000;
    long groups = 1000;
    long perAddress = 50;
    std::vector<double> intervals{30.0};  // seconds between two polls of a client, one step each
    double seconds = 20;                   // measured per step
    long inFlight = 4000;                  // polls under way at most
    int listenPort = 9700;                 // what the clients register
};

struct Request {
    int fd = -1;
    long client = 0;
    bool peers = false;  // the second request of the poll
    Clock::time_point due;
    std::string out;
    std::size_t sent = 0;
    std::string in;
    bool measured = false;
};

struct Totals {
    std::vector<double> latencyMs;
    long done = 0;
    long errors = 0;
    long refused = 0;  // answered, but not 200/412 (register) or 200 (peers)
};

in_addr sourceOf(long client, long perAddress) {
    long a = client / perAddress;  // 127.10.0.0 upwards
    in_addr addr{};
    addr.s_addr = htonl((127u << 24) | (10u << 16) | static_cast<unsigned>(a & 0xffff));
    return addr;
}

std::string ipText(in_addr a) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::string registerRequest(const Options& o, long client) {
    std::string id = "client-" + std::to_string(client);
    std::string ip = ipText(sourceOf(client, o.perAddress));
    std::string body = R"({"group_id":"group-)" + std::to_string(client % o.groups) + R"(","peer":{"id":")" + id +
                       R"(","name":")" + id + R"( Gateway","ip":")" + ip + R"(","port":)" +
                       std::to_string(o.listenPort) + R"(,"clients":[")" + id + R"("],"local_ip":")" + ip + R"("}})";
    return "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string peersRequest(const Options& o, long client) {
    return "GET /peers?group_id=group-" + std::to_string(client % o.groups) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
}

// The status when the answer is complete, 0 while more is to come.
int complete(const std::string& in) {
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos || in.size() < 12) return 0;
    std::size_t length = 0;
    for (std::size_t at = 0; (at = in.find("\r\n", at)) != std::string::npos && at < end; at += 2) {
        if (strncasecmp(in.c_str() + at + 2, "Content-Length:", 15) == 0)
            length = std::strtoul(in.c_str() + at + 17, nullptr, 10);
    }
    if (in.size() < end + 4 + length) return 0;
    return std::atoi(in.c_str() + 9);
}

// The k-th client in an order that visits every address before it comes back
// to one, as many clients behind many addresses would arrive.
long spread(long k, const Options& o) {
    long addresses = (o.clients + o.perAddress - 1) / o.perAddress;
    long client = (k % addresses) * o.perAddress + k / addresses;
    return client < o.clients ? client : k;
}

class Load {
public:
    explicit Load(Options o) : o_(std::move(o)) {
        ep_ = epoll_create1(0);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<uint16_t>(o_.listenPort));
        if (bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(listener_, 4096) != 0) {
            std::perror("listener");
            std::exit(1);
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        epoll_ctl(ep_, EPOLL_CTL_ADD, listener_, &ev);
    }

    // Registers every client once, a few hundred at a time: more would only
    // overflow the server's listen queue, and dropped connection attempts
    // are retried by the kernel only after a second.
    void fill() {
        long next = 0;
        const long atOnce = std::min<long>(o_.inFlight, 200);
        while (next < o_.clients || running_ > 0) {
            while (next < o_.clients && running_ < atOnce) start(spread(next++, o_), false, Clock::now(), false);
            turn(10, nullptr);
        }
    }

    Totals step(double interval) {
        Totals totals;
        const double rate = o_.clients / interval;  // polls per second
        const auto begin = Clock::now();
        const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.seconds));
        long k = 0;
        std::deque<std::pair<long, Clock::time_point>> late;  // due, waiting for the in-flight cap
        for (;;) {
            auto now = Clock::now();
            for (;; ++k) {
                auto due = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k / rate));
                if (due > now || due >= end) break;
                late.emplace_back(spread((k + cursor_) % o_.clients, o_), due);
            }
            while (!late.empty() && running_ < o_.inFlight) {
                start(late.front().first, false, late.front().second, true);
                late.pop_front();
            }
            bool over = now >= end && late.empty();
            if (over && running_ == 0) break;
            if (over && now > end + std::chrono::seconds(10)) break;  // answers that never come count as errors
            turn(1, &totals);
        }
        cursor_ += k;
        totals.errors += running_ + static_cast<long>(late.size());
        abandon();
        return totals;
    }

private:
    void start(long client, bool peers, Clock::time_point due, bool measured) {
        auto* r = new Request;
        r->client = client;
        r->peers = peers;
        r->due = due;
        r->measured = measured;
        r->out = peers ? peersRequest(o_, client) : registerRequest(o_, client);
        r->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(r->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        setsockopt(r->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr = sourceOf(client, o_.perAddress);
        bind(r->fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        const int port = o_.ports.empty() ? o_.port : o_.ports[static_cast<std::size_t>(client) % o_.ports.size()];
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ++running_;
        live_.insert(r);
        if (connect(r->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
            finish(r, nullptr, -1);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.ptr = r;
        epoll_ctl(ep_, EPOLL_CTL_ADD, r->fd, &ev);
    }

    void turn(int timeoutMs, Totals* totals) {
        epoll_event events[256];
        int n = epoll_wait(ep_, events, 256, timeoutMs);
        for (int i = 0; i < n; ++i) {
            auto* r = static_cast<Request*>(events[i].data.ptr);
            if (!r) {
                acceptAll();
                continue;
            }
            if (r->fd < 0) continue;
            if (events[i].events & (EPOLLERR | EPOLLHUP) && !(events[i].events & EPOLLIN)) {
                finish(r, totals, -1);
                continue;
            }
            if ((events[i].events & EPOLLOUT) && r->sent < r->out.size()) {
                ssize_t w = send(r->fd, r->out.data() + r->sent, r->out.size() - r->sent, MSG_NOSIGNAL);
                if (w < 0 && errno != EAGAIN) {
                    finish(r, totals, -1);
                    continue;
                }
                if (w > 0) r->sent += static_cast<std::size_t>(w);
                if (r->sent == r->out.size()) {
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.ptr = r;
                    epoll_ctl(ep_, EPOLL_CTL_MOD, r->fd, &ev);
                }
            }
            if (events[i].events & EPOLLIN) {
                char buf[65536];
                ssize_t got = recv(r->fd, buf, sizeof buf, 0);
                if (got > 0) r->in.append(buf, static_cast<std::size_t>(got));
                int status = complete(r->in);
                if (status != 0) finish(r, totals, status);
                else if (got == 0 || (got < 0 && errno != EAGAIN)) finish(r, totals, -1);
            }
        }
    }

    void finish(Request* r, Totals* totals, int status) {
        auto now = Clock::now();
        if (r->measured && totals) {
            ++totals->done;
            if (status < 0) ++totals->errors;
            else if (status != 200 && !(status == 412 && !r->peers)) ++totals->refused;
            else totals->latencyMs.push_back(std::chrono::duration<double, std::milli>(now - r->due).count());
        }
        close(r->fd);
        r->fd = -1;
        --running_;
        // The list follows a registration the server took, at once.
        if (!r->peers && (status == 200 || status == 412)) start(r->client, true, now, r->measured);
        live_.erase(r);
        delete r;
    }

    void abandon() {
        for (auto* r : live_) {
            close(r->fd);
            delete r;
        }
        live_.clear();
        running_ = 0;
    }

    void acceptAll() {
        for (;;) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) return;
            close(fd);
        }
    }

    Options o_;
    int ep_ = -1;
    int listener_ = -1;
    long running_ = 0;
    long cursor_ = 0;
    std::unordered_set<Request*> live_;
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
    return v[at];
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--port") o.port = std::atoi(v);
        else if (k == "--ports") {
            for (char* p = argv[i + 1]; *p;) {
                char* end = nullptr;
                o.ports.push_back(static_cast<int>(std::strtol(p, &end, 10)));
                if (end == p) return 2;
                p = *end == ',' ? end + 1 : end;
            }
        } else if (k == "--clients") o.clients = std::atol(v);
        else if (k == "--groups") o.groups = std::atol(v);
        else if (k == "--per-address") o.perAddress = std::atol(v);
        else if (k == "--seconds") o.seconds = std::atof(v);
        else if (k == "--in-flight") o.inFlight = std::atol(v);
        else if (k == "--listen-port") o.listenPort = std::atoi(v);
        else if (k == "--intervals") {
            o.intervals.clear();
            for (char* s = argv[i + 1]; *s;) {
                o.intervals.push_back(std::strtod(s, &s));
                if (*s == ',') ++s;
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    Load load(o);
    auto t = Clock::now();
    load.fill();
    std::printf("registered %ld clients in %ld groups in %.1f s\n", o.clients, o.groups,
                std::chrono::duration<double>(Clock::now() - t).count());
    std::printf("%9s %10s %10s %9s %9s %9s %8s %8s\n", "interval", "offered/s", "answered/s", "p50 ms", "p99 ms",
                "p99.9 ms", "errors", "refused");
    // Each line goes out when it is written: the script samples the
    // server's CPU as each arrives.
    std::fflush(stdout);
    for (double interval : o.intervals) {
        auto totals = load.step(interval);
        double offered = 2.0 * o.clients / interval;
        std::printf("%8.1fs %10.0f %10.0f %9.2f %9.2f %9.2f %8ld %8ld\n", interval, offered,
                    static_cast<double>(totals.latencyMs.size()) / o.seconds, percentile(totals.latencyMs, 50),
                    percentile(totals.latencyMs, 99), percentile(totals.latencyMs, 99.9), totals.errors,
                    totals.refused);
        std::fflush(stdout);
    }
}
