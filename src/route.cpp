// The route to the probe target: the kernel's own answer to whether it is reachable, and its main
// routing table, as /proc/net shows it, for the gateway. (A netlink socket would ask the kernel
// directly, at the price of one more address family open to the service.)
#include "route.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config.hpp"
#include "files.hpp"

namespace {

struct address {
    int family = AF_UNSPEC;
    unsigned char bytes[16] = {};
    size_t length() const { return family == AF_INET ? 4 : 16; }
};

struct addrinfo_freer {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// A socket, closed when dropped.
struct owned_socket {
    const int fd;
    explicit owned_socket(int opened) : fd(opened) {}
    owned_socket(const owned_socket&) = delete;
    owned_socket& operator=(const owned_socket&) = delete;
    ~owned_socket() {
        if (fd >= 0) close(fd);
    }
};

// A route of the table: where it leads, and how well it matches the target.
struct table_route {
    int prefix = -1;           // the matching prefix's length; longer wins
    unsigned long metric = 0;  // then the lower metric
    unsigned long flags = 0;
    unsigned char gateway[16] = {};
    char interface[IF_NAMESIZE] = {};
};

bool address_of(const char* target, address& found, std::string& why) {
    if (inet_pton(AF_INET, target, found.bytes) == 1) {
        found.family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, target, found.bytes) == 1) {
        found.family = AF_INET6;
        return true;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    if (const int error = getaddrinfo(target, nullptr, &hints, &list); error != 0) {
        why = std::string("cannot find ") + target + ": " + gai_strerror(error);
        return false;
    }
    const std::unique_ptr<addrinfo, addrinfo_freer> owner(list);
    found.family = list->ai_family;
    if (list->ai_family == AF_INET)
        std::memcpy(found.bytes, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, 4);
    else
        std::memcpy(found.bytes, &reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_addr, 16);
    return true;
}

// Whether the kernel has a route to destination at all, with every rule of its policy, and
// whether it is this host's own: a datagram socket connected to it, which sends nothing.
bool reachable(const address& destination, bool& own, std::string& why) {
    sockaddr_storage peer{}, local{};
    socklen_t length = sizeof local;
    if (destination.family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(peer);
        in.sin_family = AF_INET;
        in.sin_port = htons(9);
        std::memcpy(&in.sin_addr, destination.bytes, 4);
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(9);
        std::memcpy(&in6.sin6_addr, destination.bytes, 16);
    }
    const owned_socket probe(socket(destination.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.fd < 0 || connect(probe.fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
        getsockname(probe.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        why = std::strerror(errno);
        return false;
    }
    const void* source = destination.family == AF_INET
                             ? static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(local).sin_addr)
                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(local).sin6_addr);
    own = std::memcmp(source, destination.bytes, destination.length()) == 0;
    return true;
}

// Whether the first prefix bits of a and b agree.
bool same_prefix(const unsigned char* a, const unsigned char* b, int prefix) {
    const int whole = prefix / 8, rest = prefix % 8;
    if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
    const unsigned char mask = static_cast<unsigned char>(0xff00 >> rest);
    return rest == 0 || ((a[whole] ^ b[whole]) & mask) == 0;
}

// Reads n bytes written as 2n hexadecimal digits.
bool read_hex(const char* text, unsigned char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::sscanf(text + 2 * i, "%2hhx", &bytes[i]) != 1) return false;
    return true;
}

// A line of /proc/net/route (reached through /proc/self, the one part of /proc that the
// service's sandbox shows): "eth0 00000000 0101A8C0 0003 0 0 100 00000000 ...", the addresses as
// the kernel keeps them, in network order, printed as one host-order number. The heading is none.
bool read_ipv4_route(const char* line, table_route& route, unsigned char* to) {
    unsigned int destination = 0, gateway = 0, mask = 0;
    if (std::sscanf(line, "%15s %x %x %lx %*d %*d %lu %x", route.interface, &destination, &gateway, &route.flags,
                    &route.metric, &mask) != 6)
        return false;
    route.prefix = std::popcount(mask);
    std::memcpy(to, &destination, 4);
    std::memcpy(route.gateway, &gateway, 4);
    return true;
}

// A line of /proc/net/ipv6_route: destination, its prefix, source, its prefix, next hop, metric,
// use and reference counts, flags and interface, in hexadecimal. A route for one source prefix
// alone is none.
bool read_ipv6_route(const char* line, table_route& route, unsigned char* to) {
    char destination[33], next[33];
    unsigned prefix = 0, source_prefix = 0;
    if (std::sscanf(line, "%32s %x %*32s %x %32s %lx %*x %*x %lx %15s", destination, &prefix, &source_prefix, next,
                    &route.metric, &route.flags, route.interface) != 7 ||
        source_prefix != 0 || !read_hex(destination, to, 16) || !read_hex(next, route.gateway, 16))
        return false;
    route.prefix = static_cast<int>(prefix);
    return true;
}

// The route of the table in path that the kernel takes for destination: of those up that match
// it, the longest prefix, then the lowest metric.
template <typename Read>
table_route best_route(const char* path, const unsigned char* destination, Read read_route) {
    table_route best;
    const file_ptr file(std::fopen(path, "r"));
    if (!file) return best;
    for_each_line(file.get(), [&](const char* text, size_t length) {
        const std::string line(text, length);
        table_route route;
        unsigned char to[16];
        if (!read_route(line.c_str(), route, to) || !(route.flags & RTF_UP) || !same_prefix(to, destination, route.prefix))
            return true;
        if (route.prefix > best.prefix || (route.prefix == best.prefix && route.metric < best.metric)) best = route;
        return true;
    });
    return best;
}

// An address and a prefix length, "fc00::/7"; false where it reads as neither.
bool read_range(const char* range, address& base, int& prefix) {
    const char* slash = std::strchr(range, '/');
    if (!slash) return false;
    const std::string start(range, slash);
    base.family = start.find(':') == std::string::npos ? AF_INET : AF_INET6;
    prefix = std::atoi(slash + 1);
    return inet_pton(base.family, start.c_str(), base.bytes) == 1 && prefix >= 0 &&
           static_cast<size_t>(prefix) <= base.length() * 8;
}

}  // namespace

bool may_ask(const std::string& gateway) {
    const std::string bare = gateway.substr(0, gateway.find('%'));
    address asked;
    asked.family = bare.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (inet_pton(asked.family, bare.c_str(), asked.bytes) != 1) return false;
    return std::ranges::any_of(config::gateway_ranges, [&](const char* range) {
        address base;
        int prefix = 0;
        return read_range(range, base, prefix) && base.family == asked.family &&
               same_prefix(base.bytes, asked.bytes, prefix);
    });
}

next_hop route_to(const char* target) {
    next_hop hop;
    address destination;
    bool own = false;
    if (!address_of(target, destination, hop.why)) return hop;
    if (!reachable(destination, own, hop.why)) return hop;
    if (own) {
        hop.how = next_hop::kind::direct;
        return hop;
    }
    const table_route route = destination.family == AF_INET
                                  ? best_route("/proc/self/net/route", destination.bytes, read_ipv4_route)
                                  : best_route("/proc/self/net/ipv6_route", destination.bytes, read_ipv6_route);
    if (route.prefix < 0) {
        hop.why = "its route is in a table other than the main one";
        return hop;
    }
    if (route.flags & RTF_REJECT) {
        hop.why = "its route rejects it";
        return hop;
    }
    hop.how = route.flags & RTF_GATEWAY ? next_hop::kind::gateway : next_hop::kind::direct;
    if (hop.how == next_hop::kind::direct) return hop;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(destination.family, route.gateway, text, sizeof text);
    hop.gateway = text;
    // A link-local gateway is an address on one link alone: ping needs to know which.
    if (destination.family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(reinterpret_cast<const in6_addr*>(route.gateway)))
        hop.gateway += std::string("%") + route.interface;
    return hop;
}
