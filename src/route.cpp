// The route to the probe target, as the kernel itself gives it through a route netlink socket,
// as "ip route get" asks it: every rule and table of its policy applied, the hop it picks of a
// multipath route.
#include "route.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "config.hpp"

namespace {

struct address {
    int family = AF_UNSPEC;
    unsigned char bytes[16] = {};
    size_t length() const { return family == AF_INET ? 4 : 16; }
    bool operator==(const address& other) const {
        return family == other.family && std::memcmp(bytes, other.bytes, length()) == 0;
    }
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

// The address of target, looked up if it is a name; false, and why not, where it cannot be found.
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
        why = gai_strerror(error);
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

// A request of the route netlink protocol: a route or the addresses, with room for one address.
struct kernel_request {
    nlmsghdr header;
    union {
        rtmsg route;
        ifaddrmsg addresses;
    };
    alignas(NLMSG_ALIGNTO) char attributes[RTA_SPACE(16)];
};

void add_attribute(kernel_request& request, unsigned short type, const address& value) {
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(value.length()));
    std::memcpy(RTA_DATA(attribute), value.bytes, value.length());
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// NLMSG_OK, comparing lengths of one signedness: left stays signed so that NLMSG_NEXT cannot wrap it.
bool whole_message(const nlmsghdr* message, int left) {
    return left >= static_cast<int>(sizeof *message) && message->nlmsg_len >= sizeof *message &&
           message->nlmsg_len <= static_cast<unsigned>(left);
}

// Sends the request to the kernel and calls take(message) for each message of its answer, to its
// end. Returns 0, or why it failed, an errno (the kernel's own for a route it has not).
template <typename Take>
int ask_kernel(kernel_request& request, Take take) {
    const owned_socket kernel(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (kernel.fd < 0) return errno;
    const timeval wait{1, 0};  // the kernel answers at once; never wait on it for long
    setsockopt(kernel.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    request.header.nlmsg_seq = 1;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (sendto(kernel.fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        return errno;
    alignas(nlmsghdr) char answer[32768];
    for (;;) {
        const ssize_t length = recv(kernel.fd, answer, sizeof answer, 0);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) return length < 0 ? errno : EIO;
        int left = static_cast<int>(length);
        for (auto* message = reinterpret_cast<nlmsghdr*>(answer); whole_message(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (message->nlmsg_type == NLMSG_DONE) return 0;
            if (message->nlmsg_type == NLMSG_ERROR) return -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
            take(*message);
            if (!(message->nlmsg_flags & NLM_F_MULTI)) return 0;
        }
    }
}

address address_in(int family, const void* bytes) {
    address read;
    read.family = family;
    std::memcpy(read.bytes, bytes, read.length());
    return read;
}

// Whether the first prefix bits of a and b agree.
bool same_prefix(const unsigned char* a, const unsigned char* b, int prefix) {
    const int whole = prefix / 8, rest = prefix % 8;
    if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
    const unsigned char mask = static_cast<unsigned char>(0xff00 >> rest);
    return rest == 0 || ((a[whole] ^ b[whole]) & mask) == 0;
}

// The peer of the interface's address of this family, where it has one (a point-to-point link),
// unless the destination is that peer, or on the network of another address of the interface.
std::optional<address> peer_of(int interface, int family, const address& destination) {
    kernel_request request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.addresses.ifa_family = static_cast<unsigned char>(family);
    std::optional<address> peer;
    bool on_link = false;
    ask_kernel(request, [&](nlmsghdr& message) {
        auto* found = static_cast<ifaddrmsg*>(NLMSG_DATA(&message));
        if (message.nlmsg_type != RTM_NEWADDR || static_cast<int>(found->ifa_index) != interface) return;
        std::optional<address> local, remote;
        int left = static_cast<int>(IFA_PAYLOAD(&message));
        for (auto* attribute = IFA_RTA(found); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
            if (attribute->rta_type == IFA_LOCAL) local = address_in(family, RTA_DATA(attribute));
            if (attribute->rta_type == IFA_ADDRESS) remote = address_in(family, RTA_DATA(attribute));
        }
        if (!remote) return;
        if (local && !(*local == *remote)) {
            if (*remote == destination) on_link = true;
            else peer = remote;
        } else if (same_prefix(remote->bytes, destination.bytes, found->ifa_prefixlen)) {
            on_link = true;
        }
    });
    return on_link ? std::nullopt : peer;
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
    if (!address_of(target, destination, hop.why)) {
        hop.how = next_hop::kind::unresolved;
        return hop;
    }
    kernel_request request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.route.rtm_family = static_cast<unsigned char>(destination.family);
    request.route.rtm_dst_len = static_cast<unsigned char>(destination.length() * 8);
    add_attribute(request, RTA_DST, destination);
    int type = RTN_UNSPEC, interface = 0;
    std::optional<address> gateway;
    const int error = ask_kernel(request, [&](nlmsghdr& message) {
        if (message.nlmsg_type != RTM_NEWROUTE) return;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(&message));
        type = route->rtm_type;
        int left = static_cast<int>(RTM_PAYLOAD(&message));
        for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
            if (attribute->rta_type == RTA_OIF) std::memcpy(&interface, RTA_DATA(attribute), sizeof interface);
            if (attribute->rta_type == RTA_GATEWAY) gateway = address_in(destination.family, RTA_DATA(attribute));
            // An IPv4 route through an IPv6 next hop.
            if (attribute->rta_type == RTA_VIA) {
                const auto* via = static_cast<const rtvia*>(RTA_DATA(attribute));
                gateway = address_in(via->rtvia_family, via->rtvia_addr);
            }
        }
    });
    if (error != 0) {
        hop.why = std::strerror(error);
        return hop;
    }
    // This host's own address, or a broadcast one, is reached without a gateway.
    if (type == RTN_UNICAST && !gateway) gateway = peer_of(interface, destination.family, destination);
    if (type != RTN_UNICAST || !gateway) {
        hop.how = next_hop::kind::direct;
        return hop;
    }
    hop.how = next_hop::kind::gateway;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(gateway->family, gateway->bytes, text, sizeof text);
    hop.gateway = text;
    // A link-local gateway is an address on one link alone: ping needs to know which.
    char name[IF_NAMESIZE] = {};
    if (gateway->family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(reinterpret_cast<const in6_addr*>(gateway->bytes)) &&
        if_indextoname(static_cast<unsigned>(interface), name))
        hop.gateway += std::string("%") + name;
    return hop;
}
